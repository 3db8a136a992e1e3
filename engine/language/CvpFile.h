// The language's file object: text and binary files read and written
// character by character or line by line in OEM, ANSI or Unicode form, the
// file-system class procedures behind the "IO" procedures, and the
// process-wide list of named memory files ("RamText"). A file object is used
// by one thread at a time; the memory-file list is guarded by its own lock,
// a memory stream itself by the program that uses it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/language/CvpBase.h"
#include "platform/os/Stream.h"

// The kinds of a file object; FileType values are one above them.
constexpr uint8_t CVP_FILE_OEM = 0;
constexpr uint8_t CVP_FILE_ANSI = 1;
constexpr uint8_t CVP_FILE_UNICODE = 2;
constexpr uint8_t CVP_FILE_BINARY = 3;  // behaves as Unicode
// The access modes of OpenFile (FileAccess values).
constexpr int32_t CVP_ACCESS_READ = 0;
constexpr int32_t CVP_ACCESS_WRITE = 1;
constexpr int32_t CVP_ACCESS_READ_WRITE = 2;

class TCvpFileObject : public TCvpObject {
 public:
  // Over Stream, which the object does not own (a memory file).
  TCvpFileObject(const TCvpClass* MyClass, uint8_t Kind, TStream* Stream);
  // Over a stream of its own, freed by Close or with the object.
  TCvpFileObject(const TCvpClass* MyClass, uint8_t Kind, std::unique_ptr<TStream> Stream);

  // A file object over a new file stream that creates or empties the file.
  // A kind above 3 is engine error 43; the platform's EFCreateError when
  // the file cannot be created.
  static std::unique_ptr<TCvpFileObject> CreateFile(const TCvpClass* Class, const std::u16string& FilePath,
                                                    uint8_t Kind);
  // A file object over the existing file opened for Mode (CVP_ACCESS_*), not
  // shared. A mode outside 0..2 or a kind above 3 is engine error 43; the
  // platform's EFOpenError when the file cannot be opened.
  static std::unique_ptr<TCvpFileObject> OpenFile(const TCvpClass* Class, const std::u16string& FilePath,
                                                  int32_t Mode, uint8_t Kind);
  // A file object at the start of the memory file of that name; nil when
  // there is none.
  static std::unique_ptr<TCvpFileObject> OpenMemoryFile(const TCvpClass* Class, const std::u16string& FileName,
                                                        uint8_t Kind);
  // The memory stream of that name (CompareIdentifiers); nil when none.
  static TStream* FindMemoryFile(const std::u16string& FileName);
  // Creates nothing: answers this object.
  TCvpFileObject* CreateMemoryFile() { return this; }
  // Frees every memory stream and the list; the next use starts a new list
  // with "RamText".
  static void EraseAllMemoryFiles();

  // Creates the directory with its missing parents; true when it exists
  // afterwards.
  static bool CreateDirectory(const std::u16string& DirPath);
  static bool DirectoryExists(const std::u16string& DirPath);
  static bool FileExists(const std::u16string& FilePath);
  static bool EraseFile(const std::u16string& FilePath);
  // With Recursively the content goes first: files and symbolic links are
  // deleted (a link is never followed), subdirectories erased the same way.
  // Then the directory itself is removed, which fails while it is not empty.
  static bool EraseDirectory(const std::u16string& DirectoryPath, bool Recursively);

  uint8_t Kind() const { return FKind; }
  bool IsOpen() const { return FStream != nullptr; }
  // Frees a stream of its own; a memory file stays in its list. The object
  // is closed afterwards.
  void Close();
  // Every operation below on a closed object is engine error 2 (reading) or
  // 3 (writing).
  bool IsEndOfFile();
  // One character: a byte (OEM converted through Windows-1252, ANSI through
  // the engine's code page) or a UTF-16 code unit; engine error 2 when the
  // stream has no whole character left.
  char16_t ReadChar();
  // The characters up to the end, a line feed or a carriage return (with
  // the line feed that follows it); the break is not part of the line.
  std::u16string ReadLine();
  // Nothing for an empty string; OEM and ANSI kinds write the converted bytes.
  void WriteString(const std::u16string& Str);
  // The line and a carriage return and line feed.
  void WriteLine(const std::u16string& Line);

 private:
  TStream& CheckedStream(int16_t Code);
  // Reads Count bytes; false (position unchanged) when fewer are left.
  bool ReadBytes(void* Buffer, int32_t Count);

  uint8_t FKind;
  std::unique_ptr<TStream> FOwnedStream;
  TStream* FStream;
  std::u16string FName;
};

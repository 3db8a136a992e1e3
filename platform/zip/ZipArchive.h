// Reading of ZIP archives over libzip and their extraction into a folder,
// keeping every written file inside that folder. The archive is read from
// bytes in memory, so what is extracted is exactly what was checked before.
// An archive object belongs to one thread.
#pragma once
#include <stdexcept>
#include <string>

struct zip;

// An archive that is not a valid ZIP file, an entry that may not or cannot
// be written, or a failure of the file system while extracting.
class EZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TZipArchive {
 public:
  // Takes the archive's bytes and checks its structure; throws EZipError
  // when they are not a valid ZIP file.
  explicit TZipArchive(std::string Bytes);
  ~TZipArchive();
  TZipArchive(const TZipArchive&) = delete;
  TZipArchive& operator=(const TZipArchive&) = delete;

  // Extracts every entry into Folder under its relative path, replacing
  // existing files (which keep their permissions). An archive with an entry
  // whose path is absolute or has a ".." component is refused before anything
  // is written; an entry that would land outside Folder through a symbolic
  // link on disk is not written and ends the extraction. Entries that are
  // symbolic links are not created. Each file appears whole or not at all;
  // files written before a failure stay. Throws EZipError.
  void ExtractAll(const std::string& Folder);

 private:
  struct TEntry;
  TEntry Entry(unsigned long long Index) const;
  void ExtractFile(const TEntry& File, const std::string& Root);

  std::string FBytes;   // read by FZip
  zip* FZip = nullptr;  // owned
};

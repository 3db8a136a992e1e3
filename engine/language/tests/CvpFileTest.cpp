/*
 * Exercises TCvpFileObject against real files in a temporary folder and against the memory file
 * RamText. The fixture turns short names into UTF-16 paths inside that folder and reads or writes
 * raw bytes through the standard streams, so the engine's output is checked without its own
 * reader. The tests then go through text kinds, line breaks, error codes, argument checks,
 * directories and the memory stream that a writer and a later reader share.
 */
#include "engine/language/CvpFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/foundation/CvxCommon.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

class CvpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = FTemp.Path();
  }

  std::u16string Path(const std::string& Name) const { return Utf8ToUtf16((Root / Name).string()); }
  std::string Bytes(const std::string& Name) const {
    std::ifstream In(Root / Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
  }
  void Put(const std::string& Name, const std::string& Content) const {
    std::ofstream(Root / Name, std::ios::binary) << Content;
  }

  TTempFolder FTemp{"cvpfile"};
  fs::path Root;
};

TEST_F(CvpFileTest, TextKindsWriteAndReadBack) {
  // WriteLine appends CR LF in the encoding of the kind. Ä is 8E in the OEM case, C4 in the ANSI
  // case and C4 00 in the two 16-bit cases. Those strings pass their length of 6 because the
  // constructor would otherwise stop at the first zero byte.
  const struct {
    uint8_t Kind;
    std::string Expected;
  } Cases[] = {{CVP_FILE_OEM, "\x8E\r\n"},
               {CVP_FILE_ANSI, "\xC4\xF5\r\n"},
               {CVP_FILE_UNICODE, std::string("\xC4\0\r\0\n\0", 6)},
               {CVP_FILE_BINARY, std::string("\xC4\0\r\0\n\0", 6)}};
  for (const auto& Case : Cases) {
    const std::u16string Text = Case.Kind == CVP_FILE_ANSI ? u"Äő" : u"Ä";
    auto File = TCvpFileObject::CreateFile(nullptr, Path("t.txt"), Case.Kind);
    // Writing an empty string must leave no trace: the expected bytes begin directly with the
    // text.
    File->WriteString(u"");
    File->WriteLine(Text);
    File->Close();
    EXPECT_EQ(Bytes("t.txt"), Case.Expected) << int(Case.Kind);
    auto Reader = TCvpFileObject::OpenFile(nullptr, Path("t.txt"), CVP_ACCESS_READ, Case.Kind);
    EXPECT_EQ(Reader->ReadLine(), Text);
    EXPECT_TRUE(Reader->IsEndOfFile());
  }
}

TEST_F(CvpFileTest, ReadLineSplitsAtEveryBreak) {
  // CR LF counts as one break, so the LF after "four\r\n" yields one empty line. The last line
  // needs no break, and ReadLine at the end gives an empty string instead of an error.
  Put("l.txt", "one\r\ntwo\nthree\rfour\r\n\nlast");
  auto File = TCvpFileObject::OpenFile(nullptr, Path("l.txt"), CVP_ACCESS_READ, CVP_FILE_ANSI);
  for (const char16_t* Line : {u"one", u"two", u"three", u"four", u"", u"last"}) EXPECT_EQ(File->ReadLine(), Line);
  EXPECT_TRUE(File->IsEndOfFile());
  EXPECT_EQ(File->ReadLine(), u"");
}

TEST_F(CvpFileTest, ReadingPastTheEndIsError2) {
  // One byte is half a UTF-16 character, so ReadChar cannot complete it.
  Put("odd.bin", "x");
  auto File = TCvpFileObject::OpenFile(nullptr, Path("odd.bin"), CVP_ACCESS_READ, CVP_FILE_UNICODE);
  try {
    File->ReadChar();
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 2);
  }
  File->Close();
  EXPECT_FALSE(File->IsOpen());
  EXPECT_THROW(File->ReadLine(), ECvxEngine);
  try {
    File->WriteString(u"x");
    FAIL();
  } catch (const ECvxEngine& E) {
    EXPECT_EQ(E.Code(), 3);
  }
}

TEST_F(CvpFileTest, OpeningChecksItsArguments) {
  EXPECT_THROW(TCvpFileObject::OpenFile(nullptr, Path("missing"), CVP_ACCESS_READ, CVP_FILE_ANSI), EFOpenError);
  // The file exists, so the next two failures can come only from the access value 3 and the kind
  // 4.
  Put("f", "");
  EXPECT_THROW(TCvpFileObject::OpenFile(nullptr, Path("f"), 3, CVP_FILE_ANSI), ECvxEngine);
  EXPECT_THROW(TCvpFileObject::OpenFile(nullptr, Path("f"), CVP_ACCESS_READ, 4), ECvxEngine);
  EXPECT_THROW(TCvpFileObject::CreateFile(nullptr, Path("nodir/f"), CVP_FILE_ANSI), EFCreateError);
}

TEST_F(CvpFileTest, DirectoriesAndFiles) {
  const std::u16string Deep = Path("a/b/c");
  EXPECT_TRUE(TCvpFileObject::CreateDirectory(Deep));
  EXPECT_TRUE(TCvpFileObject::DirectoryExists(Deep));
  EXPECT_FALSE(TCvpFileObject::FileExists(Deep));
  Put("a/b/c/f.txt", "x");
  Put("a/top.txt", "y");
  EXPECT_TRUE(TCvpFileObject::FileExists(Path("a/b/c/f.txt")));

  // Without the second argument set, a folder that has content is refused and its files stay.
  EXPECT_FALSE(TCvpFileObject::EraseDirectory(Path("a"), false));
  EXPECT_TRUE(fs::exists(Root / "a/top.txt"));

  // A link to a folder outside is removed, never followed.
  fs::create_directories(Root / "outside");
  Put("outside/keep.txt", "k");
  fs::create_directory_symlink(Root / "outside", Root / "a/link");
  EXPECT_TRUE(TCvpFileObject::EraseDirectory(Path("a"), true));
  EXPECT_FALSE(fs::exists(Root / "a"));
  EXPECT_TRUE(fs::exists(Root / "outside/keep.txt"));

  EXPECT_TRUE(TCvpFileObject::EraseFile(Path("outside/keep.txt")));
  EXPECT_FALSE(TCvpFileObject::EraseFile(Path("outside/keep.txt")));
}

TEST_F(CvpFileTest, MemoryFiles) {
  TStream* Ram = TCvpFileObject::FindMemoryFile(u"ramtext");
  ASSERT_NE(Ram, nullptr);
  EXPECT_EQ(TCvpFileObject::FindMemoryFile(u"Other"), nullptr);
  // An unknown name answers null here, it does not throw.
  EXPECT_EQ(TCvpFileObject::OpenMemoryFile(nullptr, u"Other", CVP_FILE_UNICODE), nullptr);
  {
    auto Writer = TCvpFileObject::OpenMemoryFile(nullptr, u"RamText", CVP_FILE_UNICODE);
    EXPECT_EQ(Writer->CreateMemoryFile(), Writer.get());
    Writer->WriteLine(u"hello");
    Writer->Close();
  }
  auto Reader = TCvpFileObject::OpenMemoryFile(nullptr, u"RamText", CVP_FILE_UNICODE);
  EXPECT_EQ(Reader->ReadLine(), u"hello");
  Reader->Close();
  TCvpFileObject::EraseAllMemoryFiles();
  // The name outlives the erasing; the stream found under it is empty.
  TStream* Fresh = TCvpFileObject::FindMemoryFile(u"RamText");
  ASSERT_NE(Fresh, nullptr);
  EXPECT_EQ(Fresh->GetSize(), 0);
}

}  // namespace

/*
 * Runs TZipArchive against real files: a test builds an archive with the test writer, reads it
 * back as bytes, constructs the object from them and looks at what ExtractAll left on disk. The
 * fixture gives each test a fresh root with "own" as the target and "outside" beside it as a place
 * that must stay empty. Counting the entries of both folders shows leftovers and escapes that a
 * look at single files would miss.
 */
#include "platform/zip/ZipArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testing/TestFiles.h"
#include "testing/ZipTestWriter.h"
#include "testing/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link reports its own mode. A missing path gives 0, because st starts
// zeroed.
mode_t ModeOf(const fs::path& Path) {
  struct stat st {};
  ::lstat(Path.c_str(), &st);
  return st.st_mode & 07777;
}

// Folders count as well as files, and links to folders are counted but not entered.
size_t CountFiles(const fs::path& Dir) {
  return static_cast<size_t>(std::distance(fs::recursive_directory_iterator(Dir), {}));
}

class ZipArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = FTemp.Path();
    fs::create_directories(FRoot / "own");
    fs::create_directories(FRoot / "outside");
  }

  // The bytes of an archive of Entries.
  std::string Zip(const std::vector<TZipTestEntry>& Entries) {
    // The archive lies in the root, beside "own" and "outside", so it never enters their counts.
    const std::string path = (FRoot / "a.zip").string();
    WriteTestZip(path, Entries);
    return ReadTestFile(path);
  }
  fs::path Own() const { return FRoot / "own"; }

  TTempFolder FTemp{"ziparchive"};
  fs::path FRoot;
};

TEST_F(ZipArchive, ExtractsFoldersAndReplacesFiles) {
  WriteTestFile(Own() / "old.txt", "old contents");
  // Differs from the entry's 0644, so the later check can tell a kept mode from the archive's.
  fs::permissions(Own() / "old.txt", fs::perms(0600));
  TZipArchive zip(Zip({{"top.txt", "top"},
                       {"docs/", "", S_IFDIR | 0755},
                       {"docs/deep/a.txt", "deep"},
                       {"win\\path.txt", "backslash"},
                       {"bin/prog", "#!/bin/sh\n", S_IFREG | 0777},
                       {"old.txt", "new", S_IFREG | 0644}}));
  zip.ExtractAll(Own().string());
  EXPECT_EQ(ReadTestFile(Own() / "top.txt"), "top");
  EXPECT_EQ(ReadTestFile(Own() / "docs" / "deep" / "a.txt"), "deep");
  EXPECT_EQ(ReadTestFile(Own() / "win" / "path.txt"), "backslash");
  EXPECT_EQ(ModeOf(Own() / "bin" / "prog"), 0755u);  // never world-writable
  EXPECT_EQ(ModeOf(Own() / "top.txt"), 0644u);
  EXPECT_EQ(ReadTestFile(Own() / "old.txt"), "new");
  EXPECT_EQ(ModeOf(Own() / "old.txt"), 0600u);  // a replaced file keeps its mode
  // Five files and the four folders docs, docs/deep, win and bin.
  EXPECT_EQ(CountFiles(Own()), 9u);             // no temporary files left
}

TEST_F(ZipArchive, RejectsWhatIsNotAValidArchive) {
  const std::string valid = Zip({{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}});
  const struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "this is not an archive\n"},
      {"cut in half", valid.substr(0, valid.size() / 2)},
      {"no end record", valid.substr(0, valid.size() - 22)},
  };
  for (const auto& c : cases) EXPECT_THROW(TZipArchive{c.Bytes}, EZipError) << c.Name;
}

TEST_F(ZipArchive, DamagedContentsFailWithoutAHalfFile) {
  // Data that doesn't compress stands in the archive as it is.
  std::string data;
  // A fixed seed gives the same bytes on each run, beginning 0, 65; unsigned arithmetic wraps
  // without undefined behaviour.
  for (uint32_t x = 1; data.size() < 5000; x = x * 1103515245u + 12345u) data += static_cast<char>(x >> 24);
  std::string bytes = Zip({{"a.txt", data, S_IFREG | 0644}});
  const size_t at = bytes.find(data.substr(2000, 16));
  ASSERT_NE(at, std::string::npos);
  // Only file data changes, so the constructor still accepts the archive and the checksum fails
  // during extraction.
  bytes[at] = static_cast<char>(~bytes[at]);
  TZipArchive zip(bytes);
  EXPECT_THROW(zip.ExtractAll(Own().string()), EZipError);
  EXPECT_EQ(CountFiles(Own()), 0u);
}

TEST_F(ZipArchive, RefusesEntriesThatLeaveTheFolder) {
  const char* names[] = {"../evil.txt", "a/../../evil.txt", "a/..", "/tmp/evil.txt", "C:/evil.txt", "..\\evil.txt"};
  for (const char* name : names) {
    // The good entry comes first, so checking paths only while writing would leave good.txt
    // behind.
    TZipArchive zip(Zip({{"good.txt", "good"}, {name, "evil"}}));
    EXPECT_THROW(zip.ExtractAll(Own().string()), EZipError) << name;
    EXPECT_EQ(CountFiles(Own()), 0u) << name;  // nothing at all is written
    EXPECT_EQ(CountFiles(FRoot / "outside"), 0u) << name;
    EXPECT_FALSE(fs::exists(FRoot / "evil.txt")) << name;
  }
}

TEST_F(ZipArchive, SymbolicLinksAreNeitherCreatedNorFollowedOut) {
  // Were the link created, the second entry would be written through it into "outside".
  TZipArchive links(Zip({{"ln", (FRoot / "outside").string(), S_IFLNK | 0777}, {"ln/x.txt", "x"}}));
  links.ExtractAll(Own().string());
  EXPECT_FALSE(fs::is_symlink(Own() / "ln"));
  EXPECT_EQ(ReadTestFile(Own() / "ln" / "x.txt"), "x");

  fs::create_directory_symlink(FRoot / "outside", Own() / "out");
  fs::create_directory(Own() / "real");
  fs::create_directory_symlink(Own() / "real", Own() / "in");
  TZipArchive through(Zip({{"in/ok.txt", "ok"}, {"out/x.txt", "x"}}));
  EXPECT_THROW(through.ExtractAll(Own().string()), EZipError);
  EXPECT_EQ(ReadTestFile(Own() / "real" / "ok.txt"), "ok");  // a link inside the folder is fine
  EXPECT_EQ(CountFiles(FRoot / "outside"), 0u);
}

}  // namespace

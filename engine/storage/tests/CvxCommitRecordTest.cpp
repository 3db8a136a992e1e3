// The commit record of a transaction over several tables: it names each log
// by its content, so only those logs count as committed; a record never
// wholly written or whose logs are all gone is deleted by the next look,
// and nothing but records is ever touched, on the operating system's files
// and in the single-file container alike.
#include "engine/storage/CvxCommitRecord.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/storage/kqCompoundFile.h"
#include "engine/storage/kqCompoundFormat.h"
#include "engine/storage/kqFileSystem.h"
#include "platform/rtl/Unicode.h"
#include "testing/TempFolder.h"

namespace {

void MakeFile(TkqFileSystem& Fs, const std::u16string& Name, const std::string& Bytes = "x") {
  const int32_t H = Fs.CreateFile(Name);
  ASSERT_GE(H, 0);
  ASSERT_EQ(Fs.FileWrite(H, 0, Bytes.data(), static_cast<int32_t>(Bytes.size())), static_cast<int32_t>(Bytes.size()));
  Fs.CloseFile(H);
}

std::vector<std::u16string> Names(TkqFileSystem& Fs) {
  std::vector<std::u16string> Found;
  TkqFindFileRec Rec;
  for (bool F = Fs.FindFirstFile(u"*.*", 0, Rec); F; F = Fs.FindNextFile(Rec)) Found.push_back(Rec.Name);
  Fs.FindFileClose(Rec);
  return Found;
}

// Runs the cases on Fs, whose files are named without a folder; Held: its
// exclusive opens keep a record its writer holds from other readers.
void RecordCases(TkqFileSystem& Fs, bool Held) {
  for (const char16_t* Name : {u"a.cvxt", u"a.cvxr", u"b.cvxr", u"other.txt"}) MakeFile(Fs, Name);
  std::u16string RecordName;
  {
    TCvxCommitRecord Record(Fs);
    ASSERT_EQ(Record.Write({{u"a.cvxr", 120, 7}, {u"b.cvxr", 64, 9}}), 0);
    RecordName = Record.FileName();
    // Its writer holds it: nobody else reads it yet.
    if (Held) {
      EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 120, 7));
    }
  }
  EXPECT_TRUE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 120, 7));
  EXPECT_TRUE(TCvxCommitRecord::Commits(Fs, u"B.CVXR", 64, 9));
  EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 120, 8));
  EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 121, 7));
  EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"c.cvxr", 120, 7));
  EXPECT_TRUE(Fs.FileExists(RecordName));

  // Once its logs are gone the record decides nothing and goes.
  ASSERT_TRUE(Fs.DeleteFile(u"a.cvxr"));
  ASSERT_TRUE(Fs.DeleteFile(u"b.cvxr"));
  EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 120, 8));
  EXPECT_FALSE(Fs.FileExists(RecordName));

  // A record cut short counts for nothing; it stays, as its writer may be
  // writing it still.
  MakeFile(Fs, u"a.cvxr");
  {
    TCvxCommitRecord Record(Fs);
    ASSERT_EQ(Record.Write({{u"a.cvxr", 120, 7}}), 0);
    RecordName = Record.FileName();
  }
  const int32_t H = Fs.OpenFile(RecordName, OS_OPEN_READ_WRITE);
  ASSERT_GE(H, 0);
  Fs.SetFileSize(H, Fs.GetFileSize(H) - 1);
  Fs.CloseFile(H);
  EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 120, 7));
  EXPECT_TRUE(Fs.FileExists(RecordName));
  ASSERT_TRUE(Fs.DeleteFile(RecordName));

  // An erased record is gone at once; every other file stays.
  {
    TCvxCommitRecord Record(Fs);
    ASSERT_EQ(Record.Write({{u"a.cvxr", 120, 7}}), 0);
    Record.Erase();
  }
  EXPECT_FALSE(TCvxCommitRecord::Commits(Fs, u"a.cvxr", 120, 7));
  EXPECT_EQ(Names(Fs).size(), 3u);
  for (const char16_t* Name : {u"a.cvxt", u"a.cvxr", u"other.txt"}) EXPECT_TRUE(Fs.FileExists(Name));
}

}  // namespace

TEST(CvxCommitRecordTest, NamesItsLogsAndTouchesNothingElseOnTheOperatingSystemsFiles) {
  TTempFolder Folder("cvxcommit");
  TkqOSFileSystem Fs;
  Fs.SetBaseDirectory(Folder.Dir());
  RecordCases(Fs, true);
}

TEST(CvxCommitRecordTest, NamesItsLogsAndTouchesNothingElseInTheContainer) {
  TTempFolder Folder("cvxcommit");
  const std::u16string Name = Utf8ToUtf16((Folder / "db.cvxd").string());
  WriteNewCompoundFile(Name);
  TkqCompoundFileIntf Container;
  Container.SetFileName(Name);
  Container.SetSharedAccess(true);
  Container.Open();
  RecordCases(Container, false);
  Container.Close();
}

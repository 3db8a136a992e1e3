/*
 * Checks a table file that keeps its records in a B+ tree ordered by record id, with the tree's
 * pages placed after a header and schema area. The tests create B.cvxt through the fixture, change
 * it by record id, and compare the answers and codes with fixed values. Several flush first and
 * then read the raw bytes or open the file again, since those checks are about what reached the
 * file. Byte offsets proved in the page-zero test explain the ranges that the header-area test
 * leaves out.
 */
#include "engine/storage/CvxBPlusDataFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CvxDataFileTestSupport.h"
#include "engine/foundation/kqMemory.h"
#include "engine/storage/CvxBPlusTree.h"
#include "engine/storage/CvxHeapDataFile.h"

using cvxfiletest::EngineErrorOf;
using cvxfiletest::TSchema;

namespace {

// SetUp only describes the columns; each test creates its file itself, so it can still change the
// columns or the cryptor beforehand.
class CvxBPlusDataFileTest : public cvxfiletest::TDataFileFixture {
 protected:
  // 40-byte records: the record id "_XXX" and a 35-character string.
  void SetUp() override {
    AddRecordId();
    // The id takes 4 bytes and the string a length byte plus 35 characters: 4 + 36 = 40, the size
    // Record builds.
    AddString(u"Name", 35);
  }
  std::unique_ptr<TCvxBPlusDataFile> NewTable() {
    // Starts at -1 so that the 0 expected below must have been set by Create.
    int16_t Result = -1;
    auto File = Create<TCvxBPlusDataFile>(u"B.cvxt", 6, &Result);
    EXPECT_EQ(Result, 0);
    return File;
  }
  static std::vector<uint8_t> Record(int32_t Id, const std::string& Name = "") {
    // Zero filled, so that records of the same id and name compare equal byte for byte, unused
    // string bytes included.
    std::vector<uint8_t> R(40, 0);
    TkqMemory::WriteInt32(R.data(), 0, Id);
    TkqMemory::WriteBPAnsiString(R.data(), 4, Name.empty() ? "rec" + std::to_string(Id) : Name, 35);
    return R;
  }
  static std::vector<int32_t> Walk(TCvxDataFile& File) {
    std::vector<int32_t> Ids;
    // Any negative answer ends the walk, normally the -19 after the greatest id, so it suits only
    // ids of zero and above.
    for (int32_t Id = File.GetFirstRecordNo(); Id >= 0; Id = File.GetNextRecordNo(Id)) Ids.push_back(Id);
    return Ids;
  }
};

TEST_F(CvxBPlusDataFileTest, RecordsAreOrderedById) {
  auto File = NewTable();
  for (int32_t Id : {5, 2, 9}) ASSERT_EQ(File->InsertRecord(Record(Id).data()), Id);
  EXPECT_EQ(Walk(*File), (std::vector<int32_t>{2, 5, 9}));
  EXPECT_EQ(File->GetNextRecordNo(9), -19);
  EXPECT_EQ(File->GetLastRecordNo(), 9);
  EXPECT_EQ(File->GetPrevRecordNo(9), 5);
  EXPECT_EQ(File->GetPrevRecordNo(2), -19);
  // Id 3 is not held: the answer is -19, not the next greater id 5. Stepping needs a record that
  // exists.
  EXPECT_EQ(File->GetNextRecordNo(3), -19);
  ASSERT_EQ(File->DeleteRecord(5), 0);
  EXPECT_EQ(Walk(*File), (std::vector<int32_t>{2, 9}));
  EXPECT_EQ(File->RecordCount(), 2);
  EXPECT_TRUE(File->CanDelete());
}

TEST_F(CvxBPlusDataFileTest, AMissingIdIsNotFound) {
  auto File = NewTable();
  for (int32_t Id : {5, 2, 9}) File->InsertRecord(Record(Id).data());
  // The filler shows that a failed read leaves the caller's buffer untouched.
  std::vector<uint8_t> R(40, 0xEE);
  EXPECT_EQ(File->ReadRecord(3, R.data()), -19);
  EXPECT_EQ(R, std::vector<uint8_t>(40, 0xEE));
  // Id 3 falls between held ids, while 10 lies past the greatest; both ends of the search must
  // report -19.
  EXPECT_EQ(File->ReadRecord(10, R.data()), -19);
  ASSERT_EQ(File->ReadRecord(5, R.data()), 0);
  EXPECT_EQ(R, Record(5));
  EXPECT_EQ(File->DeleteRecord(3), -19);
  // A write to a missing id does not insert it; the count below stays at 3.
  EXPECT_EQ(File->WriteRecord(3, Record(3).data()), -19);
  EXPECT_EQ(File->RecordCount(), 3);
}

TEST_F(CvxBPlusDataFileTest, IdsStayUnique) {
  auto File = NewTable();
  for (int32_t Id : {5, 2, 9}) File->InsertRecord(Record(Id).data());
  EXPECT_EQ(File->InsertRecord(Record(5, "again").data()), -30);
  EXPECT_EQ(Services.LastErrorMsg(), u"Records must be unique with respect to \"B.cvxt\"");
  // Writing may change a record's id, but not to one already held: 9 belongs to another record.
  EXPECT_EQ(File->WriteRecord(5, Record(9).data()), -30);
  ASSERT_EQ(File->WriteRecord(5, Record(5, "changed").data()), 0);
  // Id 2 becomes 7, which is free, so the record moves in the order from before 5 to between 5 and
  // 9.
  ASSERT_EQ(File->WriteRecord(2, Record(7).data()), 0);
  EXPECT_EQ(Walk(*File), (std::vector<int32_t>{5, 7, 9}));
  std::vector<uint8_t> R(40);
  ASSERT_EQ(File->ReadRecord(5, R.data()), 0);
  EXPECT_EQ(R, Record(5, "changed"));
}

// The tree's pages start behind the schema block; many records, a clear and
// a reopen leave the header and schema as they were written.
TEST_F(CvxBPlusDataFileTest, TreePagesNeverTouchTheHeaderArea) {
  auto File = NewTable();
  const int32_t FirstPage = File->FirstTreePage();
  EXPECT_EQ(FirstPage * 4096 % 8192, 0);
  // The tree's page count includes the pages of the header area, so an empty tree already reports
  // FirstPage pages.
  EXPECT_EQ(File->Tree().PageCount(), FirstPage);
  File->Flush();
  const std::vector<uint8_t> Empty = Folder.FileBytes("B.cvxt");
  EXPECT_EQ(static_cast<int32_t>(Empty.size()), FirstPage * 4096);
  const size_t HeaderArea = static_cast<size_t>(FirstPage) * 4096;
  // Beyond the tree header's page count the header area must not change.
  auto Unchanged = [&](const std::vector<uint8_t>& Image) {
    // Bytes 11 to 32 are left out because the tree's own header lies there, with its page count at
    // 11 and item count at 29; these change with the records.
    EXPECT_EQ(std::vector<uint8_t>(Image.begin() + 33, Image.begin() + HeaderArea),
              std::vector<uint8_t>(Empty.begin() + 33, Empty.begin() + HeaderArea));
    EXPECT_EQ(std::vector<uint8_t>(Image.begin(), Image.begin() + 11),
              std::vector<uint8_t>(Empty.begin(), Empty.begin() + 11));
  };
  // 7 and 2001 share no factor, so this yields each id from 1 to 2000 once and never 0, in
  // scattered order: Id 1 gives 7, Id 286 gives 2002 % 2001 = 1.
  for (int32_t Id = 1; Id <= 2000; ++Id) ASSERT_GT(File->InsertRecord(Record(Id * 7 % 2001).data()), 0);
  ASSERT_EQ(File->Flush(), 0);
  Unchanged(Folder.FileBytes("B.cvxt"));
  // Removes the 1000 odd ids, leaving 1000 even ones that start at 2, as checked after the reopen.
  for (int32_t Id = 1; Id <= 2000; Id += 2) ASSERT_EQ(File->DeleteRecord(Id), 0);
  ASSERT_EQ(File->Flush(), 0);
  File.reset();

  TSchema Schema;
  File = OpenFile<TCvxBPlusDataFile>(u"B.cvxt", Schema);
  EXPECT_EQ(File->RecordCount(), 1000);
  EXPECT_EQ(Walk(*File).front(), 2);
  EXPECT_EQ(Schema.Columns.Count(), 2);
  ASSERT_EQ(File->Clear(), 0);
  EXPECT_EQ(File->RecordCount(), 0);
  ASSERT_EQ(File->Flush(), 0);
  const std::vector<uint8_t> Cleared = Folder.FileBytes("B.cvxt");
  // Clearing gives the tree's pages back: the flushed file is as short as the empty one.
  EXPECT_EQ(Cleared.size(), Empty.size());
  Unchanged(Cleared);
  ASSERT_EQ(File->InsertRecord(Record(4).data()), 4);
  // The first record takes one page behind the header area, and deleting it frees that page again.
  EXPECT_EQ(File->Tree().PageCount(), FirstPage + 1);
  ASSERT_EQ(File->DeleteRecord(4), 0);
  EXPECT_EQ(File->Tree().PageCount(), FirstPage);
  ASSERT_EQ(File->Flush(), 0);
  Unchanged(Folder.FileBytes("B.cvxt"));
}

TEST_F(CvxBPlusDataFileTest, PageZeroImage) {
  // Method and key must be set before the file is created, as the method is stored at byte 10.
  Cryptor.SetEncryptionMethod(emFast);
  Cryptor.SetKey(u"Key");
  auto File = NewTable();
  File->IndexNames() = {u"sys_Inr"};
  File->WriteIndexNames();
  File->Flush();
  const std::vector<uint8_t> Image = Folder.FileBytes("B.cvxt");
  EXPECT_EQ(TkqMemory::ReadInt32(Image.data(), 0), 20012002);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 4), 6);
  EXPECT_EQ(TkqMemory::ReadInt32(Image.data(), 6), 1);  // the record id's start value
  EXPECT_EQ(Image[10], temFastEncrypt);
  EXPECT_EQ(TkqMemory::ReadInt32(Image.data(), 11), File->FirstTreePage());  // tree page count
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 15), 0);                      // tree height
  EXPECT_EQ(TkqMemory::ReadInt32(Image.data(), 25), 4096);                   // tree page size
  EXPECT_EQ(TkqMemory::ReadInt32(Image.data(), 29), 0);                      // item count
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 33), 1);
  EXPECT_EQ(TkqMemory::ReadInt16(Image.data(), 35), 7);
  // The length at 4535 counts the bytes from 4539 to the end of the header area. For an area of
  // 8192 bytes it would be 8192 - 4539 = 3653.
  const int32_t Length = TkqMemory::ReadInt32(Image.data(), 4535);
  EXPECT_EQ((4539 + Length) % 8192, 0);
  EXPECT_EQ(4539 + Length, File->FirstTreePage() * 4096);
  EXPECT_EQ(File->ReadNextRecordId(), 1);
}

TEST_F(CvxBPlusDataFileTest, NewFileRefusals) {
  // Drops the columns from SetUp to put the record id second, which is refused before any file is
  // left behind.
  Columns.Clear();
  AddString(u"Name", 35);
  AddRecordId();
  int16_t Result = 0;
  Create<TCvxBPlusDataFile>(u"B.cvxt", 6, &Result);
  EXPECT_EQ(Result, -9999);
  EXPECT_EQ(Services.LastErrorCode(), 117);
  EXPECT_EQ(Services.LastErrorMsg(),
            u"\"B.cvxt\" uses a feature that is not supported by tables of this level: First column must be a record id");
  EXPECT_FALSE(Folder.Exists("B.cvxt"));

  Columns.Clear();
  AddRecordId();
  // Same column order as the accepted table; only the string's length differs, and that alone
  // brings the refusal.
  AddString(u"Name", 2000);
  Create<TCvxBPlusDataFile>(u"B.cvxt", 6, &Result);
  EXPECT_EQ(Result, -117);
  EXPECT_FALSE(Folder.Exists("B.cvxt"));

  Columns.Clear();
  AddRecordId();
  // The test picks a cipher but sets no key; here the refusal is raised as an engine error.
  Cryptor.SetEncryptionMethod(emBlowfish);
  EXPECT_EQ(EngineErrorOf([&] { Create<TCvxBPlusDataFile>(u"B.cvxt"); }), 186);
  EXPECT_FALSE(Folder.Exists("B.cvxt"));
}

TEST_F(CvxBPlusDataFileTest, OpenChecksTheKindAndThePassPhrase) {
  Create<TCvxHeapDataFile>(u"H.cvxt")->Flush();
  TSchema Schema;
  EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxBPlusDataFile>(u"H.cvxt", Schema); }), 134);

  Cryptor.SetEncryptionMethod(emBlowfish);
  Cryptor.SetKey(u"Geheim");
  NewTable()->Flush();
  TkqCryptor Wrong;
  // Differs from the right key only in the case of its first letter. Neither cryptor is given a
  // method, only a key.
  Wrong.SetKey(u"geheim");
  EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxBPlusDataFile>(u"B.cvxt", Schema, Wrong); }), 38);
  TkqCryptor Right;
  Right.SetKey(u"Geheim");
  EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxBPlusDataFile>(u"B.cvxt", Schema, Right); }), 0);
}

TEST_F(CvxBPlusDataFileTest, ATreeReachingIntoTheHeaderIsDamage) {
  NewTable()->Flush();
  std::vector<uint8_t> Image = Folder.FileBytes("B.cvxt");
  // Byte 11 holds the tree's page count. The header area takes at least two pages, so a count of 1
  // would end the tree inside it.
  TkqMemory::WriteInt32(Image.data(), 11, 1);
  Folder.WriteFileBytes("B.cvxt", Image);
  TSchema Schema;
  EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxBPlusDataFile>(u"B.cvxt", Schema); }), 134);
}

TEST_F(CvxBPlusDataFileTest, UndoDropsUnflushedRecordsAndIndexNamesAreDeleted) {
  auto File = NewTable();
  File->InsertRecord(Record(1).data());
  File->Flush();
  // Not flushed, so Undo must drop record 2 and keep the flushed record 1.
  File->InsertRecord(Record(2).data());
  ASSERT_EQ(File->Undo(), 0);
  ASSERT_EQ(File->Invalidate(), 0);
  EXPECT_EQ(Walk(*File), std::vector<int32_t>{1});
  File->IndexNames() = {u"a", u"b"};
  // Positions count from 1: this removes "a" and leaves "b".
  EXPECT_EQ(File->DeleteIndexName(1), 0);
  EXPECT_EQ(File->IndexNames(), std::vector<std::u16string>{u"b"});
  EXPECT_EQ(File->StorageSize(), File->Tree().PageCount() * 4096 + 1);
}

}  // namespace

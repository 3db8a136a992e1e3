/*
 * Exercises a heap data file as a dense array of 40-byte records behind the schema block, numbered
 * from 1. Tests insert, read, overwrite and drop records through the file object, then flush and
 * compare the bytes on disk with the expected image, plain or encrypted. They also cover what a
 * second file object sees of the same file, and the codes with which creating or opening is
 * refused. SetUp supplies the columns, and cipher settings or user types have to be in place
 * before NewTable, because the file is created there.
 */
#include "engine/storage/CvxHeapDataFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CvxDataFileTestSupport.h"
#include "engine/foundation/kqMemory.h"

using cvxfiletest::EngineErrorOf;
using cvxfiletest::TSchema;

namespace {

class CvxHeapDataFileTest : public cvxfiletest::TDataFileFixture {
 protected:
  // A level 6 table of 40-byte records: a record id and a 35-character string.
  void SetUp() override {
    AddRecordId(u"Id");
    AddString(u"Name", 35);
    // 4 bytes of record id plus a length byte and 35 characters. Record and the offsets in the
    // tests are built on this size, so nothing runs if it differs.
    ASSERT_EQ(Columns.RecordSize(), 40);
  }
  std::unique_ptr<TCvxHeapDataFile> NewTable() {
    int16_t Result = -1;
    auto File = Create<TCvxHeapDataFile>(u"T.cvxt", 6, &Result);
    EXPECT_EQ(Result, 0);
    return File;
  }
  // The buffer is zeroed first, so the bytes behind the short name are defined and two records can
  // be compared whole.
  static std::vector<uint8_t> Record(int32_t Id) {
    std::vector<uint8_t> R(40, 0);
    TkqMemory::WriteInt32(R.data(), 0, Id);
    const std::string Name = "name" + std::to_string(Id);
    TkqMemory::WriteBPAnsiString(R.data(), 4, Name, 35);
    return R;
  }
  static int32_t IdOf(const std::vector<uint8_t>& R) { return TkqMemory::ReadInt32(R.data(), 0); }
};

TEST_F(CvxHeapDataFileTest, RecordsFollowTheSchemaAtAPageBoundary) {
  auto File = NewTable();
  EXPECT_EQ(File->DataStart() % 8192, 0);
  // An empty table ends where its records would begin; the padded schema block brings that point
  // to a page boundary.
  EXPECT_EQ(File->StorageSize(), File->DataStart());
  ASSERT_EQ(File->InsertRecord(Record(7).data()), 1);
  EXPECT_EQ(File->RecordCount(), 1);
  EXPECT_EQ(File->StorageSize(), File->DataStart() + 40);
  ASSERT_EQ(File->Flush(), 0);
  const std::vector<uint8_t> Image = Folder.FileBytes("T.cvxt");
  // On disk the file grows by whole pages, so one record of 40 bytes adds 8192, while StorageSize
  // counts just the 40.
  EXPECT_EQ(static_cast<int64_t>(Image.size()), File->DataStart() + 8192);
  EXPECT_EQ(TkqMemory::ReadInt32(Image.data(), 7), 1);
  EXPECT_EQ(std::vector<uint8_t>(Image.begin() + File->DataStart(), Image.begin() + File->DataStart() + 40),
            Record(7));
}

TEST_F(CvxHeapDataFileTest, RecordsAreNumberedAndTheLastOneIsDropped) {
  auto File = NewTable();
  for (int32_t i = 1; i <= 10; ++i) ASSERT_EQ(File->InsertRecord(Record(100 + i).data()), i);
  // The given number does not select the record: the tenth one goes and number 5 still holds id
  // 105. Moving the last record into a gap is left to the caller.
  ASSERT_EQ(File->DeleteRecord(5), 0);
  EXPECT_EQ(File->RecordCount(), 9);
  std::vector<uint8_t> R(40);
  ASSERT_EQ(File->ReadRecord(5, R.data()), 0);
  EXPECT_EQ(IdOf(R), 105);
  ASSERT_EQ(File->WriteRecord(5, Record(555).data()), 0);
  ASSERT_EQ(File->ReadRecord(5, R.data()), 0);
  EXPECT_EQ(IdOf(R), 555);
  // Record numbers start at 1, so writing to 0 is refused with -3.
  EXPECT_EQ(File->WriteRecord(0, R.data()), -3);
}

TEST_F(CvxHeapDataFileTest, NavigationRunsFromOneToTheCount) {
  auto File = NewTable();
  // -19 is the answer wherever no record is found: in an empty table, beyond either end, or from a
  // starting point such as -4.
  EXPECT_EQ(File->GetFirstRecordNo(), -19);
  EXPECT_EQ(File->GetLastRecordNo(), -19);
  for (int32_t i = 1; i <= 3; ++i) File->InsertRecord(Record(i).data());
  struct Case {
    int32_t (TCvxHeapDataFile::*Step)(int32_t);
    int32_t From;
    int32_t To;
  };
  // Starting from 0 leads to record 1, so a forward scan can begin in front of the first record.
  const Case Cases[] = {{&TCvxHeapDataFile::GetNextRecordNo, 0, 1},  {&TCvxHeapDataFile::GetNextRecordNo, 2, 3},
                        {&TCvxHeapDataFile::GetNextRecordNo, 3, -19}, {&TCvxHeapDataFile::GetPrevRecordNo, 3, 2},
                        {&TCvxHeapDataFile::GetPrevRecordNo, 1, -19}, {&TCvxHeapDataFile::GetNextRecordNo, -4, -19}};
  for (const Case& C : Cases) EXPECT_EQ(((*File).*C.Step)(C.From), C.To) << C.From;
  EXPECT_EQ(File->GetFirstRecordNo(), 1);
  EXPECT_EQ(File->GetLastRecordNo(), 3);
}

TEST_F(CvxHeapDataFileTest, DeletingFromAnEmptyTableFindsNothing) {
  auto File = NewTable();
  EXPECT_EQ(File->DeleteRecord(1), -19);
  EXPECT_EQ(File->RecordCount(), 0);
}

TEST_F(CvxHeapDataFileTest, ClearAndDeleteCutTheFile) {
  auto File = NewTable();
  for (int32_t i = 1; i <= 400; ++i) File->InsertRecord(Record(i).data());  // 16000 bytes
  File->Flush();
  EXPECT_EQ(static_cast<int64_t>(Folder.FileBytes("T.cvxt").size()), File->DataStart() + 16384);
  // Leaves 200 records, or 8000 bytes. That fits into one page, so the next flush gives the second
  // page back.
  for (int32_t i = 0; i < 200; ++i) File->DeleteRecord(1);
  File->Flush();
  EXPECT_EQ(static_cast<int64_t>(Folder.FileBytes("T.cvxt").size()), File->DataStart() + 8192);
  ASSERT_EQ(File->Clear(), 0);
  File->Flush();
  EXPECT_EQ(static_cast<int64_t>(Folder.FileBytes("T.cvxt").size()), File->DataStart());
  EXPECT_EQ(File->RecordCount(), 0);
}

TEST_F(CvxHeapDataFileTest, EncryptedRecordsComeBackPlain) {
  Cryptor.SetEncryptionMethod(emRijndael);
  Cryptor.SetKey(u"Geheim");
  auto File = NewTable();
  File->InsertRecord(Record(9).data());
  File->Flush();
  const std::vector<uint8_t> Image = Folder.FileBytes("T.cvxt");
  // A record is encrypted as a block of its own, so its 40 bytes can be cut out of the file and
  // decrypted without their neighbours.
  std::vector<uint8_t> Stored(Image.begin() + File->DataStart(), Image.begin() + File->DataStart() + 40);
  EXPECT_NE(Stored, Record(9));
  TCvxRijndaelEncryption(u"Geheim").DecryptBlock(Stored.data(), 40);
  EXPECT_EQ(Stored, Record(9));
  File.reset();
  TSchema Schema;
  TkqCryptor Reader;
  Reader.SetKey(u"Geheim");
  auto Opened = OpenFile<TCvxHeapDataFile>(u"T.cvxt", Schema, Reader);
  std::vector<uint8_t> R(40);
  ASSERT_EQ(Opened->ReadRecord(1, R.data()), 0);
  EXPECT_EQ(R, Record(9));
}

// Under every cipher of the level each record reads back as written, one lying across a
// page boundary and the last one (read through a site of its own) among
// them; a read undoes the cipher the cryptor holds at that read, and reads
// the stored bytes while it holds none.
TEST_F(CvxHeapDataFileTest, EveryCipherReadsEachRecordBackAsWrittenAndFollowsTheCryptor) {
  struct TCase {
    TkqEncryptionMethod Method;
    const char16_t* Key;
  };
  const TCase Cases[] = {{emNone, u""}, {emFast, u"Schluessel"}, {emBlowfish, u"Geheim"}, {emRijndael, u"Geheim"}};
  constexpr int32_t kCount = 250;  // 10,000 bytes: record 103 spans the first page boundary
  for (const TCase& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Method));
    // Reset takes the cipher of the previous case out of use before the next method and key are
    // set.
    Cryptor.Reset();
    Cryptor.SetEncryptionMethod(C.Method);
    Cryptor.SetKey(C.Key);
    // Each method gets its own file name, since an existing file cannot be created again.
    const std::string FileName = "T" + std::to_string(static_cast<int>(C.Method)) + ".cvxt";
    const std::u16string Name(FileName.begin(), FileName.end());
    int16_t Result = -1;
    auto File = Create<TCvxHeapDataFile>(Name, 6, &Result);
    ASSERT_EQ(Result, 0);
    for (int32_t Id = 1; Id <= kCount; ++Id) ASSERT_EQ(File->InsertRecord(Record(Id).data()), Id);
    ASSERT_EQ(File->Flush(), 0);
    const std::vector<uint8_t> Image = Folder.FileBytes(FileName);
    const std::unique_ptr<TCvxEncryption> Cipher = Cryptor.CreateEncryption();
    ASSERT_TRUE(Cipher);
    std::vector<std::vector<uint8_t>> Stored;
    for (int32_t Id = 1; Id <= kCount; ++Id) {
      const auto At = Image.begin() + File->DataStart() + (Id - 1) * 40;
      Stored.emplace_back(At, At + 40);
      // Works out the expected bytes without the file object. That the same cipher object fits all
      // 250 records shows that the result does not depend on the records before.
      std::vector<uint8_t> Ciphered = Record(Id);
      Cipher->EncryptBlock(Ciphered.data(), 40);
      ASSERT_EQ(Stored.back(), Ciphered) << Id;
      if (C.Method != emNone) {
        ASSERT_NE(Stored.back(), Record(Id)) << Id;
      }
    }
    // Plain, without the cipher, plain again: each read asks the cryptor.
    for (int32_t Round = 0; Round < 3; ++Round) {
      // After Reset the reads return the stored bytes. Initialize then brings the cipher back
      // without method or key being set again, so both survive a Reset.
      if (Round == 1) Cryptor.Reset();
      if (Round == 2) {
        ASSERT_TRUE(Cryptor.Initialize());
      }
      std::vector<uint8_t> R(40);
      // Record 103 covers bytes 4080 to 4119 of the record area and so crosses offset 4096; 102
      // and 104 are its neighbours. The jumps back and the repeats also read records again after
      // others have been read.
      for (int32_t Id : {1, 102, 103, 104, kCount - 1, kCount, 2, 103, kCount}) {
        ASSERT_EQ(File->ReadRecord(Id, R.data()), 0) << Id;
        EXPECT_EQ(R, Round == 1 ? Stored[static_cast<size_t>(Id - 1)] : Record(Id)) << Round << " " << Id;
      }
    }
  }
}

TEST_F(CvxHeapDataFileTest, OpenReadsCountAndNextIdAndInvalidateRereads) {
  auto File = NewTable();
  File->InsertRecord(Record(1).data());
  File->InsertRecord(Record(2).data());
  File->WriteNextRecordId(77);
  File->IndexNames() = {u"ByName"};
  File->WriteIndexNames();
  File->Flush();
  TSchema Schema;
  auto Other = OpenFile<TCvxHeapDataFile>(u"T.cvxt", Schema);
  EXPECT_EQ(Other->RecordCount(), 2);
  EXPECT_EQ(Other->ReadNextRecordId(), 77);
  EXPECT_EQ(Other->IndexNames(), std::vector<std::u16string>{u"ByName"});
  EXPECT_EQ(Other->DataStart(), File->DataStart());
  // The second object keeps the count it read on opening, even after the first one has flushed. It
  // sees the third record once Invalidate has made it read the header again.
  File->InsertRecord(Record(3).data());
  File->Flush();
  EXPECT_EQ(Other->RecordCount(), 2);
  ASSERT_EQ(Other->Invalidate(), 0);
  EXPECT_EQ(Other->RecordCount(), 3);
}

TEST_F(CvxHeapDataFileTest, NewFileRefusals) {
  struct Case {
    int16_t Level;
    TkqEncryptionMethod Method;
    std::u16string Key;
    int16_t Result;
    std::u16string Message;
  };
  const Case Cases[] = {
      {6, emClassic5, u"pw;12", -117, u"\"T.cvxt\" uses a feature that is not supported by tables of this level: "
                                      u"Classic encryption"},
      {4, emClassic1, u"pw;12", -117, u"\"T.cvxt\" uses a feature that is not supported by tables of this level: "
                                      u"Classic encryption"},
      {3, emBlowfish, u"pw", -117, u"\"T.cvxt\" uses a feature that is not supported by tables of this level: "
                                   u"Strong encryption"},
      {6, emBlowfish, u"", -186, u""},
  };
  // The result is the negated error code that Services keeps. A refusal leaves no file behind, so
  // the next case can use the same name.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Level);
    Cryptor.SetEncryptionMethod(C.Method);
    Cryptor.SetKey(C.Key);
    int16_t Result = 0;
    Create<TCvxHeapDataFile>(u"T.cvxt", C.Level, &Result);
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(Services.LastErrorCode(), -C.Result);
    if (!C.Message.empty()) {
      EXPECT_EQ(Services.LastErrorMsg(), C.Message);
    }
    EXPECT_FALSE(Folder.Exists("T.cvxt"));
  }
}

TEST_F(CvxHeapDataFileTest, NewFileRefusesAnExistingFile) {
  // Three bytes that are no table at all: creation stops at the file's existence with -72 and
  // leaves the content as it was.
  Folder.WriteFileBytes("T.cvxt", {1, 2, 3});
  int16_t Result = 0;
  Create<TCvxHeapDataFile>(u"T.cvxt", 6, &Result);
  EXPECT_EQ(Result, -72);
  EXPECT_EQ(Folder.FileBytes("T.cvxt"), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(CvxHeapDataFileTest, OpenRefusesForeignAndNewerFiles) {
  NewTable()->Flush();
  const std::vector<uint8_t> Good = Folder.FileBytes("T.cvxt");
  struct Case {
    int32_t Offset;
    int16_t Value;
    int Error;
  };
  // Offset 0 holds the low half of the magic number, and a mismatch gives 124. Offset 4 holds the
  // level, where 7, 0 and 3 give 134.
  const Case Cases[] = {{0, 0x1234, 124}, {4, 7, 134}, {4, 0, 134}, {4, 3, 134}};
  for (const Case& C : Cases) {
    std::vector<uint8_t> Image = Good;
    TkqMemory::WriteInt16(Image.data(), C.Offset, C.Value);
    Folder.WriteFileBytes("T.cvxt", Image);
    TSchema Schema;
    EXPECT_EQ(EngineErrorOf([&] { OpenFile<TCvxHeapDataFile>(u"T.cvxt", Schema); }), C.Error) << C.Offset;
  }
}

TEST_F(CvxHeapDataFileTest, UserTypesComeBackFromOpen) {
  // Added before NewTable, which hands the fixture's lists to the new file.
  Types.Add(std::make_unique<TCvxTypeDef>(u"Euro", 200, 3));
  NewTable()->Flush();
  TSchema Schema;
  auto File = OpenFile<TCvxHeapDataFile>(u"T.cvxt", Schema);
  ASSERT_EQ(Schema.Types.Count(), 1);
  EXPECT_EQ(Schema.Types.GetNamedDef(0)->Name(), u"Euro");
}

}  // namespace

// Base tables of levels 5 and 6 through the real storage files in a
// temporary folder: creating, opening and closing, record writes with index
// upkeep, locks between sessions and processes, rollback and recovery.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "engine/foundation/kqUtils.h"
#include "engine/storage/CvxServices.h"
#include "engine/storage/CvxBPlusDataFile.h"
#include "engine/storage/CvxHeapDataFile.h"
#include "engine/storage/CvxPageMan.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "platform/rtl/Unicode.h"

namespace {

// Exercises TCvxBaseTable end to end: a test builds a table in its own TTableFolder, closes it,
// opens it again and compares records, memos, index order and leftover files with what it wrote.
// The small helpers carry the common path, from column definition through NewFile to Open and
// Setup, and read tables back by record number or by index. Sessions from the same folder share
// its files, so a lock taken through one is seen by another. Forked children build a session of
// their own and report through pipes or their exit status. Transactions run between two settings
// of the session's isolation level, and the write lock they leave behind is ended by the test
// afterwards.
constexpr uint16_t kAllRights = 15;

using cvxtest::TTableFolder;

// Columns: Id (record id), Name String(20), Note Memo.
std::unique_ptr<TCvxBaseTable> Define(TCvxServices& S, int16_t Level, const std::u16string& IdName = u"Id") {
  // Builds a definition in memory; no file exists until NewFile is called. The level also picks
  // the file extension, which OpenTable has to pick the same way to find the table again.
  auto T = std::make_unique<TCvxBaseTable>(&S);
  T->SetLevel(Level);
  T->SetFileName(Level >= 6 ? u"people.cvxt" : u"people.dat");
  // Columns are numbered from 1 in the order they are added, so Name is field 2 and Note field 3.
  // The tests use these numbers directly, for example in SetAnsiString(..., 2, ...) and
  // TCvxBlobData{3, ...}.
  EXPECT_EQ(T->AddColumn(IdName, ctRecordId, 1, 0, u"", u""), 0);
  EXPECT_EQ(T->AddColumn(u"Name", ctString, 20, 0, u"", u""), 0);
  EXPECT_EQ(T->AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
  return T;
}

std::unique_ptr<TCvxBaseTable> CreateChecked(TTableFolder& F, TCvxServices& S, int16_t Level,
                                      const std::u16string& IdName = u"Id") {
  // The table comes back still open after NewFile, so callers close it before they open the same
  // file through OpenTable.
  auto T = Define(S, Level, IdName);
  TCvxNamedDefs None;
  EXPECT_EQ(T->NewFile(F.FileSystem, None, None, None), 0) << Utf16ToUtf8(S.LastErrorMsg());
  return T;
}

std::unique_ptr<TCvxBaseTable> OpenTable(TCvxServices& S, int16_t Level, uint16_t Rights = kAllRights) {
  auto T = std::make_unique<TCvxBaseTable>(&S);
  T->SetFileName(Level >= 6 ? u"people.cvxt" : u"people.dat");
  T->SetRights(Rights);
  const int16_t Opened = T->Open(false);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The table is
  // therefore returned even when opening failed, and the message from the session tells why.
  EXPECT_EQ(Opened, 0) << Utf16ToUtf8(S.LastErrorMsg());
  // Setup needs an opened file, so it is skipped after a failed Open and one cause does not show
  // up as two failures.
  if (Opened == 0) {
    EXPECT_EQ(T->Setup(false), 0) << Utf16ToUtf8(S.LastErrorMsg());
  }
  return T;
}

using cvxtest::Append;
using cvxtest::NameOf;
using cvxtest::NoteOf;

std::vector<std::string> Names(TCvxBaseTable& T) {
  std::vector<std::string> All;
  // Counts from 1 to RecordCount and so relies on record numbers without gaps. That holds for the
  // heap tables read here, where a delete fills its hole with the last record.
  for (int32_t No = 1; No <= T.RecordCount(); ++No) All.push_back(NameOf(T, No));
  return All;
}

// Names in the order of an index.
std::vector<std::string> NamesByIndex(TCvxBaseTable& T, TCvxIndexNo IndexNo) {
  std::vector<std::string> All;
  // Key is both result and cursor: the Find calls fill it, FindNextIndexInfo continues from what
  // it holds, and DateiVerweis gives the record number of the entry. The walk stops at the first
  // nonzero result, which an error gives as well as the end.
  auto Key = std::make_unique<TCvxLongIndexInfo>();
  for (int16_t R = T.FindFirstIndexInfo(IndexNo, *Key); R == 0; R = T.FindNextIndexInfo(IndexNo, *Key))
    All.push_back(NameOf(T, Key->DateiVerweis));
  return All;
}

struct TRecordingListener : IRelationListener {
  std::vector<std::pair<int32_t, int32_t>> Deleted;
  std::u16string GetTag() override { return u"test"; }
  // Keeps the two numbers as the table reports them: the number deleted and the number of the
  // record moved into its place, 0 when nothing moved.
  void RecordDeleted(int32_t D, int32_t M) override { Deleted.emplace_back(D, M); }
  void RecordRewritten(int32_t) override {}
  void RelationChanged() override {}
  void RelationEmptied() override {}
  void CanRemoveIndex(TCvxIndexNo, bool&) override {}
  void IndexRemoved(TCvxIndexNo) override {}
  bool IsEditingRecord(int32_t) override { return false; }
};

// ---------------------------------------------------------------------------
// Creating, opening, closing

struct TDataFileCase {
  int16_t Level;
  std::u16string IdName;
  bool BPlus;
};

TEST(CvxBaseTableTest, DataFileClassFollowsLevelAndFirstColumn) {
  // A B+ tree file needs both conditions at once: level 6 and a first column named exactly "_XXX".
  // The lower-case name and the same name at level 5 each miss one and get another data file
  // class.
  const TDataFileCase Cases[] = {{6, u"_XXX", true}, {6, u"_xxx", false}, {6, u"Id", false}, {5, u"_XXX", false}};
  for (const auto& C : Cases) {
    TTableFolder F;
    TCvxServices& S = F.NewSession();
    auto T = CreateChecked(F, S, C.Level, C.IdName);
    // dynamic_cast gives nullptr for an object of another class, so comparing with nullptr turns
    // the class of the data file into a bool to set against the expected one.
    EXPECT_EQ(dynamic_cast<TCvxBPlusDataFile*>(T->DataFile()) != nullptr, C.BPlus) << Utf16ToUtf8(C.IdName);
    EXPECT_EQ(Append(*T, "Anna", "first note"), 1);
    EXPECT_EQ(Append(*T, "Bela"), 2);
    T->Close();
    auto R = OpenTable(S, C.Level);
    // OpenTable sets just a file name and rights, so this level is one that opening found out for
    // itself.
    EXPECT_EQ(R->Level(), C.Level);
    EXPECT_EQ(R->RecordCount(), 2);
    EXPECT_EQ(NameOf(*R, 2), "Bela");
    EXPECT_EQ(NoteOf(*R, 1), "first note");
    EXPECT_TRUE(F.Exists(C.Level >= 6 ? "people.cvxm" : "people.mmo"));
  }
}

TEST(CvxBaseTableTest, AddColumnRefusals) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  TCvxBaseTable T(&S);
  // The width limit depends on the level: a String of 256 is refused here at level 3 and accepted
  // below at level 5.
  T.SetLevel(3);
  EXPECT_EQ(T.AddColumn(u"Wide", ctString, 256, 0, u"", u""), -CVX_INTERNAL_EXCEPTION);
  // The refusals share one return value, so the session's last error code tells them apart. It has
  // to be read before the next call that may set another.
  EXPECT_EQ(S.LastErrorCode(), 117);
  EXPECT_EQ(T.AddColumn(u"1st", ctInt16, 0, 0, u"", u""), -CVX_INTERNAL_EXCEPTION);
  EXPECT_EQ(S.LastErrorCode(), 173);
  TCvxBaseTable Big(&S);
  Big.SetLevel(5);
  EXPECT_EQ(Big.AddColumn(u"Wide", ctString, 256, 0, u"", u""), 0);
  // The name alone makes the clash; another column type does not help.
  EXPECT_EQ(Big.AddColumn(u"Wide", ctInt16, 0, 0, u"", u""), -CVX_INTERNAL_EXCEPTION);
  EXPECT_EQ(S.LastErrorCode(), 71);
  EXPECT_EQ(Big.AddColumn(u"Empty", ctString, 0, 0, u"", u""), -CVX_INTERNAL_EXCEPTION);
  EXPECT_EQ(S.LastErrorCode(), 143);
  // Together with the zero length before it, this covers both ends of the allowed width at level
  // 5.
  EXPECT_EQ(Big.AddColumn(u"Huge", ctString, 32764, 0, u"", u""), -CVX_INTERNAL_EXCEPTION);
  EXPECT_EQ(S.LastErrorCode(), 59);
}

TEST(CvxBaseTableTest, OpenFailures) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  TCvxBaseTable Missing(&S);
  Missing.SetFileName(u"nothing.cvxt");
  Missing.SetRights(kAllRights);
  EXPECT_EQ(Missing.Open(false), -37);
  CreateChecked(F, S, 6)->Close();
  // Without a station id a shared open fails with -107, although the file is there and the rights
  // are complete.
  S.SetStationId(0);
  TCvxBaseTable NoStation(&S);
  NoStation.SetFileName(u"people.cvxt");
  NoStation.SetRights(kAllRights);
  EXPECT_EQ(NoStation.Open(false), -107);
  TCvxBaseTable Exclusive(&S);
  Exclusive.SetFileName(u"people.cvxt");
  // The exclusive flag is added to the ordinary rights. The station id is still 0, yet this open
  // succeeds, because an exclusive table works without a lock file; hence also no net users and no
  // station name.
  Exclusive.SetRights(kAllRights | CVX_RIGHTS_EXCLUSIVE);
  EXPECT_EQ(Exclusive.Open(false), 0);
  EXPECT_EQ(Exclusive.LockFile(), nullptr);
  EXPECT_EQ(Exclusive.NetUsers(), 0);
  EXPECT_TRUE(S.StationName().empty());
}

// ---------------------------------------------------------------------------
// Writing with index upkeep

TEST(CvxBaseTableTest, UniqueIndexRefusesDuplicatesAndFollowsWrites) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 6)->Close();
  auto T = OpenTable(S, 6);
  // The result is an index number when it is 0 or more and an error code when negative, so it is
  // checked before it is used as an index.
  const TCvxIndexNo ByName = static_cast<TCvxIndexNo>(T->CreateUserIndex(u"ByName", u"Name", true, 0, nullptr));
  ASSERT_GE(ByName, 0) << Utf16ToUtf8(S.LastErrorMsg());
  // An index name can be taken once; asking for a non-unique index this time makes no difference.
  EXPECT_EQ(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr), -23);
  // Appended out of alphabetical order, so that the order read back must come from the index: Dora
  // is record 1, Anna 2, Cili 3 and Bela 4.
  for (const char* N : {"Dora", "Anna", "Cili", "Bela"}) Append(*T, N);
  // The refused append must leave nothing behind, which the next check shows by finding four names
  // and a single Anna.
  EXPECT_EQ(Append(*T, "Anna"), -30);
  EXPECT_EQ(NamesByIndex(*T, ByName), (std::vector<std::string>{"Anna", "Bela", "Cili", "Dora"}));

  std::vector<uint8_t> Old(static_cast<size_t>(T->RecordSize())), New;
  T->ReadRecord(1, Old.data());
  New = Old;
  // New and Old are equal here. The uniqueness check must not take the record's own key for a
  // duplicate.
  EXPECT_EQ(T->ReplaceRecord(New.data(), Old.data(), {}, 1), 0);  // same key
  T->SetAnsiString(New.data(), 2, "Elek", false);
  // Old still holds Dora while New holds Elek, so the index has to drop the one key and insert the
  // other. Old must match the stored record for the right key to be found.
  EXPECT_EQ(T->ReplaceRecord(New.data(), Old.data(), {}, 1), 0);
  EXPECT_EQ(NamesByIndex(*T, ByName), (std::vector<std::string>{"Anna", "Bela", "Cili", "Elek"}));
  T->Close();
  auto R = OpenTable(S, 6);  // stored indexes are registered before the system ones
  // Index numbers belong to one opening of the table, so the index is looked up again by its name
  // instead of reusing ByName.
  const TCvxIndexNo Reopened = static_cast<TCvxIndexNo>(GetIndexNo(*R, u"ByName"));
  EXPECT_EQ(NamesByIndex(*R, Reopened), (std::vector<std::string>{"Anna", "Bela", "Cili", "Elek"}));
}

TEST(CvxBaseTableTest, HeapDeleteMovesTheLastRecord) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 5)->Close();
  auto T = OpenTable(S, 5);
  const TCvxIndexNo ByName = static_cast<TCvxIndexNo>(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr));
  for (const char* N : {"A", "B", "C", "D", "E"}) Append(*T, N, std::string("note ") + N);
  TRecordingListener L;
  // The table keeps a pointer to L, and L, declared after T, is destroyed before it. That is why
  // RemoveAccessor has to run before the test ends.
  T->AddAccessor(&L);
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  T->ReadRecord(3, Rec.data());
  // DeleteRecord takes the record's present contents along with its number. Deleting 3 of 5 moves
  // E from 5 to 3 and leaves A, B, E, D, reported as (3, 5).
  EXPECT_EQ(T->DeleteRecord(Rec.data(), 3), 0);
  // Record 4 is D, now the last one, so its deletion moves nothing and is reported as (4, 0).
  T->ReadRecord(4, Rec.data());
  EXPECT_EQ(T->DeleteRecord(Rec.data(), 4), 0);  // the last one
  EXPECT_EQ(Names(*T), (std::vector<std::string>{"A", "B", "E"}));
  // The moved record must still lead to its own memo, not to the one of the deleted C.
  EXPECT_EQ(NoteOf(*T, 3), "note E");
  EXPECT_EQ(L.Deleted, (std::vector<std::pair<int32_t, int32_t>>{{3, 5}, {4, 0}}));
  EXPECT_EQ(NamesByIndex(*T, ByName), (std::vector<std::string>{"A", "B", "E"}));
  // Three records are left, so 9 lies beyond the end and gives -19.
  EXPECT_EQ(T->DeleteRecord(Rec.data(), 9), -19);
  T->RemoveAccessor(&L);
}

// The record numbers of every record and, for each index, an empty text
// when it holds exactly one key per record, in key order (equal keys by
// record number) with the record's own field values.
std::string CheckIndexesAgainstRecords(TCvxBaseTable& T, const std::vector<std::pair<TCvxIndexNo, int32_t>>& Indexes) {
  std::vector<int32_t> RecNos;
  // Walks by GetNextRecordNo instead of counting to RecordCount, so it also serves B+ tree tables,
  // whose numbers need not be free of gaps.
  for (int32_t No = T.GetFirstRecordNo(); No > 0; No = T.GetNextRecordNo(No)) RecNos.push_back(No);
  if (static_cast<int32_t>(RecNos.size()) != T.RecordCount()) return "record count differs";
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (const auto& [IndexNo, FieldNo] : Indexes) {
    std::vector<int32_t> Refs;
    std::string LastText;
    int32_t LastNumber = 0, LastRef = 0;
    auto Key = std::make_unique<TCvxLongIndexInfo>();
    // The size limit ends a walk over an index with too many entries: with 1200 records it stops
    // at 1201 references, and the final comparison then fails.
    for (int16_t R = T.FindFirstIndexInfo(IndexNo, *Key); R == 0 && Refs.size() <= RecNos.size();
         R = T.FindNextIndexInfo(IndexNo, *Key)) {
      const int32_t Ref = Key->DateiVerweis;
      // Catches a key that still carries the old number of a record that was moved or deleted.
      if (T.ReadRecord(Ref, Rec.data()) != 0) return "index " + std::to_string(FieldNo) + " names a lost record";
      // Just one of the two is filled, depending on the field, while the other keeps its default.
      // One comparison of the triple thus serves text and number indexes alike.
      std::string Text;
      int32_t Number = 0;
      if (FieldNo == 2) T.GetAnsiString(Rec.data(), 2, Text);
      if (FieldNo == 3) T.GetInt32(Rec.data(), 3, Number);
      // The order must be strict. After ("n0", 0, 3) the entry ("n0", 0, 8) passes, while ("n0",
      // 0, 3) again or a lower record number with the same key is an error.
      if (!Refs.empty() && std::tie(Text, Number, Ref) <= std::tie(LastText, LastNumber, LastRef))
        return "index " + std::to_string(FieldNo) + " out of order at record " + std::to_string(Ref);
      std::tie(LastText, LastNumber, LastRef) = std::tie(Text, Number, Ref);
      Refs.push_back(Ref);
    }
    // Index order differs from record order, so the references are sorted before comparing. RecNos
    // is not sorted, which relies on the record walk giving ascending numbers. The comparison
    // finds missing keys as well as doubled ones.
    std::sort(Refs.begin(), Refs.end());
    if (Refs != RecNos) return "index " + std::to_string(FieldNo) + " disagrees with the records";
  }
  return "";
}

// A delete of 1% in one transaction, rolled back and then committed: each
// hole takes the last record, whose keys move to its new number. Numbers
// come in pairs, so a moved key may have to pass its twin; names repeat.
TEST(CvxBaseTableTest, DeletesKeepEveryIndexInStepWithTheRecords) {
  struct TCase {
    int16_t Level;
    const char16_t* IdName;
  } Cases[] = {{5, u"Id"}, {6, u"Id"}, {6, u"_XXX"}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Level) + " " + Utf16ToUtf8(C.IdName));
    TTableFolder F;
    TCvxServices& S = F.NewSession();
    const std::u16string File = C.Level >= 6 ? u"keys.cvxt" : u"keys.dat";
    ASSERT_TRUE(cvxtest::CreateTable(F, S, File, C.Level,
                                     {{C.IdName, ctRecordId, 1}, {u"Name", ctString, 20}, {u"Num", ctLongInt}}));
    auto T = cvxtest::TryOpen(S, File);
    ASSERT_NE(T, nullptr);
    const auto ByName = static_cast<TCvxIndexNo>(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr));
    const auto ByNum = static_cast<TCvxIndexNo>(T->CreateUserIndex(u"ByNum", u"Num", false, 0, nullptr));
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    constexpr int32_t kRows = 1200;
    for (int32_t I = 0; I < kRows; ++I) {
      T->InitRecord(Rec.data(), true);
      // Gives seven different names in the cycle n0, n5, n3, n1, n6, n4, n2, so each name is
      // shared by some 170 rows.
      T->SetAnsiString(Rec.data(), 2, "n" + std::to_string(I * 5 % 7), false);
      // Integer division makes the pairs: rows 600 and 601 both get 300, and the last row, 1199,
      // gets 599.
      T->SetInt32(Rec.data(), 3, I / 2, false);
      ASSERT_GT(T->AppendRecord(Rec.data(), {}), 0) << Utf16ToUtf8(S.LastErrorMsg());
    }
    // An ASSERT inside this lambda leaves the lambda alone; the test itself goes on to its next
    // check.
    const auto DeleteOnePercent = [&] {
      // A run in the middle, the first record, one twin of a pair and the last record.
      std::vector<int32_t> Numbers;
      // Each number goes in twice, so that both rows of the pair are deleted. This makes 10
      // deletions, and the three numbers added next bring them to 13.
      for (int32_t N = 300; N < 305; ++N) Numbers.insert(Numbers.end(), {N, N});
      Numbers.insert(Numbers.end(), {0, 77, (kRows - 1) / 2});
      for (const int32_t N : Numbers) {
        int32_t Found = 0;
        // Searches afresh for each number, because a deletion may have given records new numbers.
        // The walk stops at the first match, so Rec still holds that record when it is passed to
        // DeleteRecord.
        for (int32_t No = T->GetFirstRecordNo(); No > 0 && !Found; No = T->GetNextRecordNo(No)) {
          int32_t Number = 0;
          ASSERT_EQ(T->ReadRecord(No, Rec.data()), 0);
          if (T->GetInt32(Rec.data(), 3, Number) && Number == N) Found = No;
        }
        ASSERT_GT(Found, 0) << N;
        ASSERT_EQ(T->DeleteRecord(Rec.data(), Found), 0) << Utf16ToUtf8(S.LastErrorMsg());
      }
    };
    const std::vector<std::pair<TCvxIndexNo, int32_t>> Indexes{{ByName, 2}, {ByNum, 3}};
    S.SetIsolationLevel(tilReadCommited);
    DeleteOnePercent();
    // Checked while the transaction is still open: the indexes must follow each deletion at once,
    // not just after the commit.
    EXPECT_EQ(CheckIndexesAgainstRecords(*T, Indexes), "");
    S.SetIsolationLevel(tilNone);
    // The isolation level is set back before the transaction is undone. The write locks can
    // outlast the undo, so the loop after it ends them one by one until the count is 0.
    EXPECT_EQ(T->UndoModifications(), 0);
    while (T->CountWriteLocks() > 0) T->EndWrite();
    EXPECT_EQ(T->RecordCount(), kRows);
    EXPECT_EQ(CheckIndexesAgainstRecords(*T, Indexes), "");
    S.SetIsolationLevel(tilReadCommited);
    // Looks for the same 13 numbers again, which can succeed just because the rollback brought
    // those rows back.
    DeleteOnePercent();
    S.SetIsolationLevel(tilNone);
    EXPECT_EQ(T->CommitModifications(), 0);
    while (T->CountWriteLocks() > 0) T->EndWrite();
    EXPECT_EQ(T->RecordCount(), kRows - 13);
    EXPECT_EQ(CheckIndexesAgainstRecords(*T, Indexes), "");
    T->Close();
    auto Reopened = cvxtest::TryOpen(S, File);
    ASSERT_NE(Reopened, nullptr);
    EXPECT_EQ(CheckIndexesAgainstRecords(*Reopened, {{static_cast<TCvxIndexNo>(GetIndexNo(*Reopened, u"ByName")), 2},
                                                     {static_cast<TCvxIndexNo>(GetIndexNo(*Reopened, u"ByNum")), 3}}),
              "");
  }
}

TEST(CvxBaseTableTest, RightsGuardWrites) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 6)->Close();
  // Opened with the edit right alone, which is enough neither for setting the auto number nor for
  // creating an index; the two refusals have codes of their own.
  auto T = OpenTable(S, 6, tarEdit);
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  EXPECT_EQ(T->SetAutoNum(Rec.data()), -160);
  EXPECT_EQ(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr), -149);
}

// ---------------------------------------------------------------------------
// Locks

TEST(CvxBaseTableTest, LocksBetweenTwoSessions) {
  TTableFolder F;
  TCvxServices& A = F.NewSession();
  TCvxServices& B = F.NewSession();
  CreateChecked(F, A, 6)->Close();
  auto TA = OpenTable(A, 6);
  auto TB = OpenTable(B, 6);
  TB->CheckUnlock(0);  // the read lock of the open is released at once
  // The upgrade lock is taken before the write lock, and the two are ended in reverse order.
  ASSERT_EQ(TA->BeginUpgrade(true), 0);
  ASSERT_EQ(TA->BeginWrite(true), 0);
  // With false the call does not wait: it returns -104 at once while the other session holds the
  // write lock.
  EXPECT_EQ(TB->BeginRead(false), -104);
  EXPECT_EQ(Append(*TA, "Anna"), 1);
  TA->EndWrite();
  TA->EndUpgrade();
  TA->CheckUnlock(0);  // a tick below the release time counts as expired
  // Ending the write does not by itself give up the lock; it is gone after CheckUnlock, and B can
  // read from here on.
  EXPECT_EQ(TA->UnlockAction(), tltNone);
  ASSERT_EQ(TB->BeginRead(false), 0);
  // B opened the table before Anna was appended, so this shows that taking the read lock brings
  // its view up to date.
  EXPECT_EQ(TB->RecordCount(), 1);
  EXPECT_EQ(NameOf(*TB, 1), "Anna");
  EXPECT_EQ(TB->BeginWrite(false), -104);  // a reader cannot become a writer
  TB->EndRead();
  EXPECT_EQ(TB->UnlockAction(), tltRead);  // kept until the delayed release
  TB->CheckUnlock(0);
  EXPECT_EQ(TB->UnlockAction(), tltNone);
}

// The delayed lowering counts from a read's end, but not from a read that
// needed less than the lock held (each read after an own commit).
TEST(CvxBaseTableTest, LoweringCountsFromAReadsEnd) {
  TTableFolder F;
  TCvxServices& A = F.NewSession();
  CreateChecked(F, A, 6)->Close();
  auto T = OpenTable(A, 6);
  T->CheckUnlock(0);
  ASSERT_EQ(T->BeginRead(false), 0);
  // Two nested reads: the delay may start just after the outer one has ended too.
  ASSERT_EQ(T->BeginRead(false), 0);
  T->EndRead();
  T->EndRead();
  // A made-up tick handed to CheckUnlock as the present time, so the test needs no sleeping. It
  // lies more than a full delay ahead, yet the lock stays, because this check merely starts the
  // count. One tick short of the delay the lock is still held; at the full delay it goes.
  const uint32_t Ended = GetTickCountMs() + CVX_UNLOCK_DELAY + 5;
  T->CheckUnlock(Ended);  // the first check after the end stamps its time
  EXPECT_EQ(T->UnlockAction(), tltRead);
  T->CheckUnlock(Ended + CVX_UNLOCK_DELAY - 1);
  EXPECT_EQ(T->UnlockAction(), tltRead);
  T->CheckUnlock(Ended + CVX_UNLOCK_DELAY);
  EXPECT_EQ(T->UnlockAction(), tltNone);

  ASSERT_EQ(T->BeginUpgrade(true), 0);
  ASSERT_EQ(T->BeginWrite(true), 0);
  EXPECT_EQ(Append(*T, "Anna"), 1);
  T->EndWrite();
  T->EndUpgrade();
  ASSERT_EQ(T->UnlockAction(), tltWrite);
  ASSERT_EQ(T->BeginRead(false), 0);
  T->EndRead();
  // The same offset as in the first half, but here one check is enough to drop the lock. The read
  // needed less than the write lock held, so its end did not restart the count.
  T->CheckUnlock(GetTickCountMs() + CVX_UNLOCK_DELAY + 5);
  EXPECT_EQ(T->UnlockAction(), tltNone);
}

TEST(CvxBaseTableTest, EditLocksAcrossSessions) {
  TTableFolder F;
  TCvxServices& A = F.NewSession();
  TCvxServices& B = F.NewSession();
  CreateChecked(F, A, 6)->Close();
  auto TA = OpenTable(A, 6);
  Append(*TA, "Anna");
  Append(*TA, "Bela");
  // Gives up the lock left from the appends, so that B's open is not held off by it.
  TA->CheckUnlock(0);
  auto TB = OpenTable(B, 6);
  EXPECT_EQ(TA->CheckEdit(2, nullptr), 0);
  EXPECT_EQ(TB->CheckEdit(2, nullptr), -105);
  // Nobody is editing record 1. A is refused because it already holds the edit of record 2, and a
  // session holds one edit per table at a time.
  EXPECT_EQ(TA->CheckEdit(1, nullptr), -105);
  TA->EndEdit(2);
  EXPECT_EQ(TB->CheckEdit(2, nullptr), 0);
  TB->EndEdit(2);
}

// Reads one byte from a pipe; 0 when the other end is gone.
char Receive(int Fd) {
  char C = 0;
  return read(Fd, &C, 1) == 1 ? C : 0;
}
// The negation uses the result of write, since a plain cast to void does not silence the
// unused-result warning of some compilers.
void Send(int Fd, char C) { (void)!write(Fd, &C, 1); }

// The child takes the write lock and appends a record while the parent
// watches; every step answers through a pipe, so no wait depends on timing.
int RunWriterChild(TTableFolder& F, int In, int Out) {
  // The child builds a session of its own rather than using the one copied by fork. Its number, 9,
  // is the one registered with the page manager below.
  TCvxServices CS(9);
  CS.SetDataFileSystem(&F.FileSystem);
  CS.SetOSFileSystem(&F.FileSystem);
  CS.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  CS.SetStationId(999);
  GetPageManager().RegisterClient(9, 4 * 1024);
  TCvxBaseTable T(&CS);
  T.SetFileName(u"people.cvxt");
  T.SetRights(kAllRights);
  const bool Opened = T.Open(false) == 0 && T.Setup(false) == 0;
  T.CheckUnlock(0);
  // The letters run in a fixed order: the child sends o, the parent g, the child w, the parent e,
  // the child d and the parent c. The child sends f when opening or locking failed.
  Send(Out, Opened ? 'o' : 'f');
  if (!Opened || Receive(In) != 'g') return 1;
  const bool Locked = T.BeginUpgrade(true) == 0 && T.BeginWrite(true) == 0;
  if (Locked) Append(T, "Child");
  Send(Out, Locked ? 'w' : 'f');
  if (!Locked || Receive(In) != 'e') return 1;
  T.EndWrite();
  T.EndUpgrade();
  T.CheckUnlock(0);
  Send(Out, 'd');
  // Keeps the child's table open until the parent has read the new record.
  Receive(In);
  T.Close();
  return 0;
}

TEST(CvxBaseTableTest, WriteLockHeldByAnotherProcess) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 6)->Close();
  int ToChild[2], ToParent[2];
  ASSERT_EQ(pipe(ToChild), 0);
  ASSERT_EQ(pipe(ToParent), 0);
  // Forks before the parent opens the table, so the child inherits no open table from this test.
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  // _exit skips the destructors and exit handlers copied from the parent, so the child does not
  // tear down the folder object both processes use.
  if (Child == 0) _exit(RunWriterChild(F, ToChild[0], ToParent[1]));
  close(ToChild[0]);
  // With its own copy of the write end closed, the parent gets 0 from Receive when the child dies,
  // instead of waiting forever.
  close(ToParent[1]);
  ASSERT_EQ(Receive(ToParent[0]), 'o');
  {
    auto T = OpenTable(S, 6);
    T->CheckUnlock(0);
    // The child has reported its open already and keeps the table open, so the count must be
    // exactly 2.
    EXPECT_EQ(T->NetUsers(), 2);
    Send(ToChild[1], 'g');
    ASSERT_EQ(Receive(ToParent[0]), 'w');
    EXPECT_EQ(T->BeginRead(false), -104);
    Send(ToChild[1], 'e');
    ASSERT_EQ(Receive(ToParent[0]), 'd');
    ASSERT_EQ(T->BeginRead(false), 0);
    EXPECT_EQ(T->RecordCount(), 1);
    EXPECT_EQ(NameOf(*T, 1), "Child");
    T->EndRead();
    Send(ToChild[1], 'c');
  }
  close(ToChild[1]);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  close(ToParent[0]);
}

// ---------------------------------------------------------------------------
// Transactions

TEST(CvxBaseTableTest, RollbackRestoresRecordsAndMemos) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 5)->Close();
  auto T = OpenTable(S, 5);
  const TCvxIndexNo ByName = static_cast<TCvxIndexNo>(T->CreateUserIndex(u"ByName", u"Name", false, 0, nullptr));
  for (const char* N : {"A", "B", "C", "D", "E"}) Append(*T, N, std::string("note ") + N);
  // Writes from here on belong to a transaction; the five rows and the index before it must
  // survive the rollback.
  S.SetIsolationLevel(tilReadCommited);
  EXPECT_EQ(Append(*T, "F", "note F"), 6);
  std::vector<uint8_t> Old(static_cast<size_t>(T->RecordSize()));
  T->ReadRecord(1, Old.data());
  std::vector<uint8_t> New = Old;
  T->SetAnsiString(New.data(), 2, "Z", false);
  // Changes the key field and the memo of record 1 together, so the rollback has to restore the
  // data, memo and index files.
  EXPECT_EQ(T->ReplaceRecord(New.data(), Old.data(), {TCvxBlobData{3, "changed", u""}}, 1), 0);
  T->ReadRecord(2, Old.data());
  // The last record, F, which exists just inside this transaction, moves into number 2. Undoing
  // must take it out again and put B back with its note.
  EXPECT_EQ(T->DeleteRecord(Old.data(), 2), 0);
  EXPECT_TRUE(T->HasRedoLog());
  S.SetIsolationLevel(tilNone);
  EXPECT_EQ(T->UndoModifications(), 0);
  EXPECT_FALSE(T->HasRedoLog());
  T->EndWrite();
  EXPECT_EQ(Names(*T), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  for (int32_t No = 1; No <= 5; ++No) EXPECT_EQ(NoteOf(*T, No), "note " + NameOf(*T, No));
  EXPECT_EQ(NamesByIndex(*T, ByName), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  // A rollback removes the log file, unlike a commit, which leaves it in place but void.
  EXPECT_FALSE(F.Exists("people.tra"));
}

TEST(CvxBaseTableTest, CommitErasesTheLog) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 6)->Close();
  auto T = OpenTable(S, 6);
  S.SetIsolationLevel(tilReadCommited);
  Append(*T, "A");
  // The first write of the transaction creates the log, before any commit.
  EXPECT_TRUE(F.Exists("people.cvxr"));
  S.SetIsolationLevel(tilNone);
  EXPECT_EQ(T->CommitModifications(), 0);
  T->EndWrite();
  EXPECT_TRUE(F.LogIsVoid("people.cvxr"));
  EXPECT_EQ(Names(*T), (std::vector<std::string>{"A"}));
  // The log kept for the next transaction goes with the table.
  T->Close();
  EXPECT_FALSE(F.Exists("people.cvxr"));
  EXPECT_FALSE(F.Exists("people.cvxp"));
}

// Another process opens the table, does Work in a transaction, writes its
// pages and dies inside it, leaving its log.
void DieInTransaction(TTableFolder& F, const std::function<bool(TCvxBaseTable&)>& Work) {
  // The callers let their own table go out of scope before this fork. The function returns void so
  // that it can use ASSERT, which ends this helper but not the calling test.
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TCvxServices CS(9);
    CS.SetDataFileSystem(&F.FileSystem);
    CS.SetOSFileSystem(&F.FileSystem);
    CS.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
    CS.SetStationId(999);
    GetPageManager().RegisterClient(9, 4 * 1024);
    auto T = std::make_unique<TCvxBaseTable>(&CS);
    T->SetFileName(u"people.cvxt");
    T->SetRights(kAllRights);
    // Exit code 1 stands for a failed open and 2 for failed Work; the parent accepts nothing but
    // 0.
    if (T->Open(false) != 0 || T->Setup(false) != 0) _exit(1);
    CS.SetIsolationLevel(tilReadCommited);
    if (!Work(*T)) _exit(2);
    // Puts the uncommitted changes into the table's files, so that the next open really has
    // something to roll back.
    T->Flush(true);
    _exit(0);  // dies inside the transaction
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  EXPECT_TRUE(F.Exists("people.cvxr"));
}

TEST(CvxBaseTableTest, OpeningRollsBackALogLeftByADeadWriter) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 6)->Close();
  {
    auto T = OpenTable(S, 6);
    Append(*T, "kept");
  }
  DieInTransaction(F, [](TCvxBaseTable& T) { return Append(T, "lost") > 0; });
  // The recovery takes place inside this open: the flushed row "lost" must be gone, the earlier
  // one kept and the log removed.
  auto T = OpenTable(S, 6);
  EXPECT_EQ(Names(*T), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(F.Exists("people.cvxr"));
}

// Deletions in one transaction log each record's own old values, not those
// of a record deleted before it: the notes in the log a dead writer leaves
// are there once (it is as long as the log from the same records without
// two of them plus their length), and the table opens with every record and its
// note (short, or long enough to be logged in pieces) back.
TEST(CvxBaseTableTest, DeletionsLogEachRecordsOwnNotesOnce) {
  using TRows = std::vector<std::pair<std::string, std::string>>;
  const std::string Short = "note A", Long(300 * 1024, 'x');
  std::vector<uintmax_t> LogSizes;
  // The last long note puts every entry before it into the file.
  for (const TRows& Rows : {TRows{{"A", Short}, {"B", ""}, {"C", Long}, {"D", ""}, {"E", Long}},
                            TRows{{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", Long}}}) {
    TTableFolder F;
    TCvxServices& S = F.NewSession();
    CreateChecked(F, S, 6)->Close();
    {
      auto T = OpenTable(S, 6);
      for (const auto& [Name, Note] : Rows) Append(*T, Name, Note);
    }
    DieInTransaction(F, [&](TCvxBaseTable& T) {
      std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
      // Finds each row by its name, because deletions move records: after A is deleted from number
      // 1, E stands there, and after B, D stands at 2.
      for (const auto& Row : Rows)
        for (int32_t No = 1; No <= T.RecordCount(); ++No)
          if (NameOf(T, No) == Row.first) {
            if (T.ReadRecord(No, Rec.data()) != 0 || T.DeleteRecord(Rec.data(), No) != 0) return false;
            break;
          }
      return T.RecordCount() == 0;
    });
    // The size has to be taken before the table is opened, since opening rolls the log back and
    // removes it.
    LogSizes.push_back(std::filesystem::file_size(F.Path / "people.cvxr"));
    auto T = OpenTable(S, 6);
    TRows Back;
    for (int32_t No = 1; No <= T->RecordCount(); ++No) Back.emplace_back(NameOf(*T, No), NoteOf(*T, No));
    // Sorted by name, because record order is not what is tested; Rows is already in that order.
    std::sort(Back.begin(), Back.end());
    EXPECT_EQ(Back, Rows);
  }
  // The first set differs by the notes of A and C, 6 + 307200 = 307206 bytes. Logging a note a
  // second time with a later record would make the difference larger.
  EXPECT_EQ(LogSizes[0], LogSizes[1] + Short.size() + Long.size());
}

TEST(CvxBaseTableTest, ClearDatRestartsRecordIds) {
  TTableFolder F;
  TCvxServices& S = F.NewSession();
  CreateChecked(F, S, 6)->Close();
  auto T = OpenTable(S, 6);
  for (const char* N : {"A", "B", "C"}) Append(*T, N);
  // Returns the number of records removed. Unlike deleting them one by one, it also sets the
  // record id counter back, so the next id is 1.
  EXPECT_EQ(T->ClearDat(), 3);
  EXPECT_EQ(T->RecordCount(), 0);
  EXPECT_EQ(T->ReadNextRecordId(), 1);
}

}  // namespace

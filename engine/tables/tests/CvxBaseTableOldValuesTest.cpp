// The old memo, wide memo and blob values a change or a delete reads for the
// table's log, with each read of the change failing in turn (that read
// alone, a run of reads from it, or it and every later one): a change whose
// old value cannot be read fails with the read's error and changes nothing,
// inside a transaction and outside one; after a rollback, a commit or a
// take-back every row holds its values as before, the indexes agree with
// the rows, and the next change goes through. A short memo is read whole, a
// long memo or blob over many blocks in pieces as the log takes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/storage/CvxIndexFile.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/CvxRelationIndex.h"
#include "engine/tables/CvxRelationKeys.h"
#include "testing/CvxIndexFault.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace cvxtest;

const char16_t* const kFile = u"notes.cvxt";
constexpr int32_t kRows = 5;
// The long memo is written first, so that the short ones lie in blocks of
// their own, past the ones opening the file reads.
constexpr int32_t kLongRow = 1, kShortRow = 4, kNextRow = 2;

// Kind, note, wide note and data of a row, by its number.
struct TRow {
  std::string Kind, Note;
  std::u16string Wide;
  std::string Data;
  bool operator==(const TRow&) const = default;
};
using TRows = std::map<int32_t, TRow>;

// Over the value source size, with line ends, which the memo stores as one
// byte and reads back as two.
std::string LongNote(const std::string& Line) {
  std::string Note;
  while (Note.size() < static_cast<size_t>(CVX_VALUE_SOURCE_SIZE) + 40000) Note += Line + "\r\n";
  return Note;
}

// Bytes of every value over a few blocks.
std::string Bytes(int32_t Nr, size_t Size) {
  std::string Data(Size, '\0');
  for (size_t i = 0; i < Size; ++i) Data[i] = static_cast<char>((i * 7 + static_cast<size_t>(Nr)) % 251);
  return Data;
}

TRows FirstRows() {
  TRows Rows;
  for (int32_t Nr = 1; Nr <= kRows; ++Nr) {
    const std::string No = std::to_string(Nr);
    std::u16string Wide;
    while (Wide.size() < 3000) Wide += u"wide note " + Utf8ToUtf16(No) + u" ";
    const bool Long = Nr == kLongRow;
    Rows[Nr] = {Nr % 2 == 0 ? "even" : "odd", Long ? LongNote("long note") : "note " + No, Wide,
                Bytes(Nr, Long ? static_cast<size_t>(CVX_VALUE_SOURCE_SIZE) + 5000 : 5000)};
  }
  return Rows;
}

const TRow& NextRow() {
  static const TRow Row{"next", "next note", u"next wide note", "next data"};
  return Row;
}

const TRow& ChangedRow() {
  static const TRow Row{"changed", LongNote("changed note"), u"changed wide note", "changed data"};
  return Row;
}

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
  S.SetStationId(400);
}

// The table of FirstRows with its number and kind indexes.
void CreateNotes(TTableFolder& F) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kFile, 6,
                          {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}, {u"Note", ctMemo}, {u"Wide", ctWideMemo},
                           {u"Data", ctBlob}}));
  auto T = TryOpen(S, kFile);
  ASSERT_NE(T, nullptr);
  ASSERT_GE(T->CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T->CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  for (const auto& [Nr, Row] : FirstRows()) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
    T->InitRecord(Rec.data(), true);
    T->SetInt32(Rec.data(), 1, Nr, false);
    T->SetAnsiString(Rec.data(), 2, Row.Kind, false);
    ASSERT_EQ(T->AppendRecord(Rec.data(), {{3, Row.Note, u""}, {4, "", Row.Wide}, {5, Row.Data, u""}}), Nr);
  }
  T->Close();
}

// The rows as a new session reads them; a row "unreadable" (number 0) when
// one is not.
TRows RowsOf(TTableFolder& F) {
  auto T = TryOpen(F.NewSession(), kFile);
  if (!T) return {{0, {"the table does not open", "", u"", ""}}};
  TRows Rows;
  std::vector<uint8_t> Rec(static_cast<size_t>(T->RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T->RecordCount(); ++RecNo) {
    int32_t Nr = 0;
    TRow Row;
    if (T->ReadRecord(RecNo, Rec.data()) != 0) return {{0, {"unreadable", std::to_string(RecNo), u"", ""}}};
    T->GetInt32(Rec.data(), 1, Nr);
    T->GetAnsiString(Rec.data(), 2, Row.Kind);
    Row.Note = NoteOf(*T, RecNo);
    if (T->ReadBlobDataWide(Rec.data(), 4, Row.Wide) < 0 || T->ReadBlobData(Rec.data(), 5, Row.Data) < 0)
      return {{0, {"unreadable values", std::to_string(RecNo), u"", ""}}};
    Rows[Nr] = Row;
  }
  return Rows;
}

// The record holding row Nr, 0 when none does.
int32_t RecordOf(TCvxBaseTable& T, int32_t Nr) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
    int32_t Found = 0;
    if (T.ReadRecord(RecNo, Rec.data()) == 0 && T.GetInt32(Rec.data(), 1, Found) && Found == Nr) return RecNo;
  }
  return 0;
}

// The record RecNo read, then deleted, or changed to To's kind and note.
int16_t Change(TCvxBaseTable& T, int32_t RecNo, bool Delete, const TRow& To) {
  std::vector<uint8_t> Old(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Old.data()); R != 0) return R < 0 ? R : static_cast<int16_t>(-R);
  if (Delete) return T.DeleteRecord(Old.data(), RecNo);
  std::vector<uint8_t> New = Old;
  T.SetAnsiString(New.data(), 2, To.Kind, false);
  return T.ReplaceRecord(New.data(), Old.data(), {{3, To.Note, u""}, {4, "", To.Wide}, {5, To.Data, u""}}, RecNo);
}

struct TWork {
  const char* What;
  int32_t Nr;
  bool Delete;
};

// teCommitDies: a write of the commit fails and every later one, as when
// the process dies there; the next session's open takes the transaction
// back from the log, with the old values it holds.
enum TEnd { teNone, teRollback, teCommit, teCommitDies };

struct TOutcome {
  bool Changed = false;
  int16_t Result = 0;
  int16_t Error = 0;
  std::string Message, Next;
  int64_t Reads = 0, CommitWrites = 0;
  bool Died = false;
};

// The work on a table over Fs, whose counts start with it and whose reads
// fail from the Nth (0: none) as FailReads says; the faults are cleared
// after the change, before the transaction ends. Then row kNextRow is
// changed outside a transaction. A commit that dies does so at its DieAt'th
// write (0: it does not), and nothing follows it.
TOutcome RunWork(TTableFolder& F, TFaultFileSystem& Fs, const TWork& Work, TEnd End, int64_t Nth, int64_t Run,
                 int64_t DieAt = 0) {
  TOutcome Out;
  TCvxServices& S = F.NewSession();
  SetUpSession(S, Fs);
  auto T = TryOpen(S, kFile);
  if (!T) {
    Out.Next = "the table does not open";
    return Out;
  }
  const int32_t RecNo = RecordOf(*T, Work.Nr);
  if (End != teNone) S.SetIsolationLevel(tilReadCommited);
  Fs.ResetCounts();
  Fs.FailReads(Nth, Run);
  Out.Result = Change(*T, RecNo, Work.Delete, ChangedRow());
  Out.Error = Out.Result < 0 ? S.LastErrorCode() : 0;
  Out.Message = Out.Result < 0 ? Utf16ToUtf8(S.LastErrorMsg()) : "";
  Out.Reads = Fs.Reads();
  Fs.FailReads(0, 0);
  Fs.ClearFaults();
  Out.Changed = Out.Result == 0;
  if (End != teNone) {
    S.SetIsolationLevel(tilNone);
    const bool Commits = End != teRollback && Out.Changed;
    Fs.ResetCounts();
    if (Commits && DieAt > 0) Fs.FailWrite(DieAt, 112, true);
    const int16_t Ended = Commits ? T->CommitModifications() : T->UndoModifications();
    Out.CommitWrites = Fs.Writes();
    while (T->CountWriteLocks() > 0) T->EndWrite();
    Out.Changed = Commits && Ended == 0;
    if (Commits && DieAt > 0) {
      T.reset();
      Fs.ClearFaults();
      Out.Died = true;
      return Out;
    }
  }
  T->CheckUnlock(0);
  Out.Next = IndexFault(*T);
  if (Out.Next.empty() && Change(*T, RecordOf(*T, kNextRow), false, NextRow()) != 0)
    Out.Next = "no next change: " + Utf16ToUtf8(S.LastErrorMsg());
  if (Out.Next.empty()) Out.Next = IndexFault(*T);
  T->Close();
  return Out;
}

TRows Expected(const TWork& Work, bool Changed, bool Next = true) {
  TRows Rows = FirstRows();
  if (Changed && Work.Delete) Rows.erase(Work.Nr);
  if (Changed && !Work.Delete) Rows[Work.Nr] = ChangedRow();
  if (Next) Rows[kNextRow] = NextRow();
  return Rows;
}

struct TOldValuesCase {
  const char* Name;
  TEnd End;
  int64_t Run;  // reads failing in a row, 0 for every one from the first
};

class FailedOldValueRead : public ::testing::TestWithParam<TOldValuesCase> {};

// An update and a delete of a row with a short memo and of one with a long
// memo (the delete moves the last row into its place), each read of the work
// failing in turn.
TEST_P(FailedOldValueRead, LeavesEveryRowItsMemoAndTheIndexesWhole) {
  const TOldValuesCase Case = GetParam();
  const TWork Works[] = {
      {"update of a short memo", kShortRow, false},
      {"update of a long memo", kLongRow, false},
      {"delete of a short memo", kShortRow, true},
      {"delete of a long memo", kLongRow, true},
  };
  for (const TWork& Work : Works) {
    SCOPED_TRACE(Work.What);
    int64_t Reads = 0, CommitWrites = 0;
    {
      TTableFolder F;
      CreateNotes(F);
      TFaultFileSystem Counting(F.Temp.Dir());
      const TOutcome Out = RunWork(F, Counting, Work, Case.End, 0, 0);
      Reads = Out.Reads;
      CommitWrites = Out.CommitWrites;
      ASSERT_EQ(Out.Result, 0);
      ASSERT_EQ(Out.Next, "");
      ASSERT_EQ(RowsOf(F), Expected(Work, Case.End != teRollback));
    }
    int Failed = 0;
    std::set<int16_t> Errors;
    for (int64_t Nth = 1; Nth <= Reads; ++Nth) {
      SCOPED_TRACE("read " + std::to_string(Nth) + " fails");
      TTableFolder F;
      CreateNotes(F);
      TFaultFileSystem Faulty(F.Temp.Dir());
      // A commit that dies halfway, its log armed.
      const int64_t DieAt = Case.End == teCommitDies ? CommitWrites / 2 + 1 : 0;
      const TOutcome Out = RunWork(F, Faulty, Work, Case.End, Nth, Case.Run, DieAt);
      if (Out.Result != 0) {
        ++Failed;
        Errors.insert(Out.Error);
        // The read's error, or the write's whose own read failed; never
        // the log's.
        EXPECT_TRUE(Out.Error == 2 || Out.Error == 3) << Out.Error;
        EXPECT_EQ(Out.Message.find(".cvxr"), std::string::npos) << Out.Message;
      }
      EXPECT_EQ(Out.Next, "");
      const TRows Rows = RowsOf(F);
      const auto Note = [&](int32_t Nr) { return Rows.count(Nr) ? Rows.at(Nr).Note.substr(0, 20) : "-"; };
      // A commit that died after its log was whole may stand.
      const bool Right = Out.Died ? Rows == Expected(Work, false, false) || Rows == Expected(Work, true, false)
                                  : Rows == Expected(Work, Out.Changed);
      EXPECT_TRUE(Right)
          << "short row's note " << Note(kShortRow) << ", long row's " << Note(kLongRow) << "... of "
          << (Rows.count(kLongRow) ? Rows.at(kLongRow).Note.size() : size_t{0});
    }
    std::printf("%s: %d of %lld failing reads failed it, errors", Work.What, Failed, static_cast<long long>(Reads));
    for (int16_t E : Errors) std::printf(" %d", E);
    std::printf("\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedOldValueRead,
                         ::testing::Values(TOldValuesCase{"OutsideATransactionOneRead", teNone, 1},
                                           TOldValuesCase{"OutsideATransactionThreeReads", teNone, 3},
                                           TOldValuesCase{"RolledBackOneRead", teRollback, 1},
                                           TOldValuesCase{"RolledBackThreeReads", teRollback, 3},
                                           TOldValuesCase{"RolledBackEveryRead", teRollback, 0},
                                           TOldValuesCase{"CommittedOneRead", teCommit, 1},
                                           TOldValuesCase{"CommittedThreeReads", teCommit, 3},
                                           TOldValuesCase{"CommittedEveryRead", teCommit, 0},
                                           TOldValuesCase{"CommitDiesOneRead", teCommitDies, 1},
                                           TOldValuesCase{"CommitDiesThreeReads", teCommitDies, 3}),
                         [](const ::testing::TestParamInfo<TOldValuesCase>& Info) { return Info.param.Name; });

// What another process that opens the table anew finds wrong against Rows:
// its rows with every value, then its indexes. Empty when nothing is.
std::string RowsFaultInAnotherProcess(TTableFolder& F, const TRows& Rows) {
  return InAnotherProcess([&] {
    std::string Fault;
    if (RowsOf(F) != Rows) {
      Fault = "rows:";
      for (const auto& [Nr, Row] : RowsOf(F)) Fault += " " + std::to_string(Nr) + " " + Row.Note.substr(0, 12);
    } else if (auto T = TryOpen(F.NewSession(), kFile)) {
      Fault = IndexFault(*T);
      T->Close();
    } else {
      Fault = "the table does not open";
    }
    return Fault;
  });
}

class FailedValueWrite : public ::testing::TestWithParam<TOldValuesCase> {};

// Every read failing from the Nth on, for each read of an update of the
// memo, wide memo and blob values in turn: a failed write and what takes it
// back leave every value as before, on the disk as another process reads
// it, and the next write of the session goes through.
TEST_P(FailedValueWrite, LeavesTheFilesWholeAndTakesTheNextWrite) {
  const TOldValuesCase Case = GetParam();
  for (const TWork& Work : {TWork{"update of a short memo", kShortRow, false}, TWork{"update of a long memo", kLongRow, false}}) {
    SCOPED_TRACE(Work.What);
    int64_t Reads = 0;
    {
      TTableFolder F;
      CreateNotes(F);
      TFaultFileSystem Counting(F.Temp.Dir());
      Reads = RunWork(F, Counting, Work, Case.End, 0, 0).Reads;
    }
    for (int64_t Nth = 1; Nth <= Reads; ++Nth) {
      SCOPED_TRACE("reads fail from the " + std::to_string(Nth) + "th");
      TTableFolder F;
      CreateNotes(F);
      TFaultFileSystem Faulty(F.Temp.Dir());
      const TOutcome Out = RunWork(F, Faulty, Work, Case.End, Nth, Case.Run);
      EXPECT_EQ(Out.Next, "");
      EXPECT_EQ(RowsFaultInAnotherProcess(F, Expected(Work, Out.Changed)), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedValueWrite,
                         ::testing::Values(TOldValuesCase{"OutsideATransaction", teNone, 0},
                                           TOldValuesCase{"RolledBack", teRollback, 0},
                                           TOldValuesCase{"Committed", teCommit, 0}),
                         [](const ::testing::TestParamInfo<TOldValuesCase>& Info) { return Info.param.Name; });

// ---------------------------------------------------------------------------
// A table whose memo has a full-text index: the old text is read whole for
// the index (its words leave it) and, inside a transaction, for the log.
// After each failing read the rows, the indexes and the answers of the
// full-text search are checked in the session, after the next change and
// in another process.

namespace texts {

const char16_t* const kTextsFile = u"texts.cvxt";
const char16_t* const kWordsFile = u"words.cvxt";
constexpr TCvxRltnIdx kWordsIdx = 7;
constexpr int32_t kLongRow = 1, kShortRow = 4, kNextRow = 2;
const char* const kWords[] = {"apple", "pear", "plum", "cherry", "fruit", "melon", "lemon"};

// Kind and note of a row, by its number.
using TTexts = std::map<int32_t, std::pair<std::string, std::string>>;

TTexts FirstTexts() {
  // Over many tiles of memo blocks, so that reading the old text takes
  // reads of its own; its words each once.
  const std::string Long = "apple " + std::string(100000, ' ') + "\r\nfruit";
  return {{1, {"odd", Long}}, {2, {"even", "pear fruit"}}, {3, {"odd", "plum fruit"}}, {4, {"even", "cherry fruit"}}};
}
const std::pair<std::string, std::string> kChanged{"changed", "melon fruit"};
const std::pair<std::string, std::string> kNext{"next", "lemon"};

TTexts ExpectedTexts(const TWork& Work, bool Changed, bool Next) {
  TTexts Rows = FirstTexts();
  if (Changed && Work.Delete) Rows.erase(Work.Nr);
  if (Changed && !Work.Delete) Rows[Work.Nr] = kChanged;
  if (Next) Rows[kNextRow] = kNext;
  return Rows;
}

// The texts table and its dictionary open in a session over a file system,
// the dictionary registered as the session's relation "words".
class TTextsSession {
 public:
  TTextsSession(TCvxServices& S, TkqFileSystem& Fs) : FServices(S) {
    SetUpSession(S, Fs);
    S.SetOnFindRltnIdx([](const std::u16string& Name) { return Name == u"words" ? kWordsIdx : 0; });
    S.SetOnCalcRltnHdl([&S](TCvxRltnIdx Idx) { return TRelationList::CalcRltnHdl(S.SessionHdl(), Idx); });
    Words = TryOpen(S, kWordsFile);
    if (!Words) return;
    RelationList.SetRelation(Handle(), Words.get());
    T = TryOpen(S, kTextsFile);
    // As a search would, so that the writes keep the index.
    if (T && T->FullTextIndexCount() > 0 && !T->CheckFullTextIndexOpen(1)) T.reset();
  }
  ~TTextsSession() {
    if (T) T->Close();
    T.reset();
    if (Words) {
      RelationList.RemoveRelation(Handle());
      Words->Close();
    }
  }
  TTextsSession(const TTextsSession&) = delete;
  TTextsSession& operator=(const TTextsSession&) = delete;
  int16_t Handle() const { return TRelationList::CalcRltnHdl(FServices.SessionHdl(), kWordsIdx); }

  std::unique_ptr<TCvxBaseTable> Words, T;

 private:
  TCvxServices& FServices;
};

void CreateTexts(TTableFolder& F) {
  TCvxServices& S = F.NewSession();
  ASSERT_TRUE(CreateTable(F, S, kWordsFile, 6, {{u"Word", ctWideString, 40}, {u"Id", ctRecordId, 1}}));
  ASSERT_TRUE(CreateTable(F, S, kTextsFile, 6, {{u"Nr", ctLongInt}, {u"Kind", ctString, 8}, {u"Note", ctMemo}}));
  {
    auto Words = TryOpen(S, kWordsFile);
    ASSERT_NE(Words, nullptr);
    ASSERT_GE(Words->CreateUserIndex(u"ByWord", u"Word", false, 0, nullptr), 0);
    Words->Close();
  }
  TTextsSession Session(S, F.FileSystem);
  ASSERT_NE(Session.T, nullptr);
  TCvxBaseTable& T = *Session.T;
  ASSERT_GE(T.CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  ASSERT_GE(T.CreateUserIndex(u"ByKind", u"Kind", false, 0, nullptr), 0);
  ASSERT_EQ(T.CreateFullTextIndex(u"ft", u"Note", u"words", u"", nullptr, 0), 0) << Utf16ToUtf8(S.LastErrorMsg());
  for (const auto& [Nr, Row] : FirstTexts()) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(Rec.data(), true);
    T.SetInt32(Rec.data(), 1, Nr, false);
    T.SetAnsiString(Rec.data(), 2, Row.first, false);
    ASSERT_EQ(T.AppendRecord(Rec.data(), {{3, Row.second, u""}}), Nr);
  }
}

// What is wrong with the table against Rows: its records and their notes,
// its indexes, and the rows the search for each word finds. Empty when
// nothing is.
std::string TextsFault(TCvxBaseTable& T, const TTexts& Rows) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  std::map<int32_t, int32_t> NrOf;
  TTexts Found;
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
    int32_t Nr = 0;
    std::pair<std::string, std::string> Row;
    if (T.ReadRecord(RecNo, Rec.data()) != 0) return "record " + std::to_string(RecNo) + " unreadable";
    T.GetInt32(Rec.data(), 1, Nr);
    T.GetAnsiString(Rec.data(), 2, Row.first);
    int32_t Block = 0;
    T.GetBlockIdx(Rec.data(), 3, Block);
    if (Block && T.ReadMemoString(3, Block, -1, false, Row.second) < 0)
      return "the note of record " + std::to_string(RecNo) + " unreadable";
    NrOf[RecNo] = Nr;
    Found[Nr] = Row;
  }
  if (Found != Rows) {
    std::string Fault = "rows";
    for (const auto& [Nr, Row] : Found) Fault += " " + std::to_string(Nr) + ":" + Row.first + "/" + Row.second.substr(0, 12);
    return Fault;
  }
  if (std::string Fault = IndexFault(T); !Fault.empty()) return Fault;
  for (const char* Word : kWords) {
    TCvxFulltextResult Result(0);
    if (T.SearchFullText({}, Utf8ToUtf16(Word), &Result, 0, nullptr) < 0) return std::string("no search for ") + Word;
    std::set<int32_t> Hits, Wanted;
    for (int32_t RecNo = 1; RecNo <= Result.MaxRecordCount(); ++RecNo)
      if (Result.IsIncluded(RecNo)) Hits.insert(NrOf.count(RecNo) ? NrOf[RecNo] : -RecNo);
    for (const auto& [Nr, Row] : Rows)
      if (Row.second.find(Word) != std::string::npos) Wanted.insert(Nr);
    if (Hits != Wanted) {
      std::string Fault = std::string("the search for ") + Word + " finds";
      for (int32_t Nr : Hits) Fault += " " + std::to_string(Nr);
      return Fault;
    }
  }
  return "";
}

// TextsFault in another process that opens the tables anew.
std::string TextsFaultInAnotherProcess(TTableFolder& F, const TTexts& Rows) {
  return InAnotherProcess([&] {
    std::string Fault;
    {
      TCvxServices CS(90);
      GetPageManager().RegisterClient(CS.SessionHdl(), kSessionCacheKB);
      TTextsSession Other(CS, F.FileSystem);
      Fault = Other.T ? TextsFault(*Other.T, Rows) : "the tables do not open";
    }
    return Fault;
  });
}

int16_t ChangeText(TCvxBaseTable& T, int32_t RecNo, bool Delete, const std::pair<std::string, std::string>& To) {
  std::vector<uint8_t> Old(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Old.data()); R != 0) return R < 0 ? R : static_cast<int16_t>(-R);
  if (Delete) return T.DeleteRecord(Old.data(), RecNo);
  std::vector<uint8_t> New = Old;
  T.SetAnsiString(New.data(), 2, To.first, false);
  return T.ReplaceRecord(New.data(), Old.data(), {{3, To.second, u""}}, RecNo);
}

struct TTextsOutcome {
  int16_t Result = 0, Error = 0;
  std::string Message;
  bool Changed = false;
  int64_t Reads = 0;
  // What TextsFault found after the work's end and after the next change.
  std::string AfterEnd, AfterNext;
};

// The work in a session over Fs whose reads fail from the Nth as FailReads
// says, then the transaction's end, then row kNextRow changed outside a
// transaction with the faults cleared.
TTextsOutcome RunTexts(TTableFolder& F, TFaultFileSystem& Fs, const TWork& Work, TEnd End, int64_t Nth, int64_t Run) {
  TTextsOutcome Out;
  TCvxServices& S = F.NewSession();
  TTextsSession Session(S, Fs);
  if (!Session.T) {
    Out.AfterEnd = "the tables do not open";
    return Out;
  }
  TCvxBaseTable& T = *Session.T;
  int32_t RecNo = 0;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t No = 1; No <= T.RecordCount() && RecNo == 0; ++No) {
    int32_t Nr = 0;
    if (T.ReadRecord(No, Rec.data()) == 0 && T.GetInt32(Rec.data(), 1, Nr) && Nr == Work.Nr) RecNo = No;
  }
  if (End != teNone) S.SetIsolationLevel(tilReadCommited);
  Fs.ResetCounts();
  Fs.FailReads(Nth, Run);
  Out.Result = ChangeText(T, RecNo, Work.Delete, kChanged);
  Out.Error = Out.Result < 0 ? S.LastErrorCode() : 0;
  Out.Message = Out.Result < 0 ? Utf16ToUtf8(S.LastErrorMsg()) : "";
  Out.Reads = Fs.Reads();
  Fs.FailReads(0, 0);
  Fs.ClearFaults();
  Out.Changed = Out.Result == 0;
  if (End != teNone) {
    S.SetIsolationLevel(tilNone);
    const bool Commits = End == teCommit && Out.Changed;
    // The dictionary's new words are the transaction's too.
    int16_t Ended = 0;
    for (TCvxBaseTable* Table : {&T, Session.Words.get()}) {
      if (const int16_t R = Commits ? Table->CommitModifications() : Table->UndoModifications(); R != 0) Ended = R;
      while (Table->CountWriteLocks() > 0) Table->EndWrite();
    }
    Out.Changed = Commits && Ended == 0;
  }
  T.CheckUnlock(0);
  Out.AfterEnd = TextsFault(T, ExpectedTexts(Work, Out.Changed, false));
  int32_t NextRecNo = 0;
  for (int32_t No = 1; No <= T.RecordCount() && NextRecNo == 0; ++No) {
    int32_t Nr = 0;
    if (T.ReadRecord(No, Rec.data()) == 0 && T.GetInt32(Rec.data(), 1, Nr) && Nr == kNextRow) NextRecNo = No;
  }
  if (ChangeText(T, NextRecNo, false, kNext) != 0)
    Out.AfterNext = "no next change: " + Utf16ToUtf8(S.LastErrorMsg());
  else
    Out.AfterNext = TextsFault(T, ExpectedTexts(Work, Out.Changed, true));
  return Out;
}

class FailedOldTextRead : public ::testing::TestWithParam<TOldValuesCase> {};

// An update and a delete of a row with a short note and of one with a long
// note (the delete moves the last row into its place, with its words), each
// read of the work failing in turn.
TEST_P(FailedOldTextRead, LeavesTheRowsTheIndexesAndTheSearchWhole) {
  const TOldValuesCase Case = GetParam();
  const TWork Works[] = {
      {"update of a short note", kShortRow, false},
      {"update of a long note", kLongRow, false},
      {"delete of a short note", kShortRow, true},
      {"delete of a long note", kLongRow, true},
  };
  for (const TWork& Work : Works) {
    SCOPED_TRACE(Work.What);
    int64_t Reads = 0;
    {
      TTableFolder F;
      CreateTexts(F);
      TFaultFileSystem Counting(F.Temp.Dir());
      const TTextsOutcome Out = RunTexts(F, Counting, Work, Case.End, 0, 0);
      Reads = Out.Reads;
      ASSERT_EQ(Out.Result, 0) << Out.Message;
      ASSERT_EQ(Out.AfterEnd, "");
      ASSERT_EQ(Out.AfterNext, "");
      ASSERT_EQ(TextsFaultInAnotherProcess(F, ExpectedTexts(Work, Case.End != teRollback, true)), "");
    }
    int Failed = 0;
    std::set<int16_t> Errors;
    for (int64_t Nth = 1; Nth <= Reads; ++Nth) {
      SCOPED_TRACE("read " + std::to_string(Nth) + " fails");
      TTableFolder F;
      CreateTexts(F);
      TFaultFileSystem Faulty(F.Temp.Dir());
      const TTextsOutcome Out = RunTexts(F, Faulty, Work, Case.End, Nth, Case.Run);
      if (Out.Result != 0) {
        ++Failed;
        Errors.insert(Out.Error);
        EXPECT_EQ(Out.Error, 2) << Out.Message;
        EXPECT_EQ(Out.Message.find(".cvxr"), std::string::npos) << Out.Message;
      }
      EXPECT_EQ(Out.AfterEnd, "");
      EXPECT_EQ(Out.AfterNext, "");
      EXPECT_EQ(TextsFaultInAnotherProcess(F, ExpectedTexts(Work, Out.Changed, true)), "");
    }
    std::printf("%s: %d of %lld failing reads failed it, errors", Work.What, Failed, static_cast<long long>(Reads));
    for (int16_t E : Errors) std::printf(" %d", E);
    std::printf("\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedOldTextRead,
                         ::testing::Values(TOldValuesCase{"OutsideATransactionOneRead", teNone, 1},
                                           TOldValuesCase{"OutsideATransactionEveryRead", teNone, 0},
                                           TOldValuesCase{"RolledBackOneRead", teRollback, 1},
                                           TOldValuesCase{"RolledBackEveryRead", teRollback, 0},
                                           TOldValuesCase{"CommittedOneRead", teCommit, 1},
                                           TOldValuesCase{"CommittedEveryRead", teCommit, 0}),
                         [](const ::testing::TestParamInfo<TOldValuesCase>& Info) { return Info.param.Name; });

}  // namespace texts

}  // namespace

// Writes to a table with a full-text index in a session or a process that
// has not searched it yet: every insert, update and delete keeps the index,
// outside a transaction and inside one ended by commit or by rollback. A
// write whose index does not open (the dictionary missing or without its
// word index, a read or write failing at any call of the write) fails with
// the open's error and changes nothing. A word repeated past what an item's
// count holds stays found as the row changes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/kqMemory.h"
#include "engine/tables/CvxFTIndex.h"
#include "engine/tables/CvxFulltextResult.h"
#include "engine/tables/tests/CvxTableFolder.h"
#include "testing/CvxIndexFault.h"
#include "testing/FaultFileSystem.h"
#include "testing/InAnotherProcess.h"

namespace {

using namespace cvxtest;

const char16_t* const kWordsFile = u"words.cvxt";
const char16_t* const kBareWordsFile = u"bare.cvxt";
const char16_t* const kSecondWordsFile = u"words2.cvxt";
constexpr TCvxRltnIdx kWordsIdx = 7;
constexpr TCvxRltnIdx kSecondWordsIdx = 8;
const char* const kWords[] = {"red", "blue", "green", "fox", "bird", "wine", "sky"};

// Title and note of a row, by its number.
using TTexts = std::map<int32_t, std::pair<std::string, std::string>>;

TTexts FirstTexts() {
  return {{1, {"red", "fox"}}, {2, {"blue", "bird"}}, {3, {"green", "wine wine"}}, {4, {"blue", "fox"}}};
}

std::u16string TextsFile(int16_t Level) { return Level >= 6 ? u"texts.cvxt" : u"texts.dat"; }

void SetUpSession(TCvxServices& S, TkqFileSystem& Fs) {
  S.SetDataFileSystem(&Fs);
  S.SetOSFileSystem(&Fs);
  S.SetLockFileSystem(std::make_unique<TkqOSFileSystem>());
}

// The texts table and the dictionary open in a session over a file system,
// the dictionary (or the table DictionaryFile in its place, or none)
// registered as the session's relation "words", and with Second the
// dictionary words2 as "words2". Nothing is searched.
class TTextsSession {
 public:
  TTextsSession(TCvxServices& S, TkqFileSystem& Fs, int16_t Level = 6, const char16_t* DictionaryFile = kWordsFile,
                bool Second = false)
      : FServices(S) {
    SetUpSession(S, Fs);
    S.SetOnFindRltnIdx([DictionaryFile, Second](const std::u16string& Name) -> TCvxRltnIdx {
      if (Second && Name == u"words2") return kSecondWordsIdx;
      return DictionaryFile && Name == u"words" ? kWordsIdx : 0;
    });
    S.SetOnCalcRltnHdl([&S](TCvxRltnIdx Idx) { return TRelationList::CalcRltnHdl(S.SessionHdl(), Idx); });
    if (DictionaryFile) {
      Words = TryOpen(S, DictionaryFile);
      if (!Words) return;
      RelationList.SetRelation(Handle(), Words.get());
    }
    if (Second) {
      Words2 = TryOpen(S, kSecondWordsFile);
      if (!Words2) return;
      RelationList.SetRelation(Handle(kSecondWordsIdx), Words2.get());
    }
    T = TryOpen(S, TextsFile(Level));
  }
  ~TTextsSession() {
    if (T) T->Close();
    T.reset();
    if (Words2) {
      RelationList.RemoveRelation(Handle(kSecondWordsIdx));
      Words2->Close();
    }
    if (Words) {
      RelationList.RemoveRelation(Handle());
      Words->Close();
    }
  }
  TTextsSession(const TTextsSession&) = delete;
  TTextsSession& operator=(const TTextsSession&) = delete;
  int16_t Handle(TCvxRltnIdx Idx = kWordsIdx) const { return TRelationList::CalcRltnHdl(FServices.SessionHdl(), Idx); }

  std::unique_ptr<TCvxBaseTable> Words, Words2, T;

 private:
  TCvxServices& FServices;
};

// Texts (Nr, Title String(20), Note Memo, and Extra columns C1... of ExtraType) with a
// full-text index over Title, Note and the extra columns, over a dictionary
// words(Word, Id) indexed on Word, and a dictionary bare(Word, Id) without
// that index. Rows are appended after the index is made.
void CreateTexts(TTableFolder& F, TkqFileSystem& Fs, const TTexts& Rows, int16_t Level = 6, int Extra = 0,
                 TCvxColumnType ExtraType = ctString) {
  TCvxServices& S = F.NewSession();
  SetUpSession(S, Fs);
  for (const char16_t* File : {kWordsFile, kBareWordsFile})
    ASSERT_TRUE(CreateTable(F, S, File, 6, {{u"Word", ctWideString, 40}, {u"Id", ctRecordId, 1}}));
  {
    auto Words = TryOpen(S, kWordsFile);
    ASSERT_NE(Words, nullptr);
    ASSERT_GE(Words->CreateUserIndex(u"ByWord", u"Word", false, 0, nullptr), 0);
    Words->Close();
  }
  {
    TCvxBaseTable Definition(&S);
    Definition.SetLevel(Level);
    Definition.SetFileName(TextsFile(Level));
    ASSERT_EQ(Definition.AddColumn(u"Nr", ctLongInt, 0, 0, u"", u""), 0);
    ASSERT_EQ(Definition.AddColumn(u"Title", ctString, 20, 0, u"", u""), 0);
    ASSERT_EQ(Definition.AddColumn(u"Note", ctMemo, 0, 0, u"", u""), 0);
    for (int i = 1; i <= Extra; ++i)
      ASSERT_EQ(Definition.AddColumn(u"C" + Utf8ToUtf16(std::to_string(i)), ExtraType, ExtraType == ctString ? 10 : 0,
                                     0, u"", u""),
                0);
    TCvxNamedDefs None;
    ASSERT_EQ(Definition.NewFile(Fs, None, None, None), 0) << Utf16ToUtf8(S.LastErrorMsg());
    Definition.Close();
  }
  TTextsSession Session(S, Fs, Level);
  ASSERT_NE(Session.T, nullptr);
  TCvxBaseTable& T = *Session.T;
  ASSERT_GE(T.CreateUserIndex(u"ByNr", u"Nr", false, 0, nullptr), 0);
  std::u16string Fields = u"Title,Note";
  for (int i = 1; i <= Extra; ++i) Fields += u",C" + Utf8ToUtf16(std::to_string(i));
  ASSERT_EQ(T.CreateFullTextIndex(u"ft", Fields, u"words", u"", nullptr, 0), 0) << Utf16ToUtf8(S.LastErrorMsg());
  for (const auto& [Nr, Row] : Rows) {
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(Rec.data(), true);
    T.SetInt32(Rec.data(), 1, Nr, false);
    T.SetAnsiString(Rec.data(), 2, Row.first, false);
    ASSERT_GT(T.AppendRecord(Rec.data(), {{3, Row.second, u""}}), 0) << Utf16ToUtf8(S.LastErrorMsg());
  }
}

int32_t RecordOf(TCvxBaseTable& T, int32_t Nr) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t No = 1; No <= T.RecordCount(); ++No) {
    int32_t Got = 0;
    if (T.ReadRecord(No, Rec.data()) == 0 && T.GetInt32(Rec.data(), 1, Got) && Got == Nr) return No;
  }
  return 0;
}

// Appends a row, or changes or deletes row Nr; the table's answer.
int16_t Put(TCvxBaseTable& T, int32_t Nr, const std::pair<std::string, std::string>& Row) {
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  T.InitRecord(Rec.data(), true);
  T.SetInt32(Rec.data(), 1, Nr, false);
  T.SetAnsiString(Rec.data(), 2, Row.first, false);
  const int32_t R = T.AppendRecord(Rec.data(), {{3, Row.second, u""}});
  return static_cast<int16_t>(R < 0 ? R : 0);
}
int16_t Change(TCvxBaseTable& T, int32_t Nr, const std::pair<std::string, std::string>& Row) {
  const int32_t RecNo = RecordOf(T, Nr);
  std::vector<uint8_t> Old(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Old.data()); R != 0) return R < 0 ? R : static_cast<int16_t>(-R);
  std::vector<uint8_t> New = Old;
  T.SetAnsiString(New.data(), 2, Row.first, false);
  return T.ReplaceRecord(New.data(), Old.data(), {{3, Row.second, u""}}, RecNo);
}
int16_t Remove(TCvxBaseTable& T, int32_t Nr) {
  const int32_t RecNo = RecordOf(T, Nr);
  std::vector<uint8_t> Old(static_cast<size_t>(T.RecordSize()));
  if (const int16_t R = T.ReadRecord(RecNo, Old.data()); R != 0) return R < 0 ? R : static_cast<int16_t>(-R);
  return T.DeleteRecord(Old.data(), RecNo);
}

// An insert, an update that drops the row's words for others, and a delete
// that moves the last row into the deleted one's place.
enum TWrite { twInsert, twUpdate, twDelete };
int16_t Write(TCvxBaseTable& T, TWrite W) {
  switch (W) {
    case twInsert: return Put(T, 5, {"red", "sky wine"});
    case twUpdate: return Change(T, 1, {"green", "bird"});
    case twDelete: return Remove(T, 2);
  }
  return -1;
}
void Apply(TTexts& Rows, TWrite W) {
  switch (W) {
    case twInsert: Rows[5] = {"red", "sky wine"}; break;
    case twUpdate: Rows[1] = {"green", "bird"}; break;
    case twDelete: Rows.erase(2); break;
  }
}
TTexts AllWritten() {
  TTexts Rows = FirstTexts();
  for (TWrite W : {twInsert, twUpdate, twDelete}) Apply(Rows, W);
  return Rows;
}

// What is wrong with the table against Rows: its records, its indexes, and
// the rows the search for each word finds. Empty when nothing is.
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
    if (Block && T.ReadMemoString(3, Block, -1, false, Row.second) < 0) return "a note unreadable";
    NrOf[RecNo] = Nr;
    Found[Nr] = Row;
  }
  if (Found != Rows) {
    std::string Fault = "rows";
    for (const auto& [Nr, Row] : Found) Fault += " " + std::to_string(Nr) + ":" + Row.first + "/" + Row.second;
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
      if ((Row.first + " " + Row.second).find(Word) != std::string::npos) Wanted.insert(Nr);
    if (Hits != Wanted) {
      std::string Fault = std::string("the search for ") + Word + " finds";
      for (int32_t Nr : Hits) Fault += " " + std::to_string(Nr);
      return Fault;
    }
  }
  return "";
}

// TextsFault in a session of its own in this process, or in another one.
std::string FaultOfNewSession(TTableFolder& F, TkqFileSystem& Fs, const TTexts& Rows) {
  TTextsSession Session(F.NewSession(), Fs);
  return Session.T ? TextsFault(*Session.T, Rows) : "the tables do not open";
}
std::string FaultInAnotherProcess(TkqFileSystem& Fs, const TTexts& Rows) {
  return InAnotherProcess([&]() -> std::string {
    TCvxServices CS(90);
    CS.SetStationId(490);
    GetPageManager().RegisterClient(CS.SessionHdl(), kSessionCacheKB);
    std::string Fault;
    {
      TTextsSession Other(CS, Fs);
      Fault = Other.T ? TextsFault(*Other.T, Rows) : "the tables do not open";
    }
    GetPageManager().UnregisterClient(CS.SessionHdl(), kSessionCacheKB);
    return Fault;
  });
}

enum TEnd { teNone, teCommit, teRollback };

// The writes in a session that opens the tables anew and searches nothing,
// inside a transaction ended as End says; the first failure, empty for none.
std::string WriteAll(TCvxServices& S, TkqFileSystem& Fs, TEnd End) {
  TTextsSession Session(S, Fs);
  if (!Session.T) return "the tables do not open: " + Utf16ToUtf8(S.LastErrorMsg());
  if (End != teNone) S.SetIsolationLevel(tilReadCommited);
  std::string Fault;
  for (TWrite W : {twInsert, twUpdate, twDelete})
    if (Fault.empty() && Write(*Session.T, W) != 0) Fault = "a write failed: " + Utf16ToUtf8(S.LastErrorMsg());
  if (End != teNone) {
    S.SetIsolationLevel(tilNone);
    // The dictionary's new words are the transaction's too.
    for (TCvxBaseTable* Table : {Session.T.get(), Session.Words.get()}) {
      const int16_t Ended = End == teCommit ? Table->CommitModifications() : Table->UndoModifications();
      if (Ended != 0 && Fault.empty()) Fault = "the transaction's end failed: " + Utf16ToUtf8(S.LastErrorMsg());
      while (Table->CountWriteLocks() > 0) Table->EndWrite();
    }
  }
  Session.T->CheckUnlock(0);
  Session.Words->CheckUnlock(0);
  return Fault;
}

struct TWritesCase {
  const char* Name;
  bool OtherProcess;  // the writer
  TEnd End;
};

class FullTextWrites : public ::testing::TestWithParam<TWritesCase> {};

// A reader that searched before the writes, a new session and another
// process all find the rows the writes left.
TEST_P(FullTextWrites, OfASessionThatHasNotSearchedKeepTheIndex) {
  const TWritesCase& Case = GetParam();
  TTableFolder F;
  CreateTexts(F, F.FileSystem, FirstTexts());
  TTextsSession Reader(F.NewSession(), F.FileSystem);
  ASSERT_NE(Reader.T, nullptr);
  ASSERT_EQ(TextsFault(*Reader.T, FirstTexts()), "");
  Reader.T->CheckUnlock(0);
  Reader.Words->CheckUnlock(0);
  if (Case.OtherProcess) {
    ASSERT_EQ(InAnotherProcess([&]() -> std::string {
                TCvxServices CS(91);
                CS.SetStationId(491);
                GetPageManager().RegisterClient(CS.SessionHdl(), kSessionCacheKB);
                const std::string Fault = WriteAll(CS, F.FileSystem, Case.End);
                GetPageManager().UnregisterClient(CS.SessionHdl(), kSessionCacheKB);
                return Fault;
              }),
              "");
  } else {
    ASSERT_EQ(WriteAll(F.NewSession(), F.FileSystem, Case.End), "");
  }
  const TTexts Rows = Case.End == teRollback ? FirstTexts() : AllWritten();
  EXPECT_EQ(TextsFault(*Reader.T, Rows), "") << "the reader";
  EXPECT_EQ(FaultOfNewSession(F, F.FileSystem, Rows), "") << "a new session";
  EXPECT_EQ(FaultInAnotherProcess(F.FileSystem, Rows), "") << "another process";
}

INSTANTIATE_TEST_SUITE_P(Writers, FullTextWrites,
                         ::testing::Values(TWritesCase{"ThisProcess", false, teNone},
                                           TWritesCase{"ThisProcessCommitted", false, teCommit},
                                           TWritesCase{"ThisProcessRolledBack", false, teRollback},
                                           TWritesCase{"OtherProcess", true, teNone},
                                           TWritesCase{"OtherProcessCommitted", true, teCommit},
                                           TWritesCase{"OtherProcessRolledBack", true, teRollback}),
                         [](const ::testing::TestParamInfo<TWritesCase>& I) { return std::string(I.param.Name); });

// Without the dictionary, or with a dictionary in its place that has no
// index on its words, each write fails with the open's error and leaves the
// rows and the index as they were; with the dictionary back they go through.
TEST(FullTextWritesWithoutDictionary, FailWithTheOpensErrorAndChangeNothing) {
  TTableFolder F;
  CreateTexts(F, F.FileSystem, FirstTexts());
  for (const char16_t* Dictionary : {static_cast<const char16_t*>(nullptr), kBareWordsFile})
    for (TWrite W : {twInsert, twUpdate, twDelete}) {
      SCOPED_TRACE(testing::Message() << (Dictionary ? "bare dictionary" : "no dictionary") << ", write " << W);
      TCvxServices& S = F.NewSession();
      {
        TTextsSession Session(S, F.FileSystem, 6, Dictionary);
        ASSERT_NE(Session.T, nullptr);
        EXPECT_LT(Write(*Session.T, W), 0);
        EXPECT_EQ(S.LastErrorCode(), Dictionary ? 28 : 88) << Utf16ToUtf8(S.LastErrorMsg());
        EXPECT_EQ(Session.T->RecordCount(), 4);
      }
      EXPECT_EQ(FaultOfNewSession(F, F.FileSystem, FirstTexts()), "");
    }
  ASSERT_EQ(WriteAll(F.NewSession(), F.FileSystem, teNone), "");
  EXPECT_EQ(FaultOfNewSession(F, F.FileSystem, AllWritten()), "");
}

// Each read, then each write, of a write that opens the index fails in
// turn, in a new session each time: a failed write changes nothing, so the
// next try starts from the same rows, until one goes through untouched.
TEST(FullTextWritesFailingIo, FailAtEveryCallAndChangeNothing) {
  for (const bool Reads : {true, false})
    for (TWrite W : {twInsert, twUpdate, twDelete}) {
      SCOPED_TRACE(testing::Message() << (Reads ? "reads" : "writes") << ", write " << W);
      TTableFolder F;
      TFaultFileSystem Fs(F.Temp.Dir());
      CreateTexts(F, Fs, FirstTexts());
      TTexts Rows = FirstTexts();
      int Failed = 0;
      for (int64_t Nth = 1; Nth < 2000; ++Nth) {
        TCvxServices& S = F.NewSession();
        int16_t Result = 0;
        int64_t Calls = 0;
        {
          TTextsSession Session(S, Fs);
          ASSERT_NE(Session.T, nullptr);
          Fs.ResetCounts();
          Reads ? Fs.FailRead(Nth) : Fs.FailWrite(Nth);
          Result = Write(*Session.T, W);
          Calls = Reads ? Fs.Reads() : Fs.Writes();
          Fs.ClearFaults();
          if (Result == 0) Apply(Rows, W);
          Session.T->CheckUnlock(0);
        }
        ASSERT_EQ(FaultOfNewSession(F, Fs, Rows), "") << "call " << Nth << ", result " << Result;
        if (Result != 0) ++Failed;
        if (Result == 0 || Calls < Nth) {
          EXPECT_EQ(Result, 0) << "call " << Nth;
          break;
        }
      }
      // The write does go to the files, so some call of it can fail it.
      if (Reads) {
        EXPECT_GT(Failed, 0);
      }
    }
}

// ---------------------------------------------------------------------------
// A second full-text index, and the word changes of failed writes

// What is wrong with every item of full-text index No against the rows the
// table holds: each (record, word) of a row's title and note once, with
// the row's count; and the search for each word in that index finds the
// rows that hold it. Empty when nothing is.
std::string ItemsFault(TCvxBaseTable& T, int16_t No) {
  if (!T.CheckFullTextIndexOpen(No)) return "index " + std::to_string(No) + " does not open";
  auto& Index = dynamic_cast<TCvxFulltextIndex&>(*T.GetFullTextIndex(No)->Index);
  std::map<std::pair<int32_t, std::string>, int32_t> Wanted, Stored;
  std::map<std::string, std::set<int32_t>> Holding;
  std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
  for (int32_t RecNo = 1; RecNo <= T.RecordCount(); ++RecNo) {
    std::string Title, Note;
    if (T.ReadRecord(RecNo, Rec.data()) != 0) return "record " + std::to_string(RecNo) + " unreadable";
    T.GetAnsiString(Rec.data(), 2, Title);
    int32_t Block = 0;
    T.GetBlockIdx(Rec.data(), 3, Block);
    if (Block && T.ReadMemoString(3, Block, -1, false, Note) < 0) return "a note unreadable";
    for (const char* Word : kWords)
      for (size_t At = (Title + " " + Note).find(Word); At != std::string::npos;
           At = (Title + " " + Note).find(Word, At + 1)) {
        ++Wanted[{RecNo, Word}];
        Holding[Word].insert(RecNo);
      }
  }
  std::map<int32_t, std::string> WordOf;
  for (const char* Word : kWords) {
    std::u16string Found;
    int32_t At = 0;
    if (const int32_t Id = Index.FindWord(Utf8ToUtf16(Word), Found, At); Id > 0) WordOf[Id] = Word;
  }
  std::vector<uint8_t> Item(Index.ItemSize(), 0);
  while (Index.NextItem(Item)) {
    const int32_t Id = TkqMemory::ReadInt32(Item.data(), 4);
    const std::string Word = WordOf.count(Id) ? WordOf[Id] : "#" + std::to_string(Id);
    Stored[{TkqMemory::ReadInt32(Item.data(), 0), Word}] += Item[8];
  }
  std::string Fault;
  for (const auto& [Key, Count] : Stored)
    if (!Wanted.count(Key) || Wanted[Key] != Count)
      Fault += " record " + std::to_string(Key.first) + " " + Key.second + " " + std::to_string(Count);
  for (const auto& [Key, Count] : Wanted)
    if (!Stored.count(Key)) Fault += " record " + std::to_string(Key.first) + " " + Key.second + " missing";
  if (!Fault.empty()) return "index " + std::to_string(No) + " holds" + Fault;
  for (const char* Word : kWords) {
    TCvxFulltextResult Result(0);
    Result.SetMaxRecordCount(T.HighestRecordNo());
    if (Index.Search(Utf8ToUtf16(Word), Result, ~uint64_t{0}) < 0) return std::string("no search for ") + Word;
    std::set<int32_t> Hits;
    for (int32_t RecNo = 1; RecNo <= Result.MaxRecordCount(); ++RecNo)
      if (Result.IsIncluded(RecNo)) Hits.insert(RecNo);
    if (Hits != Holding[Word]) return "index " + std::to_string(No) + " finds " + Word + " elsewhere";
  }
  return "";
}

// TextsFault and both indexes' items in a session of its own in another process.
std::string BothIndexesFaultInAnotherProcess(TkqFileSystem& Fs, const TTexts& Rows) {
  return InAnotherProcess([&]() -> std::string {
    TCvxServices CS(92);
    CS.SetStationId(492);
    GetPageManager().RegisterClient(CS.SessionHdl(), kSessionCacheKB);
    std::string Fault;
    {
      TTextsSession Other(CS, Fs, 6, kWordsFile, true);
      Fault = !Other.T ? "the tables do not open" : TextsFault(*Other.T, Rows);
      for (int16_t No = 1; No <= 2 && Fault.empty(); ++No) Fault = ItemsFault(*Other.T, No);
    }
    GetPageManager().UnregisterClient(CS.SessionHdl(), kSessionCacheKB);
    return Fault;
  });
}

struct TFailedWriteCase {
  const char* Name;
  bool Reads;  // the Nth read fails, else the Nth write
  TEnd End;
  bool OfFirstIndex;  // counting only the reads of the first index and its dictionary
};

// The files of the first full-text index and of its dictionary, whose
// reads its merge makes before the second index merges.
bool OfFirstIndex(const std::u16string& Name) {
  const std::string N = Utf16ToUtf8(Name);
  return N.find("!ft.") != std::string::npos || N.find("words.") != std::string::npos;
}

class FullTextFailedWrites : public ::testing::TestWithParam<TFailedWriteCase> {};

// On a table with two full-text indexes, each read (or write) of an insert,
// an update and a delete that moves the last row fails in turn, outside a
// transaction or inside one then committed or rolled back. The same
// session then makes one more write with the fault lifted: it merges no
// word change of the failed write, so both indexes hold each row's words
// once with its count, in this session and in another process.
TEST_P(FullTextFailedWrites, LeaveNoWordChangeForTheNextWrite) {
  const TFailedWriteCase& Case = GetParam();
  for (TWrite W : {twInsert, twUpdate, twDelete}) {
    SCOPED_TRACE(testing::Message() << "write " << W);
    TTableFolder F;
    TFaultFileSystem Fs(F.Temp.Dir());
    CreateTexts(F, Fs, FirstTexts());
    {
      // A refresh empties the index's dictionary: the second index has one of its own.
      TCvxServices& S = F.NewSession();
      SetUpSession(S, Fs);
      ASSERT_TRUE(CreateTable(F, S, kSecondWordsFile, 6, {{u"Word", ctWideString, 40}, {u"Id", ctRecordId, 1}}));
      auto Words2 = TryOpen(S, kSecondWordsFile);
      ASSERT_NE(Words2, nullptr);
      ASSERT_GE(Words2->CreateUserIndex(u"ByWord", u"Word", false, 0, nullptr), 0);
      Words2->Close();
    }
    {
      TTextsSession Session(F.NewSession(), Fs, 6, kWordsFile, true);
      ASSERT_NE(Session.T, nullptr);
      ASSERT_EQ(Session.T->CreateFullTextIndex(u"ft2", u"Note,Title", u"words2", u"", nullptr, 0), 0);
    }
    TTexts Rows = FirstTexts();
    int Failed = 0;
    for (int64_t Nth = 1; Nth < 2000; ++Nth) {
      SCOPED_TRACE(testing::Message() << "call " << Nth);
      // Another process changes row 4 before each try, so that the try
      // writes over another process's changes.
      const std::pair<std::string, std::string> Fourth = {"blue", Nth % 2 ? "fox sky" : "fox"};
      ASSERT_EQ(InAnotherProcess([&]() -> std::string {
                  TCvxServices CS(93);
                  CS.SetStationId(493);
                  GetPageManager().RegisterClient(CS.SessionHdl(), kSessionCacheKB);
                  std::string Fault;
                  {
                    TTextsSession Other(CS, Fs, 6, kWordsFile, true);
                    if (!Other.T || Change(*Other.T, 4, Fourth) != 0) Fault = Utf16ToUtf8(CS.LastErrorMsg());
                  }
                  GetPageManager().UnregisterClient(CS.SessionHdl(), kSessionCacheKB);
                  return Fault;
                }),
                "");
      Rows[4] = Fourth;
      TCvxServices& S = F.NewSession();
      TTextsSession Session(S, Fs, 6, kWordsFile, true);
      ASSERT_NE(Session.T, nullptr);
      TCvxBaseTable& T = *Session.T;
      if (Case.End != teNone) S.SetIsolationLevel(tilReadCommited);
      Fs.ResetCounts();
      if (Case.OfFirstIndex)
        Fs.FailReadOf(OfFirstIndex, Nth);
      else
        Case.Reads ? Fs.FailRead(Nth) : Fs.FailWrite(Nth);
      const int16_t Result = Write(T, W);
      const int64_t Calls = Case.OfFirstIndex ? Fs.ReadsOf() : Case.Reads ? Fs.Reads() : Fs.Writes();
      Fs.ClearFaults();
      if (Case.End != teNone) {
        S.SetIsolationLevel(tilNone);
        for (TCvxBaseTable* Table : {Session.T.get(), Session.Words.get(), Session.Words2.get()}) {
          const int16_t Ended = Case.End == teCommit ? Table->CommitModifications() : Table->UndoModifications();
          // A transaction a failed write broke is taken back by its commit.
          if (Result == 0) {
            EXPECT_EQ(Ended, 0) << Utf16ToUtf8(S.LastErrorMsg());
          }
          while (Table->CountWriteLocks() > 0) Table->EndWrite();
        }
      }
      if (Result == 0 && Case.End != teRollback) Apply(Rows, W);
      if (Result != 0) ++Failed;
      const std::pair<std::string, std::string> Third = {"green", Nth % 2 ? "sky wine" : "wine wine"};
      ASSERT_EQ(Change(T, 3, Third), 0) << Utf16ToUtf8(S.LastErrorMsg());
      Rows[3] = Third;
      ASSERT_EQ(TextsFault(T, Rows), "") << "result " << Result;
      for (int16_t No = 1; No <= 2; ++No) ASSERT_EQ(ItemsFault(T, No), "") << "result " << Result;
      T.CheckUnlock(0);
      Session.Words->CheckUnlock(0);
      Session.Words2->CheckUnlock(0);
      ASSERT_EQ(BothIndexesFaultInAnotherProcess(Fs, Rows), "") << "result " << Result;
      if (Result == 0 || Calls < Nth) {
        EXPECT_EQ(Result, 0);
        break;
      }
    }
    if (Case.Reads) {
      EXPECT_GT(Failed, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FullTextFailedWrites,
                         ::testing::Values(TFailedWriteCase{"Reads", true, teNone, false},
                                           TFailedWriteCase{"ReadsCommitted", true, teCommit, false},
                                           TFailedWriteCase{"ReadsRolledBack", true, teRollback, false},
                                           TFailedWriteCase{"ReadsOfTheFirstIndex", true, teNone, true},
                                           TFailedWriteCase{"ReadsOfTheFirstIndexCommitted", true, teCommit, true},
                                           TFailedWriteCase{"ReadsOfTheFirstIndexRolledBack", true, teRollback, true},
                                           TFailedWriteCase{"Writes", false, teNone, false},
                                           TFailedWriteCase{"WritesCommitted", false, teCommit, false},
                                           TFailedWriteCase{"WritesRolledBack", false, teRollback, false}),
                         [](const ::testing::TestParamInfo<TFailedWriteCase>& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------------------
// Counts

// The count the item of Word in record RecNo stores (0 for none), read as
// it is in the file: one byte or two.
int32_t StoredCount(TCvxBaseTable& T, const std::u16string& Word, int32_t RecNo, bool OneByte) {
  auto& Index = dynamic_cast<TCvxFulltextIndex&>(*T.GetFullTextIndex(1)->Index);
  std::u16string Found;
  int32_t At = 0;
  const int32_t WordId = Index.FindWord(Word, Found, At);
  if (WordId <= 0) return 0;
  std::vector<uint8_t> Item(Index.ItemSize(), 0);
  TkqMemory::WriteInt32(Item.data(), 4, WordId);
  while (Index.NextItem(Item) && TkqMemory::ReadInt32(Item.data(), 4) == WordId)
    if (TkqMemory::ReadInt32(Item.data(), 0) == RecNo)
      return OneByte ? Item[8] : TkqMemory::ReadInt16(Item.data(), 8);
  return 0;
}

std::string Repeated(int32_t Times) {
  std::string Note;
  Note.reserve(static_cast<size_t>(Times) * 6 + 8);
  for (int32_t i = 0; i < Times; ++i) Note += "alpha ";
  return Note + "omega";
}

struct TCountCase {
  const char* Name;
  int16_t Level;
  int Extra;      // string columns the index lists besides title and note
  int32_t Limit;  // the highest count an item stores
};

class FullTextCounts : public ::testing::TestWithParam<TCountCase> {};

// A word repeated up to and past the limit of the item's count, inserted,
// changed to fewer and to more, to none and deleted: the search finds the
// row while it holds the word, and the item's count is the row's, held at
// the limit.
TEST_P(FullTextCounts, AWordRepeatedPastTheCountsLimitStaysFound) {
  const TCountCase& Case = GetParam();
  for (const int32_t Times : {255, 256, 257, 65535, 65536, 70000}) {
    SCOPED_TRACE(testing::Message() << Times << " times");
    TTableFolder F;
    CreateTexts(F, F.FileSystem, {{1, {"red", "fox"}}}, Case.Level, Case.Extra);
    TTextsSession Session(F.NewSession(), F.FileSystem, Case.Level);
    ASSERT_NE(Session.T, nullptr);
    TCvxBaseTable& T = *Session.T;
    TTexts Rows = {{1, {"red", "fox"}}};
    const auto Hits = [&](const char16_t* Word) {
      TCvxFulltextResult Result(0);
      std::vector<int32_t> Found;
      if (T.SearchFullText({}, Word, &Result, 0, nullptr) < 0) return std::vector<int32_t>{-1};
      for (int32_t RecNo = 1; RecNo <= Result.MaxRecordCount(); ++RecNo)
        if (Result.IsIncluded(RecNo)) Found.push_back(RecNo);
      return Found;
    };
    ASSERT_EQ(Put(T, 2, {"blue", Repeated(Times)}), 0) << Utf16ToUtf8(T.Services()->LastErrorMsg());
    EXPECT_EQ(Hits(u"alpha"), (std::vector<int32_t>{2}));
    EXPECT_EQ(StoredCount(T, u"alpha", 2, Case.Limit == 255), std::min(Times, Case.Limit));
    for (const int32_t Now : {1, Times, Times - 1, 3, Times + 1, 0, Times}) {
      SCOPED_TRACE(testing::Message() << "changed to " << Now);
      ASSERT_EQ(Change(T, 2, {"blue", Repeated(Now)}), 0) << Utf16ToUtf8(T.Services()->LastErrorMsg());
      EXPECT_EQ(Hits(u"alpha"), Now > 0 ? std::vector<int32_t>{2} : std::vector<int32_t>{});
      EXPECT_EQ(Hits(u"omega"), (std::vector<int32_t>{2}));
      EXPECT_EQ(StoredCount(T, u"alpha", 2, Case.Limit == 255), std::min(Now, Case.Limit));
    }
    ASSERT_EQ(Remove(T, 2), 0);
    EXPECT_EQ(Hits(u"alpha"), (std::vector<int32_t>{}));
    EXPECT_EQ(Hits(u"omega"), (std::vector<int32_t>{}));
    EXPECT_EQ(TextsFault(T, Rows), "");
  }
}

// A word repeated past the limit in the note and held in the memo C1 too:
// each change writes one of the two columns only, and the row stays found,
// its count the row's held at the limit, while either column holds the word.
TEST_P(FullTextCounts, AWordPastTheLimitStaysFoundWhileAnotherColumnHoldsIt) {
  const TCountCase& Case = GetParam();
  for (const int32_t Times : {256, 70000}) {
    SCOPED_TRACE(testing::Message() << Times << " times");
    TTableFolder F;
    CreateTexts(F, F.FileSystem, {{1, {"red", "fox"}}}, Case.Level, std::max(Case.Extra, 1), ctMemo);
    TTextsSession Session(F.NewSession(), F.FileSystem, Case.Level);
    ASSERT_NE(Session.T, nullptr);
    TCvxBaseTable& T = *Session.T;
    const auto Found = [&]() {
      TCvxFulltextResult Result(0);
      if (T.SearchFullText({}, u"alpha", &Result, 0, nullptr) < 0) return -1;
      return Result.IsIncluded(2) ? 1 : 0;
    };
    std::vector<uint8_t> Rec(static_cast<size_t>(T.RecordSize()));
    T.InitRecord(Rec.data(), true);
    T.SetInt32(Rec.data(), 1, 2, false);
    T.SetAnsiString(Rec.data(), 2, "blue", false);
    ASSERT_EQ(T.AppendRecord(Rec.data(), {{3, Repeated(Times), u""}, {4, "alpha", u""}}), 2);
    // The column written, its new text, and the occurrences the row then holds.
    const struct {
      int32_t FieldNo;
      int32_t Note;  // alphas in the written column's text, -1 for none at all
      int32_t Held;
    } Steps[] = {{3, -1, 1}, {3, Times, Times + 1}, {4, -1, Times}, {4, 1, Times + 1},
                 {3, 0, 1},  {4, -1, 0},            {4, Times, Times}, {3, 1, Times + 1}};
    for (const auto& Step : Steps) {
      SCOPED_TRACE(testing::Message() << "column " << Step.FieldNo << " to " << Step.Note);
      const std::string Text = Step.Note < 0 ? "" : Repeated(Step.Note);
      std::vector<uint8_t> Old(static_cast<size_t>(T.RecordSize()));
      ASSERT_EQ(T.ReadRecord(2, Old.data()), 0);
      std::vector<uint8_t> New = Old;
      ASSERT_EQ(T.ReplaceRecord(New.data(), Old.data(), {{Step.FieldNo, Text, u""}}, 2), 0)
          << Utf16ToUtf8(T.Services()->LastErrorMsg());
      EXPECT_EQ(Found(), Step.Held > 0 ? 1 : 0);
      EXPECT_EQ(StoredCount(T, u"alpha", 2, Case.Limit == 255), std::min(Step.Held, Case.Limit));
    }
    ASSERT_EQ(Remove(T, 2), 0);
    EXPECT_EQ(Found(), 0);
    EXPECT_EQ(TextsFault(T, {{1, {"red", "fox"}}}), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Items, FullTextCounts,
                         ::testing::Values(TCountCase{"OneByteCount", 6, 0, 255},
                                           TCountCase{"TwoByteCount", 6, 7, 32767},
                                           TCountCase{"LevelFive", 5, 0, 32767}),
                         [](const ::testing::TestParamInfo<TCountCase>& I) { return std::string(I.param.Name); });

}  // namespace

// Accessors made and dropped in any order over a table, an alias of it and a
// prepared statement's result, while this session, another session and
// another process change the table: each relation lists exactly the
// accessors alive, in the order they were made; the deletion and change
// notes reach exactly the accessors alive and listening at the time; and
// each accessor reads the rows as they are now.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "engine/sql/tests/CvxSqlExecTestDb.h"
#include "engine/tables/CvxAliasRelation.h"

namespace {

// Listens to the table from the start: what it hears is what every accessor
// alive on the table or on its alias must hear.
class TWitness : public IRelationListener {
 public:
  std::u16string GetTag() override { return u"witness"; }
  void RecordDeleted(int32_t Deleted, int32_t Moved) override {
    Notes.push_back(std::to_string(Deleted) + ":" + std::to_string(Moved));
  }
  void RecordRewritten(int32_t) override { ++Changes; }
  void RelationChanged() override { ++Changes; }
  void RelationEmptied() override {}
  void CanRemoveIndex(TCvxIndexNo, bool&) override {}
  void IndexRemoved(TCvxIndexNo) override {}
  bool IsEditingRecord(int32_t) override { return false; }
  std::vector<std::string> Notes;
  int32_t Changes = 0;
};

// What one accessor heard through its events, and what it should have:
// the witness's notes over every stretch in which it listened.
struct THeard {
  std::vector<std::string> Notes;
  int32_t Changes = 0;
  std::vector<std::string> Expected;
  int32_t ExpectedChanges = 0;
  bool Listening = false;
  size_t NotesFrom = 0;
  int32_t ChangesFrom = 0;
};

struct TLive {
  std::unique_ptr<TCvxAccessor> A;
  int32_t Where = 0;  // 0 the table, 1 the alias, 2 the result
  std::u16string Tag;
  std::unique_ptr<THeard> Heard = std::make_unique<THeard>();
};

class SqlAccessorLife : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db.Run("CREATE TABLE k (id INTEGER, tip VARCHAR(20), n INTEGER)"), 0) << Db.Error();
    ASSERT_EQ(Db.Run("CREATE INDEX kid ON k (id)"), 0) << Db.Error();
    for (int32_t I = 1; I <= 12; ++I) Insert(I, "own", I % 5);
  }
  void Insert(int32_t Id, const std::string& Tip, int32_t N) {
    ASSERT_EQ(Db.Run("INSERT INTO k VALUES (" + std::to_string(Id) + ", '" + Tip + "', " + std::to_string(N) + ")"),
              1)
        << Db.Error();
    Ids.insert(Id);
  }
  // Sql run by a session of another process, which must change Rows rows.
  void RunInAnotherProcess(const std::string& Sql, int32_t Rows) { ::RunInAnotherProcess(Db.Location, Sql, Rows); }
  // The first column of every row in the accessor's walk.
  static std::vector<std::string> Walk(TCvxAccessor& A, const std::function<void()>& AfterFirst = {}) {
    std::vector<std::string> Seen;
    for (int16_t R = A.First(); R == 0; R = A.Next()) {
      std::u16string S;
      A.GetAsString(1, S);
      Seen.push_back(Utf16ToUtf8(S));
      if (Seen.size() == 1 && AfterFirst) AfterFirst();
    }
    return Seen;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> Texts) {
    std::sort(Texts.begin(), Texts.end(), [](const std::string& X, const std::string& Y) {
      return std::stoi(X) < std::stoi(Y);
    });
    return Texts;
  }
  std::vector<std::string> IdTexts(int32_t From, int32_t To) const {
    std::vector<std::string> Texts;
    for (int32_t Id : Ids)
      if (Id >= From && Id < To) Texts.push_back(std::to_string(Id));
    return Texts;
  }

  TSqlTestDb Db;
  std::set<int32_t> Ids;  // the ids in the table, as the changes left them
};

TEST_F(SqlAccessorLife, AccessorsMadeAndDroppedInAnyOrderHearExactlyTheNotesOfTheirTime) {
  const TCvxRltnIdx TableIdx = Db.Catalog->TryOpenTable(u"k", u"", 15, true, false);
  ASSERT_GT(TableIdx, 0);
  TCvxRelation* Table = Db.Catalog->GetRelation(TableIdx);
  auto Alias = std::make_unique<TCvxVirtualRelation>(Db.Catalog->Services(), u"k2", Table);
  ASSERT_EQ(Alias->Open(false), 0);
  TCvxStatement Range(Db.Catalog);
  Range.RequestedCursorType = tctStatic;
  ASSERT_EQ(Range.SetText(u"SELECT id, tip FROM k WHERE id >= :v AND id < :v + 6"), 0) << Db.Error();
  ASSERT_EQ(Range.AddParameter(u"v", ctLongInt, 0), 0);
  ASSERT_EQ(Range.Prepare(), 0) << Db.Error();
  int32_t V = 3;
  const auto RunRange = [&] {
    ASSERT_EQ(Range.SetParamValue(u"v", Utf8ToUtf16(std::to_string(V)).c_str(), 0), 0) << Db.Error();
    ASSERT_GE(Range.Execute(), 0) << Db.Error();
  };
  RunRange();
  TCvxRelation* Result = Db.Catalog->GetRelation(Range.ResultRltnIdx());
  ASSERT_NE(Result, nullptr);
  TWitness Witness;
  Table->AddAccessor(&Witness);
  struct TWitnessGuard {
    TCvxRelation* Table;
    TWitness* Witness;
    ~TWitnessGuard() { Table->RemoveAccessor(Witness); }
  } Guard{Table, &Witness};
  TCvxRelation* const Relations[3] = {Table, Alias.get(), Result};
  // The listeners that were there before the test's accessors: they stay,
  // in their order, ahead of them.
  const auto Listed = [](TCvxRelation& R) {
    std::vector<std::u16string> Tags;
    for (int32_t I = 0; I < R.GetCountAccessors(); ++I) Tags.push_back(R.GetAccessor(I)->GetTag());
    return Tags;
  };
  std::vector<std::u16string> Before[3];
  for (int32_t W = 0; W < 3; ++W) Before[W] = Listed(*Relations[W]);

  std::vector<TLive> Live;
  int32_t Made = 0;
  const auto Listen = [&](TLive& L, bool On) {
    THeard& H = *L.Heard;
    if (H.Listening && !On) {
      H.Expected.insert(H.Expected.end(), Witness.Notes.begin() + static_cast<ptrdiff_t>(H.NotesFrom),
                        Witness.Notes.end());
      H.ExpectedChanges += Witness.Changes - H.ChangesFrom;
    }
    if (On && !H.Listening) {
      H.NotesFrom = Witness.Notes.size();
      H.ChangesFrom = Witness.Changes;
    }
    H.Listening = On;
    if (On) {
      THeard* Into = &H;
      L.A->SetOnRecordDeleted([Into](TCvxAccessor*, int32_t Deleted, int32_t Moved) {
        Into->Notes.push_back(std::to_string(Deleted) + ":" + std::to_string(Moved));
      });
      L.A->SetOnRelationChanged([Into] { ++Into->Changes; });
    } else {
      L.A->SetOnRecordDeleted(nullptr);
      L.A->SetOnRelationChanged(nullptr);
    }
  };
  const auto Check = [&](const std::string& After) {
    SCOPED_TRACE("after " + After);
    // Each relation lists the ones before, then the test's alive on it in
    // the order they were made.
    for (int32_t W = 0; W < 3; ++W) {
      std::vector<std::u16string> Expected = Before[W];
      for (const TLive& L : Live)
        if (L.Where == W) Expected.push_back(L.Tag);
      EXPECT_EQ(Listed(*Relations[W]), Expected) << "relation " << W;
    }
    // The table's notes reached exactly the listening ones of the table and
    // the alias.
    for (const TLive& L : Live) {
      const THeard& H = *L.Heard;
      std::vector<std::string> Expected = H.Expected;
      int32_t Changes = H.ExpectedChanges;
      if (H.Listening) {
        Expected.insert(Expected.end(), Witness.Notes.begin() + static_cast<ptrdiff_t>(H.NotesFrom),
                        Witness.Notes.end());
        Changes += Witness.Changes - H.ChangesFrom;
      }
      EXPECT_EQ(H.Notes, Expected) << Utf16ToUtf8(L.Tag);
      EXPECT_EQ(H.Changes, Changes) << Utf16ToUtf8(L.Tag);
    }
    // Every one reads its relation as a fresh accessor does, also when
    // another is made and dropped while it walks; the table holds the ids
    // the changes left.
    for (size_t At = 0; At < Live.size(); ++At) {
      TLive& L = Live[At];
      TCvxRelation& R = *Relations[L.Where];
      std::vector<std::string> Fresh;
      {
        TCvxAccessor A(&R, u"fresh");
        Fresh = Walk(A);
      }
      const std::vector<std::string> Seen = Walk(*L.A, [&] {
        TCvxAccessor Passing(&R, u"passing");
        Passing.First();
      });
      EXPECT_EQ(Seen, Fresh) << Utf16ToUtf8(L.Tag);
      if (L.Where < 2) {
        EXPECT_EQ(Sorted(Seen), IdTexts(0, 1 << 30)) << Utf16ToUtf8(L.Tag);
      }
    }
  };

  std::mt19937 Random(1515);
  const auto Pick = [&](size_t Count) { return static_cast<size_t>(Random() % Count); };
  const auto AnyId = [&] {
    auto It = Ids.begin();
    std::advance(It, static_cast<ptrdiff_t>(Pick(Ids.size())));
    return *It;
  };
  int32_t NextId = 100;
  TOtherSession Other(Db.Location);
  for (int32_t Turn = 0; Turn < 160 && !HasFatalFailure(); ++Turn) {
    const size_t Kind = Pick(20);
    std::string What;
    if (Kind < 6 || Live.empty()) {
      // Made on any of the three, placed on a record; most listen.
      TLive L;
      L.Where = static_cast<int32_t>(Pick(3));
      L.Tag = u"acc" + Utf8ToUtf16(std::to_string(Made++));
      L.A = std::make_unique<TCvxAccessor>(Relations[L.Where], L.Tag);
      const int32_t Count = Relations[L.Where]->RecordCount();
      if (Count > 0) L.A->GotoRecord(1 + static_cast<int32_t>(Pick(static_cast<size_t>(Count))));
      Live.push_back(std::move(L));
      if (Live.back().Where < 2 && Pick(4) != 0) Listen(Live.back(), true);
      What = "making " + Utf16ToUtf8(Live.back().Tag);
    } else if (Kind < 10) {
      const size_t At = Pick(Live.size());
      What = "dropping " + Utf16ToUtf8(Live[At].Tag);
      Live.erase(Live.begin() + static_cast<ptrdiff_t>(At));
    } else if (Kind < 11) {
      TLive& L = Live[Pick(Live.size())];
      if (L.Where < 2) Listen(L, !L.Heard->Listening);
      What = "listening turned for " + Utf16ToUtf8(L.Tag);
    } else if (Kind < 14 && Ids.size() > 4) {
      // This session deletes or changes a row: the notes go out.
      const int32_t Id = AnyId();
      if (Pick(2) == 0) {
        ASSERT_EQ(Db.Run("DELETE FROM k WHERE id = " + std::to_string(Id)), 1) << Db.Error();
        Ids.erase(Id);
        What = "own delete of " + std::to_string(Id);
      } else {
        ASSERT_EQ(Db.Run("UPDATE k SET n = n + 1 WHERE id = " + std::to_string(Id)), 1) << Db.Error();
        What = "own update of " + std::to_string(Id);
      }
    } else if (Kind < 15) {
      const int32_t Id = NextId++;
      Insert(Id, "own", Id % 5);
      What = "own insert of " + std::to_string(Id);
    } else if (Kind < 17 && Ids.size() > 4) {
      const int32_t Id = AnyId(), New = NextId++;
      ASSERT_EQ(Other.Run("DELETE FROM k WHERE id = " + std::to_string(Id)), 1);
      ASSERT_EQ(Other.Run("INSERT INTO k VALUES (" + std::to_string(New) + ", 'other', 1)"), 1);
      Ids.erase(Id);
      Ids.insert(New);
      ASSERT_EQ(Other.Run("UPDATE k SET tip = 'again' WHERE id = " + std::to_string(AnyId())), 1);
      What = "another session's delete of " + std::to_string(Id);
    } else if (Kind < 18 && Ids.size() > 4) {
      const int32_t Id = AnyId(), New = NextId++;
      RunInAnotherProcess("DELETE FROM k WHERE id = " + std::to_string(Id), 1);
      RunInAnotherProcess("INSERT INTO k VALUES (" + std::to_string(New) + ", 'process', 2)", 1);
      Ids.erase(Id);
      Ids.insert(New);
      RunInAnotherProcess("UPDATE k SET n = 7 WHERE id = " + std::to_string(AnyId()), 1);
      What = "another process's delete of " + std::to_string(Id);
    } else {
      V = AnyId() - 2;
      RunRange();
      ASSERT_EQ(Db.Catalog->GetRelation(Range.ResultRltnIdx()), Result);
      TCvxAccessor A(Result, u"fresh");
      EXPECT_EQ(Sorted(Walk(A)), IdTexts(V, V + 6));
      What = "a run from " + std::to_string(V);
    }
    Check("turn " + std::to_string(Turn) + ": " + What);
  }
  // Enough of each kind of turn that every one was met.
  EXPECT_GT(Made, 30);
  EXPECT_GT(Witness.Notes.size(), 8u);
  EXPECT_GT(Witness.Changes, 8);
  while (!Live.empty()) {
    Live.erase(Live.begin() + static_cast<ptrdiff_t>(Pick(Live.size())));
    Check("the drops at the end");
  }
}

}  // namespace

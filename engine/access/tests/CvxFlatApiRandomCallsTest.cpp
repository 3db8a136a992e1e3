// Drives the flat interface with random call sequences from a seed, as a
// careless host would: real handles and invalid ones (never made, deleted,
// of another kind), NULL texts and buffers, sizes too small or negative,
// texts outside the BMP and too long, and calls in any order. Every call
// must return (the sanitizer build catches what corrupts memory), handles
// that name nothing get their invalid-handle result, and once the sessions
// are deleted nothing of them remains. CVX_RANDOM_CALLS_SEEDS and
// CVX_RANDOM_CALLS_STEPS make the long form (scripts/random-calls).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/foundation/CvxData.h"

namespace {

using namespace CvxFlatApiTest;

// An unset or empty variable gives Default. A text that does not start with a number becomes 0
// through atoi, and with 0 seeds or 0 steps the loops below run nothing.
int32_t EnvNumber(const char* Name, int32_t Default) {
  const char* V = std::getenv(Name);
  return V && *V ? std::atoi(V) : Default;
}

// Keeps the handles it was given in four lists and draws from them again. The lists are not
// cleaned when something larger goes away: after a session is deleted, the numbers of its
// relations, cursors and statements stay in their lists. That is how deleted handles come back as
// arguments in later steps.
class TRandomHost {
 public:
  TRandomHost(uint32_t Seed, const std::u16string& Folder) : FRandom(Seed), FFolder(Folder) {}

  // Every entry of the table has the same chance, whatever state the sessions are in; an entry
  // whose handle list is still empty simply runs with invalid handles.
  void Step() {
    const auto& Calls = CallTable();
    Calls[Pick(Calls.size())](*this);
  }

  // Deletes what is left; afterwards no handle made here names anything.
  void End() {
    // The sessions go first, because the checks below are about what a deleted session leaves.
    // Entries that went stale earlier do no harm here: they must name nothing as well.
    for (int16_t S : FSessions) CvxSessDelete(S);
    for (int16_t T : FTables) EXPECT_EQ(TableHandleKind(T), -1) << "cursor " << T << " outlived its session";
    for (int16_t St : FStatements)
      EXPECT_EQ(StatementHandleKind(St), -1) << "statement " << St << " outlived its session";
  }

 private:
  using TCall = std::function<void(TRandomHost&)>;

  // Gives 0 to N - 1. N must be at least 1, since 0 - 1 wraps round in size_t. A seed repeats its
  // run only with the same compiler and library: the distribution's algorithm and the order in
  // which call arguments draw their numbers are left open by the standard.
  size_t Pick(size_t N) { return std::uniform_int_distribution<size_t>(0, N - 1)(FRandom); }
  // Pick(100) gives 0 to 99, so Chance(85) is true for the 85 values 0 to 84.
  bool Chance(int Percent) { return static_cast<int>(Pick(100)) < Percent; }

  // A handle from Real, or one that names nothing of that kind.
  int16_t Handle(const std::vector<int16_t>& Real) {
    // Only the zero and negative values are sure to name nothing for each kind. The entries below
    // therefore demand a fixed result for those, and for sessions also above 100, but not for a
    // cursor such as 256.
    static const int16_t Invalid[] = {0, -1, -32768, 32767, 255, 256, 511};
    // The test for an empty list must come first, as Pick cannot draw from nothing. With handles
    // in the list, 15 of 100 draws still take an invalid one.
    if (!Real.empty() && Chance(85)) return Real[Pick(Real.size())];
    return Invalid[Pick(std::size(Invalid))];
  }
  // Each of these four draws anew, so two calls in one entry can name different objects. An entry
  // that needs the same handle twice keeps it in a local.
  int16_t Session() { return Handle(FSessions); }
  int16_t Relation() { return Handle(FRelations); }
  int16_t Table() { return Handle(FTables); }
  int16_t Statement() { return Handle(FStatements); }

  // NULL, empty, plain, outside the BMP, or longer than any field holds.
  const TCvxChar* Text(const std::vector<std::u16string>& Plain) {
    // The second text ends in U+1F600, written as four UTF-8 bytes and taking two UTF-16 units;
    // the last one is a high surrogate without its partner, which is not valid UTF-16.
    static const std::u16string Odd[] = {u"", U("t\xF0\x9F\x98\x80"), std::u16string(300, u'x'), u"a,b;\"c\"",
                                         u"\xD800"};
    // One draw in five gives NULL, one an odd text, and the remaining three a plain one, so that
    // enough calls get past the argument checks to reach real work.
    switch (Pick(5)) {
      case 0:
        return nullptr;
      case 1:
        FText = Odd[Pick(std::size(Odd))];
        break;
      default:
        FText = Plain[Pick(Plain.size())];
    }
    return FText.c_str();
  }
  const TCvxChar* TableName() { return Text({u"t1", u"t2", u"people"}); }
  const TCvxChar* ColumnName() { return Text({u"A", u"B", u"Name", u"sys_Id"}); }

  // A size for the scratch buffer: negative, zero, short or whole.
  int32_t Size(int32_t Whole) {
    // With Whole = 64 the choices are -1, 0, 1, 32, 64 and 8192. The cap on the next line keeps a
    // large Whole from promising the callee more bytes than FBuffer has; negative sizes pass
    // through.
    const int32_t Sizes[] = {-1, 0, 1, Whole / 2, Whole, static_cast<int32_t>(sizeof FBuffer)};
    return std::min<int32_t>(Sizes[Pick(std::size(Sizes))], sizeof FBuffer);
  }
  // The size is drawn apart from the pointer, so NULL also meets positive sizes.
  uint8_t* Buffer() { return Chance(10) ? nullptr : FBuffer; }
  TCvxChar* TextBuffer() { return Chance(10) ? nullptr : reinterpret_cast<TCvxChar*>(FBuffer); }
  // Counts characters, not bytes: 8192 / 2 - 1 = 4095, which leaves room for a closing zero behind
  // the longest text.
  int16_t TextSize() { return static_cast<int16_t>(std::min<int32_t>(Size(200), sizeof FBuffer / 2 - 1)); }

  // Failed calls give zero or a negative result, which must not get into the lists of handles once
  // handed out.
  void Keep(std::vector<int16_t>& List, int16_t Hdl) {
    if (Hdl > 0) List.push_back(Hdl);
  }
  // Only a result of 0 takes the handle out, and std::erase removes each copy of it, should the
  // same number have been kept twice.
  void Forget(std::vector<int16_t>& List, int16_t Hdl, int16_t Result) {
    if (Result == 0) std::erase(List, Hdl);
  }

  // With just two paths for up to four sessions, several of them meet on the same database.
  std::u16string DbPath() { return FFolder + (Chance(50) ? u"/a" : u"/b"); }

  static const std::vector<TCall>& CallTable();

  std::mt19937 FRandom;
  std::u16string FFolder;
  std::u16string FText;
  std::vector<int16_t> FSessions, FRelations, FTables, FStatements;
  // One buffer serves as record, blob and text. What one call leaves in it is the input of a later
  // CvxTableSetRecord or CvxTableSetBlob, and the zeros at the start mean that no call is handed
  // uninitialized bytes.
  alignas(8) uint8_t FBuffer[8192] = {};
};

// Each entry is one call with random arguments; the table is the shape of
// a host that calls anything at any time.
const std::vector<TRandomHost::TCall>& TRandomHost::CallTable() {
  // Built once and shared by all hosts, as the entries capture nothing and get the host as
  // argument. The position of an entry is what Pick draws, so adding or moving one changes the run
  // that a seed stands for.
  static const std::vector<TCall> Calls = {
      [](TRandomHost& H) {
        // With four sessions in the list the step does nothing until one is deleted.
        if (H.FSessions.size() < 4) H.Keep(H.FSessions, CvxCreateSession(u""));
      },
      [](TRandomHost& H) {
        const int16_t S = H.Session();
        const int16_t r = CvxSessDelete(S);
        // A number from 1 to 100 may name a living session or a deleted one, so its result is left
        // open; 0, -1, 255 or 32767 must give -105.
        if (S <= 0 || S > 100) {
          EXPECT_EQ(r, -105);
        }
        H.Forget(H.FSessions, S, r);
      },
      [](TRandomHost& H) {
        const std::u16string Path = H.DbPath();
        CvxSessCreateDatabase(H.Session(), static_cast<int16_t>(H.Pick(3)) - 1, H.Chance(10) ? nullptr : Path.c_str(),
                              static_cast<int16_t>(H.Pick(3)), 0, nullptr);
      },
      [](TRandomHost& H) {
        const std::u16string Path = H.DbPath();
        // Takes in both ends of the int32_t range. The lowest is written as a difference because
        // 2147483648 does not fit an int before the minus is applied.
        const int32_t Cache[] = {0, 1024, -1, 2147483647, -2147483647 - 1};
        CvxSessOpenDb(H.Session(), H.Chance(10) ? nullptr : Path.c_str(), nullptr, nullptr, Cache[H.Pick(5)],
                      static_cast<int16_t>(H.Pick(16)));
      },
      [](TRandomHost& H) { CvxSessCloseDb(H.Session()); },
      [](TRandomHost& H) {
        const int16_t S = H.Session();
        // Drawn without regard to what went before, so an end or cancel comes without a begin, and
        // a begin inside an open transaction.
        switch (H.Pick(3)) {
          case 0:
            CvxSessBeginTransaction(S);
            break;
          case 1:
            CvxSessEndTransaction(S);
            break;
          default:
            CvxSessCancelTransaction(S);
        }
      },
      [](TRandomHost& H) {
        int16_t Code = 0;
        CvxSessGetLastError(H.Session(), H.Chance(10) ? nullptr : &Code, H.TextBuffer(), H.TextSize());
        CvxSessGetLastErrorPos(H.Session(), H.TextBuffer(), H.TextSize());
        // Asks for codes from 0 down to -209.
        CvxGetErrorMsg(static_cast<int16_t>(-static_cast<int>(H.Pick(210))), H.TextBuffer(), H.TextSize());
      },
      [](TRandomHost& H) { CvxSessGetTableNames(H.Session(), H.TextBuffer(), H.TextSize()); },
      [](TRandomHost& H) {
        TCvxTableInfo Info{};
        if (const TCvxChar* Name = H.TableName()) SetField(Info.FileName, Name);
        Info.Level = static_cast<int16_t>(H.Pick(8));
        Info.Capacity = 10;
        TCvxFieldSpec F[3] = {Field(u"A", ctLongInt), Field(u"Name", ctWideString, 20), Field(u"B", ctBlob)};
        // May give two columns the same name: "A" put into F[2] makes a second A. A NULL name
        // leaves the field as it was.
        if (const TCvxChar* Name = H.ColumnName()) SetField(F[static_cast<size_t>(H.Pick(3))].Name, Name);
        // Runs from -1 to 3; F has three elements, so the count must not pass 3.
        const int16_t Count = static_cast<int16_t>(H.Pick(5)) - 1;
        CvxSessCreateTable(H.Session(), H.Chance(10) ? nullptr : &Info, nullptr, H.Chance(10) ? nullptr : F,
                           std::min<int16_t>(Count, 3), nullptr, 0, nullptr, 0, nullptr, 0);
      },
      [](TRandomHost& H) { H.Keep(H.FRelations, CvxSessOpenTable(H.Session(), H.TableName(), nullptr, 15, 0, 0)); },
      [](TRandomHost& H) {
        // Cursors made on this relation stay in FTables, and later steps use them after the close.
        const int16_t R = H.Relation();
        H.Forget(H.FRelations, R, CvxRltnClose(R));
      },
      [](TRandomHost& H) { CvxRltnCreateIndex(H.Relation(), H.ColumnName(), H.ColumnName(), 0, 0, nullptr); },
      [](TRandomHost& H) { CvxRltnRecordCount(H.Relation()); },
      [](TRandomHost& H) { H.Keep(H.FTables, CvxTableCreate(H.Relation(), H.Chance(20) ? nullptr : u"c")); },
      [](TRandomHost& H) {
        const int16_t T = H.Table();
        const int16_t r = CvxTableDelete(T);
        // As with sessions, only handles that cannot be real have a fixed result, here -101.
        if (T <= 0) {
          EXPECT_EQ(r, -101);
        }
        H.Forget(H.FTables, T, r);
      },
      [](TRandomHost& H) {
        const int16_t T = H.Table();
        switch (H.Pick(4)) {
          case 0:
            CvxTableFirst(T);
            break;
          case 1:
            CvxTableMoveBy(T, static_cast<int32_t>(H.Pick(5)) - 2);
            break;
          case 2:
            CvxTableSetRecNo(T, static_cast<int32_t>(H.Pick(6)) - 1);
            break;
          default:
            CvxTableGetRowCount(T);
        }
      },
      [](TRandomHost& H) {
        const int16_t T = H.Table();
        // The halves of an edit are drawn separately: a confirm can come with nothing begun, and a
        // second append before the first is confirmed.
        switch (H.Pick(5)) {
          case 0:
            CvxTableAppend(T);
            break;
          case 1:
            CvxTableEdit(T);
            break;
          case 2:
            CvxTableAppendConfirm(T);
            break;
          case 3:
            CvxTableEditConfirm(T);
            break;
          default:
            CvxTableDeleteRecord(T);
        }
      },
      [](TRandomHost& H) {
        const int16_t T = H.Table();
        // A bad handle gives a negative size, which counts as 0 here; Size then still offers -1, 1
        // and 8192.
        const int32_t Whole = std::max<int32_t>(CvxTableGetRecordSize(T), 0);
        CvxTableGetRecord(T, H.Buffer(), H.Size(Whole));
      },
      [](TRandomHost& H) {
        // The host writes back what it read, with one integer changed.
        const int16_t T = H.Table();
        const int32_t Whole = std::max<int32_t>(CvxTableGetRecordSize(T), 0);
        if (CvxTableGetRecord(T, H.FBuffer, Whole) == 0) {
          TCvxFieldSpec S{};
          // Field 1 is patched only if it is a long integer lying wholly inside the record, so the
          // copy stays within the bytes just read.
          if (CvxTableGetFieldSpec(T, 1, &S) == 0 && S.FldType == ctLongInt && S.InternalPosition + 4 <= Whole) {
            const int32_t V = static_cast<int32_t>(H.Pick(1000));
            // memcpy, since InternalPosition need not be a multiple of 4.
            std::memcpy(H.FBuffer + S.InternalPosition, &V, 4);
          }
        }
        // Also runs when the read failed, with whatever an earlier call left in the buffer, and
        // often with a size that does not match the record.
        CvxTableSetRecord(T, H.Buffer(), H.Size(Whole));
      },
      [](TRandomHost& H) {
        const int16_t T = H.Table();
        const int16_t FieldNo = static_cast<int16_t>(H.Pick(5)) - 1;
        switch (H.Pick(3)) {
          case 0:
            CvxTableSetBlob(T, FieldNo, H.Buffer(), H.Size(64));
            break;
          case 1: {
            // Starting a blob read and fetching its bytes are separate draws, so the fetch also
            // comes without a start or on another cursor.
            int16_t Type = 0;
            CvxTableInitGetBlob(T, FieldNo, H.Size(64), H.Chance(10) ? nullptr : &Type);
            break;
          }
          default:
            CvxTablePerformGetBlob(T, H.Buffer(), H.Size(64));
        }
      },
      [](TRandomHost& H) {
        TCvxFieldSpec S{};
        CvxTableGetFieldSpec(H.Table(), static_cast<int16_t>(H.Pick(6)) - 1, H.Chance(10) ? nullptr : &S);
        CvxTableGetFieldNo(H.Table(), H.ColumnName());
      },
      [](TRandomHost& H) {
        CvxTableSetIndex(H.Table(), H.ColumnName(), 0);
        CvxTableAddMark(H.Table(), static_cast<int32_t>(H.Pick(4)) - 1);
        CvxTableGetAccess(H.Table(), H.TextBuffer(), H.TextSize());
      },
      [](TRandomHost& H) { H.Keep(H.FStatements, CvxSessCreateStatement(H.Session())); },
      [](TRandomHost& H) {
        const int16_t St = H.Statement();
        const int16_t r = CvxStmtDelete(St);
        if (St <= 0) {
          EXPECT_EQ(r, -104);
        }
        H.Forget(H.FStatements, St, r);
      },
      [](TRandomHost& H) {
        // The texts mix statements with parameters, one that does not parse and some that create
        // and drop t2, so a prepared statement can lose its table before it runs.
        CvxStmtSetSqlText(H.Statement(),
                          H.Text({u"SELECT * FROM t1 WHERE A >= :p", u"INSERT INTO t1 (A, Name) VALUES (:p, :q)",
                                  u"UPDATE t1 SET Name = :q", u"DELETE FROM t1", u"SELECT FROM",
                                  u"CREATE TABLE t2 (A INTEGER, Name VARCHAR(10))", u"DROP TABLE t2"}));
      },
      [](TRandomHost& H) {
        CvxStmtAddParam(H.Statement(), H.Text({u"p", u"q"}), static_cast<int16_t>(H.Pick(30)) - 2,
                        static_cast<int32_t>(H.Pick(50)) - 1);
      },
      [](TRandomHost& H) {
        const int32_t Sizes[] = {-1, 0, 4};
        CvxStmtSetParam(H.Statement(), H.Text({u"p", u"q"}), H.Text({u"7", u"x", u"árvíz"}), Sizes[H.Pick(3)]);
      },
      [](TRandomHost& H) { CvxStmtPrepare(H.Statement(), static_cast<int16_t>(H.Pick(5)) - 1); },
      [](TRandomHost& H) { CvxStmtExecute(H.Statement()); },
      [](TRandomHost& H) { H.Keep(H.FTables, CvxStmtCreateResultTableHdl(H.Statement())); },
      [](TRandomHost& H) {
        int32_t Row = 0, Col = 0;
        CvxStmtGetErrorPos(H.Statement(), H.Chance(10) ? nullptr : &Row, H.Chance(10) ? nullptr : &Col);
        // The three calls draw their statements separately, so one may be unprepared or lose its
        // parameters at any stage.
        CvxStmtUnprepare(H.Statement());
        CvxStmtClearParams(H.Statement());
      },
  };
  return Calls;
}

TEST(RandomCalls, ARandomHostNeitherCorruptsNorLeavesAnythingBehind) {
  // By default seeds 1 to 6 with 500 steps each, 3000 calls. To repeat one failing seed, say 4,
  // set the first seed to 4 and the number of seeds to 1.
  const int32_t Seeds = EnvNumber("CVX_RANDOM_CALLS_SEEDS", 6);
  const int32_t Steps = EnvNumber("CVX_RANDOM_CALLS_STEPS", 500);
  const int32_t First = EnvNumber("CVX_RANDOM_CALLS_FIRST_SEED", 1);
  for (int32_t Seed = First; Seed < First + Seeds; ++Seed) {
    SCOPED_TRACE("seed " + std::to_string(Seed));
    TTempFolder Folder{"cvxrandom"};
    // A NULL or empty location names the working folder: it is the
    // temporary one while the host runs.
    const std::filesystem::path Working = std::filesystem::current_path();
    std::filesystem::current_path(Folder.Path());
    TRandomHost Host(static_cast<uint32_t>(Seed), U(Folder.Path().string()));
    for (int32_t i = 0; i < Steps; ++i) Host.Step();
    Host.End();
    // Must come before the next round, which would otherwise take this round's temporary folder
    // for the working folder to return to.
    std::filesystem::current_path(Working);
  }
}

}  // namespace

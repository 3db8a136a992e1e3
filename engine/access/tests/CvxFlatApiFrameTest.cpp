// The flat interface's frame and session functions: the result table,
// handle kinds, remote and local locations, session life, databases, the
// last error, net parameters and the password callback.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/access/tests/CvxFlatApiTestUtil.h"

using namespace CvxFlatApi;
using namespace CvxFlatApiTest;

namespace {

// Returns the text CvxGetErrorMsg writes for Code. The buffer starts full of '#', so a text that
// is not terminated where it should be comes back with '#' behind it instead of passing by luck.
// MaxLen counts the characters without the terminator: -58 with 3 gives "Dat", and with 0 the call
// must still write the terminator to give an empty text. Keep MaxLen below 256, the size of the
// buffer.
std::u16string ErrorMsg(int16_t Code, int16_t MaxLen = 200) {
  TCvxChar Buffer[256];
  for (TCvxChar& C : Buffer) C = u'#';
  EXPECT_EQ(CvxGetErrorMsg(Code, Buffer, MaxLen), 0);
  return Buffer;
}

// Pins the table's size and its first, second and last entries, so adding, removing or reordering
// results means changing this test too.
TEST(FlatApiFrameTest, ResultTableHoldsItsEntriesInOrderAndTextsAreCut) {
  const auto& T = ResultTable();
  ASSERT_EQ(T.size(), 67u);
  // ResultText gives the entry as stored, with its %d places, while CvxGetErrorMsg cuts the same
  // entry before " at row": hosts get "The SQL command has an error" for -59.
  EXPECT_EQ(ResultText(-59), u"The SQL command has an error at row %d, column %d") << "the table keeps the template";
  EXPECT_EQ(T.front().Error, 1);
  EXPECT_EQ(T[1].Error, 0);
  EXPECT_EQ(T.back().Error, -205);
  EXPECT_EQ(CvxGetVersion(), 8102);
  EXPECT_EQ(CvxGetCurrentTableLevel(), 6);
  // Codes without an entry, such as -4 and 2, get the text "Unknown error", and the call still
  // answers 0 for them.
  struct {
    int16_t Code, MaxLen;
    std::u16string Text;
  } Cases[] = {
      {-101, 200, u"The table handle is invalid"},
      {-4, 200, u"Unknown error"},
      {2, 200, u"Unknown error"},
      {-58, 0, u""},
      {-58, 3, u"Dat"},
      {-59, 200, u"The SQL command has an error"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ErrorMsg(C.Code, C.MaxLen), C.Text) << C.Code;
  // A null buffer is accepted: the call answers 0 and has nowhere to write.
  EXPECT_EQ(CvxGetErrorMsg(-1, nullptr, 10), 0);
}

// The kinds are 1 for local, 2 for remote and -1 for invalid. The session is part of the handle's
// number: with a remote session 2, its relation 3 is (2 - 1) * 256 + 3 = 259 and its table 1 is 2
// * 256 + 1 = 513. Relations count the sessions from 0, tables and statements from 1.
TEST(FlatApiFrameTest, HandleKindsOfLocalRemoteAndInvalidHandles) {
  TApiDatabase D;
  const int16_t Remote = SessionList().AddSession(std::make_unique<TFakeRemoteSession>());
  ASSERT_GT(Remote, 0);
  const int16_t Rltn = D.People();
  const int16_t Table = CvxTableCreate(Rltn, u"t");
  ASSERT_GT(Table, 0);
  // A table or statement handle in the number range of a local session is invalid, since that form
  // is for remote sessions only. For a remote session the range alone decides: its relation 3 was
  // never opened and still answers 2.
  struct {
    const char* What;
    int16_t (*Kind)(int16_t);
    int16_t Hdl, Expected;
  } Cases[] = {
      {"local session", SessionHandleKind, D.Sess, 1},
      {"remote session", SessionHandleKind, Remote, 2},
      {"session 0", SessionHandleKind, 0, -1},
      {"session 101", SessionHandleKind, 101, -1},
      {"local relation", RelationHandleKind, Rltn, 1},
      {"closed slot of a local session", RelationHandleKind, static_cast<int16_t>(Rltn + 5), -1},
      {"relation of a remote session", RelationHandleKind, static_cast<int16_t>((Remote - 1) * 256 + 3), 2},
      {"relation 0", RelationHandleKind, 0, -1},
      {"local table", TableHandleKind, Table, 1},
      {"empty slot", TableHandleKind, static_cast<int16_t>(Table + 1), -1},
      {"table 0", TableHandleKind, 0, -1},
      {"table of a local session part", TableHandleKind, static_cast<int16_t>(D.Sess * 256 + 1), -1},
      {"table of a remote session", TableHandleKind, static_cast<int16_t>(Remote * 256 + 1), 2},
      {"table of no session", TableHandleKind, static_cast<int16_t>(90 * 256), -1},
      {"statement 1 of an empty list", StatementHandleKind, 1, -1},
      {"statement of a remote session", StatementHandleKind, static_cast<int16_t>(Remote * 256 + 1), 2},
      {"statement of a local session part", StatementHandleKind, static_cast<int16_t>(D.Sess * 256 + 1), -1},
      {"statement of no session", StatementHandleKind, static_cast<int16_t>(90 * 256), -1},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Kind(C.Hdl), C.Expected) << C.What;
  EXPECT_EQ(CvxTableDelete(Table), 0);
  // The same number that answered 1 above is invalid as soon as the cursor is deleted.
  EXPECT_EQ(TableHandleKind(Table), -1);
  SessionList().DeleteSession(Remote);
}

// A remote location is a name, an @ and a server, optionally with a port. An empty name, an empty
// server, or a space or slash in the server part makes it local.
TEST(FlatApiFrameTest, RemoteFormNeedsAServerPartAndNoLocalPath) {
  // The folder's own name holds an @, so its path looks remote at first sight and must still count
  // as local.
  TTempFolder Folder("cvxapi@host");
  const std::u16string AtFolder = U(Folder.Str());
  struct {
    std::u16string Location;
    bool Remote;
  } Cases[] = {
      {u"jokes@dbserver", true}, {u"jokes@10.0.0.1:5000", true}, {u"jokes@", false},     {u"@server", false},
      {u"jokes@ser ver", false}, {u"jokes@a/b", false},          {u"/tmp/plain", false}, {AtFolder, false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsRemoteForm(C.Location), C.Remote) << Utf16ToUtf8(C.Location);
}

TEST(FlatApiFrameTest, ARemoteLocationIsRefusedAndRegistersNothing) {
  // Taken before the refused call, to show below that the refusal used up no handle: with no
  // session open before, the next local session must get handle 1, not 2.
  const int32_t Before = SessionList().Count();
  EXPECT_EQ(CvxCreateSession(u"jokes@dbserver"), -53) << "no server answers";
  const int16_t Local = CvxCreateSession(u"");
  ASSERT_GT(Local, 0);
  EXPECT_LE(Local, Before + 1);
  EXPECT_EQ(SessionHandleKind(Local), 1);
  EXPECT_EQ(CvxSessDelete(Local), 0);
  EXPECT_EQ(SessionHandleKind(Local), -1);
  // Deleting twice is an error, not a silent success: the handle is already invalid.
  EXPECT_EQ(CvxSessDelete(Local), -105);
}

// Opens sessions until one is refused. It does not ask for exactly 100 successes, as other
// sessions of the process may hold some of the places.
TEST(FlatApiFrameTest, A101stSessionIsRefused) {
  std::vector<int16_t> Handles;
  for (;;) {
    const int16_t H = CvxCreateSession(u"");
    if (H < 0) {
      EXPECT_EQ(H, -53);
      break;
    }
    Handles.push_back(H);
    // Ends the loop if no refusal ever comes: the 101st handle stops the test.
    ASSERT_LE(Handles.size(), 100u);
  }
  for (int16_t H : Handles) EXPECT_EQ(CvxSessDelete(H), 0);
}

// Each function runs on handles that name no session and on a session without an open database.
// The first must always give -105. For the second, OnClosed tells the two groups apart: 0 where
// the session alone is enough, -105 where a database must be open.
TEST(FlatApiFrameTest, SessionFunctionsRefuseInvalidAndClosedSessions) {
  const int16_t Closed = CvxCreateSession(u"");
  ASSERT_GT(Closed, 0);
  // The calls below write into these through captured references, so they must live as long as the
  // table of cases. Msg has one place more than the 9 passed, for the terminator.
  TCvxDatabaseInfo Info{};
  TCvxNetParams Net{};
  int16_t Code;
  TCvxChar Msg[10];
  struct {
    const char* What;
    std::function<int16_t(int16_t)> Call;
    int16_t OnClosed;
  } Cases[] = {
      {"CloseDb", [](int16_t S) { return CvxSessCloseDb(S); }, 0},
      {"GetDbInfo", [&](int16_t S) { return CvxSessGetDbInfo(S, &Info); }, 0},
      {"IsSingleFile", [](int16_t S) { return CvxSessIsSingleFile(S); }, -105},
      {"BeginTransaction", [](int16_t S) { return CvxSessBeginTransaction(S); }, -105},
      {"CancelTransaction", [](int16_t S) { return CvxSessCancelTransaction(S); }, -105},
      {"EndTransaction", [](int16_t S) { return CvxSessEndTransaction(S); }, -105},
      {"GetIsolationLevel", [](int16_t S) { return CvxSessGetIsolationLevel(S); }, -105},
      {"SetSettings", [](int16_t S) { return CvxSessSetSettings(S, 1, 0, 1, 100); }, 0},
      {"SetSystemSettings", [](int16_t S) { return CvxSessSetSystemSettings(S, 4096, 512); }, -105},
      {"SetLogLevel", [](int16_t S) { return CvxSessSetLogLevel(S, 0); }, 0},
      {"GetDefaultNetParams", [&](int16_t S) { return CvxSessGetDefaultNetParams(S, &Net); }, 0},
      {"SetPasswordCallback", [](int16_t S) { return CvxSessSetPasswordCallback(S, nullptr); }, 0},
      {"GetLastError", [&](int16_t S) { return CvxSessGetLastError(S, &Code, Msg, 9); }, 0},
      {"GetLastErrorPos", [&](int16_t S) { return CvxSessGetLastErrorPos(S, Msg, 9); }, 0},
      {"CompressDatabase", [](int16_t S) { return CvxSessCompressDatabase(S); }, -105},
      {"BackupDatabase", [](int16_t S) { return CvxSessBackupDatabase(S, 0, u"x"); }, -105},
      {"OpenTable", [](int16_t S) { return CvxSessOpenTable(S, u"x", u"", 15, 0, 0); }, -105},
      {"AddTable", [](int16_t S) { return CvxSessAddTable(S, u"x"); }, -105},
      {"DeleteTable", [](int16_t S) { return CvxSessDeleteTable(S, u"x", u""); }, -105},
      {"ExistsTable", [](int16_t S) { return CvxSessExistsTable(S, u"x"); }, -105},
      {"GetTableNames", [](int16_t S) { return static_cast<int16_t>(CvxSessGetTableNames(S, nullptr, 0)); }, -105},
      {"RenameTable", [](int16_t S) { return CvxSessRenameTable(S, u"a", u"b", u""); }, -105},
      {"RegisterModifications", [](int16_t S) { return CvxSessRegisterModifications(S); }, -105},
  };
  for (const auto& C : Cases) {
    // Zero, a negative number, the first number past the limit of 100, and one within the limit
    // that is not in use. The last needs 99 to be free, so sessions left open by other tests could
    // disturb it.
    for (int16_t Bad : {int16_t(0), int16_t(-3), int16_t(101), int16_t(99)}) EXPECT_EQ(C.Call(Bad), -105) << C.What;
    EXPECT_EQ(C.Call(Closed), C.OnClosed) << C.What;
  }
  EXPECT_EQ(CvxSessDelete(Closed), 0);
}

TEST(FlatApiFrameTest, DatabasesAreCreatedOpenedAndDeletedWithTheirResults) {
  TTempFolder Folder("cvxapidb");
  const int16_t S = CvxCreateSession(u"");
  ASSERT_GT(S, 0);
  // Starts at 1 so that the 0 expected below must come from the call.
  int16_t Code = 1;
  TCvxChar Msg[300];
  ASSERT_EQ(CvxSessGetLastError(S, &Code, Msg, 299), 0);
  EXPECT_EQ(Code, 0);
  EXPECT_EQ(std::u16string(Msg), u"");

  const std::u16string Missing = U((Folder / "missing" / "db").string());
  EXPECT_EQ(CvxSessOpenDb(S, Missing.c_str(), u"", u"", 0, 0), -58);
  // The result is the interface's general code, while the last error starts with the engine's own.
  // Searching with rfind from position 0 can match only at the start, so this tests the prefix.
  EXPECT_NE(LastError(S).rfind("-37: ", 0), std::string::npos) << LastError(S);

  const std::u16string Single = U((Folder / "single.cvxd").string());
  EXPECT_EQ(CvxSessCreateDatabase(S, 1, Single.c_str(), 1, 0, u""), 0) << LastError(S);
  // The three refusals here share the result -54. Only the last error tells more, so it is read
  // right after the call it belongs to.
  EXPECT_EQ(CvxSessCreateDatabase(S, 1, Single.c_str(), 1, 0, u""), -54);
  EXPECT_EQ(CvxSessCreateDatabase(S, 2, Single.c_str(), 0, 0, u""), -54);
  EXPECT_EQ(LastError(S).substr(0, 4), "-43:");
  EXPECT_EQ(CvxSessCreateDatabase(S, 0, Single.c_str(), 0, 7, u""), -54);

  ASSERT_EQ(CvxSessOpenDb(S, Single.c_str(), u"", u"", 0, 0), 0) << LastError(S);
  EXPECT_EQ(CvxSessIsSingleFile(S), 1);
  TCvxDatabaseInfo Info{};
  EXPECT_EQ(CvxSessGetDbInfo(S, &Info), 0);
  EXPECT_EQ(Info.ManagementLevel, 1);
  EXPECT_EQ(CvxSessGetIsolationLevel(S), 0);
  EXPECT_EQ(CvxSessCompressDatabase(S), 0) << LastError(S);
  EXPECT_EQ(CvxSessCloseDb(S), 0);
  // After closing, the session answers as one that never had a database open, though its handle
  // stays valid for the deletion that follows.
  EXPECT_EQ(CvxSessIsSingleFile(S), -105);
  EXPECT_EQ(CvxSessDeleteDatabase(S, Single.c_str(), u""), 0);
  EXPECT_FALSE(std::filesystem::exists(Folder / "single.cvxd"));
  EXPECT_EQ(CvxSessDelete(S), 0);
}

TEST(FlatApiFrameTest, NetParamsDefaultsAndSettings) {
  TTempFolder Folder("cvxapinet");
  const int16_t S = CvxCreateSession(u"");
  TCvxNetParams P;
  // Fills the structure with a pattern, so that a text or timeout the call left unwritten fails
  // the comparisons below.
  std::memset(&P, 0x55, sizeof P);
  ASSERT_EQ(CvxSessGetDefaultNetParams(S, &P), 0);
  EXPECT_EQ(std::u16string(P.NetDirs), u"AUTO");
  EXPECT_EQ(std::u16string(P.PrivateDir), u"");
  EXPECT_EQ(std::u16string(P.StationName), u"Undefined");
  EXPECT_EQ(std::u16string(P.ReadOnlyDirs), u"");
  EXPECT_EQ(P.ServerTimeout, 20000);
  // The limit is one below the greatest int32_t, so the number stays positive when it is used as a
  // signed connection id.
  EXPECT_LE(P.StationNo, 2147483646u);

  P.StationNo = 4242;
  SetField(P.StationName, u"Pult");
  const std::u16string Private = U((Folder / "private").string());
  SetField(P.PrivateDir, Private);
  // A field filled to its end without a terminator is read to its end.
  for (TCvxChar& C : P.ReadOnlyDirs) C = u'r';
  ASSERT_EQ(CvxSessSetNetParams(S, &P), 0);
  // Settings made later through the interface show in this same object, which is why one reference
  // serves both halves of the test.
  TCvxServices& Sv = *LocalSession(S)->Services();
  EXPECT_EQ(Sv.StationId(), 4242u);
  EXPECT_EQ(LocalSession(S)->ConnectionId(), 4242);
  EXPECT_EQ(Sv.StationName(), u"Pult");
  // All 256 places of the field come back, so the reader stops at the field's size and does not
  // look for a terminator beyond it.
  EXPECT_EQ(Sv.GetCD(), std::u16string(256, u'r'));
  // The directory gets a closing slash, and setting the parameters creates it: nothing in the test
  // did so before.
  EXPECT_EQ(Sv.PrivateDir(), Private + u"/");
  EXPECT_TRUE(std::filesystem::is_directory(Folder / "private"));

  // The 0 turns off the automatic creation of indexes and 1234 is the locking timeout.
  ASSERT_EQ(CvxSessSetSettings(S, 1, 1, 0, 1234), 0);
  EXPECT_TRUE(Sv.CaseSensitive());
  EXPECT_FALSE(Sv.AutoCreateIndexes());
  EXPECT_EQ(Sv.LockingTimeout(), 1234);
  EXPECT_EQ(CvxSessDelete(S), 0);
}

// The handles are computed, not opened: the session number inside them is enough to lead a call to
// the remote session. Calls that send nothing succeed, and those that need an answer fail with the
// code fitting their kind. SetChangeCallback gives -101, the result for an invalid table handle.
TEST(FlatApiFrameTest, FunctionsOfARemoteSessionAnswerWithoutAServer) {
  const int16_t Remote = SessionList().AddSession(std::make_unique<TFakeRemoteSession>());
  ASSERT_GT(Remote, 0);
  const int16_t Rltn = static_cast<int16_t>((Remote - 1) * 256 + 3);
  const int16_t Table = static_cast<int16_t>(Remote * 256 + 1);
  struct {
    const char* What;
    // Returns int32_t so that functions with 16-bit results and those with 32-bit ones, such as
    // the record count, fit one table.
    std::function<int32_t()> Call;
    int32_t Expected;
  } Cases[] = {
      {"SetLogLevel sends nothing", [&] { return CvxSessSetLogLevel(Remote, 1); }, 0},
      {"SetPasswordCallback sends nothing", [&] { return CvxSessSetPasswordCallback(Remote, nullptr); }, 0},
      {"RegisterModifications sends nothing", [&] { return CvxSessRegisterModifications(Remote); }, 0},
      {"GetIsolationLevel", [&] { return CvxSessGetIsolationLevel(Remote); }, -107},
      {"OpenDb", [&] { return CvxSessOpenDb(Remote, u"x", u"", u"", 0, 0); }, -106},
      {"RecalcAutoInc", [&] { return CvxRltnRecalcAutoInc(Rltn); }, -107},
      {"GetRealIndexName", [&] { return CvxRltnGetRealIndexName(Rltn, u"i", nullptr, 0); }, -1},
      {"RecordCount", [&] { return CvxRltnRecordCount(Rltn); }, -106},
      {"AddMark", [&] { return CvxTableAddMark(Table, 1); }, -107},
      {"RemoveMark", [&] { return CvxTableRemoveMark(Table, 1); }, -107},
      {"SetChangeCallback", [&] { return CvxTableSetChangeCallback(Table, nullptr); }, -101},
      {"First", [&] { return CvxTableFirst(Table); }, -106},
      {"TableCreate", [&] { return CvxTableCreate(Rltn, u"t"); }, -106},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Call(), C.Expected) << C.What;
  // The list is shared by the whole process, so the fake session is taken out here and its place
  // is free for later tests.
  SessionList().DeleteSession(Remote);
}

}  // namespace

// The remote session on the wire: byte images of requests, handle re-coding
// both ways, blob chunking, progress reports, time-outs, and every kind of
// faulty reply (wrong echo or kind, longer than asked, cut short, a
// progress report where none belongs, no reply, a closed pipe), also at
// each request of a whole session in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "engine/access/tests/CvxRemoteTestServer.h"
#include "platform/os/RtlException.h"
#include "testing/MutatedBytes.h"

namespace {

using namespace CvxFlatApi;
using namespace CvxFlatApiTest;
using namespace CvxRemoteTest;

using TReplies = std::optional<std::vector<TBytes>>;

TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes B;
  for (const TBytes& P : Parts) B.insert(B.end(), P.begin(), P.end());
  return B;
}

TBytes Wide(const std::u16string& S, bool Terminated = true) {
  TBytes B;
  for (char16_t C : S) {
    B.push_back(static_cast<uint8_t>(C));
    B.push_back(static_cast<uint8_t>(C >> 8));
  }
  if (Terminated) B.insert(B.end(), {0, 0});
  return B;
}

TBytes Request(int16_t Code, const TBytes& Fields = {}) { return Cat({Int16Bytes(1), Int16Bytes(Code), Fields}); }

int32_t Int32At(const TBytes& B, size_t Offset) {
  int32_t V = 0;
  std::memcpy(&V, B.data() + Offset, 4);
  return V;
}

// A scripted server: request 1 gets ServerSess, every other request the
// reply Answer gives (by default a final reply with result 0).
class TScripted {
 public:
  explicit TScripted(int16_t ServerSess = 2) {
    Server.SetFault([this, ServerSess](int16_t Code, const TBytes& Req) -> TReplies {
      if (Code == CvxRq::CreateSession) return std::vector<TBytes>{Frame(2, 1, Int16Bytes(ServerSess))};
      if (Answer) return Answer(Code, Req);
      return std::vector<TBytes>{Frame(2, Code, Int16Bytes(0))};
    });
  }
  // The requests after the session's creation.
  std::vector<TBytes> Sent() {
    std::vector<TBytes> R = Server.Requests();
    if (!R.empty()) R.erase(R.begin());
    return R;
  }

  TCvxRemoteTestServer Server;
  TFaultScript Answer;
};

TEST(CvxRemoteSessionTest, HandlesAreRecodedBothWaysInEveryRequestThatCarriesOne) {
  TScripted S(2);
  TCvxRemoteSession R(S.Server.Location(u"jokes"));
  ASSERT_EQ(R.Initialize(3), 2);
  EXPECT_TRUE(R.IsOpen());
  EXPECT_EQ(S.Server.Requests().front(), Request(1, Cat({Wide(u"jokes"), Int16Bytes(8102), Int16Bytes(8101)})));
  const int16_t Table = 3 * 256 + 5, Rltn = (3 - 1) * 256 + 7;
  const int16_t Handles[] = {Table, 3 * 256 + 9};
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(2, Code, Cat({Int16Bytes(4), Int32Bytes(0), Int32Bytes(0)}))};
  };
  struct {
    const char* What;
    std::function<int32_t()> Call;
    TBytes Image;
  } Cases[] = {
      {"table handle", [&] { return R.CvxTableGetNumFields(Table); }, Request(3014, Int16Bytes(5))},
      {"relation handle", [&] { return R.CvxRltnClose(Rltn); }, Request(2028, Int16Bytes(263))},
      {"check table", [&] { return R.CvxSessCheckTable(Rltn); }, Request(1023, Cat({Int16Bytes(2), Int16Bytes(263)}))},
      {"tokenize", [&] { return R.CvxSessTokenize(7, Handles, 2, nullptr, u"x", 0); },
       Request(1050, Cat({Int16Bytes(2), Int16Bytes(7), Int32Bytes(2), Int32Bytes(4), Int16Bytes(5), Int16Bytes(9),
                          Int32Bytes(1), Wide(u"x", false), Int32Bytes(0)}))},
      {"get marks", [&] { return R.CvxTableGetMarks(Table, nullptr, 0); },
       Request(3038, Cat({Int16Bytes(5), Int32Bytes(4), Int32Bytes(0)}))},
      {"linked table", [&] { return R.CvxTableCreateLinkedTable(Table, Rltn, 4, u"", u""); },
       Request(3068, Cat({Int16Bytes(5), Int16Bytes(263), Int16Bytes(4), Wide(u""), Wide(u"")}))},
      {"full-text relation names", [&] { return R.CvxRltnFullTextIndexGetRelationNames(Rltn, Rltn, nullptr, 0); },
       Request(2026, Cat({Int16Bytes(263), Int16Bytes(263), Int16Bytes(0)}))},
      {"get name by index", [&] { return R.CvxRltnGetName(Rltn, nullptr, 0, 1); },
       Request(2000, Cat({Int16Bytes(7), Int16Bytes(0), Int16Bytes(1)}))},
  };
  for (const auto& C : Cases) {
    S.Server.ClearRequests();
    C.Call();
    ASSERT_EQ(S.Server.Requests().size(), 1u) << C.What;
    EXPECT_EQ(S.Server.Requests()[0], C.Image) << C.What;
  }
  // Handles in replies: table and statement handles get the client's
  // session, relation handles the client's numbering; results <= 0 stay.
  auto Reply = [&](int16_t Value) {
    S.Answer = [Value](int16_t Code, const TBytes&) -> TReplies {
      return std::vector<TBytes>{Frame(2, Code, Int16Bytes(Value))};
    };
  };
  Reply(261);  // the server's session 2, relation 5
  EXPECT_EQ(R.CvxSessOpenTable(u"t", u"", 15, 0, 0), (3 - 1) * 256 + 5);
  EXPECT_EQ(R.CvxTableGetRltnHdl(Table), (3 - 1) * 256 + 5);
  Reply(4);
  EXPECT_EQ(R.CvxTableCreate(Rltn, u"t"), 3 * 256 + 4);
  EXPECT_EQ(R.CvxSessCreateStatement(), 3 * 256 + 4);
  EXPECT_EQ(R.CvxSessCheckTable(Rltn), 3 * 256 + 4);
  Reply(-2);
  EXPECT_EQ(R.CvxTableCreate(Rltn, u"t"), -2);
  Reply(0);
  EXPECT_EQ(R.CvxStmtCreateResultTableHdl(Table), 0);
  R.Uninitialize();
  EXPECT_FALSE(R.IsOpen());
}

TEST(CvxRemoteSessionTest, RequestImagesOfStatementsAndTables) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(4), 1);
  const int16_t St = 4 * 256 + 2;
  R.CvxStmtAddParam(St, u"p", 1, 100000);
  TCvxFieldSpec F = Field(u"Id", 9);
  TCvxKeySpec K{};
  K.IsPrimaryKey = 1;
  SetField(K.Name, u"pk");
  SetField(K.Fields, u"Id");
  TCvxTableInfo T = Info(u"t", 6);
  R.CvxSessCreateTable(&T, u"key", &F, 1, &K, 1, nullptr, 0, nullptr, 0);
  const std::u16string Long(40000, u'w');
  R.CvxTableSetWideBlob(4 * 256 + 1, 2, Long);
  const std::vector<TBytes> Sent = S.Sent();
  ASSERT_EQ(Sent.size(), 3u);
  // The parameter's size keeps all 32 bits.
  EXPECT_EQ(Sent[0], Request(4005, Cat({Int16Bytes(2), Wide(u"p"), Int16Bytes(1), Int32Bytes(100000)})));
  EXPECT_EQ(Sent[1], Request(1031, Cat({Int16Bytes(1), Int32Bytes(1),   Wide(u"t", false), Int16Bytes(6), Int32Bytes(0),
                                        Int16Bytes(0), Int32Bytes(100), Wide(u"key"),      Int16Bytes(1), Int16Bytes(0),
                                        Wide(u"Id"),   TBytes{0},       Wide(u""),         Wide(u""),     Int16Bytes(9),
                                        Int32Bytes(0), Int16Bytes(0),   Int16Bytes(0),     Int16Bytes(1), Int16Bytes(1),
                                        Wide(u"pk"),   Wide(u"Id"),     Int16Bytes(0),     Int16Bytes(0)})));
  // A wide text of any length goes whole.
  EXPECT_EQ(Sent[2], Request(3036, Cat({Int16Bytes(1), Int16Bytes(2), Int32Bytes(80000), Wide(Long, false)})));
}

TEST(CvxRemoteSessionTest, BlobsTravelInChunks) {
  TScripted S(1);
  const TBytes Value = [] {
    TBytes V(10000);
    for (size_t i = 0; i < V.size(); ++i) V[i] = static_cast<uint8_t>(i * 7);
    return V;
  }();
  S.Answer = [&](int16_t Code, const TBytes& Req) -> TReplies {
    if (Code != CvxRq::TableGetBlobChunk) return std::vector<TBytes>{Frame(2, Code, Int16Bytes(0))};
    const int32_t Offset = Int32At(Req, 6), Size = Int32At(Req, 10);
    return std::vector<TBytes>{
        Frame(2, Code, Cat({Int16Bytes(0), TBytes(Value.begin() + Offset, Value.begin() + Offset + Size)}))};
  };
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  const int16_t T = 2 * 256 + 3;
  TBytes Read(10000);
  EXPECT_EQ(R.CvxTablePerformGetBlob(T, Read.data(), 10000), 0);
  EXPECT_EQ(Read, Value);
  EXPECT_EQ(S.Sent(), (std::vector<TBytes>{Request(3501, Cat({Int16Bytes(3), Int32Bytes(0), Int32Bytes(4096)})),
                                           Request(3501, Cat({Int16Bytes(3), Int32Bytes(4096), Int32Bytes(4096)})),
                                           Request(3501, Cat({Int16Bytes(3), Int32Bytes(8192), Int32Bytes(1808)})),
                                           Request(3502, Int16Bytes(3))}));
  S.Server.ClearRequests();
  EXPECT_EQ(R.CvxTablePerformGetBlob(T, Read.data(), 0), 0);
  EXPECT_EQ(S.Server.Requests(), (std::vector<TBytes>{Request(3501, Cat({Int16Bytes(3), Int32Bytes(0), Int32Bytes(0)})),
                                                      Request(3502, Int16Bytes(3))}));
  S.Server.ClearRequests();
  EXPECT_EQ(R.CvxTableSetBlob(T, 2, Value.data(), 0), 0);
  EXPECT_EQ(S.Server.Requests(),
            (std::vector<TBytes>{Request(3503, Cat({Int16Bytes(3), Int16Bytes(2), Int32Bytes(0)}))}));
  S.Server.ClearRequests();
  const TBytes Big(70000, 0x5A);
  EXPECT_EQ(R.CvxTableSetBlob(T, 2, Big.data(), 70000), 0);
  const std::vector<TBytes> Sent = S.Server.Requests();
  ASSERT_EQ(Sent.size(), 5u);
  EXPECT_EQ(Int32At(Sent[1], 6), 0);
  EXPECT_EQ(Int32At(Sent[1], 10), 32768);
  EXPECT_EQ(Int32At(Sent[2], 6), 32768);
  EXPECT_EQ(Int32At(Sent[3], 6), 65536);
  EXPECT_EQ(Int32At(Sent[3], 10), 70000 - 65536);
  EXPECT_EQ(Sent[4], Request(3505, Int16Bytes(3)));
  // A chunk reply that carries fewer bytes than the chunk is malformed, and
  // the end request still goes.
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(2, Code, Cat({Int16Bytes(0), TBytes(10)}))};
  };
  S.Server.ClearRequests();
  EXPECT_EQ(R.CvxTablePerformGetBlob(T, Read.data(), 100), -108);
  EXPECT_EQ(S.Server.Requests().back(), Request(3502, Int16Bytes(3)));
}

// Faulty replies, each to a request with its own reply fields.
TEST(CvxRemoteSessionTest, FaultyRepliesGiveTheirCodesAndLeaveTheCallersBuffersAlone) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  const TBytes Good = Cat({Int16Bytes(0), Int16Bytes(-34), Int32Bytes(2), Wide(u"ok", false)});
  struct {
    const char* What;
    std::vector<TBytes> Reply;
    int16_t Result;
  } Cases[] = {
      {"good", {Frame(2, 1009, Good)}, 0},
      {"echo of another request", {Frame(2, 1010, Good)}, -108},
      {"unknown kind", {Frame(3, 1009, Good)}, -108},
      {"a request kind", {Frame(1, 1009, Good)}, -108},
      {"progress report to a request without", {Frame(4, 1009, Cat({Int32Bytes(1), Int32Bytes(2)}))}, -108},
      {"cut short", {Frame(2, 1009, Int16Bytes(0))}, -108},
      {"text longer than the message",
       {Frame(2, 1009, Cat({Int16Bytes(0), Int16Bytes(1), Int32Bytes(1 << 30)}))},
       -108},
      {"negative length", {Frame(2, 1009, Cat({Int16Bytes(0), Int16Bytes(1), Int32Bytes(-4)}))}, -108},
      {"empty message", {TBytes{}}, -106},
      {"frame cut in half", {TBytes{2, 0, 0xF1}}, -108},
  };
  for (const auto& C : Cases) {
    S.Answer = [&](int16_t, const TBytes&) -> TReplies { return C.Reply; };
    int16_t Code = 77;
    TCvxChar Msg[8] = {u'#', 0};
    EXPECT_EQ(R.CvxSessGetLastError(&Code, Msg, 7), C.Result) << C.What;
    if (C.Result == 0) {
      EXPECT_EQ(Code, -34);
      EXPECT_EQ(std::u16string(Msg), u"ok");
    } else if (std::string(C.What).find("echo") != std::string::npos) {
      EXPECT_EQ(Code, 77) << "fields of a rejected reply are not read";
    }
  }
  // Longer than asked for: a reply of a fixed size, and one above the buffer.
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(2, Code, Cat({Int32Bytes(5), TBytes(20)}))};
  };
  TBytes Text(16);
  EXPECT_EQ(R.CvxTableGetWideBlob(2 * 256 + 1, 2, Text.data(), 16), -108);
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(2, Code, TBytes(CVX_REMOTE_BUFFER_SIZE))};
  };
  EXPECT_EQ(R.CvxTableGetNumFields(2 * 256 + 1), -108);
  // A server handle outside the registry cannot be re-coded.
  TScripted Wild(150);
  TCvxRemoteSession W(Wild.Server.Location(u"db"));
  EXPECT_EQ(W.Initialize(2), -108);
  EXPECT_FALSE(W.IsOpen());
}

TEST(CvxRemoteSessionTest, ProgressReportsComeBeforeTheFinalReplyOfTheFullTextRequests) {
  TScripted S(1);
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(4, Code, Cat({Int32Bytes(1), Int32Bytes(3)})),
                               Frame(4, Code, Cat({Int32Bytes(3), Int32Bytes(3)})), Frame(2, Code, Int16Bytes(7))};
  };
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  std::vector<std::pair<int32_t, int32_t>> Seen;
  auto Record = [](int32_t A, int32_t T, void* P) -> int16_t {
    static_cast<std::vector<std::pair<int32_t, int32_t>>*>(P)->push_back({A, T});
    return 0;
  };
  EXPECT_EQ(R.CvxRltnCreateFullTextIndex2(257, u"f", u"Name", u"", u"", Record, &Seen), 7);
  EXPECT_EQ(Seen, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {3, 3}}));
  EXPECT_EQ(R.CvxRltnRefreshFullTextIndex(257, u"f", nullptr, nullptr), 7);
  // A progress report with the echo of another request is malformed.
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(4, Code, Cat({Int32Bytes(1), Int32Bytes(3)})),
                               Frame(4, 1, Cat({Int32Bytes(1), Int32Bytes(3)}))};
  };
  EXPECT_EQ(R.CvxRltnRefreshFullTextIndex(257, u"f", nullptr, nullptr), -108);
}

TEST(CvxRemoteSessionTest, ASilentServerTimesOutAndItsLateReplyIsNotTakenForTheNext) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  EXPECT_EQ(R.Connection()->ReadTimeout(), 30000u);
  TCvxNetParams P{};
  P.ServerTimeout = 150;
  ASSERT_EQ(R.CvxSessSetNetParams(&P), 0);
  EXPECT_EQ(R.Connection()->ReadTimeout(), 150u);
  std::atomic<int> Calls{0};
  S.Answer = [&](int16_t Code, const TBytes&) -> TReplies {
    if (++Calls == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return std::vector<TBytes>{Frame(2, Code, Int16Bytes(11))};
    }
    return std::vector<TBytes>{Frame(2, Code, Int16Bytes(22))};
  };
  EXPECT_EQ(R.CvxTableGetNumFields(2 * 256 + 1), -106);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(R.CvxTableGetNumFields(2 * 256 + 1), 22);
}

TEST(CvxRemoteSessionTest, SessionCreationFailsWithoutAServerSession) {
  const int32_t Before = SessionList().Count();
  int Live = 0;
  for (int32_t h = 1; h <= Before; ++h) Live += GetSession(h) ? 1 : 0;
  TScripted Zero(0);
  TCvxRemoteSession R(Zero.Server.Location(u"db"));
  EXPECT_EQ(R.Initialize(5), 0);
  EXPECT_FALSE(R.IsOpen());
  EXPECT_EQ(R.CvxSessCloseDb(), -106) << "the pipe is closed";
  EXPECT_EQ(CvxCreateSession(Zero.Server.Location(u"db").c_str()), -53);
  TScripted Refusing(-202);
  EXPECT_EQ(CvxCreateSession(Refusing.Server.Location(u"db").c_str()), -202);
  EXPECT_EQ(CvxCreateSession(u"db@nosuchserver"), -53) << "no server answers";
  int After = 0;
  for (int32_t h = 1; h <= SessionList().Count(); ++h) After += GetSession(h) ? 1 : 0;
  EXPECT_EQ(After, Live) << "nothing stays registered";
}

TEST(CvxRemoteSessionTest, AClosedPipeGivesNoReplyAndTheSessionStaysRegistered) {
  auto Server = std::make_unique<TCvxRemoteTestServer>();
  const int16_t Sess = CvxCreateSession(Server->Location(u"db").c_str());
  ASSERT_GT(Sess, 0);
  EXPECT_EQ(SessionHandleKind(Sess), 2);
  Server.reset();
  EXPECT_EQ(CvxSessBeginTransaction(Sess), -106);
  EXPECT_EQ(CvxTableFirst(static_cast<int16_t>(Sess * 256 + 1)), -106);
  EXPECT_EQ(CvxRltnRecordCount(static_cast<int16_t>((Sess - 1) * 256 + 1)), -106);
  EXPECT_EQ(SessionHandleKind(Sess), 2);
  EXPECT_EQ(CvxSessDelete(Sess), -106);
  EXPECT_EQ(SessionHandleKind(Sess), -1);
}

TEST(CvxRemoteSessionTest, ServerLevelRequestsRaiseTheirTexts) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  auto Error = [](const std::function<void()>& Call) -> std::string {
    try {
      Call();
    } catch (const ERtlException& E) {
      return E.what();
    }
    return "";
  };
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    if (Code == CvxRq::GetHomeDirectory || Code == CvxRq::GetDatabaseNames)
      return std::vector<TBytes>{Frame(2, Code, Cat({Int32Bytes(2), Wide(u"/h", false)}))};
    return std::vector<TBytes>{Frame(2, Code, Int16Bytes(-1))};
  };
  EXPECT_EQ(R.GetHomeDirectory(), u"/h");
  EXPECT_EQ(R.GetDatabaseNames(), u"/h");
  EXPECT_EQ(Error([&] { R.SetHomeDirectory(u"x"); }), "Cannot define home directory - value is invalid.");
  EXPECT_EQ(Error([&] { R.GetLogLevel(); }), "CorvoDB error");
  EXPECT_EQ(Error([&] { R.SetLogLevel(1); }), "Cannot define log level - value is invalid.");
  EXPECT_EQ(Error([&] { R.GetThreadCount(); }), "CorvoDB error");
  EXPECT_EQ(Error([&] { R.SetThreadCount(1); }), "Cannot define thread count - value is invalid.");
  EXPECT_EQ(Error([&] { R.SetDatabaseNames(u"a"); }), "Cannot define database names - value is invalid.");
  S.Answer = [](int16_t, const TBytes&) -> TReplies { return std::vector<TBytes>{Frame(2, 999)}; };
  EXPECT_EQ(Error([&] { R.GetHomeDirectory(); }), "Communication error");
  EXPECT_EQ(Error([&] { R.SetLogLevel(1); }), "Cannot define log level.");
  EXPECT_EQ(Error([&] { R.SetThreadCount(1); }), "Cannot define thread count - communication problem.");
  EXPECT_EQ(Error([&] { R.CvxGetVersion(); }), "Communication error");
  EXPECT_EQ(R.GetDatabaseNames(), u"");
}

// The same calls against the real test server: the result of a remote call
// is the result of the local one, including for the server's own handles.
TEST(CvxRemoteSessionTest, TheTestServerServesThroughTheLocalInterface) {
  TCvxRemoteTestServer Server;
  TApiDatabase Local;
  const int16_t LocalPeople = Local.People();
  TTempFolder Folder("cvxremote");
  const std::u16string Db = U((Folder / "db").string());
  const int16_t Sess = CvxCreateSession(Server.Location(Db).c_str());
  ASSERT_GT(Sess, 0);
  EXPECT_EQ(SessionHandleKind(Sess), 2);
  ASSERT_EQ(CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u""), 0);
  ASSERT_EQ(CvxSessOpenDb(Sess, Db.c_str(), u"", u"", 0, 0), 0) << LastError(Sess);
  std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Name", 18, 30), Field(u"Age", 16)};
  TCvxTableInfo T = Info(u"people");
  ASSERT_EQ(CvxSessCreateTable(Sess, &T, u"", F.data(), 3, nullptr, 0, nullptr, 0, nullptr, 0), 0);
  const int16_t People = CvxSessOpenTable(Sess, u"people", u"", 15, 0, 0);
  EXPECT_EQ(RelationHandleKind(People), 2);
  EXPECT_EQ(People / 256, Sess - 1);
  ASSERT_EQ(CvxRltnCreateIndex(People, u"ByName", u"Name", 1, 0, nullptr), 0);
  for (int16_t R : {LocalPeople, People}) {
    const int16_t C = CvxTableCreate(R, u"people");
    ASSERT_GT(C, 0);
    ASSERT_EQ(AppendPerson(C, u"Éva", 30), 0);
    ASSERT_EQ(AppendPerson(C, u"Ádám", 41), 0);
    EXPECT_EQ(CvxTableGetRltnHdl(C), R);
    EXPECT_EQ(CvxRltnRecordCount(R), 2);
    TCvxChar Name[32];
    EXPECT_EQ(CvxTableGetRltnName(C, Name, 31, 0), 0);
    EXPECT_EQ(std::u16string(Name), u"people");
    EXPECT_EQ(CvxTableSetIndex(C, u"ByName", 0), 0);
    EXPECT_EQ(CvxTableFirst(C), 1);
    TRecord Rec(C);
    ASSERT_EQ(Rec.Read(), 0);
    EXPECT_EQ(Rec.Text(2), u"Ádám");
    TCvxTableUsage* Usage = new TCvxTableUsage{};
    EXPECT_EQ(CvxTableGetUsage(C, Usage), 0);
    delete Usage;
    EXPECT_EQ(CvxTableDelete(C), 0);
  }
  const int16_t St = CvxSessCreateStatement(Sess);
  EXPECT_EQ(StatementHandleKind(St), 2);
  ASSERT_EQ(CvxStmtSetSqlText(St, u"SELECT Name FROM people WHERE Age > :a"), 0);
  ASSERT_EQ(CvxStmtAddParam(St, u"a", 16, 0), 0);
  ASSERT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Sess);
  ASSERT_EQ(CvxStmtSetParam(St, u"a", u"35", 0), 0);
  EXPECT_GE(CvxStmtExecute(St), 0);
  const int16_t Result = CvxStmtCreateResultTableHdl(St);
  EXPECT_EQ(TableHandleKind(Result), 2);
  EXPECT_EQ(CvxTableGetRowCount(Result), 1);
  EXPECT_EQ(CvxTableDelete(Result), 0);
  EXPECT_EQ(CvxStmtDelete(St), 0);
  EXPECT_EQ(CvxSessDelete(Sess), 0);
  EXPECT_EQ(SessionHandleKind(Sess), -1);
}

// A fault at every request of a whole session in turn: the faulted call
// answers the fault's code, nothing raises or hangs, and a session whose
// pipe still works goes on.
TEST(CvxRemoteSessionTest, AFaultAtEachRequestOfASessionGivesItsCode) {
  TCvxRemoteTestServer Server;
  TTempFolder Folder("cvxremote", TTempMedium::Memory);  // a database made afresh per request faulted
  const std::u16string Db = U((Folder / "db").string());
  struct TFault {
    const char* What;
    std::function<std::vector<TBytes>(int16_t Code)> Reply;
    int16_t Result;
  } Faults[] = {
      {"wrong echo", [](int16_t Code) { return std::vector<TBytes>{Frame(2, Code + 1, Int32Bytes(0))}; }, -108},
      {"progress", [](int16_t Code) { return std::vector<TBytes>{Frame(4, Code, TBytes(8))}; }, -108},
      {"hang-up", [](int16_t) { return std::vector<TBytes>{HangUp()}; }, -106},
      {"no reply", [](int16_t) { return std::vector<TBytes>{}; }, -106},
  };
  // The client's time-outs run on the server's clock, which jumps past them
  // when the server keeps silent: no run waits one out.
  TDrivenClientTime Time(Server);
  auto Session = [&](std::vector<int32_t>& Results) {
    auto Note = [&](int32_t R) { Results.push_back(R); };
    const int16_t Sess = CvxCreateSession(Server.Location(Db).c_str());
    Note(Sess > 0 ? 1 : Sess);
    if (Sess <= 0) return;
    TCvxNetParams P{};
    Note(CvxSessGetDefaultNetParams(Sess, &P));
    P.ServerTimeout = 1000;
    Note(CvxSessSetNetParams(Sess, &P));
    Note(CvxSessCreateDatabase(Sess, 0, Db.c_str(), 0, 0, u""));
    Note(CvxSessOpenDb(Sess, Db.c_str(), u"", u"", 0, 0));
    std::vector<TCvxFieldSpec> F = {Field(u"Id", 9), Field(u"Name", 18, 30)};
    TCvxTableInfo T = Info(u"t");
    Note(CvxSessCreateTable(Sess, &T, u"", F.data(), 2, nullptr, 0, nullptr, 0, nullptr, 0));
    const int16_t R = CvxSessOpenTable(Sess, u"t", u"", 15, 0, 0);
    Note(R > 0 ? 1 : R);
    const int16_t C = CvxTableCreate(R, u"t");
    Note(C > 0 ? 1 : C);
    Note(CvxTableAppend(C));
    Note(CvxTableGetRecordSize(C));
    Note(CvxTableAppendConfirm(C));
    Note(CvxTableGetRowCount(C));
    Note(CvxTableSetBlob(C, 2, "ab", 2));
    Note(CvxTableDelete(C));
    Note(CvxRltnClose(R));
    Note(CvxSessCloseDb(Sess));
    Note(CvxSessDelete(Sess));
    Note(SessionHandleKind(Sess));
  };
  auto ForgetSessions = [&] {
    for (int16_t h = 1; h <= SessionList().Count(); ++h)
      if (RemoteOfSession(h)) SessionList().DeleteSession(h);
    std::filesystem::remove_all(Folder / "db");
  };
  std::vector<int32_t> Baseline;
  Session(Baseline);
  std::filesystem::remove_all(Folder / "db");
  const size_t Requests = Server.Requests().size();
  ASSERT_GT(Requests, 15u) << ::testing::PrintToString(Baseline);
  for (const TFault& Fault : Faults) {
    for (size_t N = 0; N < Requests; ++N) {
      std::atomic<size_t> Seen{0};
      std::atomic<int16_t> FaultedCode{0};
      std::vector<int32_t> Results;
      Server.ClearRequests();
      Server.SetFault([&](int16_t Code, const TBytes&) -> TReplies {
        if (Seen++ != N) return std::nullopt;
        FaultedCode = Code;
        return Fault.Reply(Code);
      });
      Session(Results);
      Server.SetFault(nullptr);
      ASSERT_GT(Seen.load(), N) << Fault.What << " at " << N;
      const bool Found = std::find(Results.begin(), Results.end(), Fault.Result) != Results.end() ||
                         (FaultedCode == 1 && Results.front() == Fault.Result);
      EXPECT_TRUE(Found) << Fault.What << " at request " << N << " (" << FaultedCode << ")";
      EXPECT_EQ(Results.back() == -1 || Results.back() == 2 || Results.size() == 1, true) << Fault.What << " " << N;
      ForgetSessions();
    }
  }
}

}  // namespace

namespace {

constexpr size_t kGuard = 64;
// A caller buffer of Size bytes followed by guard bytes.
struct TGuarded {
  explicit TGuarded(size_t Size) : Size(Size), Bytes(Size + kGuard, 0xEE) {}
  template <class T>
  T* As() {
    return reinterpret_cast<T*>(Bytes.data());
  }
  bool Intact() const {
    return std::all_of(Bytes.begin() + static_cast<std::ptrdiff_t>(Size), Bytes.end(),
                       [](uint8_t B) { return B == 0xEE; });
  }
  size_t Size;
  std::vector<uint8_t> Bytes;
};

// Damaged replies to every kind of reply field (texts with a length or a
// terminator, records as data, counts): each answers a result or -108, and
// no byte beyond a caller's buffer is written.
TEST(CvxRemoteSessionTest, DamagedRepliesNeverWritePastTheCallersBuffers) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  const int16_t T = 2 * 256 + 1;
  struct {
    const char* What;
    TBytes Fields;
    size_t Buffer;
    std::function<int32_t(TGuarded&)> Call;
  } Cases[] = {
      {"last error", Cat({Int16Bytes(0), Int16Bytes(-3), Int32Bytes(3), Wide(u"abc", false)}), 2 * 9,
       [&](TGuarded& B) {
         int16_t Code;
         return R.CvxSessGetLastError(&Code, B.As<TCvxChar>(), 8);
       }},
      {"table names", Cat({Int32Bytes(5), Int32Bytes(5), Wide(u"a;b;c", false)}), 2 * 5,
       [&](TGuarded& B) { return R.CvxSessGetTableNames(B.As<TCvxChar>(), 4); }},
      {"field spec",
       Cat({Int16Bytes(0), Int16Bytes(1), Wide(u"Name"), TBytes{0}, Wide(u"r"), Wide(u"s"), Int16Bytes(18),
            Int32Bytes(30), Int16Bytes(4), Int16Bytes(62)}),
       sizeof(TCvxFieldSpec), [&](TGuarded& B) { return R.CvxTableGetFieldSpec(T, 1, B.As<TCvxFieldSpec>()); }},
      {"record", Cat({Int16Bytes(0), Int32Bytes(6), TBytes{1, 2, 3, 4, 5, 6}}), 6,
       [&](TGuarded& B) { return R.CvxTableGetRecord(T, B.Bytes.data(), 6); }},
      {"usage", Cat({Int16Bytes(0), Int32Bytes(40), Int32Bytes(40), TBytes(40, 7)}), sizeof(TCvxTableUsage),
       [&](TGuarded& B) { return R.CvxTableGetUsage(T, B.As<TCvxTableUsage>()); }},
      {"net params",
       Cat({Int16Bytes(0), Wide(u"AUTO"), Wide(u""), Int32Bytes(9), Wide(u"U"), Wide(u""), Int32Bytes(20000)}),
       sizeof(TCvxNetParams), [&](TGuarded& B) { return R.CvxSessGetDefaultNetParams(B.As<TCvxNetParams>()); }},
      {"index info",
       Cat({Int16Bytes(0), Wide(u"i"), Int16Bytes(8), Int16Bytes(1), Int16Bytes(2), Int32Bytes(0), Int32Bytes(0),
            Int32Bytes(4096)}),
       sizeof(TCvxIndexInfoBlock),
       [&](TGuarded& B) { return R.CvxIndexGetInfo(257, u"i", B.As<TCvxIndexInfoBlock>()); }},
      {"check spec", Cat({Int16Bytes(0), Int32Bytes(8), TBytes(8, 0x41)}), sizeof(TCvxCheckSpec),
       [&](TGuarded& B) { return R.CvxRltnGetCheckSpec(257, 0, B.As<TCvxCheckSpec>()); }},
      {"full-text definition", Cat({Int16Bytes(0), Int32Bytes(16), TBytes(16, 0x41)}), sizeof(TCvxFullTextDefinition),
       [&](TGuarded& B) { return R.CvxRltnCreateFullTextIndex(257, B.As<TCvxFullTextDefinition>()); }},
      {"full-text names", Cat({Int16Bytes(0), Int32Bytes(4), Wide(u"ab", true), Int16Bytes(0)}), 2 * 3,
       [&](TGuarded& B) { return R.CvxRltnFullTextIndexGetIndexNames(257, B.As<TCvxChar>(), 3); }},
      {"parent", Cat({Int16Bytes(3), Wide(u"abc"), Wide(u"de")}), 2 * 3,
       [&](TGuarded& B) { return R.CvxRltnGetParentRltn(257, B.As<TCvxChar>(), nullptr, 2, 0); }},
      {"tokens", Cat({Int16Bytes(0), Int32Bytes(6), TBytes{2, 0, 0, 0, 9, 9}}), 6,
       [&](TGuarded& B) { return R.CvxSessTokenizeSelection(nullptr, 0, 0, B.Bytes.data(), u"x", 6); }},
      {"marks", Cat({Int32Bytes(2), Int32Bytes(8), Int32Bytes(1), Int32Bytes(2)}), 4 * 2,
       [&](TGuarded& B) { return R.CvxTableGetMarks(T, B.As<int32_t>(), 2); }},
      {"base field", Cat({Int16Bytes(0), Int32Bytes(2), Wide(u"tt", false), Int32Bytes(1), Wide(u"c", false)}), 2 * 3,
       [&](TGuarded& B) { return R.CvxTableGetBaseField(T, 1, B.As<TCvxChar>(), 2, nullptr, 0); }},
  };
  std::mt19937 Rng(20261219);
  for (const auto& C : Cases) {
    TBytes Reply;
    S.Answer = [&](int16_t Code, const TBytes&) -> TReplies { return std::vector<TBytes>{Frame(2, Code, Reply)}; };
    Reply = C.Fields;
    TGuarded Good(C.Buffer);
    EXPECT_GE(C.Call(Good), 0) << C.What;
    EXPECT_TRUE(Good.Intact()) << C.What;
    for (int i = 0; i < 300; ++i) {
      Reply = MutateBytes(C.Fields, Rng, 16);
      TGuarded B(C.Buffer);
      const int32_t r = C.Call(B);
      EXPECT_TRUE(r != -106 && r != -102) << C.What << " answered " << r;
      ASSERT_TRUE(B.Intact()) << C.What << " wrote past its buffer at mutation " << i;
    }
  }
}

}  // namespace

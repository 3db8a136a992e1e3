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

// Writes each UTF-16 unit low byte first, whatever the byte order of the host. Fields that travel
// with a count in front take the unterminated form, where u"x" is just 78 00; the others end in a
// two-byte zero.
TBytes Wide(const std::u16string& S, bool Terminated = true) {
  TBytes B;
  for (char16_t C : S) {
    B.push_back(static_cast<uint8_t>(C));
    B.push_back(static_cast<uint8_t>(C >> 8));
  }
  if (Terminated) B.insert(B.end(), {0, 0});
  return B;
}

// A request opens with the kind 1 and its code, both in 16 bits, so Request(2) is 01 00 02 00.
TBytes Request(int16_t Code, const TBytes& Fields = {}) { return Cat({Int16Bytes(1), Int16Bytes(Code), Fields}); }

// Offset counts from the start of the message, including the 4 bytes of kind and code; behind a
// 16-bit handle the next field therefore lies at 6. The caller has to make sure that four bytes
// follow, and memcpy is used since the offset need not be aligned.
int32_t Int32At(const TBytes& B, size_t Offset) {
  int32_t V = 0;
  std::memcpy(&V, B.data() + Offset, 4);
  return V;
}

// A scripted server: request 1 gets ServerSess, every other request the
// reply Answer gives (by default a final reply with result 0).
class TScripted {
 public:
  // The hook looks at Answer when a request arrives, so a test can set or replace it between
  // calls, even after the session exists. The creation never reaches Answer: it gets ServerSess,
  // the number the server claims for the session. The hook holds this, so the object must stay
  // where it was built.
  explicit TScripted(int16_t ServerSess = 2) {
    Server.SetFault([this, ServerSess](int16_t Code, const TBytes& Req) -> TReplies {
      if (Code == CvxRq::CreateSession) return std::vector<TBytes>{Frame(2, 1, Int16Bytes(ServerSess))};
      if (Answer) return Answer(Code, Req);
      return std::vector<TBytes>{Frame(2, Code, Int16Bytes(0))};
    });
  }
  // The requests after the session's creation.
  std::vector<TBytes> Sent() {
    // Takes for granted that the creation is still first in the list. After ClearRequests that no
    // longer holds and a real request would be lost, so tests that clear the list read
    // Server.Requests() directly.
    std::vector<TBytes> R = Server.Requests();
    if (!R.empty()) R.erase(R.begin());
    return R;
  }

  TCvxRemoteTestServer Server;
  TFaultScript Answer;
};

TEST(CvxRemoteSessionTest, HandlesAreRecodedBothWaysInEveryRequestThatCarriesOne) {
  // The server's session is 2 and the client's is 3, different on purpose: a handle sent or
  // returned without re-coding shows up at once.
  TScripted S(2);
  TCvxRemoteSession R(S.Server.Location(u"jokes"));
  ASSERT_EQ(R.Initialize(3), 2);
  EXPECT_TRUE(R.IsOpen());
  EXPECT_EQ(S.Server.Requests().front(), Request(1, Cat({Wide(u"jokes"), Int16Bytes(8102), Int16Bytes(8101)})));
  // A table handle is session * 256 + number, a relation handle (session - 1) * 256 + number; here
  // they are 773 and 519. On the wire the table goes as its bare number 5, and the relation as the
  // server's own handle (2 - 1) * 256 + 7 = 263.
  const int16_t Table = 3 * 256 + 5, Rltn = (3 - 1) * 256 + 7;
  const int16_t Handles[] = {Table, 3 * 256 + 9};
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    return std::vector<TBytes>{Frame(2, Code, Cat({Int16Bytes(4), Int32Bytes(0), Int32Bytes(0)}))};
  };
  // Requests at session level begin with the server's session, 2. A handle list goes as its
  // element count, its length in bytes and then the re-coded handles: 2, 4, 5, 9 for the tokenize
  // row. The last row names the relation by its bare number 7 instead of 263.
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
    // Cleared for each row, so that the size of 1 below proves the call sent a single request.
    S.Server.ClearRequests();
    C.Call();
    ASSERT_EQ(S.Server.Requests().size(), 1u) << C.What;
    EXPECT_EQ(S.Server.Requests()[0], C.Image) << C.What;
  }
  // Handles in replies: table and statement handles get the client's
  // session, relation handles the client's numbering; results <= 0 stay.
  auto Reply = [&](int16_t Value) {
    // Captures the value, not a reference: the hook outlives this helper's call and is used by the
    // calls that follow.
    S.Answer = [Value](int16_t Code, const TBytes&) -> TReplies {
      return std::vector<TBytes>{Frame(2, Code, Int16Bytes(Value))};
    };
  };
  Reply(261);  // the server's session 2, relation 5
  // 261 is (2 - 1) * 256 + 5 and comes back as (3 - 1) * 256 + 5 = 517, from a session call and
  // from a table call alike.
  EXPECT_EQ(R.CvxSessOpenTable(u"t", u"", 15, 0, 0), (3 - 1) * 256 + 5);
  EXPECT_EQ(R.CvxTableGetRltnHdl(Table), (3 - 1) * 256 + 5);
  // Here the server answers with a bare number, which gains the client's session: 3 * 256 + 4 =
  // 772.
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
  // Statement handles are built like table handles, so this one travels as 2.
  const int16_t St = 4 * 256 + 2;
  R.CvxStmtAddParam(St, u"p", 1, 100000);
  TCvxFieldSpec F = Field(u"Id", 9);
  TCvxKeySpec K{};
  K.IsPrimaryKey = 1;
  SetField(K.Name, u"pk");
  SetField(K.Fields, u"Id");
  TCvxTableInfo T = Info(u"t", 6);
  R.CvxSessCreateTable(&T, u"key", &F, 1, &K, 1, nullptr, 0, nullptr, 0);
  // 80000 bytes, far above the 32768-byte chunks into which CvxTableSetBlob cuts its data.
  const std::u16string Long(40000, u'w');
  R.CvxTableSetWideBlob(4 * 256 + 1, 2, Long);
  const std::vector<TBytes> Sent = S.Sent();
  ASSERT_EQ(Sent.size(), 3u);
  // The parameter's size keeps all 32 bits.
  EXPECT_EQ(Sent[0], Request(4005, Cat({Int16Bytes(2), Wide(u"p"), Int16Bytes(1), Int32Bytes(100000)})));
  // The table's own name goes with a 32-bit character count and no terminator, while the texts
  // inside the lists end in a zero. Each list opens with a 16-bit count: one field, one key, and
  // two zeros at the end for the lists passed as null.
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
  // The server's copy of the blob; the hook below cuts its replies from it, and the assembled
  // result is compared with it.
  const TBytes Value = [] {
    TBytes V(10000);
    for (size_t i = 0; i < V.size(); ++i) V[i] = static_cast<uint8_t>(i * 7);
    return V;
  }();
  S.Answer = [&](int16_t Code, const TBytes& Req) -> TReplies {
    if (Code != CvxRq::TableGetBlobChunk) return std::vector<TBytes>{Frame(2, Code, Int16Bytes(0))};
    // Behind kind, code and the 16-bit table number, the chunk's offset lies at 6 and its size at
    // 10. The hook returns exactly that slice after a result of 0.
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
  // The 10000 bytes are fetched as 4096 + 4096 + 1808, with the offset moving on by the size of
  // each chunk. Request 3502 then ends the transfer.
  EXPECT_EQ(S.Sent(), (std::vector<TBytes>{Request(3501, Cat({Int16Bytes(3), Int32Bytes(0), Int32Bytes(4096)})),
                                           Request(3501, Cat({Int16Bytes(3), Int32Bytes(4096), Int32Bytes(4096)})),
                                           Request(3501, Cat({Int16Bytes(3), Int32Bytes(8192), Int32Bytes(1808)})),
                                           Request(3502, Int16Bytes(3))}));
  S.Server.ClearRequests();
  // A read of length 0 is not cut short on the client: it still asks once, for 0 bytes, and sends
  // the end request.
  EXPECT_EQ(R.CvxTablePerformGetBlob(T, Read.data(), 0), 0);
  EXPECT_EQ(S.Server.Requests(), (std::vector<TBytes>{Request(3501, Cat({Int16Bytes(3), Int32Bytes(0), Int32Bytes(0)})),
                                                      Request(3502, Int16Bytes(3))}));
  S.Server.ClearRequests();
  // Writing an empty value differs from reading one: the opening request with length 0 is all that
  // goes, with no chunk and no end request.
  EXPECT_EQ(R.CvxTableSetBlob(T, 2, Value.data(), 0), 0);
  EXPECT_EQ(S.Server.Requests(),
            (std::vector<TBytes>{Request(3503, Cat({Int16Bytes(3), Int16Bytes(2), Int32Bytes(0)}))}));
  S.Server.ClearRequests();
  // Writing uses larger chunks than reading. 70000 bytes go as 32768 + 32768 + 4464, and with the
  // opening and the closing request that makes five.
  const TBytes Big(70000, 0x5A);
  EXPECT_EQ(R.CvxTableSetBlob(T, 2, Big.data(), 70000), 0);
  const std::vector<TBytes> Sent = S.Server.Requests();
  ASSERT_EQ(Sent.size(), 5u);
  // Sent[0] is the opening request, so the chunks are 1 to 3; offset 6 holds the chunk's place in
  // the blob and offset 10 its length.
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
  // The reply brings 10 of the 100 bytes asked for.
  EXPECT_EQ(R.CvxTablePerformGetBlob(T, Read.data(), 100), -108);
  EXPECT_EQ(S.Server.Requests().back(), Request(3502, Int16Bytes(3)));
}

// Faulty replies, each to a request with its own reply fields.
TEST(CvxRemoteSessionTest, FaultyRepliesGiveTheirCodesAndLeaveTheCallersBuffersAlone) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  // A well-formed reply for CvxSessGetLastError: result 0, the error code -34 and a text with its
  // count of two characters.
  const TBytes Good = Cat({Int16Bytes(0), Int16Bytes(-34), Int32Bytes(2), Wide(u"ok", false)});
  // Code 1009 is what the reply must echo, kind 2 marks a final reply and kind 4 a progress
  // report. A reply that breaks these rules or its own layout gives -108; an empty message counts
  // as no reply and gives -106. The count 1 << 30 is chosen with care: in bytes it is 2^31, which
  // a signed 32-bit size cannot hold.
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
    // 77 is a value that the replies do not carry, so it shows whether the client has written to
    // the caller's variable. Msg has 8 elements for a limit of 7 characters and the terminator.
    int16_t Code = 77;
    TCvxChar Msg[8] = {u'#', 0};
    EXPECT_EQ(R.CvxSessGetLastError(&Code, Msg, 7), C.Result) << C.What;
    if (C.Result == 0) {
      EXPECT_EQ(Code, -34);
      EXPECT_EQ(std::u16string(Msg), u"ok");
    } else if (std::string(C.What).find("echo") != std::string::npos) {
      // Checked for the wrong echo alone, because that is found before the fields are read. In a
      // reply that breaks off later, the code may already have been delivered.
      EXPECT_EQ(Code, 77) << "fields of a rejected reply are not read";
    }
  }
  // Longer than asked for: a reply of a fixed size, and one above the buffer.
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    // The first reply to this request holds the 32-bit result and nothing else, so the 20 bytes
    // behind it make it malformed.
    return std::vector<TBytes>{Frame(2, Code, Cat({Int32Bytes(5), TBytes(20)}))};
  };
  TBytes Text(16);
  EXPECT_EQ(R.CvxTableGetWideBlob(2 * 256 + 1, 2, Text.data(), 16), -108);
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    // The fields alone are as long as the client's buffer, so with kind and code in front the
    // message is longer than it.
    return std::vector<TBytes>{Frame(2, Code, TBytes(CVX_REMOTE_BUFFER_SIZE))};
  };
  EXPECT_EQ(R.CvxTableGetNumFields(2 * 256 + 1), -108);
  // A server handle outside the registry cannot be re-coded.
  TScripted Wild(150);
  TCvxRemoteSession W(Wild.Server.Location(u"db"));
  // The server grants session 150 here. Initialize does not pass that number on but fails, and the
  // session counts as closed.
  EXPECT_EQ(W.Initialize(2), -108);
  EXPECT_FALSE(W.IsOpen());
}

TEST(CvxRemoteSessionTest, ProgressReportsComeBeforeTheFinalReplyOfTheFullTextRequests) {
  TScripted S(1);
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    // Two reports, 1 of 3 and 3 of 3, and then the final reply with result 7. The client has to
    // keep reading until a message of kind 2 arrives.
    return std::vector<TBytes>{Frame(4, Code, Cat({Int32Bytes(1), Int32Bytes(3)})),
                               Frame(4, Code, Cat({Int32Bytes(3), Int32Bytes(3)})), Frame(2, Code, Int16Bytes(7))};
  };
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  std::vector<std::pair<int32_t, int32_t>> Seen;
  // The lambda captures nothing and reaches Seen through the pointer that the call hands on to its
  // callback unchanged.
  auto Record = [](int32_t A, int32_t T, void* P) -> int16_t {
    static_cast<std::vector<std::pair<int32_t, int32_t>>*>(P)->push_back({A, T});
    return 0;
  };
  // 257 is a relation handle of the client's session 2: (2 - 1) * 256 + 1.
  EXPECT_EQ(R.CvxRltnCreateFullTextIndex2(257, u"f", u"Name", u"", u"", Record, &Seen), 7);
  EXPECT_EQ(Seen, (std::vector<std::pair<int32_t, int32_t>>{{1, 3}, {3, 3}}));
  // Without a callback the reports are still read and passed over; otherwise the first of them
  // would be taken for the result.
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
  // Besides sending the record to the server, the call applies its time-out to the client's own
  // pipe, which started with 30000.
  ASSERT_EQ(R.CvxSessSetNetParams(&P), 0);
  EXPECT_EQ(R.Connection()->ReadTimeout(), 150u);
  // Atomic because the hook runs on the server's side, at the same time as the test's thread.
  std::atomic<int> Calls{0};
  S.Answer = [&](int16_t Code, const TBytes&) -> TReplies {
    if (++Calls == 1) {
      // Outlasts the client's 150 milliseconds, so the reply 11 leaves when nobody waits for it
      // any more.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return std::vector<TBytes>{Frame(2, Code, Int16Bytes(11))};
    }
    return std::vector<TBytes>{Frame(2, Code, Int16Bytes(22))};
  };
  EXPECT_EQ(R.CvxTableGetNumFields(2 * 256 + 1), -106);
  // The late reply goes out about 400 milliseconds after the first call, and this wait ends at
  // about 550. The next call thus finds 11 already in the pipe, and the answer 22 shows that it
  // was dropped. Without the wait the server would still be asleep and the second call would time
  // out as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(R.CvxTableGetNumFields(2 * 256 + 1), 22);
}

TEST(CvxRemoteSessionTest, SessionCreationFailsWithoutAServerSession) {
  const int32_t Before = SessionList().Count();
  int Live = 0;
  // Counts the handles that lead to a session instead of comparing Count(), since a number up to
  // Count() may belong to no session.
  for (int32_t h = 1; h <= Before; ++h) Live += GetSession(h) ? 1 : 0;
  TScripted Zero(0);
  TCvxRemoteSession R(Zero.Server.Location(u"db"));
  // A session number of 0 is no session: Initialize returns it as it came and leaves the session
  // closed.
  EXPECT_EQ(R.Initialize(5), 0);
  EXPECT_FALSE(R.IsOpen());
  EXPECT_EQ(R.CvxSessCloseDb(), -106) << "the pipe is closed";
  // CvxCreateSession turns that 0 into -53, the code it also gives when no server answers. A
  // negative answer from the server, such as -202 below, reaches the caller as it is.
  EXPECT_EQ(CvxCreateSession(Zero.Server.Location(u"db").c_str()), -53);
  TScripted Refusing(-202);
  EXPECT_EQ(CvxCreateSession(Refusing.Server.Location(u"db").c_str()), -202);
  EXPECT_EQ(CvxCreateSession(u"db@nosuchserver"), -53) << "no server answers";
  int After = 0;
  for (int32_t h = 1; h <= SessionList().Count(); ++h) After += GetSession(h) ? 1 : 0;
  EXPECT_EQ(After, Live) << "nothing stays registered";
}

TEST(CvxRemoteSessionTest, AClosedPipeGivesNoReplyAndTheSessionStaysRegistered) {
  // Held by pointer so that the server can be destroyed in the middle of the test while the
  // client's session lives on.
  auto Server = std::make_unique<TCvxRemoteTestServer>();
  const int16_t Sess = CvxCreateSession(Server->Location(u"db").c_str());
  ASSERT_GT(Sess, 0);
  // Kind 2 marks a handle served by a remote session; -1, as at the end of this test, marks one
  // that is not registered.
  EXPECT_EQ(SessionHandleKind(Sess), 2);
  Server.reset();
  EXPECT_EQ(CvxSessBeginTransaction(Sess), -106);
  // No table or relation was opened. The handles are made up from the session's number, which is
  // enough to lead the calls to the remote session and its closed pipe.
  EXPECT_EQ(CvxTableFirst(static_cast<int16_t>(Sess * 256 + 1)), -106);
  EXPECT_EQ(CvxRltnRecordCount(static_cast<int16_t>((Sess - 1) * 256 + 1)), -106);
  EXPECT_EQ(SessionHandleKind(Sess), 2);
  // The server cannot be told and the call says so with -106, but the handle is taken out of the
  // registry all the same.
  EXPECT_EQ(CvxSessDelete(Sess), -106);
  EXPECT_EQ(SessionHandleKind(Sess), -1);
}

TEST(CvxRemoteSessionTest, ServerLevelRequestsRaiseTheirTexts) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  // Gives an empty text when nothing was raised, so a call that wrongly succeeds fails the
  // comparison with its message.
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
    // -1 is a well-formed reply that refuses the request: the setters then name the value they
    // could not set, and the getters for log level and thread count raise a general text.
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
  // Code 999 echoes none of the requests, so now it is the exchange that fails and not the value.
  // The texts change with it: two getters speak of communication, and the setters have a second
  // wording. GetDatabaseNames is the exception, as it returns an empty text and raises nothing.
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
  // The same kind of database opened without a server; the loop below runs one set of checks on a
  // relation from each side.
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
  // Relation handles lie one session lower than table handles, so the division gives Sess - 1.
  EXPECT_EQ(People / 256, Sess - 1);
  ASSERT_EQ(CvxRltnCreateIndex(People, u"ByName", u"Name", 1, 0, nullptr), 0);
  // What holds for the local relation must hold for the remote one, so the checks make no
  // difference between the two.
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
    // Ádám was appended second but comes first in the order of the ByName index on Name, which is
    // active at this point.
    EXPECT_EQ(Rec.Text(2), u"Ádám");
    TCvxTableUsage* Usage = new TCvxTableUsage{};
    EXPECT_EQ(CvxTableGetUsage(C, Usage), 0);
    delete Usage;
    EXPECT_EQ(CvxTableDelete(C), 0);
  }
  const int16_t St = CvxSessCreateStatement(Sess);
  EXPECT_EQ(StatementHandleKind(St), 2);
  // The parameter is declared before the statement is prepared and gets its value afterwards. 16
  // is the type that the Age field was created with.
  ASSERT_EQ(CvxStmtSetSqlText(St, u"SELECT Name FROM people WHERE Age > :a"), 0);
  ASSERT_EQ(CvxStmtAddParam(St, u"a", 16, 0), 0);
  ASSERT_EQ(CvxStmtPrepare(St, 0), 0) << LastError(Sess);
  ASSERT_EQ(CvxStmtSetParam(St, u"a", u"35", 0), 0);
  EXPECT_GE(CvxStmtExecute(St), 0);
  const int16_t Result = CvxStmtCreateResultTableHdl(St);
  EXPECT_EQ(TableHandleKind(Result), 2);
  // Of the ages 30 and 41 just one is above 35.
  EXPECT_EQ(CvxTableGetRowCount(Result), 1);
  // The result table has a handle of its own and is deleted before the statement it came from.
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
    // Gives the messages sent in place of the real reply. An empty list means that the server
    // stays silent, which the client answers with -106 like a hang-up.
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
  // Runs a whole session and notes what each call answers. It does not stop when a step fails:
  // later calls then work with an unusable R or C and have to answer a code as well, without
  // raising.
  auto Session = [&](std::vector<int32_t>& Results) {
    auto Note = [&](int32_t R) { Results.push_back(R); };
    const int16_t Sess = CvxCreateSession(Server.Location(Db).c_str());
    // Handles are noted as 1, which keeps the results free of the numbers handed out; a failure
    // keeps its code.
    Note(Sess > 0 ? 1 : Sess);
    // Without a session there is nothing to go on with, so the list then has a single entry.
    if (Sess <= 0) return;
    TCvxNetParams P{};
    Note(CvxSessGetDefaultNetParams(Sess, &P));
    // Set after the defaults were fetched, so the time-out is 1000 even if the fetch was the
    // faulted request.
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
    // Becomes the last entry: -1 when the handle is gone, 2 when the remote session is still
    // registered.
    Note(SessionHandleKind(Sess));
  };
  // Brings back the starting point between runs: a faulted run may leave its session registered,
  // and its database folder would be in the way of the next creation.
  auto ForgetSessions = [&] {
    for (int16_t h = 1; h <= SessionList().Count(); ++h)
      if (RemoteOfSession(h)) SessionList().DeleteSession(h);
    std::filesystem::remove_all(Folder / "db");
  };
  // An undisturbed run first, to learn how many requests a session sends. N then goes through
  // these positions, which works because a faulted run sends the same requests up to its fault.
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
      // The hook refers to locals of this pass, so it must be removed before the pass ends.
      Server.SetFault([&](int16_t Code, const TBytes&) -> TReplies {
        // Counts from 0, so just request N gets the fault; nullopt lets the server answer the
        // others itself.
        if (Seen++ != N) return std::nullopt;
        FaultedCode = Code;
        return Fault.Reply(Code);
      });
      Session(Results);
      // Taken out before the checks and the cleaning up.
      Server.SetFault(nullptr);
      // If the run had ended before request N, the fault would never have been sent and the checks
      // below would say nothing.
      ASSERT_GT(Seen.load(), N) << Fault.What << " at " << N;
      // The call that was hit is not tracked; it is enough that the fault's code turns up among
      // the results.
      const bool Found = std::find(Results.begin(), Results.end(), Fault.Result) != Results.end() ||
                         (FaultedCode == 1 && Results.front() == Fault.Result);
      EXPECT_TRUE(Found) << Fault.What << " at request " << N << " (" << FaultedCode << ")";
      // A run may end in three ways: the handle deleted, the session still registered, or nothing
      // beyond a failed creation.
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
  // Buffer and guard start with the same 0xEE, and the guard begins right behind the last byte the
  // caller may use.
  explicit TGuarded(size_t Size) : Size(Size), Bytes(Size + kGuard, 0xEE) {}
  template <class T>
  T* As() {
    // Views the same bytes as a record or text, so whatever a call writes through the pointer
    // lands directly in front of the guard.
    return reinterpret_cast<T*>(Bytes.data());
  }
  bool Intact() const {
    // An overrun is noticed when it leaves a value other than 0xEE in one of the guard bytes.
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
  // Fields is a valid reply without kind and code, and Buffer the room in bytes that the call is
  // told about. For plain texts that is two bytes per character including a terminator, so a limit
  // of 8 gives 2 * 9. The list of full-text names counts its zeros within the limit, so there 3
  // gives 2 * 3.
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
  // The fixed seed gives the same damage on each run, so a failure can be repeated. One generator
  // serves all rows, so adding or moving a row changes the damage done to those behind it.
  std::mt19937 Rng(20261219);
  for (const auto& C : Cases) {
    TBytes Reply;
    // Reads Reply by reference: assigning to it below is enough to change the next answer.
    S.Answer = [&](int16_t Code, const TBytes&) -> TReplies { return std::vector<TBytes>{Frame(2, Code, Reply)}; };
    Reply = C.Fields;
    TGuarded Good(C.Buffer);
    // The undamaged reply goes first and must be accepted. If the fields did not fit the request,
    // the damaged ones could all be refused early and never come near the buffer.
    EXPECT_GE(C.Call(Good), 0) << C.What;
    EXPECT_TRUE(Good.Intact()) << C.What;
    for (int i = 0; i < 300; ++i) {
      // Starts from the valid fields each time, so damage does not pile up over the 300 passes.
      Reply = MutateBytes(C.Fields, Rng, 16);
      TGuarded B(C.Buffer);
      const int32_t r = C.Call(B);
      // However damaged, a reply did arrive, so the code for a missing one must not come back.
      EXPECT_TRUE(r != -106 && r != -102) << C.What << " answered " << r;
      // Stops the test at the first overrun, as memory can no longer be relied on after it.
      ASSERT_TRUE(B.Intact()) << C.What << " wrote past its buffer at mutation " << i;
    }
  }
}

}  // namespace

namespace {

TBytes I16(int16_t V) { return Int16Bytes(V); }
TBytes I32(int32_t V) { return Int32Bytes(V); }

// One request of every kind of field the requests carry, as the bytes on
// the wire: handles re-coded, computed and clamped values, records field
// by field, lists, record images, data fields and ANSI texts.
TEST(CvxRemoteSessionTest, RequestImagesOfEveryFieldKind) {
  TScripted S(2);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(3), 2);
  // T travels as 5. Rltn is 519 here and travels as 263, or as its bare number 7 in the requests
  // that name the relation by index, such as 2001 and 2015.
  const int16_t T = 3 * 256 + 5, Rltn = 2 * 256 + 7;
  const int16_t Handles[] = {T, 3 * 256 + 9};
  // ReadOnlyDirs stays empty and is still sent, as the empty text between the station's name and
  // the time-out.
  TCvxNetParams Net{};
  SetField(Net.NetDirs, u"n");
  SetField(Net.PrivateDir, u"p");
  Net.StationNo = 7;
  SetField(Net.StationName, u"s");
  Net.ServerTimeout = 1500;
  TCvxTableInfo Table = Info(u"t", 6);
  Table.EncryptionMethod = 3;
  TCvxFieldSpec F = Field(u"Id", 9, 4);
  F.No = 1;
  F.Options = 2;
  TCvxCheckSpec Check{};
  Check.ConstraintType = 2;
  SetField(Check.Name, u"c");
  SetField(Check.SearchCondition, u"Id>0");
  TCvxIntegrityRuleSpec Rule{};
  SetField(Rule.Name, u"r");
  SetField(Rule.MasterTable, u"m");
  SetField(Rule.MasterIndexSpec, u"mi");
  SetField(Rule.IndexSpec, u"i");
  Rule.InsertAction = 1;
  Rule.UpdateAction = 2;
  Rule.DeleteAction = 3;
  TCvxFullTextDefinition D{};
  SetField(D.IndexTable, u"ix");
  SetField(D.Relation, u"rel");
  // The literal holds a, zero, b, zero and its own closing zero: five units of two bytes, hence
  // 10. Names in this field end in a zero each and one more zero ends the list; on the wire it
  // becomes the text "a,b".
  std::memcpy(D.FieldList, u"a\0b\0", 10);
  D.ContraIndexIsAnsi = 1;
  D.MaxReference = 5;
  D.WorkStep = 6;
  D.UseExistingIndexTable = 1;
  D.ScanHtml = 1;
  D.MinimalMode = 1;
  D.RecordsRead = 7;
  D.SizeOfIndexTable = 8;
  D.SizeOfRelTable = 9;
  TCvxFullTextSearch Search{};
  SetField(Search.Expression, u"x");
  Search.Mask = 3;
  // Made with the library's own encoder, so the row that uses it checks the length in front and
  // the fields around the image, not the layout within it.
  const TBytes SearchImage = CvxRemoteImage::Encode(Search);
  const int32_t Marks[] = {10, 20};
  const int16_t Columns[] = {4, 5};
  const uint8_t Bytes[] = {'a', 'b', 'c'};
  // Goes out as well as in: the locate request carries it as its last byte.
  TCvxBool Exact = 1;
  uint8_t RecordOut[6] = {};
  int16_t Out16 = 0;
  int32_t Row = 0, Col = 0;
  TCvxDatabaseInfo DbInfo{};
  TCvxCheckSpec CheckOut{};
  TCvxTableInfo TableOut{};
  TCvxRltnInfo RltnInfo{};
  TCvxIndexInfoBlock IndexInfo{};
  std::u16string Links;
  const auto Usage = std::make_unique<TCvxTableUsage>();
  const auto Spec = std::make_unique<TCvxFieldSpec>();
  // A null list or record counts as empty whatever count comes with it: no handles with a count of
  // 2 sends 0, and a null record buffer of 6 bytes asks for 0. A null text buffer is treated
  // differently, as its limit is still sent, such as the 5 of request 1009.
  struct {
    const char* What;
    // Some values change on the way. A location loses its server part, so "jokes@srv" is sent as
    // "jokes", and the lock time-out of 100000 is held at 32767, the most its 16-bit field can
    // carry.
    std::function<int32_t()> Call;
    // A list, because one call need not mean one request. The two calls that send a record first
    // ask for its size with 3085; the scripted 0 makes the record that follows empty. The
    // full-text index record with a null target sends nothing at all.
    std::vector<TBytes> Images;
  } Cases[] = {
      {"database of a location", [&] { return R.CvxSessOpenDb(u"jokes@srv", u"u", u"p", -2); },
       {Request(1001, Cat({I16(2), Wide(u"jokes"), Wide(u"u"), Wide(u"p"), I16(-2)}))}},
      {"database to delete", [&] { return R.CvxSessDeleteDatabase(u"x@s", u"k"); },
       {Request(1025, Cat({I16(2), Wide(u"x"), Wide(u"k")}))}},
      {"ANSI text", [&] { return R.CvxSetProjectDir("pd"); }, {Request(1056, Cat({I16(2), I32(2), TBytes{'p', 'd'}}))}},
      {"network record", [&] { return R.CvxSessSetNetParams(&Net); },
       {Request(1039, Cat({I16(2), Wide(u"n"), Wide(u"p"), I32(7), Wide(u"s"), Wide(u""), I32(1500)}))}},
      {"handle list", [&] { return R.CvxSessTokenizeSelection(Handles, 2, 7, nullptr, u"x", 0); },
       {Request(1030, Cat({I16(2), I32(2), I16(5), I16(9), I16(7), Wide(u"x"), I32(0)}))}},
      {"no handle list", [&] { return R.CvxSessTokenizeSelection(nullptr, 2, 7, nullptr, u"", 4); },
       {Request(1030, Cat({I16(2), I32(0), I16(7), Wide(u""), I32(4)}))}},
      {"text room", [&] { return R.CvxSessGetLastError(&Out16, nullptr, 5); }, {Request(1009, Cat({I16(2), I16(5)}))}},
      {"32-bit text room", [&] { return R.CvxSessGetTableNames(nullptr, 9); }, {Request(1006, Cat({I16(2), I32(9)}))}},
      {"database record", [&] { return R.CvxSessGetDbInfo(&DbInfo); }, {Request(1026, I16(2))}},
      {"static links", [&] { return R.CvxSessGetStaticLinks(Links); }, {Request(1027, I16(2))}},
      {"default network record", [&] { return R.CvxSessGetDefaultNetParams(&Net); }, {Request(1055, I16(2))}},
      {"index record", [&] { return R.CvxIndexGetInfo(Rltn, u"i", &IndexInfo); },
       {Request(1033, Cat({I16(263), Wide(u"i")}))}},
      {"parent by index", [&] { return R.CvxRltnGetParentRltn(Rltn, nullptr, nullptr, 3, 4); },
       {Request(2001, Cat({I16(7), I16(3), I16(4)}))}},
      {"restructure: record and all four lists",
       [&] { return R.CvxRltnRestructure(Rltn, &Table, u"k", &F, 1, nullptr, 3, &Check, 1, &Rule, 1); },
       {Request(2004, Cat({I16(263), Wide(u"t"),   I16(6),   Wide(u""),  TBytes{3},      I32(100),  Wide(u"k"),
                           I16(1),   I16(1),       Wide(u"Id"), TBytes{2}, Wide(u""),     Wide(u""), I16(9),
                           I32(4),   I16(0),       I16(0),   I16(0),     I16(1),         I16(2),    Wide(u"c"),
                           Wide(u"Id>0"), I16(1),  Wide(u"r"), Wide(u"m"), Wide(u"mi"),  Wide(u"i"), I16(1),
                           I16(2),   I16(3)}))}},
      {"check record", [&] { return R.CvxRltnGetCheckSpec(Rltn, 3, &CheckOut); },
       {Request(2006, Cat({I16(263), I16(3)}))}},
      {"full-text index record", [&] { return R.CvxRltnGetFulltextIndexSpec(Rltn, 1, nullptr); }, {}},
      {"full-text definition", [&] { return R.CvxRltnCreateFullTextIndex(Rltn, &D); },
       {Request(2022, Cat({I16(263), Wide(u"ix"), Wide(u"rel"), Wide(u"a,b"), Wide(u""), Wide(u""), TBytes{1},
                           Wide(u""), I32(5), I32(6), TBytes{1, 0, 1, 0, 1}, I32(7), I32(8), I32(9)}))}},
      {"full-text refresh", [&] { return R.CvxRltnRefreshFullTextIndex(Rltn, u"f", nullptr, nullptr); },
       {Request(2024, Cat({I16(263), Wide(u"f")}))}},
      {"full-text names", [&] { return R.CvxRltnFullTextIndexGetIndexNames(Rltn, nullptr, 3); },
       {Request(2010, Cat({I16(263), I16(3)}))}},
      {"table record by index", [&] { return R.CvxRltnGetTableInfo(Rltn, &TableOut); }, {Request(2015, I16(7))}},
      {"rule record", [&] { return R.CvxRltnGetIntegrityRuleSpec(Rltn, 2, &Rule); },
       {Request(2018, Cat({I16(263), I16(2)}))}},
      {"relation record", [&] { return R.CvxRltnGetInfo(Rltn, &RltnInfo); }, {Request(2027, I16(263))}},
      {"linked record id", [&] { return R.CvxTableFindLinkedRecordId(T, 3, u"id", &Out16); },
       {Request(3009, Cat({I16(5), I16(3), Wide(u"id")}))}},
      {"access", [&] { return R.CvxTableGetAccess(T, nullptr, 10); }, {Request(3010, I16(5))}},
      {"field record", [&] { return R.CvxTableGetFieldSpec(T, 2, Spec.get()); }, {Request(3025, Cat({I16(5), I16(2)}))}},
      {"column list", [&] { return R.CvxTableBatchMove(T, 3 * 256 + 9, u"s", {1, 2}, 3, 1); },
       {Request(3029, Cat({I16(5), I16(9), Wide(u"s"), I32(2), I32(4), I16(1), I16(2), I16(3), I16(1)}))}},
      {"mark list", [&] { return R.CvxTableSetMarks(T, Marks, 2); },
       {Request(3034, Cat({I16(5), I32(8), I32(10), I32(20), I32(2)}))}},
      {"no mark list", [&] { return R.CvxTableSetMarks(T, nullptr, 2); },
       {Request(3034, Cat({I16(5), I32(0), I32(0)}))}},
      {"range", [&] { return R.CvxTableSetRange(T, Bytes, nullptr, 2, 1, 2); },
       {Request(3035, Cat({I16(5), I32(2), I32(2), TBytes{'a', 'b'}, I32(0), I16(1), I16(2)}))}},
      {"lock time-out held in 16 bits", [&] { return R.CvxTableLock(T, 1, 100000); },
       {Request(3040, Cat({I16(5), I16(1), I16(32767)}))}},
      {"export columns", [&] { return R.CvxTableExportToCvx(T, u"p", Columns, 2, u"c"); },
       {Request(3043, Cat({I16(5), Wide(u"p"), I32(2), I32(4), I16(4), I16(5), Wide(u"c")}))}},
      {"field name", [&] { return R.CvxTableGetFieldName(T, 2, nullptr, 6); }, {Request(3045, Cat({I16(5), I16(2), I16(6)}))}},
      {"locate by text", [&] { return R.CvxTableLocateRec1(T, u"i", u"k", 1, &Out16); },
       {Request(3058, Cat({I16(5), Wide(u"i"), Wide(u"k"), I16(1)}))}},
      {"locate by record", [&] { return R.CvxTableLocateRec2(T, u"i", Bytes, 1, &Exact); },
       {Request(3085, I16(5)), Request(3059, Cat({I16(5), Wide(u"i"), I32(0), I32(0), I16(1), TBytes{1}}))}},
      {"usage", [&] { return R.CvxTableGetUsage(T, Usage.get()); }, {Request(3060, I16(5))}},
      {"related table of the current record", [&] { return R.CvxTableCreateRelTable(T, nullptr, u"f"); },
       {Request(3085, I16(5)), Request(3067, Cat({I16(5), I32(0), I32(0), Wide(u"f")}))}},
      {"token stream", [&] { return R.CvxTableTokenize(T, "tk", u"x", 9); },
       {Request(3069, Cat({I16(5), I32(2), TBytes{'t', 'k'}, I32(1), Wide(u"x", false), I32(9)}))}},
      {"search image", [&] { return R.CvxTableMarkFullText(T, &Search, 1); },
       {Request(3072, Cat({I16(5), I32(static_cast<int32_t>(SearchImage.size())), SearchImage, I16(1)}))}},
      {"record room", [&] { return R.CvxTableGetRecord(T, RecordOut, 6); }, {Request(3086, Cat({I16(5), I32(6)}))}},
      {"no record room", [&] { return R.CvxTableGetRecord(T, nullptr, 6); }, {Request(3086, Cat({I16(5), I32(0)}))}},
      {"record", [&] { return R.CvxTableSetRecord(T, Bytes, 3); },
       {Request(3088, Cat({I16(5), I32(3), I32(3), TBytes{'a', 'b', 'c'}}))}},
      {"blob announced", [&] { return R.CvxTableInitGetBlob(T, 2, 100, &Out16); },
       {Request(3500, Cat({I16(5), I16(2), I32(100)}))}},
      {"blob chunk", [&] { return R.CvxTableSetBlobChunk(T, 4, Bytes, 2); },
       {Request(3504, Cat({I16(5), I32(4), I32(2), TBytes{'a', 'b'}}))}},
      {"wide memo", [&] { return R.CvxTableGetWideBlob(T, 2, RecordOut, 6); },
       {Request(3051, Cat({I16(5), I16(2), I32(6)}))}},
      {"error position", [&] { return R.CvxStmtGetErrorPos(T, &Row, &Col); }, {Request(4000, I16(5))}},
      {"parameter value", [&] { return R.CvxStmtSetParam(T, u"a", u"35", 0); },
       {Request(4006, Cat({I16(5), Wide(u"a"), Wide(u"35"), I32(0)}))}},
  };
  for (const auto& C : Cases) {
    S.Server.ClearRequests();
    // The result is ignored. The default reply is a bare 0, too short for the calls that expect
    // more fields, but by then their request has gone out and been recorded.
    C.Call();
    EXPECT_EQ(S.Server.Requests(), C.Images) << C.What;
  }
}


// The reply of every kind of field lands in the caller's variables: values
// through pointers, texts of both forms, records field by field, images and
// data; a failed result leaves the record it would have filled alone.
TEST(CvxRemoteSessionTest, RepliesOfEveryFieldKindFillTheCallersVariables) {
  TScripted S(2);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(3), 2);
  const int16_t T = 3 * 256 + 5, Rltn = 2 * 256 + 7;
  TBytes Reply;
  S.Answer = [&](int16_t Code, const TBytes&) -> TReplies { return std::vector<TBytes>{Frame(2, Code, Reply)}; };
  // Sets the fields alone; the hook adds kind and code for whichever request comes next.
  auto Answer = [&](const TBytes& Fields) { Reply = Fields; };

  int16_t Kind = 0;
  Answer(Cat({I32(77), I16(3)}));
  EXPECT_EQ(R.CvxTableFindLinkedRecordId(T, 1, u"x", &Kind), 77);
  EXPECT_EQ(Kind, 3);
  Answer(Cat({I32(5), I16(1)}));
  EXPECT_EQ(R.CvxTableLocateRec1(T, u"i", u"k", 1, &Kind), 5);
  EXPECT_EQ(Kind, 1);
  Answer(Cat({I32(10), I16(-4)}));
  EXPECT_EQ(R.CvxTableInitGetBlob(T, 2, 100, &Kind), 10);
  EXPECT_EQ(Kind, -4);
  int32_t Row = 0, Col = 0;
  Answer(Cat({I16(-1), I32(3), I32(4)}));
  // The position is delivered although the result is negative, unlike the field record further
  // down, which a failed result leaves as it was.
  EXPECT_EQ(R.CvxStmtGetErrorPos(T, &Row, &Col), -1);
  EXPECT_EQ(std::pair(Row, Col), std::pair(3, 4));

  TCvxChar A[8], B[8];
  Answer(Cat({I16(261), Wide(u"abc"), Wide(u"de")}));
  // Of the two texts in one reply each goes to its own buffer, and the relation handle 261 is
  // re-coded to 517.
  EXPECT_EQ(R.CvxRltnGetParentRltn(Rltn, A, B, 7, 7), 2 * 256 + 5);
  EXPECT_EQ(std::u16string(A) + u"|" + std::u16string(B), u"abc|de");
  Answer(Cat({I16(0), Wide(u"name")}));
  // A limit of 2 keeps "na" and a terminator; the rest of the text is dropped and the call still
  // succeeds.
  EXPECT_EQ(R.CvxTableGetFieldName(T, 1, A, 2), 0);
  EXPECT_EQ(std::u16string(A), u"na");
  Answer(Cat({I16(0), Wide(u"rel")}));
  EXPECT_EQ(R.CvxRltnFullTextIndexGetRelationNames(Rltn, Rltn, A, 7), 0);
  EXPECT_EQ(std::u16string(A), u"rel");
  Answer(Cat({I16(0), I32(3), Wide(u"acc", false)}));
  EXPECT_EQ(R.CvxTableGetAccess(T, A, 7), 0);
  EXPECT_EQ(std::u16string(A), u"acc");
  Answer(Cat({I32(9), I32(3), Wide(u"a;b", false)}));
  // The result 9 is passed on as it came and has nothing to do with the three characters that
  // arrive.
  EXPECT_EQ(R.CvxSessGetTableNames(A, 7), 9);
  EXPECT_EQ(std::u16string(A), u"a;b");
  std::u16string Links;
  Answer(Cat({I16(0), I32(2), Wide(u"ln", false)}));
  EXPECT_EQ(R.CvxSessGetStaticLinks(Links), 0);
  EXPECT_EQ(Links, u"ln");
  // The filler shows how far the call writes. The count of 4 covers a, zero, b and zero, and A[4]
  // keeps its mark, so no further terminator is added to such a list.
  std::fill(std::begin(A), std::end(A), u'#');
  Answer(Cat({I16(0), I32(4), Wide(u"a", true), Wide(u"b", true)}));
  EXPECT_EQ(R.CvxRltnFullTextIndexGetIndexNames(Rltn, A, 5), 0);
  EXPECT_EQ(std::u16string(A, 5), std::u16string(u"a\0b\0#", 5));

  const auto F = std::make_unique<TCvxFieldSpec>();
  Answer(Cat({I16(0), I16(1), Wide(u"Name"), TBytes{5}, Wide(u"r"), Wide(u"s"), I16(18), I32(30), I16(4), I16(62)}));
  EXPECT_EQ(R.CvxTableGetFieldSpec(T, 1, F.get()), 0);
  EXPECT_EQ(std::tuple(F->No, FieldText(F->Name), F->Options, FieldText(F->RangeOrFormula), FieldText(F->SelectOrLink),
                       F->FldType, F->Param, F->InternalPosition, F->InternalSize),
            std::tuple(1, u"Name", 5, u"r", u"s", 18, 30, 4, 62));
  // The 9 behind the failed result stands where the field's number would be; it must not replace
  // the 1 from the reply before.
  Answer(Cat({I16(-5), I16(9)}));
  EXPECT_EQ(R.CvxTableGetFieldSpec(T, 1, F.get()), -5);
  EXPECT_EQ(F->No, 1);
  TCvxTableInfo Table{};
  Answer(Cat({I16(0), Wide(u"t"), I16(6), Wide(u"hu"), TBytes{2}, I32(100)}));
  EXPECT_EQ(R.CvxRltnGetTableInfo(Rltn, &Table), 0);
  EXPECT_EQ(std::tuple(FieldText(Table.FileName), Table.Level, FieldText(Table.Language), Table.EncryptionMethod,
                       Table.Capacity),
            std::tuple(u"t", 6, u"hu", 2, 100));
  TCvxIntegrityRuleSpec Rule{};
  Answer(Cat({I16(0), Wide(u"r"), Wide(u"m"), Wide(u"mi"), Wide(u"i"), I16(1), I16(2), I16(3)}));
  EXPECT_EQ(R.CvxRltnGetIntegrityRuleSpec(Rltn, 0, &Rule), 0);
  EXPECT_EQ(std::tuple(FieldText(Rule.Name), FieldText(Rule.MasterTable), FieldText(Rule.MasterIndexSpec),
                       FieldText(Rule.IndexSpec), Rule.InsertAction, Rule.UpdateAction, Rule.DeleteAction),
            std::tuple(u"r", u"m", u"mi", u"i", 1, 2, 3));
  TCvxFullTextIndexSpec Ft{};
  Answer(Cat({I16(0), Wide(u"f"), Wide(u"a,b"), Wide(u" "), Wide(u"d")}));
  EXPECT_EQ(R.CvxRltnGetFulltextIndexSpec(Rltn, 0, &Ft), 0);
  EXPECT_EQ(std::tuple(FieldText(Ft.Name), FieldText(Ft.Fields), FieldText(Ft.Separators), FieldText(Ft.Dictionary)),
            std::tuple(u"f", u"a,b", u" ", u"d"));
  TCvxNetParams Net{};
  // Filled with marks to show that the record is cleared before the reply goes in: behind "U"
  // there are two zeros, where writing a terminator alone would leave a mark.
  std::fill(std::begin(Net.StationName), std::end(Net.StationName), u'#');
  Answer(Cat({I16(0), Wide(u"AUTO"), Wide(u""), I32(9), Wide(u"U"), Wide(u"ro"), I32(20000)}));
  EXPECT_EQ(R.CvxSessGetDefaultNetParams(&Net), 0);
  EXPECT_EQ(std::tuple(FieldText(Net.NetDirs), FieldText(Net.PrivateDir), Net.StationNo, FieldText(Net.ReadOnlyDirs),
                       Net.ServerTimeout),
            std::tuple(u"AUTO", u"", 9u, u"ro", 20000));
  EXPECT_EQ(std::u16string(Net.StationName, 3), std::u16string(u"U\0\0", 3)) << "the record starts empty";
  TCvxIndexInfoBlock Index{};
  Answer(Cat({I16(0), Wide(u"i"), I16(8), I16(1), I16(2), I32(5), I32(0), I32(4096)}));
  EXPECT_EQ(R.CvxIndexGetInfo(Rltn, u"i", &Index), 0);
  EXPECT_EQ(std::tuple(FieldText(Index.Name), Index.KeySize, Index.Order, Index.Height, Index.Cap, Index.PageSize),
            std::tuple(u"i", 8, 1, 2, 5, 4096));

  TCvxDatabaseInfo Db{};
  // The 4 is the length in bytes of the image behind it, two 16-bit numbers.
  Answer(Cat({I16(0), I32(4), I16(2), I16(3)}));
  EXPECT_EQ(R.CvxSessGetDbInfo(&Db), 0);
  EXPECT_EQ(Db.ManagementLevel, 2);
  EXPECT_EQ(Db.EncryptionMethod, 3);
  TCvxCheckSpec Check{};
  SetField(Check.Name, u"c");
  Check.ConstraintType = 9;
  const TBytes CheckImage = CvxRemoteImage::Encode(Check);
  // The image was encoded with type 9, and the receiving record is now emptied and set to 4, so
  // the check below can tell whose value survives.
  Check = TCvxCheckSpec{};
  Check.ConstraintType = 4;
  Answer(Cat({I16(0), I32(static_cast<int32_t>(CheckImage.size())), CheckImage}));
  EXPECT_EQ(R.CvxRltnGetCheckSpec(Rltn, 0, &Check), 0);
  EXPECT_EQ(Check.ConstraintType, 4) << "the kind of constraint stays the caller's";
  EXPECT_EQ(FieldText(Check.Name), u"c");
  // Room for four bytes and a reply of three: the last 9 has to stay.
  uint8_t Record[4] = {9, 9, 9, 9};
  Answer(Cat({I16(0), I32(3), TBytes{1, 2, 3}}));
  EXPECT_EQ(R.CvxTableGetRecord(T, Record, 4), 0);
  EXPECT_EQ(TBytes(Record, Record + 4), (TBytes{1, 2, 3, 9}));
  TCvxBool Exact = 0;
  Reply = {};
  // Both calls first ask for the record's size and learn that it is 2, which tells them how much
  // of Record to send. The request after it gets the result 6 and a byte of 1: the locate call
  // returns the 6 and stores the byte in Exact, and the relation call turns the 6 into the table
  // handle 3 * 256 + 6 = 774.
  S.Answer = [&](int16_t Code, const TBytes&) -> TReplies {
    if (Code == CvxRq::TableGetRecordSize) return std::vector<TBytes>{Frame(2, Code, I16(2))};
    return std::vector<TBytes>{Frame(2, Code, Cat({I32(6), TBytes{1}}))};
  };
  EXPECT_EQ(R.CvxTableLocateRec2(T, u"i", Record, 1, &Exact), 6);
  EXPECT_EQ(Exact, 1);
  EXPECT_EQ(R.CvxTableCreateRelTable(T, Record, u"f"), 3 * 256 + 6);
  // A wide memo's text comes in messages of its own after the result.
  S.Answer = [&](int16_t Code, const TBytes&) -> TReplies {
    // The two later messages have no kind or code in front: the first is the length in bytes, the
    // second the text itself.
    return std::vector<TBytes>{Frame(2, Code, I32(4)), I32(4), Wide(u"xy", false)};
  };
  std::fill(std::begin(Record), std::end(Record), 9);
  EXPECT_EQ(R.CvxTableGetWideBlob(T, 2, Record, 4), 4);
  // The size of 4 is in bytes and the text fills them all, so no terminator is written.
  EXPECT_EQ(TBytes(Record, Record + 4), Wide(u"xy", false));
}


// The server-level requests on the wire, and their replies' values.
TEST(CvxRemoteSessionTest, ServerLevelRequestImages) {
  TScripted S(1);
  TCvxRemoteSession R(S.Server.Location(u"db"));
  ASSERT_EQ(R.Initialize(2), 1);
  // Three shapes of reply: a counted text, a result followed by a counted text, and for the other
  // requests a bare 3. The setters accept that 3 and raise nothing, where -1 made them raise in
  // the earlier test.
  S.Answer = [](int16_t Code, const TBytes&) -> TReplies {
    if (Code == CvxRq::GetHomeDirectory || Code == CvxRq::GetDatabaseNames)
      return std::vector<TBytes>{Frame(2, Code, Cat({I32(2), Wide(u"/h", false)}))};
    if (Code == CvxRq::GetErrorMsg) return std::vector<TBytes>{Frame(2, Code, Cat({I16(5), I32(1), Wide(u"e", false)}))};
    return std::vector<TBytes>{Frame(2, Code, I16(3))};
  };
  TCvxChar Msg[4] = {};
  EXPECT_EQ(R.CvxGetVersion(), 3);
  // The limit of 3 leaves one element of Msg for the terminator, and the result 5 is returned
  // whatever the length of the text.
  EXPECT_EQ(R.CvxGetErrorMsg(-34, Msg, 3), 5);
  EXPECT_EQ(std::u16string(Msg), u"e");
  EXPECT_EQ(R.GetHomeDirectory(), u"/h");
  R.SetHomeDirectory(u"/x");
  EXPECT_EQ(R.GetLogLevel(), 3);
  R.SetLogLevel(2);
  EXPECT_EQ(R.GetThreadCount(), 3);
  R.SetThreadCount(4);
  EXPECT_EQ(R.GetDatabaseNames(), u"/h");
  R.SetDatabaseNames(u"a;b");
  // Codes 2 to 11 in the order of the calls. These requests carry no session number, unlike those
  // at session level, and their texts go with a 32-bit count and no terminator.
  EXPECT_EQ(S.Sent(), (std::vector<TBytes>{Request(2), Request(3, Cat({I16(-34), I16(3)})), Request(4),
                                           Request(5, Cat({I32(2), Wide(u"/x", false)})), Request(6),
                                           Request(7, I16(2)), Request(8), Request(9, I16(4)), Request(10),
                                           Request(11, Cat({I32(3), Wide(u"a;b", false)}))}));
}


// A request the local interface has no function for gets a reply of its
// own shape that says so: a 32-bit result, and its text or record fields
// empty, not a reply the client must take for a malformed one.
TEST(CvxRemoteSessionTest, RequestsWithoutALocalFunctionAnswerNotSupported) {
  // The test server answers by itself here, without a script, and no database is opened: these
  // answers do not depend on T or 257 leading to anything.
  TCvxRemoteTestServer Server;
  TCvxRemoteSession R(Server.Location(u"db"));
  ASSERT_GT(R.Initialize(2), 0);
  const int16_t T = 2 * 256 + 1;
  TCvxRltnInfo Info{};
  // Links and Name start with a text of their own, so the checks below can see that the empty
  // fields of the reply were taken over although the calls fail.
  std::u16string Links = u"x";
  TCvxChar Name[8] = {u'#', 0};
  int32_t Marks[2] = {};
  uint8_t Text[4] = {};
  EXPECT_EQ(R.CvxTableMark(T, u"x", 0), kNotSupportedRemote);
  EXPECT_EQ(R.CvxTableGetMarks(T, Marks, 2), kNotSupportedRemote);
  EXPECT_EQ(R.CvxTableGetWideBlob(T, 1, Text, 4), kNotSupportedRemote);
  EXPECT_EQ(R.CvxRltnGetInfo(257, &Info), kNotSupportedRemote);
  EXPECT_EQ(R.CvxSessGetStaticLinks(Links), kNotSupportedRemote);
  EXPECT_EQ(Links, u"");
  EXPECT_EQ(R.CvxTableGetFieldName(T, 1, Name, 7), kNotSupportedRemote);
  EXPECT_EQ(std::u16string(Name), u"");
  R.Uninitialize();
}

}  // namespace

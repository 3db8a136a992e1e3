// The test server: every request decoded field by field in the order the
// remote session writes them, served by the local flat interface function
// of the same name, its results written back as the reply. The library's
// dispatch (CvxRemoteDispatch.h) serves the requests; the server-level
// requests, the session's end and the blob transfers, whose state the
// server keeps, are served here.
#include "engine/access/tests/CvxRemoteTestServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "engine/access/remote/CvxRemoteDispatch.h"
#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/foundation/kqMemory.h"
#include "platform/rtl/Unicode.h"

namespace CvxRemoteTest {

namespace {

using namespace CvxFlatApi;

constexpr uint32_t kPollMs = 50;
constexpr uint32_t kWriteMs = 10000;
constexpr uint32_t kRequestMs = 10000;
// While the server drives the client's clock: how often it moves it, and by
// how much (more than any time-out a client sets).
constexpr int kSilentPollMs = 2;
constexpr int64_t kJumpMs = 3600 * 1000;

std::u16string UniqueServerName() {
  static std::atomic<int> Counter{0};
  return Utf8ToUtf16("cvxtest" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
}

bool WriteMessage(int32_t Handle, const TBytes& Bytes) {
  uint32_t Written = 0;
  return OsPipeWrite(Handle, Bytes.data(), static_cast<uint32_t>(Bytes.size()), kWriteMs, Written);
}

// What the server keeps of one client.
struct TConnection {
  int32_t Handle = -1;
  int16_t Sess = 0;
  int16_t Code = 0;
  std::u16string HomeDirectory = u"/";
  std::u16string DatabaseNames;
  int16_t LogLevel = 0;
  int16_t ThreadCount = 1;
  // Blob transfers by table handle: the value read or being written.
  struct TBlob {
    int16_t FieldNo = 0;
    int32_t Size = 0;
    bool Read = false;
    TBytes Bytes;
  };
  std::map<int16_t, TBlob> Blobs;
};

int16_t Progress(int32_t Achieved, int32_t Total, void* Param) {
  auto* C = static_cast<TConnection*>(Param);
  TBytes Fields = Int32Bytes(Achieved);
  const TBytes T = Int32Bytes(Total);
  Fields.insert(Fields.end(), T.begin(), T.end());
  WriteMessage(C->Handle, Frame(CVX_MSG_PROGRESS, C->Code, Fields));
  return 0;
}

// Decodes one request the library's dispatch leaves to the server and
// writes the reply's fields.
class TRequest {
 public:
  TRequest(TConnection& C, TCvxFormatter& In, TCvxFormatter& Out) : C(C), In(In), Out(Out) {}

  void Serve();

 private:
  int16_t I16() { return In.ReadInt16(); }
  int32_t I32() { return In.ReadInt32(); }
  TBytes Data() {
    const int32_t N = In.ReadInt32();
    if (N < 0 || N > In.Stream().GetSize() - In.Stream().Position()) throw std::runtime_error("bad data field");
    TBytes D(static_cast<size_t>(N));
    In.ReadData(D.data(), N);
    return D;
  }

  void R16(int32_t V) { Out.WriteInt16(static_cast<int16_t>(V)); }
  void R32(int32_t V) { Out.WriteInt32(V); }
  void RText(const std::u16string& S) { Out.WriteLPString(S); }

  void Server();
  void Blob();

  TConnection& C;
  TCvxFormatter& In;
  TCvxFormatter& Out;
};

void TRequest::Serve() {
  const int16_t Code = C.Code;
  if (CvxRemoteDispatch::Serve(Code, C.Sess, In, Out, Progress, &C)) return;
  if (Code < 1000)
    Server();
  else if (Code == CvxRq::SessDelete) {
    const int16_t S = I16();
    const int16_t r = CvxSessDelete(S);
    if (S == C.Sess) C.Sess = 0;
    R16(r);
  } else if (Code >= CvxRq::TableInitGetBlob && Code <= CvxRq::TableDoneSetBlob)
    Blob();
  else
    R16(kNotSupportedRemote);
}

void TRequest::Server() {
  switch (C.Code) {
    case CvxRq::CreateSession: {
      auto [Db, Version, Minor] = std::tuple{In.GetPWideChar(), I16(), I16()};
      (void)Db;
      (void)Minor;
      if (Version != kInterfaceVersion) return R16(-202);
      if (C.Sess <= 0) C.Sess = CvxCreateSession(u"");
      return R16(C.Sess);
    }
    case CvxRq::GetHomeDirectory:
      return RText(C.HomeDirectory);
    case CvxRq::SetHomeDirectory: {
      const std::u16string Dir = In.ReadWideString();
      if (Dir.empty()) return R16(-1);
      C.HomeDirectory = Dir;
      return R16(0);
    }
    case CvxRq::GetLogLevel:
      return R16(C.LogLevel);
    case CvxRq::SetLogLevel: {
      const int16_t Level = I16();
      if (Level < 0) return R16(-1);
      C.LogLevel = Level;
      return R16(0);
    }
    case CvxRq::GetThreadCount:
      return R16(C.ThreadCount);
    case CvxRq::SetThreadCount: {
      const int16_t Count = I16();
      if (Count < 1) return R16(-1);
      C.ThreadCount = Count;
      return R16(0);
    }
    case CvxRq::GetDatabaseNames:
      return RText(C.DatabaseNames);
    case CvxRq::SetDatabaseNames:
      C.DatabaseNames = In.ReadWideString();
      return R16(0);
    default:
      return R16(kNotSupportedRemote);
  }
}

// The blob transfers, whose state between requests the server keeps.
void TRequest::Blob() {
  const int16_t T = I16();
  switch (C.Code) {
    case CvxRq::TableInitGetBlob: {
      auto [Field, Max] = std::tuple{I16(), I32()};
      int16_t Type = 0;
      const int32_t r = CvxTableInitGetBlob(T, Field, Max, &Type);
      C.Blobs[T] = TConnection::TBlob{Field, std::max(r, 0), false, {}};
      R32(r);
      return Out.WriteWord(static_cast<uint16_t>(Type));
    }
    case CvxRq::TableGetBlobChunk: {
      // The local transfer hands the whole value at once: the server reads
      // it with the first chunk and serves the chunks from its copy.
      auto [Offset, Size] = std::tuple{I32(), I32()};
      TConnection::TBlob& B = C.Blobs[T];
      if (!B.Read) {
        B.Bytes.resize(static_cast<size_t>(B.Size));
        const int16_t r = CvxTablePerformGetBlob(T, B.Bytes.data(), B.Size);
        if (r < 0) return R16(r);
        B.Read = true;
      }
      if (Offset < 0 || Size < 0 || Offset > B.Size || Size > B.Size - Offset) return R16(kBufferTooSmall);
      R16(0);
      return Out.WriteData(B.Bytes.data() + Offset, Size);
    }
    case CvxRq::TableGetBlobDone:
      C.Blobs.erase(T);
      return R16(0);
    case CvxRq::TableInitSetBlob: {
      auto [Field, Size] = std::tuple{I16(), I32()};
      if (Size <= 0) return R16(CvxTableSetBlob(T, Field, u"", 0));
      C.Blobs[T] = TConnection::TBlob{Field, Size, false, TBytes(static_cast<size_t>(Size))};
      return R16(0);
    }
    case CvxRq::TableSetBlobChunk: {
      auto [Start, Chunk] = std::tuple{I32(), Data()};
      auto It = C.Blobs.find(T);
      if (It == C.Blobs.end()) return R16(-56);
      TConnection::TBlob& B = It->second;
      if (Start < 0 || Start > B.Size || static_cast<int32_t>(Chunk.size()) > B.Size - Start)
        return R16(kBufferTooSmall);
      std::copy(Chunk.begin(), Chunk.end(), B.Bytes.begin() + Start);
      return R16(0);
    }
    case CvxRq::TableDoneSetBlob: {
      auto It = C.Blobs.find(T);
      if (It == C.Blobs.end()) return R16(-56);
      const TConnection::TBlob B = std::move(It->second);
      C.Blobs.erase(It);
      return R16(CvxTableSetBlob(T, B.FieldNo, B.Bytes.data(), B.Size));
    }
    default:
      R16(kNotSupportedRemote);
  }
}

}  // namespace

const TBytes& HangUp() {
  static const TBytes Marker = {0xFF, 0xFF, 0xFF};
  return Marker;
}

TBytes Int16Bytes(int16_t Value) { return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8)}; }

TBytes Int32Bytes(int32_t Value) {
  return {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8), static_cast<uint8_t>(Value >> 16),
          static_cast<uint8_t>(Value >> 24)};
}

TBytes Frame(int16_t Kind, int16_t Echo, const TBytes& Fields) {
  TBytes B = Int16Bytes(Kind);
  const TBytes E = Int16Bytes(Echo);
  B.insert(B.end(), E.begin(), E.end());
  B.insert(B.end(), Fields.begin(), Fields.end());
  return B;
}

TCvxRemoteTestServer::TCvxRemoteTestServer() : FServerName(UniqueServerName()) {
  FServer = std::make_unique<TOsPipeServer>("\\\\" + Utf16ToUtf8(FServerName) + "\\pipe\\" +
                                            Utf16ToUtf8(CVX_SERVER_PIPE_NAME));
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

TCvxRemoteTestServer::~TCvxRemoteTestServer() {
  FStop = true;
  FAcceptor.join();
  for (std::thread& T : FClients) T.join();
}

void TCvxRemoteTestServer::SetFault(TFaultScript Script) {
  std::lock_guard<std::mutex> Lock(FMutex);
  FFault = std::move(Script);
}

std::vector<TBytes> TCvxRemoteTestServer::Requests() {
  std::lock_guard<std::mutex> Lock(FMutex);
  return FRequests;
}

void TCvxRemoteTestServer::ClearRequests() {
  std::lock_guard<std::mutex> Lock(FMutex);
  FRequests.clear();
}

void TCvxRemoteTestServer::AcceptLoop() {
  while (!FStop) {
    const int32_t Handle = FServer->Accept(kPollMs);
    if (Handle < 0) continue;
    std::lock_guard<std::mutex> Lock(FMutex);
    FClients.emplace_back([this, Handle] { Serve(Handle); });
  }
}

void TCvxRemoteTestServer::Serve(int32_t Handle) {
  TConnection C;
  C.Handle = Handle;
  TOsPipeOverlapped Overlapped;
  std::vector<uint8_t> Buffer(OS_PIPE_MAX_MESSAGE);
  // From the first request left unanswered on, every wait of the client
  // ends in a time-out (it drops one reply more than it gets), so the
  // server moves the driven clock past its time-outs whenever it is idle.
  bool Silenced = false;
  while (!FStop) {
    pollfd P{Handle, POLLIN, 0};
    if (::poll(&P, 1, Silenced ? kSilentPollMs : kPollMs) <= 0) {
      if (Silenced) FClock.Advance(kJumpMs);
      continue;
    }
    uint32_t Got = 0;
    if (OsPipeRead(Handle, Overlapped, Buffer.data(), OS_PIPE_MAX_MESSAGE, kRequestMs, Got) != OS_ERROR_SUCCESS) break;
    const TBytes Request(Buffer.begin(), Buffer.begin() + Got);
    if (Got < 4) break;
    C.Code = static_cast<int16_t>(Request[2] | Request[3] << 8);
    std::optional<std::vector<TBytes>> Faulty;
    {
      std::lock_guard<std::mutex> Lock(FMutex);
      FRequests.push_back(Request);
      if (FFault) Faulty = FFault(C.Code, Request);
    }
    if (Faulty && !Faulty->empty() && Faulty->front() == HangUp()) break;
    Silenced = Silenced || (Faulty && Faulty->empty() && FDriven);
    if (Faulty) {
      for (const TBytes& M : *Faulty) WriteMessage(Handle, M);
      continue;
    }
    TkqMemoryStream InStream, OutStream;
    InStream.Write(Request.data(), static_cast<int32_t>(Request.size()));
    InStream.SetPosition(4);
    TCvxFormatter In(InStream), Out(OutStream);
    Out.WriteInt16(CVX_MSG_REPLY);
    Out.WriteInt16(C.Code);
    try {
      TRequest(C, In, Out).Serve();
    } catch (const std::exception&) {
      // A request the server cannot decode gets no reply, as from a server
      // that drops a broken connection.
      break;
    }
    WriteMessage(Handle, TBytes(OutStream.Memory(), OutStream.Memory() + OutStream.GetSize()));
  }
  if (C.Sess > 0) CvxSessDelete(C.Sess);
  OsPipeClose(Handle);
}

TDrivenClientTime::TDrivenClientTime(TCvxRemoteTestServer& Server) : FServer(Server) {
  TCvxClientNamedPipe::SetClock(&FServer.FClock);
  FServer.FDriven = true;
}

TDrivenClientTime::~TDrivenClientTime() {
  FServer.FDriven = false;
  TCvxClientNamedPipe::SetClock(nullptr);
}

namespace {

std::mutex SharedMutex;
std::unique_ptr<TCvxRemoteTestServer> Shared;

// The shared server stops when the tests end, while the engine's
// process-wide state that its connections release is still there.
class TSharedServerStop : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard<std::mutex> Lock(SharedMutex);
    Shared.reset();
  }
};

[[maybe_unused]] const ::testing::Environment* const SharedServerStop =
    ::testing::AddGlobalTestEnvironment(new TSharedServerStop);

}  // namespace

TCvxRemoteTestServer* SharedServer() {
  static const bool Remote = [] {
    const char* Kind = std::getenv("CVX_FLATAPI_SESSION");
    return Kind && std::string(Kind) == "remote";
  }();
  if (!Remote) return nullptr;
  std::lock_guard<std::mutex> Lock(SharedMutex);
  if (!Shared) Shared = std::make_unique<TCvxRemoteTestServer>();
  return Shared.get();
}

}  // namespace CvxRemoteTest

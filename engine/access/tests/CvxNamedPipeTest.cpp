/*
 * Runs the client end of the named pipe against a real server end in the same process: connecting,
 * a request with its reply, replies that are too long, late or broken, and sends that are refused.
 * TPeer accepts one client on its own thread and runs a script on the connection, while the test
 * body acts as the client. The peer has to exist before the client connects, since its server is
 * what makes the pipe's name known. Failures are compared by their exception text through ErrorOf.
 */
#include "engine/access/remote/CvxNamedPipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/access/remote/CvxFormatter.h"
#include "platform/os/RtlException.h"
#include "platform/text/Unicode.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Bounds each wait of the peer, so a test whose other side never acts fails instead of hanging.
constexpr uint32_t kPeerWait = 5000;

std::u16string UniquePipeName() {
  // The process id keeps test runs at the same time apart, and the counter keeps the pipes of one
  // run apart. The counter is a plain int, so names must be drawn on one thread; TPeer draws its
  // name in the constructor, before its own thread starts.
  static int counter = 0;
  return Utf8ToUtf16("CvxNamedPipeTest" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
}

TBytes PeerRead(int32_t Handle) {
  // One record per thread, used again by later reads on that thread; as each TPeer has a thread of
  // its own, peers do not share it.
  static thread_local TOsPipeOverlapped overlapped;
  TBytes bytes(65536);
  uint32_t got = 0;
  uint32_t code = OsPipeRead(Handle, overlapped, bytes.data(), static_cast<uint32_t>(bytes.size()), kPeerWait, got);
  EXPECT_EQ(code, OS_ERROR_SUCCESS);
  bytes.resize(got);
  return bytes;
}

void PeerWrite(int32_t Handle, const TBytes& Bytes) {
  uint32_t written = 0;
  EXPECT_TRUE(OsPipeWrite(Handle, Bytes.data(), static_cast<uint32_t>(Bytes.size()), kPeerWait, written));
}

// Bytes no well-behaved server sends: a frame cut short or a bad header.
void PeerWriteRaw(int32_t Handle, const TBytes& Bytes) {
  // Goes straight to the socket, without the length header that frames a message, so a script can
  // send a header of its own choice. MSG_NOSIGNAL makes a client that has gone show up as a failed
  // check, not as a signal that ends the process.
  EXPECT_EQ(::send(Handle, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
}

// A server on its own thread that accepts one client and runs Script on the
// connection, which it closes afterwards.
class TPeer {
 public:
  explicit TPeer(std::function<void(int32_t)> Script)
      : FThread([this, Script = std::move(Script)] {
          int32_t handle = FServer.Accept(kPeerWait);
          // Leaves just the thread's function: without a client in time the script is skipped, and
          // the join in the destructor still returns.
          ASSERT_GE(handle, 0);
          Script(handle);
          OsPipeClose(handle);
        }) {}
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;
  // The thread uses FServer and the script through this object, so it has to finish before the
  // members are destroyed.
  ~TPeer() { FThread.join(); }

  const std::u16string& Name() const { return FName; }

 private:
  std::u16string FName = UniquePipeName();
  TOsPipeServer FServer{"\\\\.\\pipe\\" + Utf16ToUtf8(FName)};
  // Must stay the last member: the thread starts as soon as it is initialised and uses FServer,
  // which needs FName.
  std::thread FThread;
};

std::string ErrorOf(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const ERtlException& e) {
    return e.what();
  }
  return "no error";
}

TEST(CvxNamedPipeTest, NewPipeNamesTheServerAndDoesNotConnect) {
  TCvxClientNamedPipe pipe(u"db-host", u"CorvoDBServer6");
  EXPECT_EQ(pipe.PipeName(), u"\\\\db-host\\pipe\\CorvoDBServer6");
  EXPECT_EQ(pipe.ReadTimeout(), 30000u);
  EXPECT_FALSE(pipe.OnDataReceived());
  EXPECT_EQ(ErrorOf([&] { pipe.SendBuffer("x", 1); }), "The handle is invalid.");
  char buffer[4];
  EXPECT_EQ(ErrorOf([&] { pipe.ReceiveBuffer(buffer, 4); }), "The handle is invalid.");
  pipe.Disconnect();
  pipe.Disconnect();
}

TEST(CvxNamedPipeTest, ConnectFailsWithoutServerAndCanBeRetried) {
  std::u16string name = UniquePipeName();
  TCvxClientNamedPipe pipe(u".", name);
  EXPECT_EQ(ErrorOf([&] { pipe.Connect(); }), "The system cannot find the file specified.");
  TCvxClientNamedPipe badName(u"a/b", name);
  EXPECT_EQ(ErrorOf([&] { badName.Connect(); }),
            "The filename, directory name, or volume label syntax is incorrect.");

  TOsPipeServer server("\\\\.\\pipe\\" + Utf16ToUtf8(name));
  // The same object that failed above connects now. Connect returns before Accept is called, so no
  // second thread is needed here.
  EXPECT_EQ(ErrorOf([&] { pipe.Connect(); }), "no error");
  int32_t peer = server.Accept(kPeerWait);
  EXPECT_GE(peer, 0);
  OsPipeClose(peer);
}

TEST(CvxNamedPipeTest, RequestAndReplyThroughTheFormatter) {
  TPeer peer([](int32_t h) {
    EXPECT_EQ(PeerRead(h), (TBytes{1, 0, 2, 0}));
    PeerWrite(h, {2, 0, 2, 0, 0xA6, 0x1F});
  });
  TCvxClientNamedPipe pipe(u".", peer.Name());
  pipe.Connect();
  TkqMemoryStream stream;
  // The stream's memory also takes the reply, so room is reserved beyond the 4 bytes of the
  // request; the receive limit below is the capacity, not the size.
  stream.SetCapacity(8192);
  TCvxFormatter f(stream);
  f.WriteInt16(1);
  f.WriteInt16(2);
  pipe.SendBuffer(stream.Memory(), static_cast<int32_t>(stream.GetSize()));

  int32_t got = pipe.ReceiveBuffer(stream.Memory(), stream.Capacity());
  EXPECT_EQ(got, 6);
  // The pipe wrote into the memory behind the stream's back, so the size must be set by hand. Six
  // bytes hold three 16-bit numbers, and the fourth read finds the end.
  stream.SetSize(got);
  stream.SetPosition(0);
  EXPECT_EQ(f.ReadInt16(), 2);
  EXPECT_EQ(f.ReadInt16(), 2);
  EXPECT_EQ(f.ReadInt16(), 8102);
  EXPECT_EQ(ErrorOf([&] { f.ReadInt16(); }), "Formatter found end of stream");
}

TEST(CvxNamedPipeTest, LongReplyGivesItsFirstBytesAndTheNextReplyStaysWhole) {
  TPeer peer([](int32_t h) {
    PeerRead(h);
    PeerWrite(h, {2, 0, 7, 0, 1, 2, 3, 4});
    PeerWrite(h, {2, 0, 8, 0});
  });
  TCvxClientNamedPipe pipe(u".", peer.Name());
  pipe.Connect();
  pipe.SendBuffer("go", 2);
  uint8_t buffer[8] = {};
  // The limit of 4 cuts the eight-byte message; its remaining 1 2 3 4 are dropped and do not open
  // the next receive.
  EXPECT_EQ(pipe.ReceiveBuffer(buffer, 4), 4);
  EXPECT_EQ(TBytes(buffer, buffer + 4), (TBytes{2, 0, 7, 0}));
  EXPECT_EQ(pipe.ReceiveBuffer(buffer, 8), 4);
  EXPECT_EQ(TBytes(buffer, buffer + 4), (TBytes{2, 0, 8, 0}));
}

TEST(CvxNamedPipeTest, NoReplyWithinTheReadTimeOut) {
  TPeer peer([](int32_t h) {
    PeerRead(h);
    // Holds the connection open until the client has given up.
    EXPECT_EQ(PeerRead(h), (TBytes{'d', 'o', 'n', 'e'}));
    PeerWrite(h, {2, 0, 9, 0});
  });
  TCvxClientNamedPipe pipe(u".", peer.Name());
  pipe.Connect();
  pipe.SetReadTimeout(30);
  pipe.SendBuffer("ask", 3);
  uint8_t buffer[8];
  EXPECT_EQ(ErrorOf([&] { pipe.ReceiveBuffer(buffer, 8); }), "Timeout while waiting for response");
  pipe.SendBuffer("done", 4);
  // Raised again so that the next receive ends through the peer's close and not through a second
  // time-out.
  pipe.SetReadTimeout(kPeerWait);
  // The late reply belongs to the request that timed out; the pipe drops it
  // and waits for the next one, which never comes before the peer closes.
  EXPECT_EQ(ErrorOf([&] { pipe.ReceiveBuffer(buffer, 8); }), "The pipe has been ended.");
}

TEST(CvxNamedPipeTest, BrokenRepliesRaiseTheSystemText) {
  // A frame opens with a 32-bit length. The second row announces 8 bytes and delivers 3 before the
  // close; the third announces a length the client refuses at once instead of waiting for the
  // data.
  struct {
    const char* Name;
    TBytes Sent;
    std::string Error;
  } const cases[] = {
      {"closed without a reply", {}, "The pipe has been ended."},
      {"closed in the middle of a reply", {8, 0, 0, 0, 2, 0, 7}, "The pipe has been ended."},
      {"reply with an impossible length", {0xFF, 0xFF, 0xFF, 0xFF, 2, 0}, "The pipe state is invalid."},
  };
  for (const auto& c : cases) {
    // Capturing the row by reference works because the peer is joined at the end of each pass,
    // before the loop moves on.
    TPeer peer([&](int32_t h) {
      PeerRead(h);
      if (!c.Sent.empty()) PeerWriteRaw(h, c.Sent);
    });
    TCvxClientNamedPipe pipe(u".", peer.Name());
    pipe.Connect();
    pipe.SendBuffer("ask", 3);
    uint8_t buffer[16];
    EXPECT_EQ(ErrorOf([&] { pipe.ReceiveBuffer(buffer, 16); }), c.Error) << c.Name;
  }
}

TEST(CvxNamedPipeTest, SendRefusals) {
  // The empty script makes the peer close the connection as soon as it has accepted it.
  TPeer peer([](int32_t) {});
  TCvxClientNamedPipe pipe(u".", peer.Name());
  pipe.Connect();
  TBytes big(OS_PIPE_MAX_MESSAGE + 1);
  EXPECT_EQ(ErrorOf([&] { pipe.SendBuffer(big.data(), static_cast<int32_t>(big.size())); }),
            "Could not send the pipe message. Probably because it is too long.");
  uint8_t buffer[4];
  // Receiving waits until the peer's close has arrived, so the send after it meets a closed pipe
  // without racing the peer's thread.
  EXPECT_EQ(ErrorOf([&] { pipe.ReceiveBuffer(buffer, 4); }), "The pipe has been ended.");
  EXPECT_EQ(ErrorOf([&] { pipe.SendBuffer("x", 1); }), "The pipe is being closed.");
  pipe.Disconnect();
  EXPECT_EQ(ErrorOf([&] { pipe.SendBuffer("x", 1); }), "The handle is invalid.");
}

}  // namespace

/*
 * Tests message pipes that run over local stream sockets, from the mapping of pipe paths to socket
 * paths up to time-outs and broken streams. On the wire a message is a four-byte length, lowest
 * byte first, followed by its bytes. Most tests build a TConnection, use the pipe functions on its
 * client end and send or receive raw bytes on the accepted end, so they can split, cut or spoil
 * the framing at will. Reads of one connection follow each other on the same stream, so the order
 * of sends and reads within a test matters.
 */
#include "platform/os/OsPipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/OsFile.h"
#include "platform/os/OsTempDir.h"
#include "testing/ManualPipeClock.h"

namespace {

using TBytes = std::vector<uint8_t>;

std::string UniquePipe() {
  static int counter = 0;
  // The process id keeps parallel test runs apart, the counter keeps the pipes of one run apart.
  return "\\\\.\\pipe\\OsPipeTest" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// A server with one accepted client; the test drives the server's end raw.
struct TConnection {
  // Members are initialised in the order they are declared, and the order is needed: the server
  // must exist before the client opens its path, and the client must have connected before Accept
  // can return it. All of this runs on one thread, so the open has to succeed before Accept is
  // called.
  std::string Path = UniquePipe();
  TOsPipeServer Server{Path};
  int32_t Client = OsPipeOpen(Path);
  int32_t Peer = Server.Accept(5000);
  TOsPipeOverlapped Overlapped;

  TConnection() {
    // The ASSERT macros return from the function, which a constructor does not allow, so a failed
    // set-up is only recorded here.
    EXPECT_GE(Client, 0);
    EXPECT_GE(Peer, 0);
  }
  ~TConnection() {
    if (Client >= 0) OsPipeClose(Client);
    if (Peer >= 0) OsPipeClose(Peer);
  }
  void PeerSend(const TBytes& Bytes) const {
    // MSG_NOSIGNAL turns a send to a closed socket into an error; otherwise SIGPIPE could end the
    // test process.
    ASSERT_EQ(::send(Peer, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  void PeerClose() {
    OsPipeClose(Peer);
    // Keeps the destructor from closing the same descriptor a second time.
    Peer = -1;
  }
  uint32_t Read(TBytes& Out, uint32_t Size, uint32_t TimeoutMs = 5000) {
    Out.assign(Size, 0);
    uint32_t got = 0;
    uint32_t code = OsPipeRead(Client, Overlapped, Out.data(), Size, TimeoutMs, got);
    // Cut to the bytes delivered, so that tests can compare Out as a whole.
    Out.resize(got);
    return code;
  }
};

TEST(OsPipeTest, SocketPathOfPipePaths) {
  std::string dir = OsPrivateDirectory();
  ASSERT_FALSE(dir.empty());
  // Server and pipe name are put in lower case, and the backslashes stay as ordinary characters of
  // the file name.
  EXPECT_EQ(OsPipeSocketPath("\\\\.\\pipe\\CorvoDBServer6"), dir + "pipe\\.\\corvodbserver6");
  EXPECT_EQ(OsPipeSocketPath("\\\\Host\\PIPE\\x"), dir + "pipe\\host\\x");
  // The first eight break the form of a pipe path, for instance by an empty server or a second
  // level in the name. The last is well formed but too long, so it has an error of its own.
  struct {
    std::string Path;
    uint32_t Error;
  } const bad[] = {
      {"", OS_ERROR_INVALID_NAME},
      {"\\\\srv", OS_ERROR_INVALID_NAME},
      {"\\\\srv\\pipe\\", OS_ERROR_INVALID_NAME},
      {"\\\\srv\\pipes\\x", OS_ERROR_INVALID_NAME},
      {"\\\\\\pipe\\x", OS_ERROR_INVALID_NAME},
      {"\\\\a/b\\pipe\\x", OS_ERROR_INVALID_NAME},
      {"\\\\srv\\pipe\\a\\b", OS_ERROR_INVALID_NAME},
      {"//srv/pipe/x", OS_ERROR_INVALID_NAME},
      {"\\\\srv\\pipe\\" + std::string(200, 'n'), OS_ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& c : bad) {
    // Cleared so that the error of the previous case cannot pass for this one.
    OsSetLastError(0);
    EXPECT_EQ(OsPipeSocketPath(c.Path), "") << c.Path;
    EXPECT_EQ(OsGetLastError(), c.Error) << c.Path;
  }
}

TEST(OsPipeTest, OpenWithoutServerFails) {
  EXPECT_EQ(OsPipeOpen(UniquePipe()), OS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OsPipeOpen("no pipe"), OS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_NAME);
  TOsPipeServer server(UniquePipe());
  EXPECT_EQ(server.Accept(10), OS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(OsGetLastError(), OS_WAIT_TIMEOUT);
}

TEST(OsPipeTest, WriteFramesEachMessageWithItsLength) {
  TConnection c;
  uint32_t written = 0;
  ASSERT_TRUE(OsPipeWrite(c.Client, "abc", 3, 5000, written));
  EXPECT_EQ(written, 3u);
  // An empty message is still a message: it sends a header of four zero bytes.
  ASSERT_TRUE(OsPipeWrite(c.Client, "", 0, 5000, written));
  // Eleven bytes are 4 + 3 for "abc" and 4 for the empty message.
  uint8_t got[11] = {};
  size_t n = 0;
  // A stream socket may hand over the bytes in several pieces.
  while (n < sizeof got) {
    ssize_t r = ::recv(c.Peer, got + n, sizeof got - n, 0);
    ASSERT_GT(r, 0);
    n += static_cast<size_t>(r);
  }
  EXPECT_EQ(TBytes(got, got + n), (TBytes{3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}));
}

TEST(OsPipeTest, ReadTakesOneMessageOrItsFirstPart) {
  TConnection c;
  // The second message's length is split between the two sends, so the reader has to put a header
  // together from parts.
  c.PeerSend({2, 0, 0, 0, 'h', 'i', 5, 0});
  c.PeerSend({0, 0, '1', '2', '3', '4', '5', 1, 0, 0, 0, 'z'});
  TBytes out;
  EXPECT_EQ(c.Read(out, 100), OS_ERROR_SUCCESS);
  EXPECT_EQ(out, (TBytes{'h', 'i'}));
  // Two of the five bytes fit; the code tells the caller that the message was longer.
  EXPECT_EQ(c.Read(out, 2), OS_ERROR_MORE_DATA);
  EXPECT_EQ(out, (TBytes{'1', '2'}));
  // The rest of the cut message is dropped, not read as the next one.
  EXPECT_EQ(c.Read(out, 100), OS_ERROR_SUCCESS);
  EXPECT_EQ(out, (TBytes{'z'}));
}

TEST(OsPipeTest, TimeOutDropsTheAwaitedMessage) {
  TConnection c;
  TBytes out;
  EXPECT_EQ(c.Read(out, 10, 20), OS_WAIT_TIMEOUT);
  EXPECT_EQ(OsGetLastError(), OS_WAIT_TIMEOUT);
  // A time-out in the middle of a message drops its rest as well.
  c.PeerSend({3, 0, 0, 0, 'o', 'l', 'd', 4, 0, 0, 0, 'h', 'a'});
  // "old" belongs to the read that timed out above and is skipped. The next message announces four
  // bytes but only two have come, so this read times out too.
  EXPECT_EQ(c.Read(out, 10, 20), OS_WAIT_TIMEOUT);
  // 'l' and 'f' complete the dropped message, and 'n' is the first one left to deliver.
  c.PeerSend({'l', 'f', 1, 0, 0, 0, 'n'});
  EXPECT_EQ(c.Read(out, 10), OS_ERROR_SUCCESS);
  EXPECT_EQ(out, (TBytes{'n'}));
}

// On a clock that moves only when driven, a read waits however long real
// time runs and ends the moment the clock passes its time-out; a message
// that is there wins over a passed deadline.
TEST(OsPipeTest, ATimeOutComesFromTheClockTheReadIsGiven) {
  TConnection c;
  TManualPipeClock clock;
  std::atomic<bool> done{false};
  std::thread driver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "real time past the time-out does not end the wait";
    // The read's time-out is 50 on this clock, so 49 must leave it waiting and one more must end
    // it.
    clock.Advance(49);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load()) << "one millisecond short";
    clock.Advance(1);
  });
  TBytes out(4);
  uint32_t got = 0;
  EXPECT_EQ(OsPipeRead(c.Client, c.Overlapped, out.data(), 4, 50, got, clock), OS_WAIT_TIMEOUT);
  done = true;
  // The driver must be finished before this thread moves the clock itself.
  driver.join();
  c.PeerSend({1, 0, 0, 0, 'x', 1, 0, 0, 0, 'y'});
  clock.Advance(5000);
  // The timed-out message 'x' is dropped; 'y' is there although the clock
  // is long past any deadline computed before.
  EXPECT_EQ(OsPipeRead(c.Client, c.Overlapped, out.data(), 4, 0, got, clock), OS_ERROR_SUCCESS);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(out[0], 'y');
}

TEST(OsPipeTest, BrokenStreamsFail) {
  struct {
    const char* Name;
    TBytes Sent;
    uint32_t Error;
  } const cases[] = {
      {"closed before a message", {}, OS_ERROR_BROKEN_PIPE},
      {"closed in a header", {5, 0}, OS_ERROR_BROKEN_PIPE},
      {"closed in a message", {10, 0, 0, 0, 'a', 'b', 'c'}, OS_ERROR_BROKEN_PIPE},
      {"length beyond the maximum", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, OS_ERROR_BAD_PIPE},
      {"length just beyond the maximum", {1, 0, 0, 1}, OS_ERROR_BAD_PIPE},
  };
  for (const auto& k : cases) {
    // Each case needs a new connection, as a broken stream cannot serve the next one.
    TConnection c;
    if (!k.Sent.empty()) c.PeerSend(k.Sent);
    // For the bad lengths the peer stays open, so the error must come from the header alone; the
    // last one reads as 16,777,217.
    if (k.Error == OS_ERROR_BROKEN_PIPE) c.PeerClose();
    TBytes out;
    EXPECT_EQ(c.Read(out, 100), k.Error) << k.Name;
  }
}

TEST(OsPipeTest, BadHeaderEndsTheConnection) {
  TConnection c;
  c.PeerSend({0xFF, 0xFF, 0xFF, 0x7F});
  TBytes out;
  EXPECT_EQ(c.Read(out, 100), OS_ERROR_BAD_PIPE);
  uint32_t written = 0;
  // Once a length is refused, the start of the next message cannot be found, so the connection is
  // closed for writing as well.
  EXPECT_FALSE(OsPipeWrite(c.Client, "x", 1, 1000, written));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_NO_DATA);
}

TEST(OsPipeTest, WriteRefusals) {
  TConnection c;
  TBytes big(OS_PIPE_MAX_MESSAGE + 1);
  uint32_t written = 99;
  // An oversized message returns true with nothing written, so a caller has to look at the count
  // too; the 99 shows that it is really set.
  EXPECT_TRUE(OsPipeWrite(c.Client, big.data(), static_cast<uint32_t>(big.size()), 1000, written));
  EXPECT_EQ(written, 0u);
  c.PeerClose();
  EXPECT_FALSE(OsPipeWrite(c.Client, "x", 1, 1000, written));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_NO_DATA);
  EXPECT_FALSE(OsPipeWrite(OS_INVALID_PIPE_HANDLE, "x", 1, 1000, written));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
  TBytes out(1);
  uint32_t got = 0;
  TOsPipeOverlapped overlapped;
  EXPECT_EQ(OsPipeRead(OS_INVALID_PIPE_HANDLE, overlapped, out.data(), 1, 10, got), OS_ERROR_INVALID_HANDLE);
}

TEST(OsPipeTest, ErrorTexts) {
  EXPECT_STREQ(OsPipeErrorText(OS_ERROR_BROKEN_PIPE), "The pipe has been ended.");
  EXPECT_STREQ(OsPipeErrorText(OS_WAIT_TIMEOUT), "The wait operation timed out.");
  EXPECT_STREQ(OsPipeErrorText(OS_ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
}

}  // namespace

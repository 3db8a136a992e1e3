/*
 * Carries length-prefixed messages over Unix stream sockets addressed by named-pipe paths. Client
 * and server derive the same socket file from a pipe path through OsPipeSocketPath. A message is a
 * 4-byte little-endian length and then its bytes; OsPipeWrite sends both, and OsPipeRead takes
 * them apart, using the caller's TOsPipeOverlapped to remember partial headers and unread bytes
 * between calls. The sockets are non-blocking: SendAll, ReceiveSome and Accept try first and wait
 * in WaitReady only when the system is not ready, against one deadline per call.
 */
#include "OsPipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "OsFile.h"
#include "OsTempDir.h"

namespace {

class TSteadyPipeClock : public TOsPipeClock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int32_t PollSliceMs() const override { return 1 << 30; }
};

// A moment on a clock that a wait must not pass.
struct TDeadline {
  // A fixed moment rather than a duration, so that every wait within one call draws on the same
  // time-out.
  TDeadline(const TOsPipeClock& On, uint32_t TimeoutMs) : Clock(&On), AtMs(On.NowMs() + TimeoutMs) {}
  const TOsPipeClock* Clock;
  int64_t AtMs;
};

uint32_t Fail(uint32_t Code) {
  OsSetLastError(Code);
  return Code;
}

std::string LowerAscii(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// Both parts end up in one file name: a slash would lead into another folder and a null character
// would cut the path short.
bool ValidPart(const std::string& Part) {
  return !Part.empty() && Part.find('/') == std::string::npos && Part.find('\0') == std::string::npos;
}

// Splits "\\server\pipe\name"; false when Path has another shape.
bool SplitPipePath(const std::string& Path, std::string& Server, std::string& Name) {
  // For \\.\pipe\Demo the server ends at index 3 and the word at 8, which leaves "." and "Demo".
  if (Path.size() < 2 || Path[0] != '\\' || Path[1] != '\\') return false;
  size_t serverEnd = Path.find('\\', 2);
  if (serverEnd == std::string::npos) return false;
  size_t wordEnd = Path.find('\\', serverEnd + 1);
  if (wordEnd == std::string::npos || LowerAscii(Path.substr(serverEnd + 1, wordEnd - serverEnd - 1)) != "pipe")
    return false;
  Server = Path.substr(2, serverEnd - 2);
  Name = Path.substr(wordEnd + 1);
  return ValidPart(Server) && ValidPart(Name) && Name.find('\\') == std::string::npos;
}

bool FillAddress(const std::string& PipePath, sockaddr_un& Address) {
  std::string path = OsPipeSocketPath(PipePath);
  if (path.empty()) return false;
  std::memset(&Address, 0, sizeof Address);
  Address.sun_family = AF_UNIX;
  std::memcpy(Address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The Windows number of a failed connect: no server listening is a pipe
// that does not exist.
uint32_t ConnectError(int Err) {
  if (Err == ENOENT || Err == ECONNREFUSED) return OS_ERROR_FILE_NOT_FOUND;
  // On a non-blocking Unix socket EAGAIN means that the listener's queue is full.
  if (Err == EAGAIN) return OS_ERROR_PIPE_BUSY;
  return OsErrorFromErrno(Err);
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Waits until the socket is ready for Events or the deadline has passed.
// A poll that ends before the deadline, because the clock's slice is
// shorter, looks at the clock again.
uint32_t WaitReady(int Fd, short Events, const TDeadline& Deadline) {
  for (;;) {
    const int64_t left = Deadline.AtMs - Deadline.Clock->NowMs();
    // A passed deadline clamps to 0, so the socket is still polled once. With 5000 ms left and a
    // slice of 10, a poll that ends with nothing leads to another look at the clock.
    const int64_t wait = std::clamp<int64_t>(left, 0, Deadline.Clock->PollSliceMs());
    pollfd p{Fd, Events, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait));
    // Errors and hang-ups end the poll as well; the caller's next recv or send reports them.
    if (r > 0) return OS_ERROR_SUCCESS;
    if (r == 0 && (left <= wait || Deadline.Clock->NowMs() >= Deadline.AtMs)) return OS_WAIT_TIMEOUT;
    if (r < 0 && errno != EINTR) return OsLastError();
  }
}

// Receives 1 to Count bytes within the deadline.
uint32_t ReceiveSome(int Fd, uint8_t* Data, uint32_t Count, const TDeadline& Deadline, uint32_t& Got) {
  for (;;) {
    // Tried before waiting, so data already there is delivered even after the deadline. Count must
    // not be 0, as a result of 0 is taken for the peer's end.
    ssize_t r = ::recv(Fd, Data, Count, 0);
    if (r > 0) {
      Got = static_cast<uint32_t>(r);
      return OS_ERROR_SUCCESS;
    }
    if (r == 0 || errno == ECONNRESET) return OS_ERROR_BROKEN_PIPE;
    if (errno == EBADF || errno == ENOTSOCK) return OS_ERROR_INVALID_HANDLE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OsLastError();
    if (uint32_t code = WaitReady(Fd, POLLIN, Deadline)) return code;
  }
}

// Sends all Count bytes within the deadline.
uint32_t SendAll(int Fd, const uint8_t* Data, uint32_t Count, const TDeadline& Deadline) {
  while (Count > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, which would end the
    // process by default. A send may take only part of the bytes.
    ssize_t r = ::send(Fd, Data, Count, MSG_NOSIGNAL);
    if (r > 0) {
      Data += r;
      Count -= static_cast<uint32_t>(r);
      continue;
    }
    if (errno == EPIPE || errno == ECONNRESET) return OS_ERROR_NO_DATA;
    if (errno == EBADF || errno == ENOTSOCK) return OS_ERROR_INVALID_HANDLE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OsLastError();
    if (uint32_t code = WaitReady(Fd, POLLOUT, Deadline)) return code;
  }
  return OS_ERROR_SUCCESS;
}

// Drops what is left of a cut-off message.
uint32_t DropRest(int Fd, TOsPipeOverlapped& Overlapped, const TDeadline& Deadline) {
  uint8_t scratch[4096];
  while (Overlapped.Discard > 0) {
    uint32_t got = 0;
    uint32_t code = ReceiveSome(Fd, scratch, std::min<uint32_t>(Overlapped.Discard, sizeof scratch), Deadline, got);
    if (code) return code;
    Overlapped.Discard -= got;
  }
  return OS_ERROR_SUCCESS;
}

// Completes the header of the next message and answers its length.
uint32_t ReceiveHeader(int Fd, TOsPipeOverlapped& Overlapped, const TDeadline& Deadline, uint32_t& Length) {
  while (Overlapped.HeaderGot < sizeof Overlapped.Header) {
    uint32_t got = 0;
    uint32_t code = ReceiveSome(Fd, Overlapped.Header + Overlapped.HeaderGot,
                                sizeof Overlapped.Header - Overlapped.HeaderGot, Deadline, got);
    if (code) return code;
    Overlapped.HeaderGot += got;
  }
  // The header is complete, so the count starts anew for the next message; a time-out above leaves
  // it and the partial bytes in place.
  Overlapped.HeaderGot = 0;
  // Bytes 2C 01 00 00 give 0x12C, a length of 300.
  Length = static_cast<uint32_t>(Overlapped.Header[0]) | static_cast<uint32_t>(Overlapped.Header[1]) << 8 |
           static_cast<uint32_t>(Overlapped.Header[2]) << 16 | static_cast<uint32_t>(Overlapped.Header[3]) << 24;
  if (Length <= OS_PIPE_MAX_MESSAGE) return OS_ERROR_SUCCESS;
  ::shutdown(Fd, SHUT_RDWR);
  return OS_ERROR_BAD_PIPE;
}

}  // namespace

std::string OsPipeSocketPath(const std::string& PipePath) {
  std::string server, name;
  if (!SplitPipePath(PipePath, server, name)) {
    Fail(OS_ERROR_INVALID_NAME);
    return {};
  }
  std::string dir = OsPrivateDirectory();
  if (dir.empty()) return {};
  // Backslash is an ordinary character in Linux file names, so this names one file, such as
  // pipe\.\demo. Lower case makes names that differ only in ASCII case meet.
  std::string path = dir + "pipe\\" + LowerAscii(server) + "\\" + LowerAscii(name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    Fail(OS_ERROR_FILENAME_EXCED_RANGE);
    return {};
  }
  return path;
}

int32_t OsPipeOpen(const std::string& PipePath) {
  sockaddr_un address;
  if (!FillAddress(PipePath, address)) return OS_INVALID_PIPE_HANDLE;
  int fd = NewSocket();
  if (fd < 0) return Fail(OsLastError()), OS_INVALID_PIPE_HANDLE;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  // Taken before close, which may change errno.
  uint32_t code = ConnectError(errno);
  ::close(fd);
  Fail(code);
  return OS_INVALID_PIPE_HANDLE;
}

bool OsPipeClose(int32_t Handle) {
  if (Handle < 0 || ::close(Handle) != 0) return Fail(OS_ERROR_INVALID_HANDLE), false;
  return true;
}

const TOsPipeClock& OsSteadyPipeClock() {
  static const TSteadyPipeClock Clock;
  return Clock;
}

bool OsPipeWrite(int32_t Handle, const void* Data, uint32_t Size, uint32_t TimeoutMs, uint32_t& Written,
                 const TOsPipeClock& Clock) {
  Written = 0;
  if (Handle < 0) return Fail(OS_ERROR_INVALID_HANDLE), false;
  // Nothing is sent, yet the answer is true: only Written at 0 tells the caller.
  if (Size > OS_PIPE_MAX_MESSAGE) return true;
  const uint8_t header[4] = {static_cast<uint8_t>(Size), static_cast<uint8_t>(Size >> 8),
                             static_cast<uint8_t>(Size >> 16), static_cast<uint8_t>(Size >> 24)};
  const TDeadline deadline(Clock, TimeoutMs);
  uint32_t code = SendAll(Handle, header, sizeof header, deadline);
  if (!code) code = SendAll(Handle, static_cast<const uint8_t*>(Data), Size, deadline);
  // A time-out ends the connection too, even before the first byte went out.
  if (code) {
    // A message cut off would make the peer read garbage as the next header.
    if (code != OS_ERROR_INVALID_HANDLE) ::shutdown(Handle, SHUT_RDWR);
    return Fail(code), false;
  }
  Written = Size;
  return true;
}

uint32_t OsPipeRead(int32_t Handle, TOsPipeOverlapped& Overlapped, void* Data, uint32_t Size, uint32_t TimeoutMs,
                    uint32_t& Received, const TOsPipeClock& Clock) {
  Received = 0;
  if (Handle < 0) return Fail(OS_ERROR_INVALID_HANDLE);
  const TDeadline deadline(Clock, TimeoutMs);
  uint32_t length = 0;
  for (;;) {
    if (uint32_t code = DropRest(Handle, Overlapped, deadline)) return Fail(code);
    if (uint32_t code = ReceiveHeader(Handle, Overlapped, deadline, length)) {
      // A read that times out waiting for a header still claims one message: after two such
      // time-outs the next read drops two messages and delivers the third.
      if (code == OS_WAIT_TIMEOUT) ++Overlapped.DropMessages;
      return Fail(code);
    }
    if (Overlapped.DropMessages == 0) break;
    --Overlapped.DropMessages;
    Overlapped.Discard = length;
  }
  // From here on the message's bytes are owed; what this read does not take,
  // the next one drops.
  Overlapped.Discard = length;
  // With length 10 and Size 4, four bytes are delivered, Discard stays at 6 and the result is
  // OS_ERROR_MORE_DATA; the next read drops the other six.
  uint32_t wanted = std::min(length, Size);
  auto* bytes = static_cast<uint8_t*>(Data);
  while (Received < wanted) {
    uint32_t got = 0;
    if (uint32_t code = ReceiveSome(Handle, bytes + Received, wanted - Received, deadline, got)) return Fail(code);
    Received += got;
    Overlapped.Discard -= got;
  }
  return length > Size ? Fail(OS_ERROR_MORE_DATA) : OS_ERROR_SUCCESS;
}

const char* OsPipeErrorText(uint32_t Code) {
  switch (Code) {
    case OS_ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case OS_ERROR_BAD_PIPE: return "The pipe state is invalid.";
    case OS_ERROR_PIPE_BUSY: return "All pipe instances are busy.";
    case OS_ERROR_NO_DATA: return "The pipe is being closed.";
    case OS_ERROR_MORE_DATA: return "More data is available.";
    case OS_WAIT_TIMEOUT: return "The wait operation timed out.";
    default: return OsErrorText(Code);
  }
}

TOsPipeServer::TOsPipeServer(const std::string& PipePath) {
  sockaddr_un address;
  if (!FillAddress(PipePath, address)) return;
  struct stat st;
  // A socket file left by an earlier server would make bind fail. Anything other than a socket is
  // left alone.
  if (::lstat(address.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(address.sun_path);
  int fd = NewSocket();
  if (fd < 0) {
    Fail(OsLastError());
    return;
  }
  // Clients can connect before Accept is called until the queue is full; then OsPipeOpen reports
  // OS_ERROR_PIPE_BUSY.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    Fail(OsLastError());
    ::close(fd);
    return;
  }
  // Set only after bind and listen succeeded, so the destructor removes no file that this object
  // did not create.
  FSocketPath = address.sun_path;
  FHandle = fd;
}

TOsPipeServer::~TOsPipeServer() {
  if (FHandle < 0) return;
  ::close(FHandle);
  ::unlink(FSocketPath.c_str());
}

int32_t TOsPipeServer::Accept(uint32_t TimeoutMs) {
  if (FHandle < 0) return Fail(OS_ERROR_INVALID_HANDLE), OS_INVALID_PIPE_HANDLE;
  const TDeadline deadline(OsSteadyPipeClock(), TimeoutMs);
  for (;;) {
    // Linux does not pass the listener's flags on to accepted sockets, so they are asked for
    // again.
    int fd = ::accept4(FHandle, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OsLastError()), OS_INVALID_PIPE_HANDLE;
    if (uint32_t code = WaitReady(FHandle, POLLIN, deadline)) return Fail(code), OS_INVALID_PIPE_HANDLE;
  }
}

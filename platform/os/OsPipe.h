// The named-pipe client as the engine expects it from Windows, over a
// Unix-domain stream socket in the user's private directory. Each write is
// one message, framed on the socket as a 32-bit little-endian length and the
// bytes; a read receives one message whole or its first part. Every wait is
// bounded by a time-out. A handle and its read state serve one thread at a
// time; the functions themselves are safe from any thread.
#pragma once
#include <cstdint>
#include <string>

#include "platform/rtl/OsError.h"

// Windows numbers of the pipe's failures, besides those of OsError.h.
constexpr uint32_t OS_ERROR_BROKEN_PIPE = 109;  // the other end has closed
constexpr uint32_t OS_ERROR_BAD_PIPE = 230;     // a message header that cannot be
constexpr uint32_t OS_ERROR_PIPE_BUSY = 231;    // the server takes no more clients
constexpr uint32_t OS_ERROR_NO_DATA = 232;      // writing to a pipe whose other end has closed
constexpr uint32_t OS_ERROR_MORE_DATA = 234;    // the message was longer than the read
constexpr uint32_t OS_WAIT_TIMEOUT = 258;

// The longest message sent or accepted; a longer length in a header is taken
// for a broken stream rather than waited for.
constexpr uint32_t OS_PIPE_MAX_MESSAGE = 16 * 1024 * 1024;

constexpr int32_t OS_INVALID_PIPE_HANDLE = -1;

// The state of the reads on one handle: the header of the message being
// received, the bytes of a message that a short read or a time-out cut off,
// and the messages that reads timed out waiting for. The next read drops
// those before it takes a message, so that a late reply is never taken for
// the reply to a later request.
struct TOsPipeOverlapped {
  uint8_t Header[4] = {};
  uint32_t HeaderGot = 0;
  uint32_t Discard = 0;
  uint32_t DropMessages = 0;
};

// The socket path of a pipe path "\\server\pipe\name": a file of the private
// directory named "pipe\<server>\<name>" in lower case, since pipe names are
// compared without regard to case. Empty, with last error 123, when the path
// is no pipe path or a part is empty or holds "/"; 206 when it is too long
// for a socket; 5 when the private directory cannot be made safe.
std::string OsPipeSocketPath(const std::string& PipePath);

// Opens the client end of a pipe. -1 with the thread's last error: 2 when no
// server listens under the name, 231 when it takes no more clients, or one of
// OsPipeSocketPath's numbers.
int32_t OsPipeOpen(const std::string& PipePath);

// Closes the handle; false (6) for one that is not open.
bool OsPipeClose(int32_t Handle);

// The time the waits of OsPipeWrite and OsPipeRead are measured on: the
// system's steady clock, or one that a test drives, so that a test reaches a
// time-out without waiting it out. Read from the waiting thread.
class TOsPipeClock {
 public:
  virtual ~TOsPipeClock() = default;
  // Milliseconds from an arbitrary start; never goes back.
  virtual int64_t NowMs() const = 0;
  // The longest real wait between two readings of NowMs: a clock that moves
  // only when driven answers a short one.
  virtual int32_t PollSliceMs() const = 0;
};

// The system's steady clock.
const TOsPipeClock& OsSteadyPipeClock();

// Sends Data as one message within TimeoutMs. A message above
// OS_PIPE_MAX_MESSAGE is not sent (true, Written 0). False with the thread's
// last error: 6 for a bad handle, 232 when the other end has closed, 258 on
// time-out; a message cut off by a failure ends the connection.
bool OsPipeWrite(int32_t Handle, const void* Data, uint32_t Size, uint32_t TimeoutMs, uint32_t& Written,
                 const TOsPipeClock& Clock = OsSteadyPipeClock());

// Receives one message, at most Size bytes of it, within TimeoutMs, into
// Data. Answers 0 with the whole message, 234 with its first Size bytes (the
// rest is dropped), 258 on time-out (the awaited message is dropped), 109
// when the other end closed (also in the middle of a message), 230 for a
// header above OS_PIPE_MAX_MESSAGE (the connection is ended), 6 for a bad
// handle. Received holds the bytes stored in Data. Both measure TimeoutMs
// on Clock.
uint32_t OsPipeRead(int32_t Handle, TOsPipeOverlapped& Overlapped, void* Data, uint32_t Size, uint32_t TimeoutMs,
                    uint32_t& Received, const TOsPipeClock& Clock = OsSteadyPipeClock());

// The system's text of a Windows number, the pipe's numbers included.
const char* OsPipeErrorText(uint32_t Code);

// The listening end of a pipe, for the peers that tests stand up: binds the
// socket path (a stale socket file of the same name is replaced) and removes
// it again when destroyed.
class TOsPipeServer {
 public:
  // Handle() is -1, with the thread's last error, when the pipe cannot be made.
  explicit TOsPipeServer(const std::string& PipePath);
  TOsPipeServer(const TOsPipeServer&) = delete;
  TOsPipeServer& operator=(const TOsPipeServer&) = delete;
  ~TOsPipeServer();

  int32_t Handle() const { return FHandle; }
  // The handle of the next client within TimeoutMs, closed with OsPipeClose;
  // -1 with last error 258 on time-out.
  int32_t Accept(uint32_t TimeoutMs);

 private:
  std::string FSocketPath;
  int32_t FHandle = OS_INVALID_PIPE_HANDLE;
};

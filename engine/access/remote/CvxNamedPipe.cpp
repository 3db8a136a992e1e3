/*
 * Runs the client end of the pipe on the system's pipe calls. Connect opens the path built at
 * construction and keeps its handle, SendBuffer and ReceiveBuffer work on that handle under one
 * shared time-out, and Disconnect gives it up. Error codes of the system leave as ERtlException.
 */
#include "CvxNamedPipe.h"

#include <atomic>

#include "platform/os/OsFile.h"
#include "platform/os/RtlException.h"
#include "platform/text/Format.h"
#include "platform/text/Unicode.h"

namespace {

[[noreturn]] void RaiseSystemError(uint32_t Code) { throw ERtlException(Utf8ToUtf16(OsPipeErrorText(Code))); }

std::atomic<const TOsPipeClock*> PipeClock{nullptr};

// Falls back to the steady clock while no other clock is set.
const TOsPipeClock& Clock() {
  const TOsPipeClock* C = PipeClock.load();
  return C ? *C : OsSteadyPipeClock();
}

}  // namespace

TCvxClientNamedPipe::TCvxClientNamedPipe(const std::u16string& ServerName, const std::u16string& PipeName)
    : FPipeName(kqFormat(u"\\\\%s\\pipe\\%s", {ServerName, PipeName})) {}

TCvxClientNamedPipe::~TCvxClientNamedPipe() { Disconnect(); }

void TCvxClientNamedPipe::SetClock(const TOsPipeClock* Value) { PipeClock = Value; }

void TCvxClientNamedPipe::Connect() {
  Disconnect();
  int32_t handle = OsPipeOpen(Utf16ToUtf8(FPipeName));
  if (handle == OS_INVALID_PIPE_HANDLE) RaiseSystemError(OsGetLastError());
  FPipeHandle = handle;
  // Starts with fresh read state, so nothing of an earlier connection reaches the first receive.
  FOverlapped = TOsPipeOverlapped();
}

void TCvxClientNamedPipe::Disconnect() {
  if (FPipeHandle == OS_INVALID_PIPE_HANDLE) return;
  OsPipeClose(FPipeHandle);
  // Marks the handle as closed, which makes a further Disconnect, such as the destructor's, do
  // nothing.
  FPipeHandle = OS_INVALID_PIPE_HANDLE;
}

void TCvxClientNamedPipe::SendBuffer(const void* Data, int32_t Size) {
  uint32_t size = Size > 0 ? static_cast<uint32_t>(Size) : 0;
  uint32_t written = 0;
  if (!OsPipeWrite(FPipeHandle, Data, size, FReadTimeOut, written, Clock())) RaiseSystemError(OsGetLastError());
  if (written < size) throw ERtlException(CVX_PIPE_MESSAGE_TOO_LONG);
}

int32_t TCvxClientNamedPipe::ReceiveBuffer(void* Data, int32_t Size) {
  uint32_t received = 0;
  uint32_t code =
      OsPipeRead(FPipeHandle, FOverlapped, Data, Size > 0 ? static_cast<uint32_t>(Size) : 0, FReadTimeOut, received, Clock());
  if (code == OS_WAIT_TIMEOUT) throw ERtlException(CVX_PIPE_TIMEOUT);
  // More data means the message was longer than Size; the part that fitted still counts as
  // received.
  if (code != OS_ERROR_SUCCESS && code != OS_ERROR_MORE_DATA) RaiseSystemError(code);
  return static_cast<int32_t>(received);
}

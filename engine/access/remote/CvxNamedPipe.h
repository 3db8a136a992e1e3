// The client end of the database server's named pipe: connects to
// "\\server\pipe\name", sends one message and receives one message with a
// time-out. Every failure raises ERtlException with the system's text or one
// of the texts below. Owned by its remote session; one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/os/OsPipe.h"

inline constexpr char16_t CVX_PIPE_TIMEOUT[] = u"Timeout while waiting for response";
inline constexpr char16_t CVX_PIPE_MESSAGE_TOO_LONG[] =
    u"Could not send the pipe message. Probably because it is too long.";

// Read time-out of a new pipe, in milliseconds.
constexpr uint32_t CVX_PIPE_DEFAULT_READ_TIMEOUT = 30000;

// Data that arrived on a pipe; the client itself never reports any.
using TCvxCommDataReceived = std::function<void(const void* Data, int32_t Size)>;

class TCvxClientNamedPipe {
 public:
  // Create (ServerName, PipeName): builds the pipe path; does not connect.
  TCvxClientNamedPipe(const std::u16string& ServerName, const std::u16string& PipeName);
  TCvxClientNamedPipe(const TCvxClientNamedPipe&) = delete;
  TCvxClientNamedPipe& operator=(const TCvxClientNamedPipe&) = delete;
  ~TCvxClientNamedPipe();

  const std::u16string& PipeName() const { return FPipeName; }
  uint32_t ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(uint32_t Value) { FReadTimeOut = Value; }
  const TCvxCommDataReceived& OnDataReceived() const { return FOnDataReceived; }
  void SetOnDataReceived(TCvxCommDataReceived Value) { FOnDataReceived = std::move(Value); }

  // The clock every client pipe measures its time-outs on; nullptr (the
  // default) is the system's steady clock. Tests hand in one they drive and
  // take it back before it goes; set while no pipe waits.
  static void SetClock(const TOsPipeClock* Clock);

  // Opens the pipe, after closing a connection still open; raises with the
  // system's text when no server answers. The object stays usable.
  void Connect();
  // Closes the connection; harmless when there is none.
  void Disconnect();
  // Sends the Size bytes of Data as one message, waiting at most the read
  // time-out for the server to take them.
  void SendBuffer(const void* Data, int32_t Size);
  // Receives one message, at most Size bytes of it (the rest of a longer one
  // is dropped); answers the bytes received.
  int32_t ReceiveBuffer(void* Data, int32_t Size);

 private:
  std::u16string FPipeName;
  int32_t FPipeHandle = OS_INVALID_PIPE_HANDLE;
  TOsPipeOverlapped FOverlapped;
  uint32_t FReadTimeOut = CVX_PIPE_DEFAULT_READ_TIMEOUT;
  TCvxCommDataReceived FOnDataReceived;
};

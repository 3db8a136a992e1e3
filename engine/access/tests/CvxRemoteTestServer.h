// A database server for the remote session's tests, on the same local pipe:
// it decodes each request, serves it through this process's local flat
// interface (one local session per connection) and sends the reply, so a
// remote call gives what the same local call gives. A fault script can
// answer any request with bytes of its own instead. One thread per
// connection; the script and the request log are guarded by a mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/OsPipe.h"
#include "testing/ManualPipeClock.h"

namespace CvxRemoteTest {

using TBytes = std::vector<uint8_t>;
// The messages to send instead of serving a request (none: no reply at all);
// nullopt serves it.
using TFaultScript = std::function<std::optional<std::vector<TBytes>>(int16_t Code, const TBytes& Request)>;

// A script's answer that ends the connection instead of replying.
const TBytes& HangUp();
// A reply frame: kind, echo, then Fields.
TBytes Frame(int16_t Kind, int16_t Echo, const TBytes& Fields = {});
// Little-endian field bytes.
TBytes Int16Bytes(int16_t Value);
TBytes Int32Bytes(int32_t Value);

class TCvxRemoteTestServer {
 public:
  // Listens under a server name of its own (ServerName()).
  TCvxRemoteTestServer();
  ~TCvxRemoteTestServer();
  TCvxRemoteTestServer(const TCvxRemoteTestServer&) = delete;
  TCvxRemoteTestServer& operator=(const TCvxRemoteTestServer&) = delete;

  const std::u16string& ServerName() const { return FServerName; }
  // "database@server" for this server.
  std::u16string Location(const std::u16string& Database) const { return Database + u"@" + FServerName; }
  // A script's silence (no messages) leaves the client to its time-out; see
  // TDrivenClientTime.
  void SetFault(TFaultScript Script);
  // Every request received so far, whole.
  std::vector<TBytes> Requests();
  void ClearRequests();

 private:
  friend class TDrivenClientTime;
  void AcceptLoop();
  void Serve(int32_t Handle);

  std::u16string FServerName;
  std::unique_ptr<TOsPipeServer> FServer;
  std::atomic<bool> FStop{false};
  TManualPipeClock FClock;
  std::atomic<bool> FDriven{false};
  std::mutex FMutex;
  TFaultScript FFault;
  std::vector<TBytes> FRequests;
  std::vector<std::thread> FClients;
  std::thread FAcceptor;
};

// While it lives, every client pipe of the process measures its time-outs on
// the server's clock, which moves only on a connection where a fault script
// kept silent: then it jumps past any time-out whenever the server is idle,
// so the client times out at once and never because the machine is slow.
class TDrivenClientTime {
 public:
  explicit TDrivenClientTime(TCvxRemoteTestServer& Server);
  ~TDrivenClientTime();
  TDrivenClientTime(const TDrivenClientTime&) = delete;
  TDrivenClientTime& operator=(const TDrivenClientTime&) = delete;

 private:
  TCvxRemoteTestServer& FServer;
};

// The process-wide server that the flat interface's tests use when they run
// through the remote session (CVX_FLATAPI_SESSION=remote), stopped when the
// test program's tests end; nullptr when they run locally.
TCvxRemoteTestServer* SharedServer();

}  // namespace CvxRemoteTest

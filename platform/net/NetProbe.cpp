/*
 * Resolves a host and tries its addresses in turn with non-blocking connects until one opens;
 * TimeoutMs applies to each attempt.
 */
#include "NetProbe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool ConnectWithin(const addrinfo& Address, int TimeoutMs) {
  const int fd = ::socket(Address.ai_family, Address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, Address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, Address.ai_addr, Address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A finished attempt wakes poll whether it succeeded or not, so SO_ERROR has to tell an open
    // connection (0) from a refused one.
    connected = ::poll(&p, 1, TimeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

bool NetProbe(const std::string& Host, int DefaultPort, int TimeoutMs) {
  std::string name = Host;
  std::string port = std::to_string(DefaultPort);
  const size_t colon = Host.rfind(':');
  // Only a single colon splits off a port: "host:81" gives "host" and "81", while the IPv6 address
  // "::1" stays whole and uses DefaultPort.
  if (colon != std::string::npos && Host.find(':') == colon) {
    name = Host.substr(0, colon);
    port = Host.substr(colon + 1);
  }
  if (name.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (const addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) connected = ConnectWithin(*a, TimeoutMs);
  ::freeaddrinfo(found);
  return connected;
}

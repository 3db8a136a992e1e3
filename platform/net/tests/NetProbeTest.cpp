/*
 * Runs NetProbe against real loopback sockets on ports the kernel picks: one listener stays open
 * for the cases that should connect, another is closed beforehand to supply a port that should
 * refuse.
 */
#include "platform/net/NetProbe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening loopback socket on a free port, and a port that was free.
struct TListener {
  TListener() {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave sin_port at 0, so bind picks a free port; getsockname then writes that port
    // back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(Fd, 4);
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &n);
    Port = ntohs(a.sin_port);
  }
  ~TListener() { ::close(Fd); }
  int Fd;
  int Port;
};

TEST(NetProbe, AnswersWhetherAConnectionOpens) {
  int closedPort = 0;
  {
    TListener gone;
    closedPort = gone.Port;
  }
  TListener open;
  struct TCase { std::string Host; int DefaultPort; bool Expected; };
  // Port 80 beside an explicit port checks that the one in the host text wins.
  const TCase cases[] = {
      {"127.0.0.1:" + std::to_string(open.Port), 80, true},
      {"127.0.0.1", open.Port, true},
      {"localhost:" + std::to_string(open.Port), 80, true},
      {"127.0.0.1:" + std::to_string(closedPort), 80, false},
      {"", open.Port, false},
      {"no-such-host.invalid", open.Port, false},
  };
  for (const TCase& c : cases) EXPECT_EQ(NetProbe(c.Host, c.DefaultPort, 500), c.Expected) << c.Host;
}

}  // namespace

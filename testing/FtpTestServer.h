// A real FTP server for tests: Debian's pyftpdlib on a free loopback port,
// one account whose home folder is a folder of the test. The server exits
// when its owner is destroyed or dies (its standard input closes), and after
// ten minutes at the latest. Used from one test thread.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

class TFtpTestServer {
 public:
  TFtpTestServer(const std::string& Root, const std::string& User, const std::string& Password) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string script = Script();
    const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), Root.c_str(), User.c_str(), Password.c_str(), nullptr};
    const int rc = ::posix_spawn(&FPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FStdin = in[1];
    FStdout = out[0];
    if (rc != 0) {
      FPid = -1;
      Stop();
      throw std::runtime_error("cannot start /usr/bin/python3");
    }
    FPort = ReadPort();
    if (FPort <= 0) {
      Stop();
      throw std::runtime_error("the FTP test server did not start");
    }
  }
  ~TFtpTestServer() { Stop(); }
  TFtpTestServer(const TFtpTestServer&) = delete;
  TFtpTestServer& operator=(const TFtpTestServer&) = delete;

  int Port() const { return FPort; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  static std::string Script() {
    return "import os, signal, sys, threading, logging\n"
           "from pyftpdlib.authorizers import DummyAuthorizer\n"
           "from pyftpdlib.handlers import FTPHandler\n"
           "from pyftpdlib.servers import FTPServer\n"
           "signal.alarm(600)\n"
           "threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()\n"
           "logging.basicConfig(level=logging.ERROR)\n"
           "auth = DummyAuthorizer()\n"
           "auth.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm='elr')\n"
           "handler = FTPHandler\n"
           "handler.authorizer = auth\n"
           "handler.auth_failed_timeout = 0.01\n"
           "server = FTPServer(('127.0.0.1', 0), handler)\n"
           "print(server.socket.getsockname()[1], flush=True)\n"
           "server.serve_forever()\n";
  }

  // The first line the server prints is its port; waits 20 s at most.
  int ReadPort() {
    std::string line;
    for (int waited = 0; waited < 200 && line.find('\n') == std::string::npos; ++waited) {
      pollfd p{FStdout, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(FStdout, buf, sizeof buf);
      if (n <= 0) return -1;
      line.append(buf, static_cast<size_t>(n));
    }
    return line.find('\n') == std::string::npos ? -1 : std::stoi(line);
  }

  void Stop() {
    if (FStdin >= 0) ::close(FStdin);
    if (FStdout >= 0) ::close(FStdout);
    FStdin = FStdout = -1;
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      ::waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
  }

  pid_t FPid = -1;
  int FStdin = -1, FStdout = -1, FPort = 0;
};

// A loopback port on which nothing listens: the socket is bound but never
// listens, so connections are refused at once, and the port stays reserved
// while the object lives.
class TClosedTestPort {
 public:
  TClosedTestPort() {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot reserve a loopback port");
    FPort = ntohs(addr.sin_port);
  }
  ~TClosedTestPort() { ::close(FSocket); }
  TClosedTestPort(const TClosedTestPort&) = delete;
  TClosedTestPort& operator=(const TClosedTestPort&) = delete;

  std::string Host() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  int FSocket = -1;
  int FPort = 0;
};

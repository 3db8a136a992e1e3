// A second process for the tests of sharing between processes: a forked
// child runs a body that talks to the parent through two pipes, one
// character per message, and exits with the body's result. Every wait of
// either side is bounded.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

class TChildProcess {
 public:
  using TBody = std::function<int(TChildProcess&)>;

  // Forks; the child runs Body and leaves with its result (99 when it
  // raised), skipping the parent's clean-up.
  explicit TChildProcess(const TBody& Body) {
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::terminate();
    FPid = ::fork();
    if (FPid == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      FRead = toChild[0];
      FWrite = toParent[1];
      int result = 99;
      try {
        result = Body(*this);
      } catch (...) {
      }
      ::_exit(result);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    FRead = toParent[0];
    FWrite = toChild[1];
  }
  ~TChildProcess() {
    if (FPid > 0) Kill();
    ::close(FRead);
    ::close(FWrite);
  }
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Either side: send one character.
  void Send(char C) {
    if (::write(FWrite, &C, 1) != 1) std::terminate();
  }
  // Either side: the next character, false after TimeoutMs or when the
  // other side is gone.
  bool Receive(char& C, int TimeoutMs = 20000) {
    pollfd p{FRead, POLLIN, 0};
    return ::poll(&p, 1, TimeoutMs) == 1 && ::read(FRead, &C, 1) == 1;
  }
  // True when the next character is C.
  bool Expect(char C, int TimeoutMs = 20000) {
    char got = 0;
    return Receive(got, TimeoutMs) && got == C;
  }

  // Parent: kills the child at once and reaps it.
  void Kill() {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  // Parent: the child's exit code; -1 when it did not end within TimeoutMs
  // (it is then killed).
  int Join(int TimeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    int status = 0;
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t FPid = -1;
  int FRead = -1;
  int FWrite = -1;
};

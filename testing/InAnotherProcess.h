// Work run in a forked child process, as another process of the system
// would run it: the text the work hands back (empty when all is well), or
// why the child failed. The child leaves with _exit, running no test
// program's exit code.
#pragma once
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

inline std::string InAnotherProcess(const std::function<std::string()>& Work) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return "no pipe";
  const pid_t Child = fork();
  if (Child < 0) {
    close(Pipe[0]);
    close(Pipe[1]);
    return "no fork";
  }
  if (Child == 0) {
    close(Pipe[0]);
    const std::string Fault = Work();
    const ssize_t Sent = write(Pipe[1], Fault.data(), Fault.size());
    _exit(Sent == static_cast<ssize_t>(Fault.size()) ? 0 : 1);
  }
  close(Pipe[1]);
  std::string Fault;
  char Buffer[256];
  for (ssize_t Got; (Got = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Fault.append(Buffer, static_cast<size_t>(Got));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return "the other process failed: " + Fault;
  return Fault;
}

// This test program started again as a child process that runs one test of
// it, chosen by a --gtest_filter argument. The child's environment is the
// parent's less googletest's own settings (GTEST_*): a shard of a sharded
// run would leave the child's one test to another shard, and a filter, a
// repeat count, a flag file or a report file of the parent's would make it
// run another test, run it again or write over the parent's report.
#pragma once
#include <cstring>
#include <string>
#include <vector>

extern "C" char** environ;

// The child's environment: this process's own, less GTEST_* and the names
// that Extra ("NAME=value" each) sets, then Extra.
inline std::vector<std::string> TestChildEnvironment(const std::vector<std::string>& Extra = {}) {
  const auto SetByExtra = [&](const char* Entry) {
    for (const std::string& E : Extra) {
      const size_t Eq = E.find('=');
      if (Eq != std::string::npos && std::strncmp(Entry, E.c_str(), Eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> Env;
  for (char** E = environ; *E; ++E)
    if (std::strncmp(*E, "GTEST_", 6) != 0 && !SetByExtra(*E)) Env.emplace_back(*E);
  Env.insert(Env.end(), Extra.begin(), Extra.end());
  return Env;
}

// The arguments of a child that runs Test ("Suite.Name") of this program.
inline std::vector<std::string> TestChildArguments(const std::string& Test) {
  return {"/proc/self/exe", "--gtest_filter=" + Test};
}

// Strings as execve and posix_spawn take them: pointers into Strings, which
// must outlive them, and a null pointer at the end.
inline std::vector<char*> TestChildPointers(std::vector<std::string>& Strings) {
  std::vector<char*> Pointers;
  for (std::string& S : Strings) Pointers.push_back(S.data());
  Pointers.push_back(nullptr);
  return Pointers;
}

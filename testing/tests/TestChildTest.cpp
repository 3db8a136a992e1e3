// This test program started again as a child for one of its tests: the
// child runs that test once, whatever googletest settings the parent's
// environment holds (a shard of a sharded run, a repeat count), and the
// orders given to it win over the same names in the parent's environment.
#include "testing/TestChild.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "testing/TempFolder.h"
#include "testing/TestSession.h"

namespace {

// Run as a child: adds a line with its order CVX_CHILD_SAYS to the file
// CVX_CHILD_RUNS names.
TEST(TestChildHelper, NotesItsRun) {
  if (!IsHelper()) GTEST_SKIP();
  std::ofstream(HelperArg("CVX_CHILD_RUNS"), std::ios::app) << HelperArg("CVX_CHILD_SAYS") << "\n";
}

// Names set in this process's environment for a while; the old values come
// back at the end.
class TEnvironment {
 public:
  explicit TEnvironment(const std::map<std::string, std::string>& Values) {
    for (const auto& [Name, Value] : Values) {
      const char* Old = std::getenv(Name.c_str());
      FOld[Name] = Old ? std::optional<std::string>(Old) : std::nullopt;
      ::setenv(Name.c_str(), Value.c_str(), 1);
    }
  }
  ~TEnvironment() {
    for (const auto& [Name, Old] : FOld) {
      if (Old) {
        ::setenv(Name.c_str(), Old->c_str(), 1);
      } else {
        ::unsetenv(Name.c_str());
      }
    }
  }
  TEnvironment(const TEnvironment&) = delete;
  TEnvironment& operator=(const TEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> FOld;
};

TEST(TestChild, RunsItsOneTestOnceWhateverTheParentsEnvironmentHolds) {
  const std::map<std::string, std::string> Cases[] = {
      {},
      {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "0"}},
      {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "1"}},
      {{"GTEST_TOTAL_SHARDS", "4"}, {"GTEST_SHARD_INDEX", "3"}},
      {{"GTEST_REPEAT", "3"}},
      {{"GTEST_FILTER", "-*"}},
      {{"CVX_CHILD_SAYS", "the parent's"}},
  };
  TTempFolder Folder{"cvxtestchild"};
  int Run = 0;
  for (const auto& Parent : Cases) {
    std::string What;
    for (const auto& [Name, Value] : Parent) What += Name + "=" + Value + " ";
    SCOPED_TRACE("the parent's environment: " + What);
    const std::string Runs = (Folder / ("runs" + std::to_string(++Run))).string();
    {
      const TEnvironment Set(Parent);
      EXPECT_EQ(THelperProcess("TestChildHelper.NotesItsRun", {{"CVX_CHILD_RUNS", Runs}, {"CVX_CHILD_SAYS", "ran"}})
                    .Wait(),
                0);
    }
    std::ifstream In(Runs);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), "ran\n");
  }
}

}  // namespace

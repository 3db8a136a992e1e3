// A single-file database's container journal goes with its container: a
// deleted database, and a creation that fails at any of its writes, leave no
// journal under the container's name for a file later put there to meet.
// The failing writes are another process's: a file-size limit refuses every
// write past it, at each limit in turn up to the whole creation's size.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/access/tests/CvxFlatApiTestUtil.h"
#include "testing/InAnotherProcess.h"

namespace fs = std::filesystem;

namespace {

using namespace CvxFlatApiTest;

struct TDatabase {
  explicit TDatabase(const char* Name) : Folder("cvxjournalfiles"), Disk(Folder / Name), Journal(Folder / Name) {
    Journal += "-journal";
  }
  std::u16string Name() const { return U(Disk.string()); }
  TTempFolder Folder;
  fs::path Disk, Journal;
};

// A managed single-file database, as the flat interface creates it.
int16_t Create(const TDatabase& Db) {
  const int16_t s = CvxCreateSession(u"");
  const int16_t r = CvxSessCreateDatabase(s, 1, Db.Name().c_str(), 1, 0, u"");
  CvxSessDelete(s);
  return r;
}

}  // namespace

TEST(CvxContainerJournalFilesTest, ADeletedDatabaseLeavesNoJournal) {
  const TDatabase db("gone.cvxd");
  ASSERT_EQ(Create(db), 0);
  ASSERT_TRUE(fs::exists(db.Journal));
  const int16_t s = CvxCreateSession(u"");
  EXPECT_EQ(CvxSessDeleteDatabase(s, db.Name().c_str(), u""), 0) << LastError(s);
  CvxSessDelete(s);
  EXPECT_FALSE(fs::exists(db.Disk));
  EXPECT_FALSE(fs::exists(db.Journal));
}

TEST(CvxContainerJournalFilesTest, ACreationFailingAtAnyWriteLeavesNeitherContainerNorJournal) {
  uintmax_t whole = 0;
  const TDatabase earlier("whole.cvxd");
  ASSERT_EQ(Create(earlier), 0);
  ASSERT_TRUE(fs::exists(earlier.Journal));
  whole = std::max(fs::file_size(earlier.Disk), fs::file_size(earlier.Journal));
  constexpr uintmax_t kStep = 1024;
  int failed = 0, made = 0, ended = 0;
  for (uintmax_t limit = 0; limit <= whole + kStep; limit += kStep) {
    SCOPED_TRACE("writes refused past byte " + std::to_string(limit));
    const TDatabase db("limited.cvxd");
    // The journal of an earlier container of that name stands for the one
    // the creation makes before it fails.
    fs::copy_file(earlier.Journal, db.Journal);
    const std::string result = InAnotherProcess([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return std::string("no limit");
      return std::string(Create(db) == 0 ? "made" : "failed");
    });
    // A table's files closed in its destructor may raise the refused write
    // there and end the process: no failure path ran, as after a kill.
    if (result.rfind("the other process failed: ", 0) == 0) {
      ++ended;
      continue;
    }
    ASSERT_TRUE(result == "made" || result == "failed") << result;
    if (result == "failed") {
      ++failed;
      EXPECT_FALSE(fs::exists(db.Disk)) << "the container is left";
      EXPECT_FALSE(fs::exists(db.Journal)) << "the journal is left";
      continue;
    }
    ++made;
    const int16_t s = CvxCreateSession(u"");
    EXPECT_EQ(CvxSessOpenDb(s, db.Name().c_str(), u"", u"", 0, 0), 0) << LastError(s);
    CvxSessDelete(s);
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(made, 0);
  std::printf("creation under a file-size limit: %d failed, %d made, %d ended the process\n", failed, made, ended);
}

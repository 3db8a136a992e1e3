/*
 * Checks how the session list hands out, reuses and retires handles, and how sessions are shut
 * down when they leave it. A fake session with a fixed open state writes its id to a log when it
 * is uninitialized, so the order of shutdowns can be compared as a list of numbers. The tests
 * build a list of their own, except the last, which goes through the shared list and the free
 * functions and removes what it added there.
 */
#include "CvxSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Records what the registry does to it.
class TFakeSession : public TCvxSession {
 public:
  explicit TFakeSession(std::vector<int>* Log = nullptr, int Id = 0, bool Open = false)
      : FLog(Log), FId(Id), FOpen(Open) {}
  bool GetIsOpen() override { return FOpen; }
  int16_t Initialize(uint16_t) override { return 0; }
  void Uninitialize() override {
    if (FLog) FLog->push_back(FId);
  }

 private:
  // Borrowed, and must outlive the list, whose destructor still writes to it; null turns logging
  // off.
  std::vector<int>* FLog;
  int FId;
  bool FOpen;
};

std::unique_ptr<TCvxSession> Fake(std::vector<int>* Log = nullptr, int Id = 0, bool Open = false) {
  return std::make_unique<TFakeSession>(Log, Id, Open);
}

}  // namespace

TEST(CvxSession, HandlesRunFromOneToAHundred) {
  TSessionList List;
  for (int i = 1; i <= CVX_MAX_SESSIONS; ++i) ASSERT_EQ(List.AddSession(Fake()), i);
  auto Extra = Fake();
  EXPECT_EQ(List.AddSession(std::move(Extra)), -1);
  EXPECT_NE(Extra, nullptr);  // still the caller's
  EXPECT_EQ(List.Count(), 100);
  EXPECT_FALSE(List.ExistsSessionHdl(0));
  EXPECT_FALSE(List.ExistsSessionHdl(101));
  EXPECT_TRUE(List.ExistsSessionHdl(100));
}

TEST(CvxSession, FreedHandlesAreReusedLowestFirst) {
  std::vector<int> Log;
  TSessionList List;
  for (int i = 1; i <= 5; ++i) List.AddSession(Fake(&Log, i));
  List.DeleteSession(4);
  List.DeleteSession(3);
  EXPECT_EQ(Log, (std::vector<int>{4, 3}));
  EXPECT_FALSE(List.ExistsSessionHdl(3));
  EXPECT_EQ(List.GetSession(3), nullptr);
  // Count still gives 5 although only three sessions are left.
  EXPECT_EQ(List.Count(), 5);
  // Handle 4 was freed before 3, yet 3 goes out first. Once 1 to 5 are taken again, the next
  // handle is 6.
  EXPECT_EQ(List.AddSession(Fake(&Log, 6)), 3);
  EXPECT_EQ(List.AddSession(Fake(&Log, 7)), 4);
  EXPECT_EQ(List.AddSession(Fake(&Log, 8)), 6);
  List.DeleteSession(42);  // unknown: nothing
  EXPECT_EQ(Log.size(), 2u);
}

TEST(CvxSession, ValidMeansRegisteredAndOpen) {
  TSessionList List;
  const int16_t Closed = List.AddSession(Fake(nullptr, 0, false));
  const int16_t Open = List.AddSession(Fake(nullptr, 0, true));
  EXPECT_TRUE(List.ExistsSessionHdl(Closed));
  EXPECT_FALSE(List.ValidSessionHdl(Closed));
  EXPECT_TRUE(List.ValidSessionHdl(Open));
  EXPECT_FALSE(List.ValidSessionHdl(-1));
}

TEST(CvxSession, DestroyUninitializesInHandleOrder) {
  std::vector<int> Log;
  {
    TSessionList List;
    for (int i = 1; i <= 4; ++i) List.AddSession(Fake(&Log, i));
    List.DeleteSession(2);
  }
  // The 2 comes from DeleteSession, the rest from the list's destructor, which skips the freed
  // slot.
  EXPECT_EQ(Log, (std::vector<int>{2, 1, 3, 4}));
}

TEST(CvxSession, GlobalRegistryIsSharedByThreads) {
  std::vector<std::thread> Threads;
  std::vector<int16_t> Handles(8);
  for (int t = 0; t < 8; ++t)
    Threads.emplace_back([t, &Handles] { Handles[t] = SessionList().AddSession(Fake()); });
  for (auto& T : Threads) T.join();
  // Threads add in any order, so only the sorted set is fixed: 1 to 8 without a gap means no
  // handle went out twice. This needs an empty shared list at the start.
  std::sort(Handles.begin(), Handles.end());
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(Handles[t], t + 1);
    EXPECT_TRUE(ExistsSessionHdl(t + 1));
    EXPECT_NE(GetSession(t + 1), nullptr);
    EXPECT_FALSE(ValidSessionHdl(t + 1));
    SessionList().DeleteSession(t + 1);
  }
}

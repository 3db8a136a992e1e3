// The relation-lock guard: a granted lock is given back of its own kind
// even when the code under it raises; a refused one is never given back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tables/CvxRelationLocks.h"
#include "testing/CvxTestRelation.h"

namespace {

// Stands in for a relation without taking a lock: the begin calls return the preset Answer, and
// all six calls leave their name in Calls in the order they were made.
class TGuardedRelation : public TTestRelation {
 public:
  using TTestRelation::TTestRelation;
  int16_t Answer = 0;
  std::vector<std::string> Calls;
  int16_t BeginRead(bool Wait) override { return Note("begin read", Wait); }
  int16_t BeginUpgrade(bool Wait) override { return Note("begin upgrade", Wait); }
  int16_t BeginWrite(bool Wait) override { return Note("begin write", Wait); }
  int16_t EndRead() override { return Note("end read", true); }
  int16_t EndUpgrade() override { return Note("end upgrade", true); }
  int16_t EndWrite() override { return Note("end write", true); }

 private:
  // Only texts starting with "begin" get Answer; the end calls return 0. A begin call made without
  // waiting is logged as "begin read now", so it would not match the expected lists.
  int16_t Note(const char* Call, bool Wait) {
    Calls.push_back(std::string(Call) + (Wait ? "" : " now"));
    return Calls.back().starts_with("begin") ? Answer : 0;
  }
};

TEST(RelationLockGuard, GivesBackWhatItTookWhenTheCodeUnderItRaises) {
  // An answer of 1 counts as granted just like 0, so its end call is expected; -26 is a refusal
  // and must leave the begin call alone in the list.
  struct TCase {
    TRelationLock::TKind Kind;
    int16_t Answer;
    std::vector<std::string> Calls;
  } Cases[] = {
      {TRelationLock::lkRead, 0, {"begin read", "end read"}},
      {TRelationLock::lkUpgrade, 0, {"begin upgrade", "end upgrade"}},
      {TRelationLock::lkWrite, 1, {"begin write", "end write"}},
      {TRelationLock::lkRead, -26, {"begin read"}},
      {TRelationLock::lkWrite, -26, {"begin write"}},
  };
  TCvxServices Services(1);
  for (const TCase& C : Cases) {
    TGuardedRelation Rel(&Services, u"T", 6);
    Rel.Answer = C.Answer;
    // The guard is destroyed while the exception unwinds this block, so Calls is complete only
    // after the catch.
    try {
      const TRelationLock Lock(Rel, C.Kind);
      EXPECT_EQ(Lock.Result(), C.Answer);
      EXPECT_EQ(Lock.Held(), C.Answer >= 0);
      throw std::runtime_error("under the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Rel.Calls, C.Calls) << "kind " << C.Kind << ", answer " << C.Answer;
  }
}

}  // namespace

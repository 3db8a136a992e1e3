/*
 * Routes the program's global operator new and delete through malloc and free, and lets a thread
 * arm a count kept in its own thread-local variables so that one chosen allocation throws.
 */
#include "testing/FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local int64_t FailAt = 0;
thread_local int64_t Counted = 0;

}  // namespace

namespace cvxtest {

void FailAllocation(int64_t Nth) {
  FailAt = Nth;
  Counted = 0;
}

int64_t Allocations() { return Counted; }

}  // namespace cvxtest

// The array and no-throw forms of the library come here too.
void* operator new(std::size_t Size) {
  // Armed with 3, two allocations pass, the third throws and later ones pass again, as Counted has
  // moved beyond FailAt.
  if (FailAt > 0 && ++Counted == FailAt) throw std::bad_alloc();
  for (;;) {
    if (void* Memory = std::malloc(Size == 0 ? 1 : Size)) return Memory;
    const std::new_handler Handler = std::get_new_handler();
    if (!Handler) throw std::bad_alloc();
    Handler();
  }
}

void operator delete(void* Memory) noexcept { std::free(Memory); }
void operator delete(void* Memory, std::size_t) noexcept { std::free(Memory); }

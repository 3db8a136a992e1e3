// Test support: the Nth allocation through operator new of the calling
// thread fails with std::bad_alloc, for tests of what an operation leaves
// when memory runs out at each of its allocations in turn. Linking this
// replaces the global operator new of the test program; other threads and
// the unarmed thread allocate as before.
#pragma once
#include <cstdint>

namespace cvxtest {

// From this call on, this thread's allocations are counted and the Nth
// fails (none for 0, which also stops the count).
void FailAllocation(int64_t Nth);
// This thread's allocations counted since FailAllocation, the failed one too.
int64_t Allocations();

}  // namespace cvxtest

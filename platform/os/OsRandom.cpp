#include "OsRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <system_error>

void OsRandomBytes(void* Buffer, size_t Size) {
  auto* p = static_cast<unsigned char*>(Buffer);
  while (Size > 0) {
    ssize_t n = ::getrandom(p, Size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += n;
    Size -= static_cast<size_t>(n);
  }
}

uint32_t OsRandom(uint32_t Range) {
  if (Range == 0) return 0;
  // Values above the last whole multiple of Range are drawn again, so that
  // every result is equally likely.
  const uint32_t limit = std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % Range;
  uint32_t v;
  do OsRandomBytes(&v, sizeof v);
  while (v >= limit);
  return v % Range;
}

/*
 * Checks the small system services: random numbers, GUIDs, the tick counter, and the conversion of
 * strftime formats to date and time pictures.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "OsGuid.h"
#include "OsLocale.h"
#include "OsRandom.h"
#include "OsTime.h"

TEST(OsRandom, StaysInRange) {
  EXPECT_EQ(OsRandom(0), 0u);
  EXPECT_EQ(OsRandom(1), 0u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = OsRandom(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  // With 2000 even draws, missing one of ten values is practically impossible.
  EXPECT_EQ(seen.size(), 10u);
}

TEST(OsGuid, NewGuidsAreVersion4AndDiffer) {
  TGUID a = OsCreateGuid(), b = OsCreateGuid();
  // The top four bits of D3 hold the version; the top two bits of D4[0], binary 10, the variant.
  EXPECT_EQ(a.D3 >> 12, 4);
  EXPECT_EQ(a.D4[0] & 0xC0, 0x80);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(OsTime, TicksDoNotGoBack) {
  uint32_t t0 = OsTickCount();
  OsSleep(2);
  // The unsigned difference stays right even if the counter wraps in between.
  EXPECT_GE(OsTickCount() - t0, 2u);
}

TEST(OsLocale, StrftimeFormatsBecomePictures) {
  // Minutes become "nn" because "mm" is the month, and literal letters are quoted so they are not
  // read as picture codes.
  struct Case {
    const char* Format;
    const char* Picture;
  } cases[] = {{"%m/%d/%y", "mm/dd/yy"},       {"%d.%m.%Y", "dd.mm.yyyy"},      {"%Y. %m. %d.", "yyyy. mm. dd."},
               {"%H:%M:%S", "hh:nn:ss"},       {"%I:%M:%S %p", "hh:nn:ss ampm"}, {"%T", "hh:nn:ss"},
               {"%e de %B", "d \"d\"\"e\" mmmm"}, {"%Ey", "yy"}};
  for (const Case& c : cases) EXPECT_EQ(OsPictureOfStrftime(c.Format), c.Picture) << c.Format;
  EXPECT_EQ(OsPictureWithoutSeconds("hh:nn:ss"), "hh:nn");
  EXPECT_EQ(OsPictureWithoutSeconds("hh:nn:ss ampm"), "hh:nn ampm");
  EXPECT_EQ(OsPictureWithoutSeconds("hh.nn"), "hh.nn");
}

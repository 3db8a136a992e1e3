// Date-time values outside what a time stamp can hold (read from damaged
// files, for instance) are range errors, never undefined arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "CvxDateTime.h"

namespace {

TEST(CvxDateTimeRange, ValuesBeyondTheCalendarAreRangeErrors) {
  const double Outside[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1e300, -1e300, 9.3e18, -9.3e18,
                            2958466.0, -693595.0};
  for (double X : Outside) {
    EXPECT_THROW(PlatformDateTimeToTimeStamp(X), std::range_error) << X;
  }
  for (double X : {std::numeric_limits<double>::quiet_NaN(), 1e300, -1e300, 9.3e18, 3e9, -3e9}) {
    EXPECT_THROW(FloatToTimeStamp(X), std::range_error) << X;
  }
}

TEST(CvxDateTimeRange, CalendarEdgesStillConvert) {
  for (double X : {-693593.0, 0.0, 0.5, 2958465.999}) {
    const TCvxTimeStamp Stamp = PlatformDateTimeToTimeStamp(X);
    EXPECT_NEAR(TimeStampToPlatformDateTime(Stamp), X, 1e-6) << X;
  }
}

}  // namespace

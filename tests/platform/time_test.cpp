#include "platform/time.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(TimeRfc3339, FractionDigitsFollowThePrecision) {
  const std::pair<UtcTime, const char*> cases[] = {
      {{1740830405, 0}, "2025-03-01T12:00:05+00:00"},
      {{1740830405, 250000000}, "2025-03-01T12:00:05.250+00:00"},
      {{1740830405, 123456000}, "2025-03-01T12:00:05.123456+00:00"},
      {{1740830405, 123456700}, "2025-03-01T12:00:05.123456700+00:00"},
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
      {{951782400, 0}, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(rfc3339_utc(t), text);
  EXPECT_EQ(rfc3339_local({{0, 0}, -5 * 3600 - 1800}), "1969-12-31T18:30:00-05:30");
}

TEST(TimeCalendar, DaysRoundTripAndFloorBeforeEpoch) {
  for (int64_t d : {-800000LL, -1LL, 0LL, 1LL, 11016LL, 20000LL, 2932896LL})
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  EXPECT_EQ(utc_day(-1), -1);
  EXPECT_EQ(utc_day(86399), 0);
  EXPECT_EQ(utc_yyyymmdd(1700000000), "20231114");
  EXPECT_EQ(utc_date_text(-86400), "1969-12-31");
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
}

}  // namespace
}  // namespace zorv

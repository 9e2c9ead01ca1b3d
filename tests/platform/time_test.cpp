/*
 * Pins the UTC time helpers to hand-picked instants: writing a time as RFC 3339 text, turning day
 * numbers into dates and back, and reading dates and stamps. A time is whole seconds since 1970
 * plus nanoseconds that count forward, before 1970 too. Text that breaks the format has to come
 * back as an empty optional, so the parse tables list good and bad inputs side by side.
 */
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <optional>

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
  // The offset is -19800 seconds, so midnight UTC reads 18:30 on the day before, and the minus
  // sign covers the minutes as well.
  EXPECT_EQ(rfc3339_local({{0, 0}, -5 * 3600 - 1800}), "1969-12-31T18:30:00-05:30");
}

TEST(TimeCalendar, DaysRoundTripAndFloorBeforeEpoch) {
  for (int64_t d : {-800000LL, -1LL, 0LL, 1LL, 11016LL, 20000LL, 2932896LL})
    EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
  // Days are floored: plain integer division would put second -1 in day 0, together with
  // 1970-01-01.
  EXPECT_EQ(utc_day(-1), -1);
  EXPECT_EQ(utc_day(86399), 0);
  EXPECT_EQ(utc_yyyymmdd(1700000000), "20231114");
  EXPECT_EQ(utc_date_text(-86400), "1969-12-31");
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
}

TEST(TimeParse, DatesAndRfc3339) {
  const std::pair<const char*, std::optional<int64_t>> dates[] = {
      {"2026-01-15", 20468},         {"2024-02-29", 19782},
      {"2025-02-29", std::nullopt},  {"2026-2-1", std::nullopt},
      {"2026-02-30", std::nullopt},  {"2026-00-10", std::nullopt},
      {"2026-01-15x", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, want] : dates) EXPECT_EQ(parse_ymd_date(text), want) << text;
  // 01:30 at +01:30 is 00:00 UTC, and 23:59:59.25 before the epoch is second -1 plus 250000000 ns.
  const std::pair<const char*, std::optional<UtcTime>> stamps[] = {
      {"2026-01-15T00:00:00+00:00", UtcTime{1768435200, 0}},
      {"2026-01-15T00:00:10.5Z", UtcTime{1768435210, 500000000}},
      {"2026-01-15 01:30:00+01:30", UtcTime{1768435200, 0}},
      {"1969-12-31T23:59:59.25Z", UtcTime{-1, 250000000}},
      {"2026-01-15T00:00:00", std::nullopt},
      {"2026-01-15T24:00:00Z", std::nullopt},
      {"2026-02-31T00:00:00Z", std::nullopt},
      {"2026-01-15T00:00:00.Z", std::nullopt},
      {"2026-01-15T00:00:00+0100", std::nullopt},
  };
  for (const auto& [text, want] : stamps) EXPECT_EQ(parse_rfc3339(text), want) << text;
  // The .9 is dropped, not rounded up to 1768435211.
  EXPECT_EQ(parse_rfc3339_seconds("2026-01-15T00:00:10.9Z"), 1768435210);
}

}  // namespace
}  // namespace zorv

// Calendar arithmetic and the program's time texts. Pure functions; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// An instant: whole seconds since 1970 (floor) and the nanoseconds past that second.
struct UtcTime {
  int64_t sec = 0;
  int32_t nsec = 0;
  int64_t unix_ms() const { return sec * 1000 + nsec / 1000000; }
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// An instant with the UTC offset of the local zone at that instant.
struct LocalTime {
  UtcTime utc;
  int32_t offset_seconds = 0;
};

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};

struct CivilDateTime {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
};

int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);

CivilDate civil_from_days(int64_t days_since_1970);
int64_t days_from_civil(const CivilDate& date);
CivilDateTime civil_from_unix(int64_t unix_seconds, int32_t nsec = 0);

// UTC day number (Unix seconds divided by 86,400, floor).
int64_t utc_day(int64_t unix_seconds);

// "YYYYMMDD" of the UTC date.
std::string utc_yyyymmdd(int64_t unix_seconds);
// "YYYY-MM-DD" of the UTC date.
std::string utc_date_text(int64_t unix_seconds);

// RFC 3339 in UTC with "+00:00": fraction only when present, in 3, 6 or 9 digits.
std::string rfc3339_utc(const UtcTime& t);
// RFC 3339 in the given offset ("+HH:MM" / "-HH:MM"), same fraction rule.
std::string rfc3339_local(const LocalTime& t);

// The day number of a "YYYY-MM-DD" text (four, two and two digits, a real calendar day).
std::optional<int64_t> parse_ymd_date(std::string_view text);
// An RFC 3339 date-time ("T", "t" or a blank between date and time; "Z" or a numeric offset;
// optional fraction, nanoseconds kept) as an instant; none when it does not read.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
// The whole seconds of parse_rfc3339.
std::optional<int64_t> parse_rfc3339_seconds(std::string_view text);

// Offset of the machine's local zone from UTC at that instant, in seconds.
int32_t local_offset_seconds(int64_t unix_seconds);
// The local zone's abbreviation at that instant as the C library gives it ("EET", "EEST", or
// "+0530" for a zone that has no letters), read from TZ or /etc/localtime; empty when unknown.
std::string local_zone_abbreviation(int64_t unix_seconds);

}  // namespace zorv

#include "platform/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace zorv {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Howard Hinnant's civil-from-days.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{y + (m <= 2 ? 1 : 0), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

int64_t days_from_civil(const CivilDate& date) {
  const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t m = date.month;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDateTime civil_from_unix(int64_t unix_seconds, int32_t nsec) {
  const int64_t days = floor_div(unix_seconds, 86400);
  const int64_t secs = unix_seconds - days * 86400;
  CivilDateTime out;
  out.date = civil_from_days(days);
  out.hour = static_cast<unsigned>(secs / 3600);
  out.minute = static_cast<unsigned>((secs % 3600) / 60);
  out.second = static_cast<unsigned>(secs % 60);
  out.nsec = nsec;
  return out;
}

int64_t utc_day(int64_t unix_seconds) { return floor_div(unix_seconds, 86400); }

std::string utc_yyyymmdd(int64_t unix_seconds) {
  const auto d = civil_from_days(utc_day(unix_seconds));
  return fmt::format("{:04}{:02}{:02}", d.year, d.month, d.day);
}

std::string utc_date_text(int64_t unix_seconds) {
  const auto d = civil_from_days(utc_day(unix_seconds));
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

namespace {

std::string fraction_text(int32_t nsec) {
  if (nsec <= 0) return {};
  if (nsec % 1000000 == 0) return fmt::format(".{:03}", nsec / 1000000);
  if (nsec % 1000 == 0) return fmt::format(".{:06}", nsec / 1000);
  return fmt::format(".{:09}", nsec);
}

std::string stamp(int64_t local_seconds, int32_t nsec, int32_t offset) {
  const auto c = civil_from_unix(local_seconds, nsec);
  const char sign = offset < 0 ? '-' : '+';
  const int32_t mag = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", c.date.year,
                     c.date.month, c.date.day, c.hour, c.minute, c.second, fraction_text(nsec),
                     sign, mag / 3600, (mag % 3600) / 60);
}

}  // namespace

std::string rfc3339_utc(const UtcTime& t) { return stamp(t.sec, t.nsec, 0); }

std::string rfc3339_local(const LocalTime& t) {
  return stamp(t.utc.sec + t.offset_seconds, t.utc.nsec, t.offset_seconds);
}

int32_t local_offset_seconds(int64_t unix_seconds) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace zorv

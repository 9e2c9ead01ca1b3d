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
  // The remainder taken directly: days * 86400 overflows for the earliest times.
  const int64_t secs = (unix_seconds % 86400 + 86400) % 86400;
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

namespace {

bool parse_fixed(std::string_view text, size_t pos, size_t len, unsigned& out) {
  if (pos + len > text.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  out = v;
  return true;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// The date part of text at 0..10, as a day number.
std::optional<int64_t> date_prefix(std::string_view t) {
  unsigned y, mo, d;
  if (t.size() < 10 || !parse_fixed(t, 0, 4, y) || t[4] != '-' || !parse_fixed(t, 5, 2, mo) ||
      t[7] != '-' || !parse_fixed(t, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  return days_from_civil(CivilDate{y, mo, d});
}

}  // namespace

std::optional<int64_t> parse_ymd_date(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return date_prefix(text);
}

std::optional<UtcTime> parse_rfc3339(std::string_view t) {
  const auto days = date_prefix(t);
  unsigned h, mi, s;
  if (!days || t.size() < 19 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !parse_fixed(t, 11, 2, h) || t[13] != ':' || !parse_fixed(t, 14, 2, mi) || t[16] != ':' ||
      !parse_fixed(t, 17, 2, s))
    return std::nullopt;
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const size_t start = i;
    int32_t scale = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      nsec += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    unsigned oh, om;
    if (!parse_fixed(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
        !parse_fixed(t, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * static_cast<int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return UtcTime{*days * 86400 + h * 3600 + mi * 60 + s - offset, nsec};
}

std::optional<int64_t> parse_rfc3339_seconds(std::string_view text) {
  const auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->sec;
}

int32_t local_offset_seconds(int64_t unix_seconds) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string local_zone_abbreviation(int64_t unix_seconds) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (!localtime_r(&tt, &tm) || tm.tm_zone == nullptr) return {};
  return std::string(tm.tm_zone);
}

}  // namespace zorv

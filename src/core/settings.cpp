/*
 * Reads settings from the process environment as numbers, texts and flags, and warns about
 * malformed, out-of-range and unknown ones. Bounded numbers go through parse_number_text and
 * clamp_to_setting_bounds, so an unreadable value yields the caller's fallback and an extreme one
 * its bound. read_core_settings reads afresh on every call, while trading_limits and tuned_params
 * build their record once and keep it, so the environment must be loaded before their first use.
 * The start-up warnings take names from the env file's text but number values from the
 * environment.
 */
#include "core/settings.hpp"

#include <fmt/core.h>
#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/events_log.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

constexpr std::string_view kSealedPrefix = "dpapi:";
// Counted in characters, not bytes; a longer value is cut to this in a warning.
constexpr size_t kShownValueChars = 24;
constexpr size_t kMaxSuggestDistance = 3;

// One decoded character: its code point and byte length. An invalid byte decodes alone to a
// value above the Unicode range, so it never equals a real character.
struct Decoded {
  char32_t cp;
  size_t len;
};

Decoded decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Adding the byte keeps different bad bytes apart: 0xFF becomes 0x1100FF and 0xFE becomes
  // 0x1100FE, so they count as different characters in an edit distance.
  const Decoded invalid{0x110000u + b0, 1};
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  // The smallest code point that needs this many bytes. It exposes overlong forms: the bytes C0 80
  // decode to 0, which is below 0x80, and are refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text counts as one bad byte, and the caller goes on with
  // the byte after it.
  if (i + len > s.size()) return invalid;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len};
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_at(s, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

std::string cut_to_chars(std::string_view s, size_t max_chars) {
  size_t i = 0;
  // Steps by whole decoded characters, so the cut can't split a multi-byte one.
  for (size_t n = 0; i < s.size() && n < max_chars; ++n) i += decode_at(s, i).len;
  return std::string(s.substr(0, i));
}

bool is_upper_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The number grammar: optional sign, digits with an optional fraction (at least one digit in
// all), optional exponent with at least one digit.
bool is_decimal_number_text(std::string_view s) {
  size_t i = 0;
  // Moves past a run of digits and returns its length, which tells the caller whether there were
  // any.
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Lets ".5" and "5." pass but refuses "", "+" and ".".
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Everything must be used up, so "5%" and "0x10" are refused rather than read as 5 and 0.
  return i == s.size();
}

// strtod in the C locale, whatever locale the process runs in.
double c_strtod(const std::string& s) {
  // Made once and kept for the whole run. Without it, a process locale with a decimal comma would
  // make strtod stop at the point in "0.55".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

bool is_sealed_value(std::string_view trimmed) { return trimmed.starts_with(kSealedPrefix); }

uint64_t to_u64_saturating(double v) {
  if (v <= 0.0) return 0;
  // As a double this literal is 2 to the power 64, the first value that no longer fits, so values
  // from there on must not reach the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// The returned view points into storage, which must outlive it and stay unchanged. A name that is
// set but blank gives an empty view, not none.
std::optional<std::string_view> trimmed_env(std::string_view name, std::string& storage) {
  auto value = env_get(name);
  if (!value) return std::nullopt;
  storage = std::move(*value);
  return trim_ws(storage);
}

}  // namespace

// ---- Number rule and print rule ----

std::optional<double> parse_number_text(std::string_view text) {
  const std::string_view trimmed = trim_ws(text);
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (char c : trimmed) {
    // Separators are dropped wherever they stand: "1,000" gives 1000, and "1,5" gives 15, because
    // a comma is not a decimal point here.
    if (c != ',' && c != '_') cleaned.push_back(c);
  }
  if (!is_decimal_number_text(cleaned)) return std::nullopt;
  const double value = c_strtod(cleaned);
  // Text can fit the grammar and still overflow, as "1e999" does to infinity; that counts as no
  // number.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> read_env_number(std::string_view name) {
  const auto value = env_get(name);
  if (!value) return std::nullopt;
  return parse_number_text(*value);
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Whole values print without a point, 3.0 as "3". The magnitude limit keeps the cast well inside
  // 64 bits.
  if (std::trunc(value) == value && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  // Fixed notation of the shortest round-trip digits; the smallest subnormal needs ~330 chars.
  char buf[1100];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, result.ptr);
}

// ---- Bounds ----

namespace {

// Each name's first row of LIMITS and of CODE_BOUNDS, made once: the settings are read many
// times a cycle, and a walk of the table compared every row's name.
struct BoundRows {
  // Keys and pointers refer to the rows of the bound tables and copy nothing, so those tables must
  // stay in place.
  std::unordered_map<std::string_view, const SettingBound*> limits;
  std::unordered_map<std::string_view, const SettingBound*> code;
};

const BoundRows& bound_rows() {
  static const BoundRows rows = [] {
    BoundRows r;
    // emplace keeps the entry already there, so the first of two rows with one name wins.
    for (const SettingBound& row : LIMITS) r.limits.emplace(row.name, &row);
    for (const SettingBound& row : CODE_BOUNDS) r.code.emplace(row.name, &row);
    return r;
  }();
  return rows;
}

const SettingBound* first_row(const std::unordered_map<std::string_view, const SettingBound*>& rows,
                              std::string_view name) {
  const auto it = rows.find(name);
  return it == rows.end() ? nullptr : it->second;
}

}  // namespace

const SettingBound* find_limit(std::string_view name) {
  return first_row(bound_rows().limits, name);
}

SettingBounds setting_bounds(std::string_view name) {
  // A LIMITS row replaces a code row entirely: a side it leaves open stays open, even where the
  // code row has a bound. The third member names the table that was used.
  if (const SettingBound* row = find_limit(name)) {
    return {row->lowest, row->highest, std::string_view("LIMITS")};
  }
  if (const SettingBound* row = first_row(bound_rows().code, name)) {
    return {row->lowest, row->highest, std::string_view("code")};
  }
  return {};
}

double clamp_to_setting_bounds(std::string_view name, double value) {
  const SettingBounds bounds = setting_bounds(name);
  if (bounds.lowest && value < *bounds.lowest) value = *bounds.lowest;
  if (bounds.highest && value > *bounds.highest) value = *bounds.highest;
  return value;
}

double read_bounded_number(std::string_view name, double fallback) {
  // The fallback is clamped as well, so a default outside the bounds comes back as the nearer
  // bound.
  return clamp_to_setting_bounds(name, read_env_number(name).value_or(fallback));
}

// ---- Start-up checks of number settings ----

std::optional<std::string> check_number_setting(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  // Unset, blank and still sealed values are not judged here, so they raise no warning.
  if (!trimmed || trimmed->empty() || is_sealed_value(*trimmed)) return std::nullopt;
  const auto value = parse_number_text(*trimmed);
  const auto shown = [&] { return cut_to_chars(*trimmed, kShownValueChars); };
  if (!value) {
    return fmt::format(
        "setting {}={} is not a number - ZORV stays watch-only (no trading) until it is fixed",
        name, shown());
  }
  // A LIMITS row is needed for a range warning. A value outside a bound that comes from code alone
  // is clamped on reading without a word here.
  const SettingBound* row = find_limit(name);
  if (!row) return std::nullopt;
  if (row->lowest && *value < *row->lowest) {
    const std::string bound = format_number(*row->lowest);
    return fmt::format(
        "setting {}={} is below the lowest ZORV accepts ({}) - ZORV is using {} until fixed", name,
        shown(), bound, bound);
  }
  if (row->highest && *value > *row->highest) {
    const std::string bound = format_number(*row->highest);
    return fmt::format(
        "setting {}={} is above the highest ZORV accepts ({}) - ZORV is using {} until fixed", name,
        shown(), bound, bound);
  }
  return std::nullopt;
}

std::vector<std::string> number_setting_warnings() {
  std::vector<std::string> out;
  for (std::string_view name : NUMERIC_SETTINGS) {
    if (auto warning = check_number_setting(name)) out.push_back(std::move(*warning));
  }
  return out;
}

bool is_not_a_number_setting(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  // Skips the same values as check_number_setting, so a blank setting is not reported as a bad
  // number: "abc" gives true, "" gives false.
  if (!trimmed || trimmed->empty() || is_sealed_value(*trimmed)) return false;
  return !parse_number_text(*trimmed).has_value();
}

std::vector<std::string> list_non_number_settings() {
  std::vector<std::string> out;
  for (std::string_view name : NUMERIC_SETTINGS) {
    if (is_not_a_number_setting(name)) out.emplace_back(name);
  }
  return out;
}

std::string watch_only_warning(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return fmt::format(
      "WATCH-ONLY until fixed: {} in zorv.env {} not a number. ZORV will not trade on a guess at "
      "a limit - fix zorv.env and restart.",
      joined, names.size() == 1 ? "is" : "are");
}

// ---- Known names and the unknown-name scan ----

bool is_known_setting(std::string_view name) {
  // Binary search needs KNOWN_SETTINGS in ascending byte order; an entry out of place could make a
  // known name look unknown.
  return std::binary_search(KNOWN_SETTINGS.begin(), KNOWN_SETTINGS.end(), name);
}

bool is_fleet_site_key(std::string_view name) {
  constexpr std::string_view kPrefix = "ZORV_FLEET_";
  constexpr std::string_view kSuffix = "_KEY";
  // Demands at least one character between prefix and suffix, so "ZORV_FLEET_KEY" is refused. It
  // also keeps the length subtraction below from wrapping.
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view site =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(site.begin(), site.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

namespace {

// The distance when it is at most limit, else limit + 1. No row's least entry is below the
// one before it, so a row past the limit ends the count, and so does a length gap past it: a
// long line of junk costs no more than a short one. A path through a cell more than limit off
// the diagonal costs more than limit, so only the cells within it are counted.
size_t distance_within(const std::vector<char32_t>& x, const std::vector<char32_t>& y,
                       size_t limit) {
  const size_t gap = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
  if (gap > limit) return limit + 1;
  // No distance exceeds the longer length, so the smaller of the two bounds is enough. Lengths 5
  // and 7 with limit 3 give past 4 and band 3. With a huge limit they give past 8 and band 7,
  // which covers the whole table, and the sums on past can't overflow.
  const size_t past = std::min(limit, std::max(x.size(), y.size())) + 1;  // stands for "too far"
  const size_t band = past - 1;
  // The two rows, on the stack for a name of a setting's length.
  std::array<size_t, 2 * 64> small;
  std::vector<size_t> large;
  size_t* above = small.data();
  // Two rows of y.size() + 1 cells each: the stack array serves up to 63 code points, longer names
  // go to the heap.
  if (2 * (y.size() + 1) > small.size()) {
    large.resize(2 * (y.size() + 1));
    above = large.data();
  }
  size_t* row = above + y.size() + 1;
  // Fills both rows, since a cell outside the band must read as too far and not as an
  // uninitialised or small number.
  std::fill(above, row + y.size() + 1, past);
  for (size_t j = 0; j <= std::min(y.size(), band); ++j) above[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    const size_t lo = i > band ? i - band : 0;
    const size_t hi = std::min(y.size(), i + band);
    // The rows are reused, so the cell left of the band may still hold an older value, and the
    // first step below reads it.
    if (lo > 0) row[lo - 1] = past;
    size_t least = past;
    for (size_t j = lo; j <= hi; ++j) {
      // Cheapest of dropping a character, adding one, or pairing two (free when they are equal).
      // Capping at past keeps cells beyond the limit from growing.
      const size_t cell =
          j == 0 ? i
                 : std::min(std::min(above[j], row[j - 1]) + 1,
                            std::min(above[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1), past));
      row[j] = cell;
      least = std::min(least, cell);
    }
    // The next row's band reaches one cell further right and reads this one as its cell above.
    if (hi < y.size()) row[hi + 1] = past;
    if (least > limit) return limit + 1;
    std::swap(above, row);
  }
  // After the last swap the finished row is in above. With an empty x no row was computed, and
  // above still holds the starting row, whose last cell is the length of y.
  return std::min(above[y.size()], limit + 1);
}

// A name's code points and how many fall in each of 64 bins. One edit moves at most two
// counts by one each, so half the bins' difference is a floor under the distance.
struct NameShape {
  std::vector<char32_t> points;
  std::array<uint8_t, 64> bins{};
};

NameShape name_shape(std::string_view name) {
  NameShape shape{code_points(name), {}};
  for (char32_t c : shape.points) {
    uint8_t& bin = shape.bins[c % 64];
    // Stopping at 255 avoids a wrap to 0. It can only shrink the difference between two names, so
    // the floor stays a true lower bound.
    if (bin < 255) ++bin;
  }
  return shape;
}

size_t distance_floor(const NameShape& a, const NameShape& b) {
  size_t apart = 0;
#if defined(__SSE2__)
  // Sixteen bins at a time: every unknown name of zorv.env is held against every known name.
  __m128i sum = _mm_setzero_si128();
  for (size_t i = 0; i < a.bins.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bins.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.bins.data() + i));
    // _mm_sad_epu8 leaves one sum per eight bytes in each 64-bit half, so both halves are added up
    // below. The total is at most 64 * 255 = 16320, which fits the 32 bits read from each.
    sum = _mm_add_epi64(sum, _mm_sad_epu8(x, y));
  }
  apart = static_cast<size_t>(_mm_cvtsi128_si32(sum)) +
          static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sum, sum)));
#else
  for (size_t i = 0; i < a.bins.size(); ++i)
    apart += a.bins[i] > b.bins[i] ? a.bins[i] - b.bins[i] : b.bins[i] - a.bins[i];
#endif
  // Halved and rounded up, as one edit changes the difference by at most two: a difference of 3
  // needs at least 2 edits.
  return (apart + 1) / 2;
}

// The first known name nearest to name among those at most limit away, and its distance. The
// shapes of the known names are made once; most names are ruled out by their shape alone.
std::pair<std::string_view, size_t> closest_within(std::string_view name, size_t limit) {
  // Must be declared before by_length, whose initialiser reads it. Both are built at the first
  // call, and C++ makes concurrent first calls wait.
  static const std::vector<NameShape> known_shapes = [] {
    std::vector<NameShape> shapes;
    shapes.reserve(KNOWN_SETTINGS.size());
    for (std::string_view known : KNOWN_SETTINGS) shapes.push_back(name_shape(known));
    return shapes;
  }();
  // The known names by length: a short limit need look only at names of about the same length.
  static const std::vector<std::vector<uint16_t>> by_length = [] {
    std::vector<std::vector<uint16_t>> lengths;
    for (size_t i = 0; i < known_shapes.size(); ++i) {
      const size_t n = known_shapes[i].points.size();
      if (lengths.size() <= n) lengths.resize(n + 1);
      // Stored in 16 bits, so KNOWN_SETTINGS can hold at most 65536 names before positions would
      // wrap.
      lengths[n].push_back(static_cast<uint16_t>(i));
    }
    return lengths;
  }();
  const NameShape shape = name_shape(name);
  const size_t n = shape.points.size();
  // One past the last position stands for "nothing found".
  size_t best = KNOWN_SETTINGS.size();
  size_t best_distance = std::numeric_limits<size_t>::max();
  auto consider = [&](size_t i) {
    const NameShape& known = known_shapes[i];
    const size_t gap = n > known.points.size() ? n - known.points.size() : known.points.size() - n;
    // The two cheap tests come first, so the distance is counted just for names that could still
    // be within the limit.
    if (gap > limit || distance_floor(shape, known) > limit) return;
    const size_t d = distance_within(shape.points, known.points, limit);
    // Names are taken length by length, so a tie goes to the first name in byte order.
    if (d <= limit && (d < best_distance || (d == best_distance && i < best))) {
      best = i;
      best_distance = d;
      limit = d;  // only a name as near can win now
    }
  };
  // The banded loop adds n and limit, which would wrap for the huge limit closest_setting_name
  // passes; such limits take the plain walk instead. In the loop a hit lowers limit, so the upper
  // end of the lengths shrinks with it.
  if (limit < by_length.size()) {
    for (size_t len = n > limit ? n - limit : 0; len <= n + limit && len < by_length.size(); ++len)
      for (const uint16_t i : by_length[len]) consider(i);
  } else {
    for (size_t i = 0; i < known_shapes.size(); ++i) consider(i);
  }
  // The distance is then the largest size_t, so a caller's test against its own limit fails and
  // the empty name is not used.
  if (best == KNOWN_SETTINGS.size()) return {std::string_view(), best_distance};
  return {KNOWN_SETTINGS[best], best_distance};
}

}  // namespace

size_t edit_distance(std::string_view a, std::string_view b) {
  // One below the maximum, because distance_within works with limit + 1, which would otherwise
  // wrap to 0.
  return distance_within(code_points(a), code_points(b), std::numeric_limits<size_t>::max() - 1);
}

std::pair<std::string_view, size_t> closest_setting_name(std::string_view name) {
  return closest_within(name, std::numeric_limits<size_t>::max() - 1);
}

std::string unknown_setting_warning(const UnknownSetting& finding) {
  if (finding.suggestion) {
    return fmt::format(
        "setting {} is not one ZORV knows - did you mean {}? (it is ignored until fixed)",
        finding.name, *finding.suggestion);
  }
  return fmt::format("setting {} is not one ZORV knows (it is ignored)", finding.name);
}

std::vector<UnknownSetting> scan_unknown_settings(std::string_view env_text) {
  std::vector<UnknownSetting> found;
  size_t start = 0;
  // Equality is allowed so that the piece after a final LF is looked at; it is empty and skipped,
  // and start then moves past the size and ends the loop.
  while (start <= env_text.size()) {
    size_t stop = env_text.find('\n', start);
    if (stop == std::string_view::npos) stop = env_text.size();
    std::string_view line = env_text.substr(start, stop - start);
    start = stop + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ws(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim_ws(line.substr(0, eq));
    // Lines that do not look like a setting name at all are not setting lines.
    if (name.size() < 4 || !std::all_of(name.begin(), name.end(), is_upper_name_char) ||
        name.find('_') == std::string_view::npos) {
      continue;
    }
    if (is_known_setting(name) || is_fleet_site_key(name)) continue;
    // A name written on several lines is reported once, at the place where it first appears.
    if (std::any_of(found.begin(), found.end(), [&](const auto& f) { return f.name == name; })) {
      continue;
    }
    UnknownSetting finding{std::string(name), std::nullopt};
    // Starting with the small limit spares most of the distance work. A name more than 3 edits
    // from every known one is still reported, without a suggestion.
    const auto [closest, distance] = closest_within(name, kMaxSuggestDistance);
    if (distance <= kMaxSuggestDistance) finding.suggestion = std::string(closest);
    found.push_back(std::move(finding));
  }
  return found;
}

std::vector<std::string> find_unknown_settings(std::string_view env_text) {
  std::vector<std::string> out;
  for (const UnknownSetting& finding : scan_unknown_settings(env_text)) {
    out.push_back(unknown_setting_warning(finding));
  }
  return out;
}

bool setting_is_set(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  return trimmed && !trimmed->empty();
}

std::optional<std::string> venue_key_setting(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  // A value still in the "dpapi:" or "cred:" form is a reference that was not opened, not a key,
  // so it counts as not set.
  if (!trimmed || trimmed->empty() || trimmed->starts_with("dpapi:") ||
      trimmed->starts_with("cred:"))
    return std::nullopt;
  // Trimming took the blanks at both ends; this refuses a value with a control character inside,
  // such as a line break or a tab.
  for (char c : *trimmed)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  return std::string(*trimmed);
}

// ---- Start-up warning lines ----

std::vector<std::string> startup_setting_warnings(std::optional<std::string_view> env_text) {
  // Without the file's text the number checks are skipped too, even when the environment holds a
  // bad number.
  if (!env_text) return {};
  std::vector<std::string> out = find_unknown_settings(*env_text);
  for (std::string& warning : number_setting_warnings()) out.push_back(std::move(warning));
  return out;
}

void show_startup_setting_warnings(std::optional<std::string_view> env_text) {
  for (const std::string& warning : startup_setting_warnings(env_text)) {
    warn_line(warning);
  }
}

std::vector<std::string> force_watch_only_for_non_numbers(bool& watch_only) {
  std::vector<std::string> names = list_non_number_settings();
  if (!names.empty()) {
    // The switch is raised here but not lowered, and the warning is left out when watch-only was
    // on already. The names are returned in both cases.
    if (!watch_only) warn_line(watch_only_warning(names));
    watch_only = true;
  }
  return names;
}

// ---- Text settings and flags ----

std::optional<std::string> read_env_text(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  // Text that is not UTF-8 counts as not set here, whereas read_env_text_or hands it on unchecked.
  if (!trimmed || trimmed->empty() || !is_valid_utf8(*trimmed)) return std::nullopt;
  return std::string(*trimmed);
}

std::string read_env_text_or(std::string_view name, std::string_view fallback) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  if (!trimmed || trimmed->empty()) return std::string(fallback);
  return std::string(*trimmed);
}

bool env_is_exactly(std::string_view name, std::string_view text) {
  // Compares without trimming, so "0 " is not "0"; env_flag_one and its relatives below do trim.
  const auto value = env_get(name);
  return value && *value == text;
}

bool env_flag_one(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  return trimmed && *trimmed == "1";
}

bool env_flag_not_zero(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  // On by default: unset, blank and other texts give true, and "0", also with blanks around it,
  // gives false.
  return !(trimmed && *trimmed == "0");
}

bool env_flag_yes(std::string_view name) {
  std::string storage;
  const auto trimmed = trimmed_env(name, storage);
  if (!trimmed) return false;
  std::string lower(*trimmed);
  // Lowers ASCII letters by hand, so the result does not depend on the process locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "1" || lower == "yes" || lower == "true" || lower == "on";
}

// ---- CoreSettings ----

std::vector<std::string> split_order_ids(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find(',', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view piece = trim_ws(text.substr(start, stop - start));
    // Empty pieces vanish: "a,,b," gives "a" and "b", and an empty text gives an empty list.
    if (!piece.empty()) out.emplace_back(piece);
    start = stop + 1;
  }
  return out;
}

double parse_funding_split(std::optional<std::string_view> text) {
  double value = 100.0;
  if (text) {
    std::string_view t = trim_ws(*text);
    while (t.ends_with('%')) t.remove_suffix(1);
    // Taking the sign off "50 %" leaves "50 ", which parse_number_text trims again to 50. Missing
    // or unreadable text means 100, and the bounds apply to that as well.
    value = parse_number_text(t).value_or(100.0);
  }
  return clamp_to_setting_bounds("ZORV_FUNDING_SPLIT", value);
}

CoreSettings read_core_settings() {
  CoreSettings s;
  // Zero and negative numbers count as not set, so a reader of these fields sees either none or a
  // value above 0.
  const auto positive = [](std::optional<double> v) -> std::optional<double> {
    if (v && *v > 0.0) return v;
    return std::nullopt;
  };
  s.park_price = positive(read_env_number("ZORV_PARK_PRICE"));
  s.gpu_sats_per_day = positive(read_env_number("ZORV_GPU_SATS_PER_DAY"));
  // The credentials are copied as they stand, without trimming or a check for unopened references;
  // venue_key_setting is the reader that does both.
  s.api_key = env_get("NH_API_KEY").value_or("");
  s.api_secret = env_get("NH_API_SECRET").value_or("");
  s.org_id = env_get("NH_ORG_ID").value_or("");
  if (const auto ids = env_get("NH_ORDER_IDS")) s.order_ids = split_order_ids(*ids);
  // An empty setting is treated like an absent one and leaves the market that CoreSettings starts
  // with.
  if (auto market = env_get("NH_MARKET"); market && !market->empty()) s.market = std::move(*market);
  s.kryptex_sats = read_bounded_number("ZORV_KRYPTEX_SATS", 0.0);
  const auto split = env_get("ZORV_FUNDING_SPLIT");
  s.funding_split =
      parse_funding_split(split ? std::optional<std::string_view>(*split) : std::nullopt);
  s.budget_days = read_bounded_number("ZORV_BUDGET_DAYS", 7.0);
  // Trading needs DRY_RUN to be exactly "0". Unset, "false" and "0 " all keep watch-only on, so a
  // typing error can't switch trading on.
  s.watch_only = !env_is_exactly("DRY_RUN", "0");
  s.debug_raw = env_is_exactly("NH_DEBUG_RAW", "1");
  s.auto_create = env_flag_one("ZORV_AUTO_CREATE");
  // Not derived from the keys read above: it is false here even when all of them are set.
  s.credentials_present = false;
  return s;
}

// ---- TradingLimits ----

TradingLimits load_trading_limits() {
  TradingLimits t;
  t.pool_name = read_env_text_or("ZORV_POOL_NAME", "ZORV pool");
  t.pool_host = read_env_text_or("ZORV_POOL_HOST", "");
  t.pool_user = read_env_text_or("ZORV_POOL_USER", "");
  t.pool_pass = read_env_text_or("ZORV_POOL_PASS", "x");
  t.min_margin_pct = read_bounded_number("ZORV_MIN_MARGIN_PCT", 1.0);
  // The settings are in the units their names give and the fields in others. A fee of 3 percent is
  // kept as 0.03, a limit of 1000 THS as 0.001 EHS and a daily loss of 20000 sats as 0.0002 BTC.
  t.pool_fee = read_bounded_number("ZORV_POOL_FEE_PCT", 3.0) / 100.0;
  // Clamped first and cut to a whole number after, so 2.9 orders means 2.
  t.max_orders = to_u64_saturating(std::trunc(read_bounded_number("ZORV_MAX_ORDERS", 1.0)));
  t.order_limit_ehs = read_bounded_number("ZORV_ORDER_LIMIT_THS", 1000.0) / 1e6;
  t.order_sats = saturating_i64(std::floor(read_bounded_number("ZORV_ORDER_SATS", 205000.0)));
  t.max_order_sats =
      saturating_i64(std::floor(read_bounded_number("ZORV_MAX_ORDER_SATS", 1000000.0)));
  t.max_limit_ehs = read_bounded_number("ZORV_MAX_LIMIT_THS", 5000.0) / 1e6;
  t.max_daily_loss_btc = read_bounded_number("ZORV_MAX_DAILY_LOSS_SATS", 20000.0) / 1e8;
  t.min_speed_ehs = read_bounded_number("ZORV_MIN_SPEED_THS", 1000.0) / 1e6;
  t.min_miners = saturating_i64(std::trunc(read_bounded_number("ZORV_MIN_MINERS", 5.0)));
  t.min_volume_sats = read_bounded_number("ZORV_MIN_VOLUME_SATS", 200.0);
  t.hard_ceiling = read_bounded_number("ZORV_HARD_CEILING", 0.55);
  t.market_floor = read_bounded_number("ZORV_MARKET_FLOOR", 0.4);
  // Casting to uint32_t is defined only for values that fit the type, so this line relies on the
  // bounds of the port setting.
  t.pool_port = static_cast<uint32_t>(std::trunc(read_bounded_number("ZORV_POOL_PORT", 3333.0)));
  return t;
}

namespace {

// Once-cells: the record is built under the lock by the first reader and published through the
// atomic pointer. Records are never freed, so references stay valid for the whole run (also
// across a test rebuild) and no destructor runs at exit. A record a rebuild replaces stays in
// the retired list, so it is still reachable and no leak check reports it.
template <typename T>
struct OnceCell {
  std::atomic<const T*> value{nullptr};
  std::mutex build_lock;
  // Guarded by build_lock and created at the first replacement, so a run without a rebuild doesn't
  // allocate it.
  std::vector<const T*>* retired = nullptr;

  template <typename Build>
  const T& get(Build build) {
    // The acquire pairs with the release in publish, so a reader that sees the pointer also sees a
    // fully built record, without taking the lock.
    if (const T* p = value.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(build_lock);
    // Looks again because another thread may have built the record while this one waited. If build
    // throws, nothing is published and the next call tries again.
    if (const T* p = value.load(std::memory_order_acquire)) return *p;
    return publish(build());
  }

  template <typename Build>
  const T& rebuild(Build build) {
    // Builds even when a record exists. References handed out earlier keep showing the old values;
    // a caller must ask again to see the new ones.
    std::lock_guard lock(build_lock);
    return publish(build());
  }

 private:
  // Called with build_lock held, which protects the retired list and keeps two builders from
  // publishing at once.
  const T& publish(T built) {
    const T* p = new T(std::move(built));
    if (const T* old = value.exchange(p, std::memory_order_acq_rel)) {
      if (!retired) retired = new std::vector<const T*>();
      retired->push_back(old);
    }
    return *p;
  }
};

OnceCell<TradingLimits> g_trading_limits;
OnceCell<TunedParams> g_tuned_params;

// The file counts as a whole: if it is missing or one field is refused, all the values are the
// defaults, not a mix.
TunedParams tuned_params_or_defaults() { return load_tuned_params().value_or(TunedParams{}); }

}  // namespace

// Later changes to the environment don't show here, because the record of the first call is kept.
const TradingLimits& trading_limits() { return g_trading_limits.get(load_trading_limits); }

const TradingLimits& rebuild_trading_limits_for_test() {
  return g_trading_limits.rebuild(load_trading_limits);
}

// ---- TunedParams ----

std::optional<TunedParams> parse_tuned_params(std::string_view text) {
  const auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* span = json_get(*doc, "hour_span");
  const Json* prior = json_get(*doc, "hour_prior_hours");
  const Json* by_hour = json_get(*doc, "by_hour");
  // Whole numbers only: nlohmann keeps non-negative integers as unsigned and 3.0 as a float.
  if (!span || !span->is_number_unsigned()) return std::nullopt;
  if (!prior || !prior->is_number()) return std::nullopt;
  if (!by_hour || !by_hour->is_boolean()) return std::nullopt;
  const auto hour_span = span->get<uint64_t>();
  const auto prior_hours = prior->get<double>();
  // The span must be 1 to 12 and the prior 0.25 to 48 hours, ends included. Values outside are
  // refused and not clamped, unlike the environment settings.
  if (hour_span < 1 || hour_span > 12) return std::nullopt;
  if (!(prior_hours >= 0.25 && prior_hours <= 48.0)) return std::nullopt;
  // The prior is written in hours and kept in seconds: 0.25 becomes 900.
  return TunedParams{hour_span, prior_hours * 3600.0, by_hour->get<bool>()};
}

std::optional<TunedParams> load_tuned_params() {
  const auto text = read_file(kTunedParamsFile, kStateFileMaxBytes);
  if (!text) return std::nullopt;
  return parse_tuned_params(*text);
}

// Reads the file at the first call and not again, so a changed file takes effect at the next
// start.
const TunedParams& tuned_params() { return g_tuned_params.get(tuned_params_or_defaults); }

const TunedParams& rebuild_tuned_params_for_test() {
  return g_tuned_params.rebuild(tuned_params_or_defaults);
}

}  // namespace zorv

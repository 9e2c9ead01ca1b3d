/*
 * Converts BTC amounts to whole sats under rounding rules that differ in what they refuse and
 * which way they round. The readers of a double scale and round it, while btc_text_to_sats works
 * on the digits in integers and so adds no float error. json_btc_to_sats joins the two: the text
 * route first, the double route when the text is refused.
 */
#include "core/money.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

// True for empty text too, which lets ".5" and "5." through; btc_text_to_sats refuses a lone point
// itself.
bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<int64_t> sats_rounded(double btc) {
  // The supply itself is refused here, whereas btc_text_to_sats and sats_snapped_down accept
  // exactly 21000000.
  if (!std::isfinite(btc) || btc < 0.0 || btc >= kBtcSupply) return std::nullopt;
  return saturating_i64(std::round(btc * kSatsPerBtcF));
}

int64_t sats_rounded_or_zero(double btc) {
  if (std::isnan(btc) || btc < 0.0) return 0;
  return sats_rounded(btc).value_or(0);
}

// A positive amount below half a sat also rounds to 0, so 0 does not prove that the input was
// refused.
int64_t positive_sats_rounded(double btc) {
  if (!std::isfinite(btc) || !(btc > 0) || !(btc < kBtcSupply)) return 0;
  return std::llround(btc * kSatsPerBtcF);
}

std::optional<int64_t> sats_snapped_down(double btc) {
  if (!std::isfinite(btc) || std::fabs(btc) > kBtcSupply) return std::nullopt;
  const double x = btc * kSatsPerBtcF;
  const double nearest = std::round(x);
  const double tolerance = std::max(std::fabs(x) * 2.3e-16, 0.001);
  // A product of 28999999.9999 lies within 0.001 of 29000000 and snaps up to it; 28999999.9 does
  // not and becomes 28999999. Floor moves negatives away from zero, so -1.4 becomes -2.
  const double whole = std::fabs(nearest - x) <= tolerance ? nearest : std::floor(x);
  if (whole >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (whole <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(whole);
}

std::optional<int64_t> btc_text_to_sats(std::string_view text) {
  std::string_view rest = trim_ws(text);
  bool negative = false;
  if (!rest.empty() && rest.front() == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  std::string_view integer = rest;
  std::string_view fraction;
  const size_t point = rest.find('.');
  if (point == std::string_view::npos) {
    if (integer.empty()) return std::nullopt;
  } else {
    integer = rest.substr(0, point);
    fraction = rest.substr(point + 1);
    if (integer.empty() && fraction.empty()) return std::nullopt;
  }
  if (integer.size() > 8 || !is_ascii_digits(integer) || !is_ascii_digits(fraction)) {
    return std::nullopt;
  }
  int64_t whole = 0;
  for (char c : integer) whole = whole * 10 + (c - '0');
  int64_t sats = 0;
  // Missing places count as zero and places past the eighth are dropped: "1.5" gives 50000000 here
  // and "0.123456789" gives 12345678.
  for (size_t i = 0; i < 8; ++i) sats = sats * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // At most 8 integer digits, so this cannot overflow 64 bits.
  const int64_t value = whole * kSatsPerBtc + sats;
  // Tested before the sign is put back, so the limit holds for the magnitude of negative amounts
  // too.
  if (value > kMaxSats) return std::nullopt;
  return negative ? -value : value;
}

std::optional<int64_t> json_btc_to_sats(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return btc_text_to_sats(value->get_ref<const std::string&>());
  if (!value->is_number()) return std::nullopt;
  std::string text;
  double x = 0;
  if (value->is_number_unsigned()) {
    text = std::to_string(value->get<uint64_t>());
    x = static_cast<double>(value->get<uint64_t>());
  } else if (value->is_number_integer()) {
    text = std::to_string(value->get<int64_t>());
    x = static_cast<double>(value->get<int64_t>());
  } else {
    x = value->get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    text = double_text(x);
  }
  // The fallback serves numbers whose text the digit grammar refuses. It lets nothing past the
  // supply: 21000001 fails as text and again in sats_snapped_down.
  if (auto exact = btc_text_to_sats(text)) return exact;
  return sats_snapped_down(x);
}

std::optional<int64_t> json_btc_to_sats(const Json& value) { return json_btc_to_sats(&value); }

}  // namespace zorv

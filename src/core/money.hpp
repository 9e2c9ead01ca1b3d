// Money units: sats per BTC, the supply limit and the BTC-to-sats readers. Each reader keeps its
// own rounding rule and is named by it, because stored files and records depend on the rule.
// Pure functions, thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

inline constexpr int64_t kSatsPerBtc = 100'000'000;
inline constexpr double kSatsPerBtcF = 100'000'000.0;
inline constexpr double kBtcSupply = 21'000'000.0;
inline constexpr int64_t kMaxSats = 2'100'000'000'000'000;  // the whole supply

// A BTC price in US dollars with the Unix second it was read.
struct BtcPrice {
  double usd = 0;
  int64_t at = 0;
};

// Finite, 0 or more and under the supply: the nearest whole sat; none otherwise.
std::optional<int64_t> sats_rounded(double btc);
// sats_rounded, with 0 where it gives none.
int64_t sats_rounded_or_zero(double btc);
// Finite, above 0 and under the supply: the nearest whole sat (llround); 0 otherwise.
int64_t positive_sats_rounded(double btc);
// Finite and at most the supply in magnitude: the nearest whole sat when the value is that
// close to it (within float noise), else rounded down; saturating; none otherwise.
std::optional<int64_t> sats_snapped_down(double btc);
// A decimal text ("-"? digits, at most 8 before the point and read to 8 after it) as exact
// sats; none for anything else or above the supply.
std::optional<int64_t> btc_text_to_sats(std::string_view text);
// A JSON text through btc_text_to_sats; a JSON number by its shortest decimal form, else by
// sats_snapped_down of its value. Null, absent and other kinds give none.
std::optional<int64_t> json_btc_to_sats(const Json* value);
std::optional<int64_t> json_btc_to_sats(const Json& value);

}  // namespace zorv

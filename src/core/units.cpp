#include "core/units.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/numbers.hpp"

namespace zorv {

std::string thousands(uint64_t magnitude) {
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string grouped(int64_t n) {
  const uint64_t magnitude =
      n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return (n < 0 ? "-" : "") + thousands(magnitude);
}

namespace {
std::string with_unit(int64_t n) { return grouped(n) + (n == 1 || n == -1 ? " sat" : " sats"); }
}  // namespace

std::string sats_figure(double sats) { return with_unit(round_half_away_i64(sats)); }

std::string signed_sats_figure(double sats) {
  const int64_t n = round_half_away_i64(sats);
  return (n > 0 ? "+" : "") + with_unit(n);
}

std::string phs_figure(double phs) {
  // Never "-0.00": a speed that rounds to nothing reads 0.00.
  const double shown = std::fabs(phs) < 0.005 ? 0.0 : phs;
  return fmt::format("{:.2f} PH/s", shown);
}

std::string nh_speed_figure(double ehs) { return phs_figure(ehs * 1000.0); }

std::string nh_price_figure(double price) {
  // Rounded half away from zero to 4 decimals, as the order texts always did.
  const double shown = std::round(price * 10000.0) / 10000.0;
  return fmt::format("{:.4f} BTC/EH/day", shown == 0.0 ? 0.0 : shown);
}

}  // namespace zorv

#include "gpu/rent_settings.hpp"

#include <algorithm>
#include <cmath>

#include "core/settings.hpp"
#include "platform/text.hpp"

namespace zorv {

GpuRentSettings load_gpu_rent_settings() {
  GpuRentSettings s;
  const std::string coin = ascii_upper(trim_ws(read_env_text_or("ZORV_CLORE_COIN", "")));
  if (!coin.empty()) s.coin = coin;
  s.min_margin = read_bounded_number("ZORV_CLORE_MIN_MARGIN_PCT", 15) / 100;
  s.min_reliability = read_bounded_number("ZORV_CLORE_MIN_RELIABILITY", 90) / 100;
  // The fraction is cut toward zero.
  s.max_gpus = static_cast<uint32_t>(static_cast<uint64_t>(
      std::trunc(std::min(read_bounded_number("ZORV_CLORE_MAX_GPUS", 8), 4294967295.0))));
  s.hold_hours = read_bounded_number("ZORV_CLORE_HOLD_HOURS", 6);
  return s;
}

}  // namespace zorv

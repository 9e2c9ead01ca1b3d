#include "gpu/gpu_common.hpp"

#include "gpu/card_names.hpp"

namespace zorv {

std::optional<double> card_usd_per_hash_day(const GpuCommon& state, std::string_view card) {
  const std::optional<std::string> slug = gpu_model_slug(card);
  if (!slug) return std::nullopt;
  const auto rates = state.card_rates.find(*slug);
  if (rates == state.card_rates.end()) return std::nullopt;
  for (const KryptexAlgoRow& row : rates->second.rows)
    if (row.ticker == state.rent.coin && row.hashrate > 0)
      return row.revenue_usd / row.hashrate * 0.97;
  return std::nullopt;
}

}  // namespace zorv

#include "gpu/vast/vast_income.hpp"

#include <cmath>

#include "gpu/card_names.hpp"
#include "gpu/rental_margin.hpp"

namespace zorv {

bool vast_fork_active(const PearlForkState& fork, int64_t now) {
  return pearl_fork_active(fork, now);
}

std::optional<double> vast_card_usd_day(const CardValueInputs& in, const PearlForkState& fork,
                                        std::string_view card, uint32_t gpus) {
  std::optional<double> income = card_mining_usd_day(in, card, gpus);
  if (!income) return std::nullopt;
  double usd = *income * kMinerFeeFactor;
  if (auto correction = pearl_rate_correction(in, card, vast_fork_active(fork, in.now)))
    usd *= *correction;
  return usd;
}

std::optional<double> expected_rental_hashrate(const CardValueInputs& in,
                                               const PearlForkState& fork, std::string_view card,
                                               uint32_t gpus) {
  const std::vector<KryptexAlgoRow>* rows = fresh_card_rates(in.cache, card, in.now);
  if (!rows || rows->empty()) return std::nullopt;
  const KryptexAlgoRow* row = nullptr;
  for (const KryptexAlgoRow& r : *rows)
    if (r.ticker == in.coin) {
      row = &r;
      break;
    }
  if (!row) return std::nullopt;
  double per_card = row->hashrate;
  if (pearl_rate_correction(in, card, vast_fork_active(fork, in.now)) && is_h100_sxm(card))
    per_card = kH100SxmPearlRate;
  return per_card * (gpus == 0 ? 1 : gpus);
}

}  // namespace zorv

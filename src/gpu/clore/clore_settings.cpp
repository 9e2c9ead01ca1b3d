#include "gpu/clore/clore_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/settings.hpp"
#include "gpu/clore/hive_template.hpp"
#include "gpu/rent_settings.hpp"
#include "gpu/rental_margin.hpp"

namespace zorv {

namespace {

// A whole count from a bounded setting, the fraction cut toward zero.
uint64_t whole_count(double value, double highest) {
  return static_cast<uint64_t>(std::trunc(std::min(value, highest)));
}

}  // namespace

CloreSettings load_clore_settings() {
  CloreSettings s;
  static_cast<GpuRentSettings&>(s) = load_gpu_rent_settings();
  s.api_key = venue_key_setting("ZORV_CLORE_KEY");
  s.autobid = env_flag_not_zero("ZORV_CLORE_AUTOBID");
  s.autostop = env_flag_not_zero("ZORV_CLORE_AUTOSTOP");
  s.max_sats_day = read_bounded_number("ZORV_CLORE_MAX_SATS_DAY", 150000);
  s.autorent = env_flag_one("ZORV_CLORE_AUTORENT");
  constexpr double kMaxCount = 1.8e19;
  s.max_rentals = whole_count(read_bounded_number("ZORV_CLORE_MAX_RENTALS", 1), kMaxCount);
  s.max_creates_day = whole_count(read_bounded_number("ZORV_CLORE_MAX_CREATES_DAY", 4), kMaxCount);
  s.budget_sats_day = read_bounded_number("ZORV_CLORE_BUDGET_SATS_DAY", 500000);
  s.hive_template = load_hive_template();
  s.worker = read_env_text_or("ZORV_CLORE_WORKER", "cloreai");
  return s;
}

CardVerdict gpu_card_verdict(const CloreListing& offer,
                             const std::optional<std::vector<KryptexAlgoRow>>& values,
                             const CloreSettings& settings) {
  CardVerdict v{.offer = offer, .coin = settings.coin};
  if (!values || values->empty()) {
    v.verdict = "no Kryptex data";
    return v;
  }
  const KryptexAlgoRow* row = pick_coin_row(*values, settings.coin);
  if (!row) {
    v.verdict = "coin not mined by this card";
    return v;
  }
  const double limit = offer.power_limit;
  const double power = row->power;
  const double factor =
      limit > 0 && power > 0 && limit < 0.9 * power ? std::max(limit / power, 0.3) : 1.0;
  const double h = settings.hold_hours;
  const double cost = (1 + kCloreStartupHours / h) *
                      (offer.usd_day_gpu * kCloreFeeFactor +
                       0.48 / std::max(h, 1.0) / std::max(static_cast<double>(offer.gpus), 1.0));
  v.coin = row->ticker;
  v.revenue_usd_day = factor * row->revenue_usd * kPoolFeeFactor;
  v.margin = cost > 0 ? v.revenue_usd_day / cost - 1 : -1.0;
  if (settings.min_reliability > offer.reliability) {
    v.verdict = "low reliability";
    return v;
  }
  const bool profitable = !(v.margin < settings.min_margin);
  const double full_margin = cost > 0 ? row->revenue_usd * kPoolFeeFactor / cost - 1 : -1.0;
  if (factor < 1 && !profitable && !(full_margin < settings.min_margin)) {
    v.verdict = "power-limited";
    return v;
  }
  v.profitable = profitable;
  v.verdict = profitable ? "profitable" : "too expensive";
  return v;
}

}  // namespace zorv

#include "market/kill_switch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/settings.hpp"
#include "platform/text.hpp"
#include "records/gate.hpp"

namespace zorv {

// ---- Day figures ----

MarketDayResults market_day_results(const TodayState& today, const OtherVenueDays& others) {
  return {today.pnl, others.mrr, others.clore, others.vast, others.octa, others.salad};
}

double day_results_total_btc(const MarketDayResults& results) {
  double total = 0;
  for (double d : results)
    if (std::isfinite(d)) total += d;
  return total;
}

// ---- Settings ----

double dollar_cap_usd_setting() {
  return std::max(read_env_number("ZORV_MAX_DAILY_LOSS_USD").value_or(0.0), 0.0);
}

bool kill_stops_rentals_setting() { return env_flag_not_zero("ZORV_KILL_STOPS_RENTALS"); }

std::optional<double> loss_cap_pct_setting() { return read_env_number("ZORV_NH_LOSS_CAP_PCT"); }

// ---- The daily loss cap ----

double loss_cap_in_force_btc(double base_cap_btc, std::optional<double> loss_cap_pct,
                             int64_t budget_sats) {
  const double pct = std::min(loss_cap_pct.value_or(0.0), 100.0);
  if (!(pct > 0)) return base_cap_btc;
  const double budget = static_cast<double>(budget_sats) / kSatsPerBtcF;
  if (!std::isfinite(budget) || !(budget > 0) || !(base_cap_btc > 0)) return base_cap_btc;
  return std::min(base_cap_btc, budget * pct / 100.0);
}

// ---- Trip checks ----

std::optional<TripReason> first_trip_reason(const TripCheckInputs& in) {
  if (in.manual_reason) return TripReason{*in.manual_reason, true};
  if (in.spent_btc > in.spend_cap_btc) {
    return TripReason{
        fmt::format("daily spend {:.8f} BTC passed the {:.8f} cap", in.spent_btc, in.spend_cap_btc),
        true};
  }
  if (-in.pnl_btc > in.loss_cap_btc) {
    return TripReason{
        fmt::format("daily loss {:.8f} BTC passed the {:.8f} cap", -in.pnl_btc, in.loss_cap_btc),
        true};
  }
  if (in.failed_order_calls >= kFailedCallsTrip) {
    return TripReason{fmt::format("{} order calls failed in a row", in.failed_order_calls), false};
  }
  if (auto text = loss_cap_text(in.results, in.loss_cap_btc)) return TripReason{*text, true};
  if (in.btc_price && in.btc_price->usd > 0 && in.now - in.btc_price->at <= kBtcPriceMaxAgeSecs) {
    const double loss_usd = -day_results_total_btc(in.results) * in.btc_price->usd;
    if (std::isfinite(loss_usd) && in.dollar_cap_usd > 0 && in.dollar_cap_usd < loss_usd) {
      return TripReason{
          fmt::format("daily loss across all markets ${:.2f} passed your ${:.2f} dollar cap "
                      "(ZORV_MAX_DAILY_LOSS_USD; BTC at ${:.0f})",
                      loss_usd, in.dollar_cap_usd, in.btc_price->usd),
          true};
    }
  }
  return std::nullopt;
}

// ---- The trip ----

std::string trip_notice_text(const std::string& reason, bool stops_rentals,
                             const TripContext& ctx) {
  std::string text = fmt::format(
      "KILL SWITCH: {} - ZORV starts nothing new (no order, rental, raise or top-up) until you "
      "delete {} and restart it.",
      reason, kKillFlagFile);
  const std::string gpu = and_list(ctx.gpu_rental_venues);
  if (stops_rentals) {
    if (!gpu.empty()) text += fmt::format(" ZORV is stopping your running {} rentals too.", gpu);
    if (ctx.mrr_rentals)
      text += " Your MiningRigRentals rentals can't be cancelled and run out by themselves.";
  } else if (!gpu.empty() || ctx.mrr_rentals) {
    std::vector<std::string> held = ctx.gpu_rental_venues;
    if (ctx.mrr_rentals) held.emplace_back("MiningRigRentals");
    text += fmt::format(" Your {} rentals keep running, guarded as before.", and_list(held));
  }
  return text;
}

TripEffects trip_kill_switch(SafetyState& safety, const TripReason& reason, ReasonSlot& hold_slot,
                             ReasonSlot& kill_slot, const TripContext& ctx) {
  TripEffects effects;
  safety.kill_reason = KillReason{reason.text, reason.about_money, false};
  // A flag that cannot be written changes nothing: the reason stands in memory.
  (void)KillSwitchFlag::write(reason.text, ctx.now_rfc3339);

  const std::optional<std::string> kill_text = reason.text;
  if (auto block = new_action_block_reason(ctx.start_watch_only, kill_text)) {
    hold_slot.set(std::move(*block));
  }

  const bool stops_rentals = ctx.kill_stops_rentals && !ctx.start_watch_only && reason.about_money;
  if (stops_rentals) kill_slot.fill_if_empty(reason.text);
  effects.notices.push_back(Notice{"trip", trip_notice_text(reason.text, stops_rentals, ctx),
                                   ctx.now, NoticeLevel::Urgent});

  if (safety.kill_cancel.is_none()) {
    auto noted = note_kill_cancel_due(safety, reason.about_money, ctx.nicehash_live, ctx.now);
    if (!noted) {
      effects.notices.push_back(Notice{
          "kill-cancel-note",
          fmt::format("could not note the kill switch's pending NiceHash cancel on disk ({}) - it "
                      "still runs now, but a restart before it is done would only hold",
                      io_error_kind_words(noted.error())),
          ctx.now, NoticeLevel::Urgent});
    }
  }
  effects.status_line = fmt::format("KILL SWITCH: {}", reason.text);
  return effects;
}

}  // namespace zorv

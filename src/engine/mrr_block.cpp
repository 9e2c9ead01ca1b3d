// Lends the MiningRigRentals block of the other-venues pass the engine state: the day books
// (closed whatever the mode), the rig lists at most every 120 s with the network numbers, the
// rental agent's tick and its notices; its hot window, the sell-side watch's rented prices and
// the loss cap's MRR day.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/hosts.hpp"
#include "engine/engine.hpp"
#include "market/venue_events.hpp"
#include "nicehash/caps.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/reading.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

// Prices a rental in two parts: `now` holds for `hours_at_now` hours and `later` applies after
// that. Without network numbers both rates keep their defaults and the hours stay infinite, so no
// retarget is assumed.
mrr::MrrRates mrr_rates(const EngineState& state, const OtherVenuesPass& pass) {
  mrr::MrrRates rates{.hours_at_now = std::numeric_limits<double>::infinity(),
                      .min_margin_pct = trading_limits().min_margin_pct};
  // pass.network was set from this same optional when the pass began. Testing the optional again
  // here is what makes the dereferences below valid.
  if (const auto& numbers = state.reading.net.numbers; numbers && pass.network) {
    rates.now = pass.current_revenue;
    // `true` asks for the rate that start_pass uses when the retarget is at most 24 hours away.
    rates.later = net_revenue_rate(*numbers, true).first;
    rates.hours_at_now = numbers->hours_to_retarget;
  }
  return rates;
}

}  // namespace

// The call is built from the agent record, so mrr_block must load that record before asking for
// one.
mrr::MrrCall mrr_call(EngineState& state) { return mrr::mrr_call(*state.http, state.mrr.agent); }

Task<void> mrr_block(EngineState& state, const OtherVenuesStepInputs& in, OtherVenuesPass& pass) {
  mrr::MrrMarket& m = state.mrr;
  // The day closes whatever the mode; the record is loaded at the first pass.
  if (!m.agent.loaded) {
    // The load replaces the whole record, so `loaded` has to be set after it. A flag set first
    // would be overwritten, and the next pass could load again over newer figures in memory.
    m.agent = mrr::load_mrr_agent_settings();
    m.agent.loaded = true;
  }
  mrr::close_mrr_books(m.agent, in.now);
  if (pass.mrr != MarketMode::Off) {
    const mrr::MrrCall call = mrr_call(state);
    // The attempt is stamped before the read, and also when missing network numbers skip it, so a
    // failed attempt waits out the full gap too. With an attempt at 1000 and a gap of 120, the
    // next one comes at 1120.
    if (in.now - m.last_list_attempt >= mrr::kMrrListGapSecs) {
      m.last_list_attempt = in.now;
      const int64_t nonce = m.agent.last_nonce;
      if (pass.network) co_await mrr::read_mrr_rig_lists(m, call, mrr_rates(state, pass), in.now);
      // Signed list reads move the nonce too; the next run starts above it.
      if (m.agent.last_nonce != nonce) (void)mrr::save_mrr_state(m.agent);
    }
    // The tick runs each pass in every mode but Off, and `live` tells it whether the mode is Live.
    // A revenue of 0 comes with revenue_known false, so it can be told from a real zero.
    mrr::MrrTickInputs tick{.now = in.now,
                            .block_reason = pass.block,
                            .revenue_known = pass.network,
                            .revenue_now = pass.network ? pass.current_revenue : 0,
                            .live = pass.mrr == MarketMode::Live,
                            .kryptex_account = kryptex_account()};
    co_await mrr::mrr_tick(m, call, std::move(tick));
  }
  // This sits outside the mode test, so notices already in the record go out with the mode Off
  // too. The watermark moves in pass.carry and lasts only because other_venues_step stores the
  // carry at its end.
  std::vector<Notice> notices =
      venue_event_notices(m.agent.notices, pass.carry.mrr_watermark, "mrr-", in.now);
  co_await send_venue_notices(state, std::move(notices));
}

std::optional<HotWindowOpening> mrr_hot_window(const EngineState& state,
                                               const OtherVenuesStepInputs& in,
                                               const OtherVenuesPass& pass) {
  const mrr::MrrMarket& m = state.mrr;
  const mrr::RankedMrrRig* best = mrr::best_window_rig(m, in.now);
  if (best == nullptr) return std::nullopt;
  const mrr::MrrRig& rig = best->rig;
  const mrr::MrrRigVerdict& v = best->verdict;
  const bool can_rent = pass.mrr == MarketMode::Live && m.agent.autorent;
  // can_rent chooses the body of the notice and `acting` its title.
  const bool acting = can_rent && !pass.block && m.auto_status.armed && std::isfinite(v.margin);
  const std::string body =
      can_rent
          ? std::string("ZORV is renting it itself, inside your MRR caps - nothing for you to do.")
          : fmt::format(
                "ZORV can't rent on MRR yet, so rent it yourself for {}h to your "
                "Kryptex pool profile (rigs get taken fast): https://{}/rigs/{}",
                v.hours, kMrrWebHost, percent_encode_segment(rig.id));
  size_t worth = 0;
  for (const mrr::RankedMrrRig& r : m.rigs)
    if (r.worth) ++worth;
  // Scales the figures for reading: 1500 advertised shows as 1.5 PH/s and a margin of 0.052 as
  // +5.2%. An unknown delivery prints as 0%.
  return HotWindowOpening{
      fmt::format("{} · MRR: {} rig {} ({:.1f} PH/s, delivers {}%) at {:.4f} for {}h costs {} "
                  "sats, expected {:+} sats ({:+.1f}% margin). {} rig(s) worth renting now. {}",
                  acting ? kHotTitleActing : kHotTitleAct, mrr_algo_label(rig.algo), rig.id,
                  rig.advertised / 1000, rig.delivery.value_or(0) * 100, rig.price * 1e6, v.hours,
                  v.cost_btc * 1e8, (v.revenue_btc - v.cost_btc) * 1e8, v.margin * 100, worth,
                  body),
      NoticeLevel::Urgent};
}

// sell_watch_update divides rented by ranked plus rented: 3 rented and 9 ranked rigs give 3 / 12 =
// 0.25 utilisation.
MrrSellInputs mrr_sell_inputs(const EngineState& state) {
  return MrrSellInputs{state.mrr.rented_prices, state.mrr.rigs.size()};
}

// Gives 0 until mrr_block has loaded the record, because the day fields mean nothing before that.
double mrr_loss_cap_day(const EngineState& state, int64_t now) {
  const mrr::MrrAgentSettings& a = state.mrr.agent;
  if (!a.loaded) return 0;
  const CreditDayBook book{
      .day = a.day, .credited = a.credited, .cost = a.used, .worker_seen = a.worker_seen};
  return mrr_day_figure(book, utc_day(now), kryptex_account().has_value());
}

}  // namespace zorv

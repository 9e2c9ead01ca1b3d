// The view's figures come from the modules that own them; nothing here but handing over the copies.
#include "gpu/salad/salad_pass.hpp"
#include "market/day_books.hpp"
#include "present/present_view.hpp"

namespace zorv {

// Order matters here, because later figures read earlier ones: farm_figures needs both
// day_total_btc and the verified result inside v.nh, and market_change needs the fresh summary.
void fill_view_figures(PresentView& v) {
  v.nh = nh_figures(NhFigureInputs{
      .now = v.now,
      .network = v.network,
      .limits = v.limits,
      .calibration = v.income_calibration,
      .delivery_share = v.delivered_share,
      .down_step = v.down_step,
      .max_bid = v.max_bid,
      .model_max = v.model_max,
      .target = v.target,
      .sim_bid = v.sim_bid,
      .glide_active = v.glide_active,
      .own_orders = v.own_orders,
      .books = v.books,
      .charged_btc = v.charged_btc,
      .verified_paid_btc = v.verified_paid_btc,
      .verified_earned_btc = v.verified_earned_btc,
      .gpu_sats_per_day = v.gpu_sats_per_day,
      .kryptex_sats = v.kryptex_sats,
      .last_deposit_ts = v.last_deposit_ts,
      .funding_start = v.funding_start,
      .wallet_btc = v.wallet.read ? std::optional<double>(v.wallet.balance_btc) : std::nullopt,
  });
  v.summary = market_summary(v.feed, v.book);
  // Cleared first because it is assigned only when a summary history exists; otherwise a view
  // filled before would keep its old change.
  v.market_change.reset();
  if (v.summary_history) v.market_change = market_change(*v.summary_history, v.summary, v.now);
  v.day_results = market_day_results(v.today, v.other_days);
  v.day_total_btc = day_results_total_btc(v.day_results);
  v.farm_figures = farm_figures(v.farm, v.now, v.day_total_btc, v.nh.verified_pnl_btc);
  v.fees_gap = fees_included_gap(v.clearing, v.braiins);
  v.sats_ph_day = v.network ? sats_per_ph_day(*v.network) : std::nullopt;
  v.mrr_verified_sats = verified_day_sats(v.mrr.credited, v.mrr.charged);
  v.clore_verified_sats = verified_day_sats(v.gpu.clore.credited, v.gpu.clore.charged);
  v.vast_full_revenue = full_performance_revenue(v.gpu.market.board.judged);
  v.vast_counts = vast_board_counts(v.gpu.market.board, v.gpu.rent, v.now);
  v.salad_best_class = salad_best_class(v.gpu, v.gpu.salad_state, std::nullopt, v.now);
  // Built once, on the first call, and used whenever the view carries no bandit, so a lead is
  // still worked out from the builtin arms.
  static const HeadroomBandit kFreshBandit = new_headroom_bandit(builtin_headroom_arms());
  v.headroom_lead = headroom_lead(v.bandit ? *v.bandit : kFreshBandit);
  v.typical_now = v.brain ? typical_price_band(*v.brain, v.utc_hour % 24) : std::nullopt;
  // The modulo wraps past midnight: at hour 23 the next band is that of hour 0.
  v.typical_next = v.brain ? typical_price_band(*v.brain, (v.utc_hour + 1) % 24) : std::nullopt;
  v.forecast = v.quant ? forecast_band(*v.quant) : std::nullopt;
  // Three outcomes are kept apart: empty without a fast fit, 0.0 with a fit but no clearing price,
  // and the computed distance when both are there.
  v.reversion_sd.reset();
  if (v.quant && v.quant->fast_fit)
    v.reversion_sd = v.clearing ? reversion_sd(*v.quant->fast_fit, *v.clearing) : 0.0;
  v.shift_spread = v.shift ? shift_baseline_spread(*v.shift) : 0.0;
  v.braiins_max = braiins_profitable_max(v.network, v.limits, v.income_calibration, v.braiins.fee);
}

}  // namespace zorv

#include "nicehash/nh_figures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nicehash/caps.hpp"
#include "nicehash/decide.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

// 4 decimals, halves away from zero.
double round4(double v) {
  const double scaled = v * 10000;
  return (scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5)) / 10000;
}

int64_t key4(double v) { return static_cast<int64_t>(std::llround(round4(v) * 10000)); }

NhPlanRow plan_row(double bid, const NhFigureInputs& in) {
  NhPlanRow out;
  out.bid = bid;
  const TradingLimits& limits = in.limits;
  const double received = nh_floored_share(in.delivery_share) * limits.order_limit_ehs;
  const double spend = nh_with_fee(bid * received);
  const double amount = static_cast<double>(limits.order_sats) / 1e8;
  out.lifetime_days = spend > 0 ? amount / spend : INFINITY;
  const double earned = income_net_of_fee(received * in.network->income_btc_per_eh_day,
                                          limits.pool_fee, in.calibration);
  out.expected_sats = (earned * out.lifetime_days - amount - 0.00001) * 1e8;
  out.spend_sats_day = spend * 1e8;
  return out;
}

// Two below the break-even, the maximum, the break-even and the target, 4 decimals, rising, one
// row per price.
std::vector<NhPlanRow> plan_rows(double breakeven, const NhFigureInputs& in) {
  const double b = breakeven;
  std::vector<double> candidates = {b - 0.004, b - 0.002, in.max_bid.value_or(b), b};
  if (in.target) candidates.push_back(*in.target);
  std::sort(candidates.begin(), candidates.end());
  std::vector<double> kept;
  for (double c : candidates)
    if (kept.empty() || std::fabs(c - kept.back()) > 0.00005) kept.push_back(c);
  std::vector<NhPlanRow> rows;
  for (double c : kept) {
    NhPlanRow row = plan_row(round4(c), in);
    if (in.target && key4(row.bid) == key4(*in.target))
      row.mark = NhPlanRow::Mark::kTarget;
    else if (std::fabs(row.bid - b) <= 0.00006)
      row.mark = NhPlanRow::Mark::kBreakEven;
    else if (in.max_bid && key4(row.bid) == key4(*in.max_bid))
      row.mark = NhPlanRow::Mark::kPark;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

GpuFundingForecast gpu_funding_forecast(double sats_per_day, double kryptex_sats,
                                        int64_t last_deposit_ts, int64_t funding_start,
                                        int64_t now) {
  GpuFundingForecast out;
  int64_t start = funding_start;
  double base = kryptex_sats;
  if (last_deposit_ts > 0) {
    start = last_deposit_ts;
    base = 0;
    out.since_deposit = true;
  }
  out.waiting_sats =
      static_cast<double>(std::max<int64_t>(now - start, 0)) * sats_per_day / 86400 + base;
  out.shown_sats = std::min(out.waiting_sats, kGpuBatchSats);
  out.days = std::max((kGpuBatchSats - out.waiting_sats) / sats_per_day, 0.0);
  return out;
}

double gpu_batch_speed_ths(double price) {
  return price > 0 ? nh_speed_lasting(0.00205, price, 4.5) * 1e6 : 0;
}

MarketSummary market_summary(const std::optional<DashboardFeed>& feed, const NhOrderBook& book) {
  MarketSummary s;
  if (feed) return {feed->hashrate_ehs, feed->miners, feed->orders, feed->paying};
  double weighted = 0;
  for (const BookLevel& l : book.levels) {
    s.hashrate_ehs += l.speed;
    weighted += l.price * l.speed;
  }
  s.paying = s.hashrate_ehs > 0 ? weighted / s.hashrate_ehs : 0;
  for (const auto& [name, totals] : book.type_totals) {
    s.miners += totals.miners;
    s.orders += static_cast<int64_t>(totals.count);
  }
  return s;
}

void update_summary_history(SummaryHistory& history, int64_t now, const MarketSummary& summary) {
  if (summary.hashrate_ehs > 0 &&
      (history.empty() || history.back().summary.hashrate_ehs != summary.hashrate_ehs ||
       history.back().summary.miners != summary.miners))
    history.push_back({now, summary});
  while (history.size() >= 2 && now - history.front().at >= 3601) history.pop_front();
}

std::optional<MarketChange> market_change(const SummaryHistory& history, const MarketSummary& s,
                                          int64_t now) {
  if (history.empty()) return std::nullopt;
  const SummarySample& old = history.front();
  MarketChange c;
  c.age_s = now - old.at;
  c.mins = static_cast<double>(now - old.at) / 60.0;
  c.hashrate_ehs = s.hashrate_ehs - old.summary.hashrate_ehs;
  c.miners = s.miners - old.summary.miners;
  c.orders = s.orders - old.summary.orders;
  c.paying = s.paying - old.summary.paying;
  return c;
}

std::optional<double> update_income_history(IncomeHistory& history, int64_t now, double revenue) {
  if (history.empty() || now - history.back().at > 29) history.push_back({now, revenue});
  while (history.size() > 1 && now - history.front().at >= 3601) history.pop_front();
  if (history.size() < 10) return std::nullopt;
  double sum = 0;
  for (const IncomeSample& s : history) sum += s.revenue;
  const double mean = sum / static_cast<double>(history.size());
  return (revenue / mean - 1.0) * 100.0;
}

NhIncomeFigures nh_income_figures(const NetworkNumbers& n, double delivery_share, double pool_fee,
                                  double calibration, double min_margin_pct) {
  const double rev = n.income_btc_per_eh_day;
  const double change = n.retarget_change_pct;
  const double unc = n.retarget_uncertainty_pct;
  const double d = std::max(1 + change / 100, 0.5);
  const double s = std::min((unc / 100) / d, 0.3);
  NhIncomeFigures f;
  f.now = income_net_of_fee(n, pool_fee, calibration);
  f.after = income_net_of_fee(rev / d * (1 + s * s), pool_fee, calibration);
  f.low = f.now / std::max(1 + (change + unc) / 100, 0.5);
  f.high = f.now / std::max(1 + (change - unc) / 100, 0.5);
  f.post_max =
      nh_floored_share(delivery_share) * (f.after / (1 + min_margin_pct / 100)) / kNhFeeFactor;
  return f;
}

std::optional<double> glide_lead_hours(const NetworkNumbers& numbers, double delivery_share,
                                       double down_step, double ceiling,
                                       const TradingLimits& limits, double calibration) {
  if (!std::isfinite(numbers.hours_to_retarget) || !(numbers.retarget_change_pct > 0))
    return std::nullopt;
  const NhIncomeFigures f = nh_income_figures(numbers, delivery_share, limits.pool_fee, calibration,
                                              limits.min_margin_pct);
  const double gap = std::max(ceiling - f.post_max, 0.0);
  return gap / glide_step_per_hour(down_step) + 3.0;
}

double next_order_speed_cap(double learned_cap, const TradingLimits& limits) {
  return std::max(limits.order_limit_ehs, std::min(learned_cap, limits.max_limit_ehs));
}

std::vector<NhOrderFigures> nh_order_figures(const std::vector<NhOwnOrder>& own,
                                             const NiceHashBooks& books, int64_t now) {
  std::vector<NhOrderFigures> out;
  for (const NhOwnOrder& o : own) {
    NhOrderFigures f;
    f.hours_left = nh_hours_left(o);
    if (o.end_time > 0) f.hours_to_end = static_cast<double>(o.end_time - now) / 3600.0;
    f.ends_within_day = nh_ends_within_day(o, now);
    for (const BooksOrder& e : books.orders) {
      if (e.id != o.id) continue;
      f.books = books_order_fee(e);
      break;
    }
    out.push_back(f);
  }
  return out;
}

NhFigures nh_figures(const NhFigureInputs& in) {
  NhFigures out;
  const TradingLimits& l = in.limits;
  if (in.network) {
    const NetworkNumbers& n = *in.network;
    const NhIncomeFigures inc =
        nh_income_figures(n, in.delivery_share, l.pool_fee, in.calibration, l.min_margin_pct);
    out.income = inc;
    out.breakeven = nh_breakeven_bid(inc.now, in.delivery_share);
    if (n.recent_ok) out.recent_fees_pct = (n.recent_reward_btc / n.avg_reward_btc - 1) * 100;
    out.plan = plan_rows(*out.breakeven, in);
    if (std::isfinite(n.hours_to_retarget))
      out.plan_outlives_retarget =
          plan_row(in.max_bid.value_or(*out.breakeven), in).lifetime_days * 24 >
          n.hours_to_retarget;
    if (std::isfinite(n.hours_to_retarget) && n.retarget_change_pct > 0 && !in.glide_active) {
      const double ceiling = in.sim_bid ? *in.sim_bid : in.model_max.value_or(inc.post_max);
      out.glide_lead_h =
          glide_lead_hours(n, in.delivery_share, in.down_step, ceiling, l, in.calibration);
      if (out.glide_lead_h && n.hours_to_retarget > *out.glide_lead_h)
        out.glide_starts_in_h = n.hours_to_retarget - *out.glide_lead_h;
    }
  }
  if (in.target) {
    const double cost = nh_delivered_cost(*in.target, in.delivery_share);
    out.target_cost = cost;
    if (out.income && cost > 0) {
      out.margin_now_pct = nh_margin_pct(out.income->now, cost);
      out.margin_after_pct = nh_margin_pct(out.income->after, cost);
    }
  }
  if (in.gpu_sats_per_day) {
    out.funding = gpu_funding_forecast(*in.gpu_sats_per_day, in.kryptex_sats, in.last_deposit_ts,
                                       in.funding_start, in.now);
    const double price =
        !in.own_orders.empty() ? in.own_orders.front().price : in.max_bid.value_or(0);
    out.funding_adds_ths = gpu_batch_speed_ths(price);
  }
  out.spend_cap_btc = daily_spend_cap_btc(in.own_orders, l);
  out.min_order_sats = std::round((static_cast<double>(l.order_sats) / 1e8 + 0.00001) * 1e8);
  if (in.wallet_btc && *in.wallet_btc >= 0.0001 && *in.wallet_btc < 0.00101)
    out.idle_unlock_sats = (0.00101 - *in.wallet_btc + 0.00003) * 1e8;
  out.verified_cost_btc = in.charged_btc > 0 ? in.charged_btc : in.verified_paid_btc;
  out.verified_pnl_btc = in.verified_earned_btc - out.verified_cost_btc;
  out.orders = nh_order_figures(in.own_orders, in.books, in.now);
  for (const BooksOrder& e : in.books.orders) out.books_order_fees.push_back(books_order_fee(e));
  out.fee_totals = books_fee_totals(in.books);
  out.books_fees = books_fees(in.books);
  return out;
}

void update_today_pnl(TodayPnlHistory& h, int64_t now, double credited, double charged) {
  const double verified = credited - charged;
  const int64_t day = floor_div(now, 86400);
  if (!h.day || *h.day != day) {
    h.day = day;
    h.samples.clear();
  }
  if (std::isfinite(credited)) {
    if (h.last_credited && credited > *h.last_credited + 0.5) h.last_credit_at = now;
    h.last_credited = credited;
  }
  if (!std::isfinite(verified)) return;
  const double rounded = std::round(verified);
  const int64_t v = rounded >= 9.2233720368547758e18    ? std::numeric_limits<int64_t>::max()
                    : rounded <= -9.2233720368547758e18 ? std::numeric_limits<int64_t>::min()
                                                        : static_cast<int64_t>(rounded);
  if (!h.samples.empty()) {
    const auto& [t, last] = h.samples.back();
    if (now - t < 20) return;
    if (now - t <= 299 && v == last) return;
  }
  h.samples.emplace_back(now, v);
  if (h.samples.size() > 400) h.samples.erase(h.samples.begin() + 1);
}

}  // namespace zorv

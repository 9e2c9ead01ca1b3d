// ORDER PLANNER, TREASURY and RISK & PROTECTION: what an order would cost and earn, how GPU
// earnings fund the next order, and every limit, brake and check down to the AUTO rows.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/units.hpp"
#include "core/update_notice.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"
#include "present/farm_section.hpp"
#include "present/paint_parts.hpp"
#include "present/planner.hpp"
#include "present/radar_section.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"
#include "records/audit.hpp"
#include "records/notify.hpp"
#include "strategy/ladder_views.hpp"

namespace zorv {

namespace {

// The colour strings are std::string so that rows can be joined with +; kResetText is a
// std::string copy of kReset for the same purpose, while the fmt::format calls take kReset itself.
const std::string kLabel = "\x1b[38;5;245m";
const std::string kRed = "\x1b[31m";
const std::string kGreen = "\x1b[32m";
const std::string kYellow = "\x1b[33m";
const std::string kResetText(kReset);

// Values start after 16 columns, 3 blanks plus a 13-column label. The value is passed on as it is,
// colour codes included, so callers run outside text through clean_text before handing it over.
std::string row(std::string_view label, std::string_view value) {
  return "   " + kLabel + pad_right(label, 13) + kResetText + std::string(value);
}

// The closest whole-number text of a double, "{:+.0}" style with a sign.
std::string trend(double value, int width) {
  // Rounding comes before the sign test so that mark and number agree: 0.4 rounds to 0 and gets ◆,
  // 0.5 rounds to 1 and gets ▲. NaN fails both comparisons and also keeps ◆.
  const double r = std::round(value);
  std::string mark = "◆";
  std::string colour = "1;38;5;220";
  if (r > 0) {
    mark = "▲";
    colour = "1;38;5;49";
  } else if (r < 0) {
    mark = "▼";
    colour = "1;38;5;199";
  }
  // The width pads the number only, not the mark or the unit. It must not be negative, because the
  // cast to size_t would turn it into a huge width. The text ends with a reset, so a caller that
  // wants its own colour afterwards has to set it again.
  return sgr(colour) + mark + " " + pad_left(signed_fixed(r, 0), static_cast<size_t>(width)) +
         " sats" + kResetText;
}

}  // namespace

std::string signed_btc_mark(double v) {
  std::string colour = "\x1b[1;38;5;220m";
  std::string mark = "◆";
  if (v < -0.000000005) {
    colour = "\x1b[1;38;5;199m";
    mark = "▼";
  } else if (v > 0.000000005) {
    colour = "\x1b[1;38;5;49m";
    mark = "▲";
  }
  return fmt::format("{}{} {} BTC{}", colour, mark, signed_fixed(v, 8), kReset);
}

std::string order_fee_text(const BooksOrder& e, const BooksOrderFee& fee) {
  std::string share;
  // Without a share the bracket closes right after "fees". A cost of 5000, fees of 150 and a share
  // of 3 give "5000 sats (150 fees, 3.0%)".
  if (fee.share_pct) share = fmt::format(", {}%", fixed(*fee.share_pct, 1));
  return fmt::format("{} {} sats ({} fees{})", clean_text(short_id(e.id)), fee.cost_sats,
                     fee.fee_sats, share);
}

std::string audit_row_text(const std::optional<AuditCheck>& check,
                           const std::optional<AuditTip>& tip, int64_t now) {
  // An empty check means no full check has finished yet, which is different from a check whose
  // outcome holds an error. The order matters, since the outcome can only be looked at once a
  // check exists.
  if (!check) return "verifying…";
  if (!check->outcome)
    return fmt::format("{}CHAIN BROKEN{} · {} · run zorv --verify-audit", kRed, kReset,
                       clean_text(check->outcome.error()));
  // The tip's sequence number gives the current record count, which may have grown since the last
  // full check. Without a tip the count from that check stands in, and the same count is shown
  // again in brackets as what the check covered.
  const uint64_t records = tip ? tip->seq : check->outcome->records;
  // Age is whole minutes, so 119 seconds read as 1. A check time later than now is clamped to 0
  // rather than shown as negative.
  return fmt::format(
      "\x1b[1;32mchain intact{} · {} record(s) now · tip {}… · full re-check {} min ago ({} "
      "records) · zorv --verify-audit",
      kReset, records, tip ? cut_chars(tip->hash, 12) : std::string(),
      std::max<int64_t>(now - check->checked_at, 0) / 60, check->outcome->records);
}

// Paints up to three independent parts: the planner, the treasury and the split row. With no GPU
// rate the treasury shows a setup hint; with a rate but no forecast it paints neither title nor
// row, and the split row can still appear.
void paint_planner_and_treasury(const PaintFrame& frame) {
  const PresentView& v = frame.view;
  const TradingLimits& l = v.limits;
  // Both values are needed: the break-even goes into the title, and the network is dereferenced
  // further down for the hours to the retarget.
  if (v.network && v.nh.breakeven) {
    const double b = *v.nh.breakeven;
    const double p = v.max_bid.value_or(0);
    emit_screen_line(title_bar(
        "ORDER PLANNER",
        painted("38;5;245",
                fmt::format("one order · {} limit · {} · break-even bid {} · profitable max {}",
                            nh_speed_figure(l.order_limit_ehs), sats_figure(l.order_sats),
                            fixed(b, 4), nh_price_figure(p)))));
    for (const NhPlanRow& plan : v.nh.plan) {
      // The row colour tests the unrounded figure, while trend rounds first: an expected 0.3 sats
      // gives a green row with a ◆ inside it. Exactly 0 is red.
      const std::string colour = plan.expected_sats > 0 ? kGreen : kRed;
      std::string marker;
      switch (plan.mark) {
        case NhPlanRow::Mark::kTarget:
          marker = "  ← market target now";
          break;
        case NhPlanRow::Mark::kBreakEven:
          marker = "  ← break-even";
          break;
        case NhPlanRow::Mark::kPark:
          marker = "  ← park here";
          break;
        case NhPlanRow::Mark::kNone:
          break;
      }
      // The colour is passed twice because trend ends with a reset; without the second one the
      // marker would lose the row's colour.
      emit_screen_line(fmt::format("   {}bid {} · {} sats/day · lasts {} days · expected {}{}{}{}",
                                   colour, fixed(plan.bid, 4),
                                   pad_left(fixed(plan.spend_sats_day, 0), 6),
                                   pad_left(fixed(plan.lifetime_days, 1), 4),
                                   trend(plan.expected_sats, 7), colour, marker, kReset));
    }
    if (v.nh.plan_outlives_retarget)
      emit_screen_line(fmt::format(
          "   {}note: at full speed this order outlives the next difficulty change ({}h "
          "away){}",
          kYellow, fixed(v.network->hours_to_retarget, 0), kReset));
  }

  if (!v.gpu_sats_per_day) {
    emit_screen_line(title_bar("TREASURY"));
    emit_screen_line(
        row("GPU FUNDING", "add ZORV_GPU_SATS_PER_DAY=10000 to zorv.env for a funding forecast"));
  } else if (const std::optional<GpuFundingForecast>& funding = v.nh.funding) {
    const double r = *v.gpu_sats_per_day;
    emit_screen_line(title_bar("TREASURY", painted("38;5;245", "GPU-funded order bankroll")));
    const std::string since =
        funding->since_deposit ? "your last deposit" : "ZORV_KRYPTEX_SATS was set";
    const double days = funding->days;
    std::string batch = "later";
    const double secs = days * 86400;
    // Converting an infinite, NaN or oversized double to int64_t is undefined, so such forecasts
    // keep the word "later". The bound of 1e11 seconds is roughly 3,170 years.
    if (std::isfinite(secs) && secs < 1e11) {
      LocalTime when = v.local_now;
      // Only the UTC seconds of the copy move, and the offset stays as it is now, so the date is a
      // local one. A forecast of 2.5 days adds 216,000 seconds.
      when.utc.sec += static_cast<int64_t>(secs);
      batch = format_local_time(when, "%b %d");
    }
    emit_screen_line(row(
        "GPU FUNDING",
        fmt::format("{} sats/day · ~{} sats at Kryptex since {} · next {}k batch ≈ {} ({} days) · "
                    "adds ~{} TH/s",
                    fixed(r, 0), fixed(funding->shown_sats, 0), since, 208, batch, fixed(days, 1),
                    fixed(v.nh.funding_adds_ths, 0))));
  }
  // The row appears only when part of a deposit is held back. A split of 80 reads as 80% for
  // orders and 20% reserved.
  if (v.funding_split < 100)
    emit_screen_line(
        row("SPLIT", fmt::format("{}% of each deposit goes to orders · {}% reserved for hardware · "
                                 "reserve now {} sats",
                                 fixed(v.funding_split, 0), fixed(100 - v.funding_split, 0),
                                 fixed(v.reserved_btc * 1e8, 0))));
}

// Paints the rows from top to bottom, leaving out those that have nothing to say, such as GUARD,
// HOLD and COMPOUND. Besides the view it reads the update notice and the audit state through calls
// of their own.
void paint_risk_and_protection(const PaintFrame& frame) {
  const PresentView& v = frame.view;
  const TradingLimits& l = v.limits;
  emit_screen_line(
      title_bar("RISK & PROTECTION", painted("38;5;245", "limits · kill switch · verified P/L")));
  // The presence of a reason is what counts as tripped, so even an empty reason text shows the red
  // state.
  const std::string kill = v.kill_reason
                               ? kRed + "TRIPPED: " + clean_text(*v.kill_reason) + kResetText
                               : kGreen + "armed" + kResetText;
  emit_screen_line(
      row("TODAY", fmt::format("spent {} / {} BTC · P/L {} (cap -{}) · orders created {}/{} · kill "
                               "switch {}",
                               fixed(v.today.spent, 8), fixed(v.nh.spend_cap_btc, 8),
                               signed_btc_mark(v.today.pnl), fixed(v.loss_cap_btc, 8),
                               v.today.creates, l.max_orders + 1, kill)));
  // The position decides the venue: 0 NiceHash, 1 MRR, 2 Clore, 3 Vast. Reordering the results
  // would mislabel the figures. The total comes ready-made from the view and is not summed here.
  const MarketDayResults& days = v.day_results;
  const double total = v.day_total_btc;
  emit_screen_line(row(
      "ALL MARKETS",
      fmt::format("today {} of the -{} daily loss cap · NiceHash {} · MRR {} · "
                  "Clore {} · Vast {}",
                  signed_btc_mark(total), fixed(v.loss_cap_btc, 8), signed_btc_mark(days[0]),
                  signed_btc_mark(days[1]), signed_btc_mark(days[2]), signed_btc_mark(days[3]))));
  paint_whole_farm(v);
  if (auto router = gpu_router_row(v)) emit_screen_line(*router);
  if (auto update = update_row(peek_update_notice())) emit_screen_line(*update);

  // Brakes and checks.
  const std::string raises_state =
      v.raises_frozen
          ? fmt::format("{}FROZEN {}m left{}", kRed, (v.freeze_until - v.now) / 60 + 1, kReset)
          : kGreen + "allowed" + kResetText;
  // The maxima 4, 0.006 and 0.003 are literals in this call rather than fields of the view, so a
  // changed limit has to be edited here too. The freeze time is whole minutes plus one, so 30
  // seconds left read as 1m and not 0m.
  emit_screen_line(row("RAISES", fmt::format("last hour {} (+{}) of max {} (+{}) · max step {} · "
                                             "raises {}",
                                             v.raises_last_hour, fixed(v.raise_sum, 4), 4,
                                             fixed(0.006, 4), fixed(0.003, 4), raises_state)));
  // The countdown runs to 600 seconds after the last cut: 450 seconds after it, the row says "next
  // in 150s". Readiness itself is decided in the view, not by this sum.
  const std::string cut_state = v.cut_ready
                                    ? kGreen + "ready" + kResetText
                                    : fmt::format("next in {}s", v.last_cut_at + 600 - v.now);
  // A running result of exactly 0 still counts as growth on.
  const std::string growth = v.running_pnl_btc >= 0
                                 ? kGreen + "on" + kResetText
                                 : kYellow + "held at 1 PH/s (P/L below 0)" + kResetText;
  // A step of 0 or less is shown as "any". The factor 1e8 turns BTC into sats, and width 0 leaves
  // the trend unpadded.
  emit_screen_line(
      row("PRICE CUTS",
          fmt::format("{} · step {} ({}) · growth {} · running P/L {} (spent {})", cut_state,
                      v.down_step > 0 ? fixed(v.down_step, 4) : std::string("any"),
                      clean_text(v.down_step_origin), growth, trend(v.running_pnl_btc * 1e8, 0),
                      fixed(v.running_spent_btc * 1e8, 0))));
  const double cost_btc = v.nh.verified_cost_btc;
  // Three states: a reading is shown as a speed, a missing reading after an earlier read is
  // "unreadable", and one before any read is "loading".
  std::string pool = v.pool_ehs         ? nh_speed_figure(*v.pool_ehs)
                     : v.pool_read_once ? kRed + "unreadable" + kResetText
                                        : std::string("loading");
  // The delivered share is a fraction, so 0.97 prints as 97%. "(learned)" is added from the 20th
  // observation on.
  emit_screen_line(row(
      "VERIFIED",
      fmt::format("NiceHash cost {} sats (left the wallet, fees included) · Kryptex credited {} "
                  "sats · P/L {} · pool sees {} · credited/billed {}%{}",
                  fixed(cost_btc * 1e8, 0), fixed(v.verified_earned_btc * 1e8, 0),
                  trend(v.nh.verified_pnl_btc * 1e8, 0), pool, fixed(v.delivered_share * 100, 0),
                  v.delivery_observations >= 20 ? " (learned)" : "")));
  std::string lines;
  // Orders and fees are paired by index, so both lists must keep the same order. The loop stops at
  // the shorter one, which keeps an order without a fee entry from being read past the end.
  for (size_t i = 0; i < v.books.orders.size() && i < v.nh.books_order_fees.size(); ++i) {
    if (!lines.empty()) lines += " · ";
    lines += order_fee_text(v.books.orders[i], v.nh.books_order_fees[i]);
  }
  if (lines.empty()) lines = "no order running";
  const BooksFeeTotals& totals = v.nh.fee_totals;
  const std::string share =
      totals.share_pct ? fmt::format(" ({}%)", fixed(*totals.share_pct, 1)) : std::string();
  emit_screen_line(row("FEES", fmt::format("all orders: {} sats in fees of {} sats cost{} · {}",
                                           totals.fee_sats, totals.cost_sats, share, lines)));
  emit_screen_line(row("AUDIT", audit_row_text(audit_check(), audit_tip(), v.now)));
  const std::vector<AuditSummary> recent = recent_audit_lines();
  // Shows at most the first three summaries, in the order the call returns them.
  for (size_t i = 0; i < recent.size() && i < 3; ++i) {
    const AuditSummary& a = recent[i];
    std::string clock;
    // A timestamp that cannot be parsed leaves the clock blank, and the record is still listed. A
    // parsed one is shown with the current local offset.
    if (auto secs = parse_rfc3339_seconds(a.ts)) {
      LocalTime t{UtcTime{*secs, 0}, v.local_now.offset_seconds};
      clock = format_local_time(t, "%H:%M:%S");
    }
    // The 16 blanks line the record up with the values of the rows above. The label is cleaned
    // before it is padded so that the padding counts the characters really shown.
    emit_screen_line(fmt::format("                \x1b[90m#{}{} {} {} {} \x1b[90m🔗 {}…{}",
                                 pad_right(std::to_string(a.seq), 5), kReset, clock,
                                 pad_right(clean_text(a.label), 10),
                                 clean_text(cut_chars(a.text, 64)), cut_chars(a.hash, 8), kReset));
  }
  // With no samples there is no average to show, so the row says so in words.
  const std::string depth = v.depth_n > 0
                                ? fmt::format("{} avg ({} samples)", nh_speed_figure(v.depth_ewma),
                                              format_number(v.depth_n))
                                : std::string("none seen yet");
  // Until a cap has been counted, the configured order limit is shown as the base.
  const std::string cap =
      v.speed_cap_count == 0 ? fmt::format("{} base (learning)", nh_speed_figure(l.order_limit_ehs))
                             : nh_speed_figure(v.speed_cap_ehs);
  emit_screen_line(
      row("DEPTH", fmt::format("at profitable prices {} · next order speed cap {}", depth, cap)));
  if (v.funds_needed_sats > 0)
    emit_screen_line(fmt::format("   {}FUNDS NEEDED: send {} sats from Kryptex to NiceHash{}", kRed,
                                 fixed(v.funds_needed_sats, 0), kReset));
  if (v.guard_reason) {
    // A park price selects the yellow "parked" text; a guard without one is shown in red as
    // holding.
    if (v.guard_park)
      emit_screen_line(row("GUARD", fmt::format("{}{} → parked at {} · pays nothing unless the "
                                                "market dips into profit{}",
                                                kYellow, clean_text(*v.guard_reason),
                                                fixed(*v.guard_park, 4), kReset)));
    else
      emit_screen_line(
          row("GUARD", fmt::format("{}holding · {}{}", kRed, clean_text(*v.guard_reason), kReset)));
  }
  if (v.hold_first || v.hold_second) {
    // Both reasons are joined as "first; also second"; a single one stands alone. The outer
    // condition guarantees that at least one is set before it is dereferenced.
    const std::string text = v.hold_first && v.hold_second
                                 ? fmt::format("{}; also {}", *v.hold_first, *v.hold_second)
                                 : (v.hold_first ? *v.hold_first : *v.hold_second);
    emit_screen_line(row("HOLD", kYellow + clean_text(text) + kResetText));
  }
  emit_screen_line(row("LADDER", clean_text(ladder_status_line(v.ladder, v.now))));
  // The stored sum belongs to the day number saved with it, counted in 86,400-second UTC days. A
  // sum left over from an earlier day therefore shows as 0 without having to be reset here.
  const double compounded =
      v.ladder.fly.compounded.day == floor_div(v.now, 86400) ? v.ladder.fly.compounded.sats : 0;
  emit_screen_line(row("FLYWHEEL", fmt::format("{} · compounded today {} sats",
                                               clean_text(ladder_start_text(v.ladder, v.now)),
                                               fixed(compounded, 0))));
  if (v.ladder.fly.move_note)
    emit_screen_line(row("COMPOUND", kYellow + clean_text(*v.ladder.fly.move_note) + kResetText));
  // The names are matched to v.autos by index, so the order must be the same in both and v.autos
  // needs an entry for each name.
  static constexpr std::array<std::string_view, 6> kAutoNames = {"Braiins", "MRR",       "Clore",
                                                                 "Vast",    "OctaSpace", "Salad"};
  for (size_t i = 0; i < kAutoNames.size(); ++i) {
    const std::string label = fmt::format("AUTO {}", kAutoNames[i]);
    // At least one blank after the label, however long the name.
    const size_t width = std::max<size_t>(13, count_chars(label) + 1);
    // The row is put together here because row() pads to a fixed 13: "AUTO OctaSpace" has 14
    // characters and gets width 15, while "AUTO Vast" with 9 keeps 13.
    emit_screen_line("   " + kLabel + pad_right(label, width) + kResetText +
                     clean_text(auto_status_line(v.autos[i])));
  }
}

}  // namespace zorv

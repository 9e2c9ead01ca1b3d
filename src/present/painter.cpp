#include "present/painter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/units.hpp"
#include "platform/text.hpp"
#include "present/farm_section.hpp"
#include "present/markets_section.hpp"
#include "present/paint_parts.hpp"
#include "present/radar_section.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"
#include "records/gate.hpp"
#include "records/notify.hpp"

namespace zorv {

namespace {

constexpr std::string_view kVersion = "1.10.2";
constexpr std::string_view kGrey = "38;5;245";
constexpr std::string_view kDim = "90";

std::string version_shown() {
  std::string v(kVersion);
  while (v.ends_with(".0")) v.resize(v.size() - 2);
  return v;
}

std::string_view mode_colour(MarketMode mode) {
  switch (mode) {
    case MarketMode::Live:
      return "1;32";
    case MarketMode::Watch:
      return "38;5;178";
    case MarketMode::Off:
      break;
  }
  return kGrey;
}

std::string_view mode_upper(MarketMode mode) {
  switch (mode) {
    case MarketMode::Live:
      return "LIVE";
    case MarketMode::Watch:
      return "WATCH";
    case MarketMode::Off:
      break;
  }
  return "OFF";
}

std::string market_tab(std::string_view label, MarketMode mode) {
  return painted("1", label) + " " + painted(mode_colour(mode), mode_upper(mode));
}

struct Card {
  std::string label;
  std::string value;
  std::string colour;
};

std::vector<Card> headline_cards(const PresentView& v) {
  std::vector<Card> cards;
  const bool farm = !v.farm.workers.empty();
  const std::optional<NhIncomeFigures>& income = v.nh.income;
  cards.push_back(
      {farm ? "INCOME/EH·day" : "INCOME /EH·day", income ? fixed(income->now, 4) : "-", ""});
  cards.push_back({"MAX BID", v.max_bid ? fixed(*v.max_bid, 4) : "-", ""});
  cards.push_back({"MARKET TARGET", v.target ? fixed(*v.target, 4) : "-", ""});
  if (auto m = v.nh.margin_now_pct)
    cards.push_back({"MARGIN", signed_fixed(*m, 1) + "%", *m > 0 ? "1;32" : "31"});
  else
    cards.push_back({"MARGIN", "-", ""});
  if (v.own_orders.empty()) {
    cards.push_back({"YOUR BID", "-", ""});
  } else {
    double speed = 0;
    for (const NhOwnOrder& o : v.own_orders) speed += o.accepted_speed;
    const bool filling = speed > 0;
    cards.push_back({"YOUR BID",
                     fixed(v.own_orders.front().price, 4) + (filling ? " filling" : " parked"),
                     filling ? "1;32" : ""});
  }
  cards.push_back(
      {"WALLET", v.wallet.read ? fixed(v.wallet.balance_btc * 1e8, 0) + " sats" : "-", ""});
  const double pnl = v.nh.verified_pnl_btc * 1e8;
  cards.push_back({"VERIFIED P/L", signed_fixed(pnl, 0) + " sats", pnl >= 0 ? "1;32" : "31"});
  if (farm) {
    const double whole = v.farm_figures.whole;
    cards.push_back({"WHOLE FARM", signed_fixed(whole, 0) + " sats", whole >= 0 ? "1;32" : "31"});
  }
  return cards;
}

void paint_cards(const PresentView& v) {
  const std::vector<Card> cards = headline_cards(v);
  const size_t width = cards.size() == 8 ? 13 : 15;
  std::string labels = " ";
  std::string values = " ";
  for (size_t i = 0; i < cards.size(); ++i) {
    // The last card is not padded: its blanks would only push the line past 120 columns.
    const bool last = i + 1 == cards.size();
    const size_t w = last ? 0 : (i == 4 ? width + 2 : width);
    if (i > 0) {
      labels += painted("38;5;238", "│ ");
      values += painted("38;5;238", "│ ");
    }
    labels += sgr(kGrey) + pad_right(cards[i].label, w) + std::string(kReset);
    values += sgr("1");
    if (!cards[i].colour.empty()) values += sgr(cards[i].colour);
    values += pad_right(cards[i].value, w) + std::string(kReset);
  }
  emit_screen_line(labels);
  emit_screen_line(values);
}

bool may_act(const PresentView& v) {
  return !new_action_block_reason(v.watch_only, v.kill_reason).has_value();
}

}  // namespace

// ---- Pieces ----

std::vector<std::pair<std::string, int64_t>> hot_venues(int64_t now,
                                                        const std::array<HotWindowView, 4>& hot) {
  static constexpr std::array<std::string_view, 4> kNames = {"NiceHash", "Braiins", "MRR", "Clore"};
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < hot.size(); ++i)
    if (hot[i].open) out.emplace_back(std::string(kNames[i]), (now - hot[i].opened_at) / 60);
  return out;
}

std::string profit_window_text(std::string_view venue, int64_t minutes, bool may_act) {
  std::string suffix;
  if (venue == "NiceHash")
    suffix = may_act ? " · ZORV BUYING" : "";
  else
    suffix = " · ACT NOW";
  return fmt::format("{} PROFIT WINDOW {}m{}", ascii_upper(venue), minutes, suffix);
}

std::vector<size_t> band_levels(const std::vector<BookLevel>& levels, const TradingLimits& limits) {
  std::vector<size_t> out;
  for (size_t i = 0; i < levels.size(); ++i)
    if (levels[i].price >= limits.market_floor && levels[i].price <= limits.hard_ceiling)
      out.push_back(i);
  return out;
}

std::string change_arrow_cell(double value, double dead_band, std::string_view text, size_t width) {
  std::string_view arrow = "·";
  std::string_view colour = kDim;
  if (value > dead_band) {
    arrow = "▲";
    colour = "32";
  } else if (value < -dead_band) {
    arrow = "▼";
    colour = "31";
  }
  std::string shown = std::string(arrow) + " " + std::string(text);
  const size_t n = count_chars(shown);
  std::string out = sgr(colour) + shown + std::string(kReset);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string hot_strip(const std::vector<std::string>& texts, uint64_t cycle) {
  const bool even = cycle % 2 == 0;
  const std::string accent = even ? "1;38;5;46" : "1;38;5;220";
  const std::string highlight = even ? "1;38;5;16;48;5;46" : "1;38;5;16;48;5;220";
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "   ◆   ";
    joined += texts[i];
  }
  const std::string prefix = "🔥🔥  HOT ORDER  ▶▶  ";
  const std::string suffix = "  ◀◀  🔥🔥";
  const size_t frame = display_width(prefix) + display_width(suffix) + 2;
  const size_t room = kScreenWidth > static_cast<int>(frame) ? kScreenWidth - frame : 0;
  if (display_width(joined) > room) joined = cut_chars(joined, room > 0 ? room - 1 : 0) + "…";
  const std::string strip = prefix + joined + suffix;
  const size_t w = display_width(strip);
  const size_t pad = w < static_cast<size_t>(kScreenWidth) ? kScreenWidth - w : 0;
  std::string out = painted(accent, repeat("▄", kScreenWidth)) + "\n";
  out += sgr(highlight) + std::string(pad / 2, ' ') + strip + std::string(pad - pad / 2, ' ') +
         std::string(kReset) + "\n";
  out += painted(accent, repeat("▀", kScreenWidth));
  return out;
}

std::string highlighted(const PaintFrame& frame, std::string_view value) {
  return painted(frame.highlight, " " + std::string(value) + " ");
}

// ---- Banner ----

void paint_banner(const PaintFrame& frame) {
  const PresentView& v = frame.view;
  const std::string rule = painted(frame.accent, repeat("━", kScreenWidth));
  emit_screen_line(rule);
  const std::string version = version_shown();
  const std::string badge = v.watch_only ? " WATCH-ONLY " : " ● LIVE ";
  const std::string badge_sgr = v.watch_only ? "1;38;5;16;48;5;220" : "1;38;5;16;48;5;41";
  const std::string clock = local_clock_text("%H:%M:%S");
  const size_t used = display_width(" ◆ ZORV   MULTI-VENUE EXECUTION ENGINE  v") +
                      count_chars(version) + 3 + display_width(badge) + count_chars(clock);
  const size_t gap = used < static_cast<size_t>(kScreenWidth) ? kScreenWidth - used : 0;
  emit_screen_line(painted("1;38;5;16;48;5;178", " ◆ ZORV ") + " " +
                   painted("1", "MULTI-VENUE EXECUTION ENGINE") + "  " +
                   painted(kGrey, "v" + version) + std::string(gap, ' ') +
                   painted(badge_sgr, badge) + "  " + painted("1", clock));
  const std::string dot = painted(kGrey, "  ·  ");
  emit_screen_line("   " + market_tab("NICEHASH", v.modes.mode_of("nicehash")) + dot +
                   market_tab("BRAIINS", v.modes.mode_of("braiins")) + dot +
                   market_tab("MRR", v.modes.mode_of("mrr")) + dot +
                   market_tab("CLORE", v.modes.mode_of("clore")) + "      " +
                   painted(kGrey, "SHA-256 + GPU spot"));
  emit_screen_line(rule);
  paint_cards(v);
  if (frame.hot) {
    std::vector<std::string> texts;
    const bool act = may_act(v);
    for (const auto& [name, minutes] : hot_venues(v.now, v.hot))
      texts.push_back(profit_window_text(name, minutes, act));
    if (frame.surge)
      texts.push_back(
          fmt::format("PAYOUT SURGE {}% vs last hour", signed_fixed(*frame.surge_pct, 1)));
    emit_screen_line(hot_strip(texts, v.cycle));
  }
  emit_screen_line(thin_rule());
  const std::string market = v.nh_market ? clean_text(*v.nh_market) : "EU+USA";
  emit_screen_line("   " + painted(kGrey, pad_right("STRATEGY", 13)) + "max expected profit" +
                   "  " + painted(kGrey, "·  market") + " " + market + "  " +
                   painted(kGrey, "·  local time") + " " +
                   format_local_time(v.local_now, "%H:%M:%S"));
  const TradingLimits& l = v.limits;
  emit_screen_line(label_row(
      "LEVEL RULES",
      fmt::format("speed >= {} · miners >= {} · volume >= {} sats/15m · fill >= {}% · your "
                  "limit {}",
                  nh_speed_figure(l.min_speed_ehs), l.min_miners, fixed(l.min_volume_sats, 0),
                  fixed(50, 0), nh_speed_figure(l.order_limit_ehs))));
  if (!v.screen_note.empty())
    emit_screen_line(" " + painted("33", "note: " + clean_text(v.screen_note)));
  if (v.cycle < 4 && v.start_hint) emit_screen_line(" " + painted(kDim, clean_text(*v.start_hint)));
  if (v.park_setting)
    emit_screen_line(painted(kDim, fmt::format("   park price set to {} (used only while it's "
                                               "below the profitable maximum)",
                                               fixed(*v.park_setting, 4))));
}

// ---- NiceHash market and profit & forecast ----

void paint_market_and_profit(const PaintFrame& frame) {
  const PresentView& v = frame.view;
  const MarketSummary& s = frame.summary;
  emit_screen_line(title_bar("NICEHASH MARKET",
                             painted(kDim, v.feed ? "  (live from the NiceHash dashboard feed)"
                                                  : "  (dashboard feed unavailable - order-book "
                                                    "totals)")));
  emit_screen_line("   " + painted(kDim, pad_right("Market", 12) + pad_right("Hashrate", 18) +
                                             pad_right("Active miners", 16) +
                                             pad_right("Active orders", 16) + "Paying"));
  const std::string paying = fixed(s.paying, 4);
  emit_screen_line("   " +
                   painted("1", pad_right("Bitcoin", 12) +
                                    pad_right(fixed(s.hashrate_ehs, 4) + " EH/s", 18) +
                                    pad_right(std::to_string(s.miners), 16) +
                                    pad_right(std::to_string(s.orders), 16) +
                                    (frame.hot ? std::string() : paying)) +
                   (frame.hot ? highlighted(frame, paying) : std::string()));
  if (v.market_change && v.market_change->age_s > 59) {
    const MarketChange& c = *v.market_change;
    const double mins = c.mins;
    const double dh = c.hashrate_ehs;
    const int64_t dm = c.miners;
    const int64_t dor = c.orders;
    const double dp = c.paying;
    emit_screen_line("   " +
                     painted(kDim, pad_right(fmt::format("{} min chg", fixed(mins, 0)), 12)) +
                     change_arrow_cell(dh, 0.00005, signed_fixed(dh, 4), 18) +
                     change_arrow_cell(static_cast<double>(dm), 0.5, signed_int(dm), 16) +
                     change_arrow_cell(static_cast<double>(dor), 0.5, signed_int(dor), 16) +
                     change_arrow_cell(dp, 0.00005, signed_fixed(dp, 4), 10));
  }
  emit_screen_line(
      painted(kDim, fmt::format("   {} price levels in the trading band", frame.band.size())));
  if (v.cycle == 1 || v.debug_raw) {
    double speed = 0;
    int64_t miners = 0;
    for (const auto& [name, totals] : v.book.type_totals) {
      speed += totals.paying;
      miners += totals.miners;
    }
    std::string notes;
    for (size_t i = 0; i < v.book.market_counts.size(); ++i) {
      if (i > 0) notes += ", ";
      notes += clean_text(v.book.market_counts[i]);
    }
    emit_screen_line(painted(kDim, fmt::format(" all order types: {} EH/s · {} miners · {}",
                                               fixed(speed, 4), miners, notes)));
  }

  // PROFIT & FORECAST
  const TradingLimits& l = v.limits;
  emit_screen_line(title_bar("PROFIT & FORECAST",
                             painted(kGrey, "income model · difficulty forecast · bid ceiling")));
  const std::optional<NhIncomeFigures>& inc = v.nh.income;
  if (!v.network) {
    std::string line = label_row("NETWORK", painted("33", "network revenue not loaded"));
    if (!v.network_error.empty()) line += ": " + clean_text(v.network_error);
    emit_screen_line(line);
  } else {
    const NetworkNumbers& n = *v.network;
    std::string recent;
    if (n.recent_ok)
      recent = fmt::format(", last 15 blocks {} = fees {}%", fixed(n.recent_reward_btc, 4),
                           signed_fixed(v.nh.recent_fees_pct.value_or(0), 1));
    emit_screen_line(
        label_row("NETWORK", fmt::format("difficulty {} · block reward used {} BTC (day avg {}{})",
                                         fixed(n.difficulty, 3), fixed(n.blended_reward_btc, 4),
                                         fixed(n.avg_reward_btc, 4), recent)));
    const std::string rev = fixed(n.income_btc_per_eh_day, 4);
    const std::string net = fixed(inc->now, 4);
    std::string surge;
    if (frame.surge)
      surge = painted("1;38;5;49",
                      fmt::format(" ▲ {}% vs last hour", signed_fixed(*frame.surge_pct, 1)));
    emit_screen_line(label_row(
        "INCOME",
        fmt::format("Bitcoin pays {} BTC per EH/day → {} after your {}% pool fee · you receive "
                    "{}% of your limit{}{}",
                    frame.hot ? highlighted(frame, rev) : rev,
                    frame.hot ? highlighted(frame, net) : net, fixed(l.pool_fee * 100, 1),
                    fixed(v.delivered_share * 100, 0),
                    v.delivery_observations >= 20 ? " (learned)" : " (assumed)", surge)));
    const std::string note =
        v.income_calibration < 0.9995 ? " → profitable maximum lowered to match" : "";
    if (v.calibration_measured) {
      emit_screen_line(label_row(
          "CALIBRATION",
          fmt::format("pool credits {}% of modelled income (last day, payout delay {}h learned) · "
                      "applied {}%{}",
                      fixed(v.credit_ratio * 100, 1), fixed(v.payout_delay_h.value_or(1), 1),
                      fixed(v.income_calibration * 100, 1), note)));
    } else if (v.verified_paid_btc * 100000000 < 20000) {
      emit_screen_line(label_row(
          "CALIBRATION",
          fmt::format("learning · {} of {} sats verified needed before ZORV corrects its income "
                      "model",
                      fixed(v.verified_paid_btc * 100000000, 0), fixed(20000, 0))));
    } else {
      emit_screen_line(label_row(
          "CALIBRATION",
          fmt::format("pool credits {}% of modelled income ({} sats verified) · applied {}%{}",
                      fixed(v.credit_ratio * 100, 1), fixed(v.verified_paid_btc * 100000000, 0),
                      fixed(v.income_calibration * 100, 1), note)));
    }
    if (std::isfinite(n.hours_to_retarget))
      emit_screen_line(label_row(
          "RETARGET",
          fmt::format("next difficulty change in {}h: {}% ± {}% → income then {} (range {}-{})",
                      fixed(n.hours_to_retarget, 0), signed_fixed(n.retarget_change_pct, 1),
                      fixed(n.retarget_uncertainty_pct, 1), fixed(inc->after, 4),
                      fixed(inc->low, 4), fixed(inc->high, 4))));
  }
  if (v.max_bid)
    emit_screen_line(label_row(
        "MAX BID", painted("1", fixed(*v.max_bid, 4)) +
                       painted(kGrey, fmt::format("  profitable maximum at your {}% margin",
                                                  fixed(l.min_margin_pct, 1)))));
  else
    emit_screen_line(label_row("MAX BID", "unknown"));
  if (v.network && std::isfinite(v.network->hours_to_retarget) &&
      v.network->retarget_change_pct > 0) {
    const NetworkNumbers& n = *v.network;
    if (v.glide_active) {
      emit_screen_line(label_row(
          "GLIDE", painted("33", "ACTIVE") +
                       fmt::format(" walking the maximum down to {} by the retarget in {}h "
                                   "(ceiling now {})",
                                   fixed(inc->post_max, 4), fixed(n.hours_to_retarget, 0),
                                   fixed(v.max_bid.value_or(inc->post_max), 4))));
    } else {
      if (auto lead = v.nh.glide_lead_h) {
        const std::string when = v.nh.glide_starts_in_h
                                     ? fmt::format("in {}h", fixed(*v.nh.glide_starts_in_h, 0))
                                     : std::string("now");
        emit_screen_line(label_row(
            "GLIDE", fmt::format("armed · post-retarget maximum {} · starts lowering about {}h "
                                 "before the change ({})",
                                 fixed(inc->post_max, 4), fixed(*lead, 0), when)));
      }
    }
  }
  if (v.target && v.nh.target_cost) {
    const double cost = *v.nh.target_cost;
    std::string now_text = painted(kDim, "n/a");
    std::string after_text = painted(kDim, "n/a");
    if (v.nh.margin_now_pct && v.nh.margin_after_pct) {
      const double m = *v.nh.margin_now_pct;
      if (m > 0)
        now_text = painted(frame.highlight.empty() ? "1;38;5;16;48;5;46" : frame.highlight,
                           " " + signed_fixed(m, 1) + "% PROFIT ");
      else if (m < 0)
        now_text = painted("1;38;5;199", signed_fixed(m, 1) + "%");
      else
        now_text =
            painted(m >= l.min_margin_pct ? "1;38;5;49" : "1;38;5;220", signed_fixed(m, 1) + "%");
      const double a = *v.nh.margin_after_pct;
      after_text = painted(a < 0                  ? "1;38;5;199"
                           : a < l.min_margin_pct ? "1;38;5;220"
                                                  : "1;38;5;49",
                           signed_fixed(a, 1) + "%");
    }
    emit_screen_line(label_row(
        "TARGET", fmt::format("{} → cost {} · margin now {} · after "
                              "retarget {}",
                              fixed(*v.target, 4), fixed(cost, 4), now_text, after_text)));
  }
}

// ---- The paint ----

PaintResult paint_screen_and_snapshot(PresentView& view) {
  PaintFrame frame{.view = view};
  frame.summary = view.summary;
  frame.band = band_levels(view.book.levels, view.limits);
  if (view.network && view.income_change_pct) {
    frame.surge_pct = view.income_change_pct;
    frame.surge = is_payout_surge(frame.surge_pct);
  }
  frame.hot = frame.surge || !hot_venues(view.now, view.hot).empty();
  const bool even = view.cycle % 2 == 0;
  frame.accent = !frame.hot ? "38;5;178" : even ? "1;38;5;46" : "1;38;5;220";
  frame.highlight = even ? "1;38;5;16;48;5;46" : "1;38;5;16;48;5;220";

  ConsoleBatch batch;
  write_console("\x1b[H\x1b[2J\x1b[3J");
  screen_copy_header();
  paint_banner(frame);
  paint_market_and_profit(frame);
  paint_planner_and_treasury(frame);
  paint_learning_and_quant(frame);
  paint_markets(view);
  paint_profit_radar(view);
  paint_risk_and_protection(frame);
  paint_farm_section(frame);
  paint_level_chart(frame);
  paint_decision_to_footer(frame);
  batch.close();
  flush_console();
  write_screen_copy();
  if (view.snapshot_on) build_snapshot(frame);

  PaintResult result;
  result.market_hashrate_ehs = frame.summary.hashrate_ehs;
  result.active_miners = frame.summary.miners;
  result.active_orders = frame.summary.orders;
  result.paying_price = frame.summary.paying;
  result.park_price = view.guard_park ? *view.guard_park : view.max_bid.value_or(0.0);
  return result;
}

}  // namespace zorv

// DECISION, POSITIONS, EVENT LOG and the footer: the last blocks of the screen.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/units.hpp"
#include "nicehash/nh_client.hpp"
#include "present/level_chart.hpp"
#include "present/paint_parts.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

const std::string kGreyLabel = "\x1b[38;5;245m";

std::string wallet_text(const PresentView& v) {
  const WalletView& w = v.wallet;
  if (w.read && w.confirming_btc >= 0.0000005)
    return fmt::format("{} sats spendable + {} deposit confirming", fixed(w.balance_btc * 1e8, 0),
                       fixed(w.confirming_btc * 1e8, 0));
  if (w.read && v.reserved_btc > 0)
    return fmt::format("{} sats + {} reserved for hardware", fixed(w.balance_btc * 1e8, 0),
                       fixed(v.reserved_btc * 1e8, 0));
  if (w.read) return fmt::format("{} sats", fixed(w.balance_btc * 1e8, 0));
  if (!w.error) return "loading";
  return "\x1b[31munreadable\x1b[0m";
}

std::string order_line(const PresentView& v, const NhOwnOrder& o, const NhOrderFigures& f) {
  std::string id = v.dip_order_id && *v.dip_order_id == o.id ? "DIP " : "";
  id += clean_text(short_id(o.id));
  std::string cap;
  if (auto it = v.margin_caps.find(o.id); it != v.margin_caps.end())
    cap = fmt::format(" (→ {} by margin)", nh_speed_figure(it->second));
  const double fill = o.limit > 0 ? o.accepted_speed / o.limit * 100 : 0;
  std::string time = f.hours_left ? fmt::format("about {}h left", fixed(*f.hours_left, 0))
                                  : std::string("parked (not spending)");
  if (f.hours_to_end) {
    const double hours = *f.hours_to_end;
    if (f.ends_within_day)
      time += fmt::format(" · \x1b[33mexpires in {}h (no refills)\x1b[0m",
                          fixed(std::max(hours, 0.0), 0));
    else
      time += fmt::format(" · expires in {} days", fixed(hours / 24, 1));
  }
  return fmt::format("   {}{}  price {} · limit {}{} · receiving {} ({}%) · {} left · {}", "", id,
                     nh_price_figure(o.price), nh_speed_figure(o.limit), cap,
                     nh_speed_figure(o.accepted_speed), fixed(fill, 0),
                     sats_figure(o.available_amount * 1e8), time);
}

}  // namespace

void paint_decision_to_footer(PaintFrame& frame) {
  PresentView& v = frame.view;

  // DECISION
  emit_screen_line(title_bar("DECISION"));
  if (v.decision_note_on && !v.decision_note.empty())
    emit_screen_line("   " + clean_text(v.decision_note));
  else if (!v.decision_note_on)
    v.decision_note.clear();
  if (v.lock.level && v.bid) {
    const BookLevel& l = *v.lock.level;
    const int64_t held = std::max<int64_t>(v.now - v.lock.since, 0);
    const double fill = l.limit_total > 0 ? std::min(l.speed / l.limit_total, 1.0) * 100 : 0;
    emit_screen_line(fmt::format(
        "   {} LOCKED {}  {}{}{} for {}m {:02}s · {} EH/s · {} miners · fill {}% · bid {}",
        "\x1b[1;30;42m", kReset, "\x1b[1;32m", fixed(l.price, 4), kReset, held / 60, held % 60,
        fixed(std::round(l.speed * 10000 + 0.000001) / 10000, 4), l.miners, fixed(fill, 0),
        fixed(*v.bid, 4)));
  } else {
    emit_screen_line("   \x1b[33mNo level has proven stable and profitable yet - holding.\x1b[0m");
  }
  if (v.lowest_supported &&
      !(v.lock.present && chart_price_key(v.lowest_supported->price) == v.lock.key))
    emit_screen_line(fmt::format(
        "   \x1b[90mLowest supported level is {} (the profit math prefers the lock above){}",
        fixed(v.lowest_supported->price, 4), kReset));
  if (v.next_step_on)
    emit_screen_line(fmt::format("   {}NEXT STEP    {}{}  {}deadband {} · max raise {}{}",
                                 kGreyLabel, kReset, fixed(v.next_target, 4), kGreyLabel,
                                 fixed(v.deadband, 4), fixed(0.003, 4), kReset));
  if (!v.last_move.empty())
    emit_screen_line(fmt::format("   {}LAST MOVE    {}\x1b[90m{}{}", kGreyLabel, kReset,
                                 clean_text(v.last_move), kReset));

  // POSITIONS
  emit_screen_line(title_bar("POSITIONS") +
                   fmt::format("  {}{}/{} orders running · wallet {} · e-mail alerts {}{}",
                               kGreyLabel, v.own_orders.size(), v.limits.max_orders, wallet_text(v),
                               v.email_on ? "on" : "off", kReset));
  if (v.wallet.error)
    emit_screen_line(
        fmt::format("   \x1b[31mwallet read failed: {}{}", clean_text(*v.wallet.error), kReset));
  if (v.nh.idle_unlock_sats)
    emit_screen_line(fmt::format(
        "   {}IDLE FUNDS   {}\x1b[33m{}{} sats can't be used yet (NiceHash minimum) · send {} "
        "sats to unlock a refill or dip order",
        kGreyLabel, kReset, kReset, fixed(v.wallet.balance_btc * 1e8, 0),
        fixed(*v.nh.idle_unlock_sats, 0)));
  if (v.orders_error) {
    emit_screen_line(fmt::format("   \x1b[31mcould not read your orders: {}{}",
                                 clean_text(*v.orders_error), kReset));
  } else {
    if (v.own_orders.empty()) {
      const std::string sim =
          v.sim_bid ? fmt::format(" · simulated bid {}", fixed(*v.sim_bid, 4)) : std::string();
      emit_screen_line(fmt::format("   \x1b[33mno active STANDARD orders{}{}", sim, kReset));
    }
    for (size_t i = 0; i < v.own_orders.size() && i < 6; ++i)
      emit_screen_line(order_line(v, v.own_orders[i],
                                  i < v.nh.orders.size() ? v.nh.orders[i] : NhOrderFigures{}));
    if (v.other_orders > 0)
      emit_screen_line(
          fmt::format("   {}{} other NiceHash order{} on your account — not ZORV's, left alone{}",
                      kGreyLabel, v.other_orders, v.other_orders == 1 ? "" : "s", kReset));
  }

  // EVENT LOG
  emit_screen_line(title_bar("EVENT LOG") +
                   fmt::format("  {}also in zorv_events.log{}", kGreyLabel, kReset));
  for (size_t k = 0; k < 4 && k < v.notices.size(); ++k)
    emit_screen_line(
        fmt::format("   \x1b[90m{}{}", clean_text(v.notices[v.notices.size() - 1 - k]), kReset));

  // Footer
  emit_screen_line(fmt::format("{}\n   {}LAST ACTION  {}{}", thin_rule(), kGreyLabel, kReset,
                               clean_text(v.last_action)));
  // The order step's second line: why no dip order opened (it keeps its text until rewritten).
  if (!v.dip_status.empty())
    emit_screen_line(
        fmt::format("   {}DIP ORDERS   {}{}", kGreyLabel, kReset, clean_text(v.dip_status)));
  if (v.snapshot_on && v.cycle < 4)
    write_console(fmt::format("   {}PHONE        {}\x1b[90mPELKAT {}{}\n", kGreyLabel, kReset,
                              clean_text(v.dashboard_address), kReset));
  emit_screen_line(
      fmt::format("   {}COPY TEXT    {}\x1b[90mopen {} in this folder - the whole "
                  "screen as plain text, refreshed every cycle{}",
                  kGreyLabel, kReset, kScreenCopyFile, kReset));
  emit_screen_line(
      fmt::format("   {}MARKETS      {}\x1b[90mswitch OFF / WATCH / LIVE with ZORV "
                  "Market Control on your desktop{}",
                  kGreyLabel, kReset, kReset));
}

}  // namespace zorv

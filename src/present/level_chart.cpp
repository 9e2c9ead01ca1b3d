#include "present/level_chart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "core/units.hpp"
#include "present/paint_parts.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"
#include "records/notify.hpp"

namespace zorv {

namespace {

void add_colour(std::string& out, std::string_view lead, int n) {
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out += lead;
  out.append(digits, end);
  out += 'm';
}
std::string colour(std::string_view lead, int n) {
  std::string out;
  add_colour(out, lead, n);
  return out;
}
std::string fg(int n) { return colour("\x1b[38;5;", n); }
std::string bg(int n) { return colour("\x1b[48;5;", n); }

double round_to(double v, double scale) { return std::round(v * scale + 0.000001) / scale; }

struct StatusStyle {
  int bar = 84;
  int price = 84;
  int text = 157;
  std::string badge;  // SGR parameters; empty: no badge
  int row_bg = -1;    // -1: none
};

StatusStyle style_of(LevelStatus s) {
  switch (s) {
    case LevelStatus::Locked:
      return {84, 231, 231, "1;38;5;16;48;5;46", 22};
    case LevelStatus::Confirm:
      return {214, 214, 231, "1;38;5;16;48;5;214", 58};
    case LevelStatus::LowestOk:
      return {43, 43, 157, "1;38;5;16;48;5;43", -1};
    case LevelStatus::NhMarker:
      return {51, 51, 253, "1;38;5;16;48;5;51", -1};
    case LevelStatus::Pass:
      return {84, 84, 157, "38;5;84;48;5;234", -1};
    case LevelStatus::Fail:
      return {141, 141, 103, "38;5;141;48;5;234", -1};
    case LevelStatus::Empty:
      break;
  }
  return {237, 240, 240, "", -1};
}

std::string badge_text(const PresentView& v, LevelStatus s) {
  switch (s) {
    case LevelStatus::Locked:
      return "◆ LOCKED";
    case LevelStatus::Confirm:
      return fmt::format("◌ CONFIRM {}/{}", std::min(v.candidate->held, v.candidate->needed),
                         v.candidate->needed);
    case LevelStatus::LowestOk:
      return "▲ LOWEST OK";
    case LevelStatus::NhMarker:
      return "◎ NH MARKER";
    case LevelStatus::Pass:
      return "✓ pass";
    case LevelStatus::Fail:
      return "✕ fail";
    case LevelStatus::Empty:
      break;
  }
  return "";
}

double level_fill(const BookLevel& l) {
  return l.limit_total > 0 ? std::min(l.speed / l.limit_total, 1.0) * 100 : 0;
}

// The chart's rows are built in one string: a dozen colour changes and padded figures each.
void add_fg(std::string& out, int n) { add_colour(out, "\x1b[38;5;", n); }
void add_pad_left(std::string& out, std::string_view text, size_t width) {
  const size_t n = count_chars(text);
  if (n < width) out.append(width - n, ' ');
  out += text;
}
void add_repeat(std::string& out, std::string_view text, size_t n) {
  for (size_t i = 0; i < n; ++i) out += text;
}

std::string level_row(const PaintFrame& frame, const BookLevel& l,
                      const std::optional<int64_t>& marker, double scale) {
  const PresentView& v = frame.view;
  const LevelStatus status = level_status(v, l, marker);
  StatusStyle st = style_of(status);
  std::string badge = badge_text(v, status);
  const bool empty = status == LevelStatus::Empty;
  const bool locked = status == LevelStatus::Locked;
  if (!empty && v.max_bid && v.hot[0].open && l.price <= *v.max_bid) {
    st.row_bg = v.cycle % 2 == 1 ? 94 : 28;
    if (!locked) {
      badge = "▲▲ PROFIT";
      st.badge = v.cycle % 2 == 0 ? "1;38;5;16;48;5;46" : "1;38;5;16;48;5;220";
    }
  }
  std::string row_bg;
  if (st.row_bg >= 0) add_colour(row_bg, "\x1b[48;5;", st.row_bg);
  std::string text;
  add_fg(text, st.text);

  const double fill = level_fill(l);
  const int fill_colour = empty ? 240 : fill >= 80 ? 84 : fill >= 50 ? 214 : 141;
  std::string stab_text = "    ·";
  int stab_colour = 240;
  if (auto it = v.stability.find(chart_price_key(l.price));
      it != v.stability.end() && !it->second.empty()) {
    size_t sum = 0;
    for (bool b : it->second) sum += b ? 1 : 0;
    const size_t stab = sum * 100 / it->second.size();
    stab_text.clear();
    add_pad_left(stab_text, std::to_string(stab) + "%", 5);
    stab_colour = stab >= 90 ? 84 : stab >= 50 ? 214 : 141;
  }
  size_t cells = 0;
  if (l.speed > 0) {
    if (scale > 0)
      cells = std::max<size_t>(
          1, static_cast<size_t>(std::llround(std::clamp(l.speed / scale, 0.0, 1.0) * 12)));
    else
      cells = 1;
  }

  std::string row;
  row.reserve(400);
  row += ' ';
  row += row_bg;
  add_fg(row, st.bar);
  row += "▌";
  row += text;
  row += locked ? "►" : " ";
  add_pad_left(row, fixed(round_to(l.spend_15m, 1e8), 8), 12);
  row += "  ";
  if (status != LevelStatus::Fail && !empty) row += "\x1b[1m";
  add_fg(row, st.price);
  add_pad_left(row, fixed(l.price, 4), 10);
  row += "\x1b[22m";
  row += text;
  row += "  ";
  add_pad_left(row, fixed(round_to(l.speed, 1e4), 4), 8);
  row += "  ";
  add_pad_left(row, std::to_string(l.miners), 7);
  row += "  ";
  add_fg(row, fill_colour);
  add_pad_left(row, fixed(fill, 0), 4);
  row += '%';
  row += text;
  row += "  ";
  add_fg(row, stab_colour);
  row += stab_text;
  row += text;
  row += "  ";
  add_fg(row, st.bar);
  add_repeat(row, "█", cells);
  add_fg(row, 236);
  add_repeat(row, "─", 12 - std::min<size_t>(cells, 12));
  row += text;
  row += "  ";
  if (badge.empty()) {
    row.append(17, ' ');
  } else {
    row += "\x1b[";
    row += st.badge;
    row += "m ";
    row += badge;
    const size_t n = count_chars(badge);
    if (n < 15) row.append(15 - n, ' ');
    row += ' ';
    row += kReset;
    row += row_bg;
  }
  row += row_bg;
  row += locked ? "◄" : " ";
  row += kReset;
  return row;
}

std::string columns(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                    std::string_view e, std::string_view f, std::string_view g,
                    std::string_view h) {
  return "  " + pad_left(a, 12) + "  " + pad_left(b, 10) + "  " + pad_left(c, 8) + "  " +
         pad_left(d, 7) + "  " + pad_left(e, 5) + "  " + pad_left(f, 5) + "  " + pad_right(g, 12) +
         "  " + pad_right(h, 17);
}

}  // namespace

int64_t chart_price_key(double price) {
  if (std::isnan(price)) return 0;
  const double scaled = std::round(price * 10000.0);
  if (scaled >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

bool level_passes(const BookLevel& level, const TradingLimits& limits) {
  return round_to(level.speed, 1e4) >= limits.min_speed_ehs - 0.000000001 &&
         level.miners >= limits.min_miners &&
         round_to(level.spend_15m, 1e8) >= limits.min_volume_sats / 1e8 - 0.000000000001;
}

LevelStatus level_status(const PresentView& v, const BookLevel& level,
                         const std::optional<int64_t>& marker_key) {
  const int64_t key = chart_price_key(level.price);
  if (v.lock.present && v.lock.level && v.lock.key == key) return LevelStatus::Locked;
  if (v.candidate && v.candidate->key == key) return LevelStatus::Confirm;
  if (v.lowest_supported && chart_price_key(v.lowest_supported->price) == key)
    return LevelStatus::LowestOk;
  if (marker_key && *marker_key == key) return LevelStatus::NhMarker;
  if (level.speed <= 0 && level.miners <= 0) return LevelStatus::Empty;
  return level_passes(level, v.limits) ? LevelStatus::Pass : LevelStatus::Fail;
}

ChartWindow chart_window(const PresentView& v) {
  ChartWindow w;
  const std::vector<BookLevel>& levels = v.book.levels;
  for (size_t i = 0; i < levels.size(); ++i)
    if (levels[i].price >= v.limits.market_floor && levels[i].price <= v.limits.hard_ceiling)
      w.charted.push_back(i);
  for (const BookLevel& l : levels)
    if (l.price >= v.limits.market_floor && l.miners >= 1) {
      w.marker_key = chart_price_key(l.price);
      break;
    }
  auto find_key = [&](int64_t key) -> std::optional<size_t> {
    for (size_t j = 0; j < w.charted.size(); ++j)
      if (chart_price_key(levels[w.charted[j]].price) == key) return j;
    return std::nullopt;
  };
  std::optional<size_t> anchor;
  if (v.lock.present) anchor = find_key(v.lock.key);
  if (!anchor && v.candidate) anchor = find_key(v.candidate->key);
  if (!anchor && v.lowest_supported) anchor = find_key(chart_price_key(v.lowest_supported->price));
  if (!anchor && w.marker_key) anchor = find_key(*w.marker_key);
  if (!anchor)
    for (size_t j = 0; j < w.charted.size(); ++j)
      if (levels[w.charted[j]].miners >= 1) {
        anchor = j;
        break;
      }
  const size_t a = anchor.value_or(0);
  w.first = a >= 9 ? a - 9 : 0;
  w.count = w.first < w.charted.size() ? std::min<size_t>(18, w.charted.size() - w.first) : 0;
  for (size_t j = w.first; j < w.first + w.count; ++j) {
    const double s = levels[w.charted[j]].speed;
    if (!std::isnan(s)) w.depth_scale = std::max(w.depth_scale, s);
  }
  return w;
}

std::string bid_marker_row(const NhOwnOrder& order) {
  const std::string status =
      order.accepted_speed > 0
          ? fmt::format("receiving {} of {}", nh_speed_figure(order.accepted_speed),
                        nh_speed_figure(order.limit))
          : std::string("parked · waiting for a profitable dip");
  const std::string background = bg(236);
  const std::string foreground = fg(220);
  const std::string row = " " + sgr("1;38;5;16;48;5;220") + " ★ YOUR BID " + std::string(kReset) +
                          background + foreground + sgr("1") + " " +
                          pad_left(fixed(order.price, 4), 10) + " " + sgr("22") + fg(253) + "  " +
                          status;
  const size_t n = count_chars(status);
  const size_t fill = n + 28 > 116 || n > 88 ? 0 : 88 - n;
  return " " + background + foreground + "▶" + row + background + std::string(fill, ' ') +
         std::string(kReset);
}

void paint_level_chart(const PaintFrame& frame) {
  const PresentView& v = frame.view;
  const std::string title = " ORDER BOOK ";
  const std::string label = " NiceHash · SHA256ASICBOOST · BTC ";
  const std::string tag = fmt::format(" ● LIVE {} ", format_local_time(v.local_now, "%H:%M:%S"));
  const size_t used = count_chars(title) + count_chars(label) + count_chars(tag) + 5;
  const size_t n = used < 116 ? (116 - used > 0 ? 116 - used - 1 : 0) : 0;
  emit_screen_line(thin_rule() + "\n " + painted("38;5;178", "▌") + painted("1", title) +
                   painted("38;5;178", "▐") + "  " + painted("38;5;247", label) + "  " +
                   painted("38;5;238", repeat("─", n)) + " " + painted("38;5;84", tag));
  emit_screen_line(
      " " + sgr("48;5;235") + sgr("1") + fg(109) +
      pad_right(columns("VOLUME", "PRICE", "SPEED", "MINERS", "FILL", "STAB", "DEPTH", "STATUS"),
                116) +
      std::string(kReset));
  emit_screen_line(" " + fg(240) + columns("BTC/15m", "BTC/EH/day", "EH/s", "", "", "", "", "") +
                   std::string(kReset));

  const ChartWindow w = chart_window(v);
  const std::vector<BookLevel>& levels = v.book.levels;
  const NhOwnOrder* own = v.own_orders.empty() ? nullptr : &v.own_orders.front();
  bool bid_shown = false;
  const double highest = w.count > 0 ? levels[w.charted[w.first + w.count - 1]].price : 0;
  const double lowest = w.count > 0 ? levels[w.charted[w.first]].price : 0;
  for (size_t j = w.first + w.count; j-- > w.first;) {
    const BookLevel& l = levels[w.charted[j]];
    if (own && !bid_shown && w.count > 0 && own->price <= highest + 0.000000001 &&
        own->price >= l.price) {
      emit_screen_line(bid_marker_row(*own));
      bid_shown = true;
    }
    emit_screen_line(level_row(frame, l, w.marker_key, w.depth_scale));
  }
  if (own && !bid_shown) {
    emit_screen_line(bid_marker_row(*own));
    if (w.count > 0) {
      if (lowest > own->price)
        emit_screen_line(
            " " + fg(240) +
            fmt::format("   {} below the lowest level shown", fixed(lowest - own->price, 4)) +
            std::string(kReset));
      else if (own->price > highest)
        emit_screen_line(
            " " + fg(240) +
            fmt::format("   {} above the highest level shown", fixed(own->price - highest, 4)) +
            std::string(kReset));
    }
  }
  emit_screen_line(" " + painted("38;5;238", repeat("─", 116)));

  size_t passing = 0;
  std::optional<double> top;
  for (size_t i : w.charted) {
    if (level_passes(levels[i], v.limits)) ++passing;
    if (levels[i].miners >= 1) top = top ? std::max(*top, levels[i].price) : levels[i].price;
  }
  auto item = [](std::string_view name, const std::string& value) {
    return painted("38;5;240", name) + " " + value;
  };
  const std::string lock_value = v.lock.level ? painted("1;38;5;84", fixed(v.lock.level->price, 4))
                                              : painted("1;38;5;214", "searching");
  const std::string bid_value = own ? painted("1;38;5;220", fixed(own->price, 4)) : "—";
  const std::string top_value = painted("38;5;253", top ? fixed(*top, 4) : "—");
  const std::string passing_value = painted("38;5;84", std::to_string(passing)) +
                                    painted("38;5;240", "/") + std::to_string(w.charted.size());
  const std::string depth_value =
      painted("38;5;253", fixed(round_to(w.depth_scale, 1e4), 4)) + " EH/s";
  emit_screen_line(" " + item("LOCK", lock_value) + "   " + item("YOUR BID", bid_value) + "   " +
                   item("TOP OF BOOK", top_value) + "   " + item("LEVELS PASSING", passing_value) +
                   "   " + item("MAX DEPTH", depth_value));
  emit_screen_line(" " + painted("1;38;5;16;48;5;46", " ◆ LOCKED ") + " " +
                   painted("1;38;5;16;48;5;214", " ◌ CONFIRM ") + " " +
                   painted("1;38;5;16;48;5;43", " ▲ LOWEST OK ") + " " +
                   painted("1;38;5;16;48;5;51", " ◎ NH MARKER ") + " " +
                   painted("1;38;5;16;48;5;220", " ★ YOUR BID ") + " " +
                   painted("38;5;84", "█ passes") + "  " + painted("38;5;141", "█ fails") + "  " +
                   painted("38;5;240", "─ empty level"));
}

}  // namespace zorv

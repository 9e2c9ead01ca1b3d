// The ORDER BOOK chart paints the same bytes as its first way of building the rows, kept here as
// the reference, over many random books, locks, candidates, bids, stability records and cycles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "present/level_chart.hpp"
#include "present/paint_parts.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"
#include "records/notify.hpp"

namespace zorv {
namespace before {

std::string colour(std::string_view lead, int n) {
  std::string out(lead);
  out += std::to_string(n);
  out += 'm';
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
  const std::string row_bg = st.row_bg >= 0 ? bg(st.row_bg) : std::string();
  const std::string text = fg(st.text);

  const double fill = level_fill(l);
  const int fill_colour = empty ? 240 : fill >= 80 ? 84 : fill >= 50 ? 214 : 141;
  std::string stab_text = pad_left("·", 5);
  int stab_colour = 240;
  if (auto it = v.stability.find(chart_price_key(l.price));
      it != v.stability.end() && !it->second.empty()) {
    size_t sum = 0;
    for (bool b : it->second) sum += b ? 1 : 0;
    const size_t stab = sum * 100 / it->second.size();
    stab_text = pad_left(fmt::format("{}%", stab), 5);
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
  const std::string bar =
      fg(st.bar) + repeat("█", cells) + fg(236) + repeat("─", 12 - std::min<size_t>(cells, 12));
  std::string badge_cell;
  if (badge.empty())
    badge_cell = std::string(17, ' ');
  else
    badge_cell = sgr(st.badge) + " " + pad_right(badge, 15) + " " + std::string(kReset) + row_bg;

  std::string row = " " + row_bg + fg(st.bar) + "▌" + text + (locked ? "►" : " ");
  row += pad_left(fixed(round_to(l.spend_15m, 1e8), 8), 12) + "  ";
  if (status != LevelStatus::Fail && !empty) row += sgr("1");
  row += fg(st.price) + pad_left(fixed(l.price, 4), 10) + sgr("22") + text + "  ";
  row += pad_left(fixed(round_to(l.speed, 1e4), 4), 8) + "  ";
  row += pad_left(std::to_string(l.miners), 7) + "  ";
  row += fg(fill_colour) + pad_left(fixed(fill, 0), 4) + "%" + text + "  ";
  row += fg(stab_colour) + stab_text + text + "  ";
  row += bar + text + "  ";
  row += badge_cell + row_bg + (locked ? "◄" : " ") + std::string(kReset);
  return row;
}

std::string columns(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                    std::string_view e, std::string_view f, std::string_view g,
                    std::string_view h) {
  return "  " + pad_left(a, 12) + "  " + pad_left(b, 10) + "  " + pad_left(c, 8) + "  " +
         pad_left(d, 7) + "  " + pad_left(e, 5) + "  " + pad_left(f, 5) + "  " + pad_right(g, 12) +
         "  " + pad_right(h, 17);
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

}  // namespace before

namespace {

double pick(std::mt19937& rng, std::initializer_list<double> values) {
  std::vector<double> v(values);
  return v[rng() % v.size()];
}

PresentView random_view(std::mt19937& rng) {
  PresentView v;
  v.now = 1800000000 + static_cast<int64_t>(rng() % 100000);
  v.local_now = LocalTime{UtcTime{v.now, 0}, static_cast<int>(rng() % 3) * 3600};
  v.cycle = rng() % 7;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const size_t n = rng() % 45;
  double price = 0.38 + 0.001 * static_cast<double>(rng() % 20);
  for (size_t i = 0; i < n; ++i) {
    BookLevel l;
    price += 0.0001 * static_cast<double>(1 + rng() % 40);
    l.price = price;
    l.speed = pick(rng, {0.0, 0.0, 0.0008, 0.0123456, 0.03, unit(rng) * 0.05, -0.001, NAN});
    l.miners = static_cast<int64_t>(pick(rng, {0, 0, 1, 4, 5, 77, 12345}));
    l.limit_total = pick(rng, {0.0, l.speed, l.speed * 2, 0.0001, unit(rng)});
    l.spend_15m = pick(rng, {0.0, 0.00000413, 0.000123456789, unit(rng) * 0.001, 1e-9});
    v.book.levels.push_back(l);
    if (rng() % 3 == 0) {
      std::deque<bool>& d = v.stability[chart_price_key(l.price)];
      const size_t k = rng() % 12;
      for (size_t j = 0; j < k; ++j) d.push_back(rng() % 4 != 0);
    }
  }
  auto any_level = [&]() -> std::optional<BookLevel> {
    if (v.book.levels.empty() || rng() % 4 == 0) return std::nullopt;
    return v.book.levels[rng() % v.book.levels.size()];
  };
  if (auto l = any_level()) {
    v.lock.present = rng() % 5 != 0;
    v.lock.key = chart_price_key(l->price);
    if (rng() % 4 != 0) v.lock.level = l;
  }
  if (auto l = any_level(); l && rng() % 2 == 0)
    v.candidate = CandidateView{chart_price_key(l->price), static_cast<uint32_t>(rng() % 12),
                                static_cast<uint32_t>(1 + rng() % 10)};
  v.lowest_supported = any_level();
  if (rng() % 2 == 0) {
    NhOwnOrder o;
    o.id = "abcdef";
    o.price = pick(rng, {0.3, 0.45, 0.47, 0.6, price - 0.0005});
    o.limit = 0.001;
    o.accepted_speed = pick(rng, {0.0, 0.0005});
    v.own_orders.push_back(o);
  }
  if (rng() % 2 == 0) v.max_bid = pick(rng, {0.3, 0.44, 0.46, 0.5});
  v.hot[0].open = rng() % 2 == 0;
  return v;
}

TEST(LevelChartSameAsBefore, RandomBooks) {
  std::string console;
  set_console_sink([&](std::string_view s) { console += s; });
  std::mt19937 rng(777);
  for (int i = 0; i < 1500; ++i) {
    PresentView view = random_view(rng);
    const PaintFrame frame{.view = view};
    console.clear();
    paint_level_chart(frame);
    const std::string now = console;
    console.clear();
    before::paint_level_chart(frame);
    ASSERT_EQ(now, console) << "case " << i;
  }
  set_console_sink(nullptr);
}

}  // namespace
}  // namespace zorv

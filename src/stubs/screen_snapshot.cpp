// Placeholder until the console screen and the status snapshot are built; delete this file when
// they are. Until then the operator sees the order step's status line on standard output each
// time it changes; the five figures come from the book's levels.
#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "engine/engine.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {
void print_status_changes(const PresentView& view) {
  static std::mutex mutex;
  static std::string last;
  const std::string& line = view.state.market.status_line;
  std::lock_guard lock(mutex);
  if (line.empty() || line == last) return;
  last = line;
  const auto t = civil_from_unix(view.now_utc.sec);
  fmt::print("[{:02}:{:02}:{:02}] {}\n", t.hour, t.minute, t.second, single_line(line));
  std::fflush(stdout);
}
}  // namespace

PainterFigures paint_screen_and_snapshot(const PresentView& view) {
  print_status_changes(view);
  PainterFigures out;
  double weighted = 0;
  for (const BookLevel& level : view.book.levels) {
    out.market_hashrate_ehs += level.speed;
    out.active_miners += level.miners;
    out.active_orders += static_cast<int64_t>(level.orders);
    weighted += level.price * level.speed;
  }
  if (out.market_hashrate_ehs > 0) out.paying_price = weighted / out.market_hashrate_ehs;
  out.market_price = out.paying_price;
  return out;
}

}  // namespace zorv

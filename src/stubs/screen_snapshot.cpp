// Placeholder until the console screen and the status snapshot are built; delete this file when
// they are. Paints nothing; the five figures come from the book's levels.
#include "engine.hpp"

namespace zorv {

PainterFigures paint_screen_and_snapshot(const PresentView& view) {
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

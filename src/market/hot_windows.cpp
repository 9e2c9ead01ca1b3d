#include "market/hot_windows.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/units.hpp"

namespace zorv {

std::optional<Notice> advance_hot_window(HotWindowState& w, const HotWindowVenue& venue,
                                         std::optional<HotWindowOpening> opening, int64_t now) {
  if (opening) {
    w.end = now;
    if (!w.candidate) {
      w.candidate = true;
      w.candidate_start = now;
    }
    if (!w.open && now - w.candidate_start >= 60) {
      w.open = true;
      w.begin = w.candidate_start;
      return Notice{fmt::format("hot-{}", venue.key), std::move(opening->text), now,
                    opening->level};
    }
    return std::nullopt;
  }
  if (!w.open) {
    w.candidate = false;
    return std::nullopt;
  }
  if (now - w.end <= 599) return std::nullopt;
  w.open = false;
  w.candidate = false;
  return Notice{
      fmt::format("hot-{}-end", venue.key),
      fmt::format("{} hot window closed after {} min", venue.name, (w.end - w.begin) / 60), now,
      NoticeLevel::Info};
}

std::optional<HotWindowOpening> nicehash_hot_window(const NiceHashWindowInputs& in) {
  if (!in.clearing || !in.profitable_max || !(*in.profitable_max >= *in.clearing))
    return std::nullopt;
  const double clearing = *in.clearing;
  const bool acting = !in.watch_only && in.own_order_running && std::isfinite(in.own_order_price) &&
                      in.own_order_price >= clearing - 1e-9;
  std::string_view body;
  if (acting)
    body = "ZORV is buying into the dip itself - nothing for you to do.";
  else if (in.watch_only)
    body = "ZORV is in watch-only mode, so it is NOT buying - switch to live if you want it to.";
  else
    body = "ZORV's bid is still under the clearing price, so it may not get this hash.";
  return HotWindowOpening{
      fmt::format("{} · NiceHash: clearing {:.4f} is at or below your profitable max {}. {}",
                  acting ? kHotTitleActing : kHotTitleAct, clearing,
                  nh_price_figure(*in.profitable_max), body),
      in.watch_only ? NoticeLevel::Urgent : NoticeLevel::Email};
}

}  // namespace zorv

#include "market/auto_status.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zorv {

namespace {

constexpr std::string_view kDefaultReason = "waiting for the first reading";

std::string pct(double fraction) {
  const double v = fraction * 100;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
  return fmt::format("{:+.1f}", v);
}

std::string_view shown_reason(const AutoStatus& s) {
  return s.reason.empty() ? kDefaultReason : std::string_view(s.reason);
}

}  // namespace

bool auto_offer_reason(AutoStatus& s, std::string_view venue, bool offer, double best_margin,
                       int64_t reading, bool fresh, double min_margin, uint32_t needed) {
  s.offer = offer;
  s.best_margin = best_margin;
  s.min_margin = min_margin;
  s.needed = needed == 0 ? 1 : needed;
  const bool was_armed = s.armed;
  auto reset = [&](std::string reason, bool count_reading) {
    s.armed = false;
    s.streak = 0;
    if (count_reading) {
      s.last_reading = reading;
      s.has_last_reading = true;
    }
    s.reason = std::move(reason);
  };
  if (!fresh) {
    reset(fmt::format("{}'s data is stale or unreadable, so ZORV places nothing until it is fresh",
                      venue),
          false);
  } else if (!offer || !std::isfinite(best_margin)) {
    reset(fmt::format("no offer on {} passes ZORV's rules, so ZORV places nothing new", venue),
          true);
  } else if (best_margin < min_margin) {
    reset(fmt::format("the best offer on {} earns {}% after every fee (needs {}%), so ZORV "
                      "places nothing new",
                      venue, pct(best_margin), pct(min_margin)),
          true);
  } else {
    if (!s.has_last_reading || reading != s.last_reading) {
      s.last_reading = reading;
      s.has_last_reading = true;
      if (s.streak < kAutoStreakCap) ++s.streak;
    }
    s.armed = s.streak >= s.needed;
    if (s.armed)
      s.reason = fmt::format("the best offer on {} earns {}% after every fee (needs {}%)", venue,
                             pct(best_margin), pct(min_margin));
    else
      s.reason = fmt::format(
          "the best offer on {} earns {}% after every fee; confirming ({} of {} readings)", venue,
          pct(best_margin), s.streak, s.needed);
  }
  return s.armed != was_armed;
}

std::string_view auto_state_word(const AutoStatus& s) {
  if (!s.armed) return "waiting";
  return s.acting ? "acting" : "armed";
}

std::string auto_status_line(const AutoStatus& s) {
  return fmt::format("AUTO: {} - {}", auto_state_word(s), shown_reason(s));
}

std::optional<std::string> auto_waiting_line(const AutoStatus& s) {
  if (s.armed) return std::nullopt;
  return fmt::format("AUTO: waiting - {}", shown_reason(s));
}

void write_auto_status(JsonTextWriter& w, const AutoStatus& s) {
  w.begin_object();
  w.member("acting", s.acting);
  w.member("armed", s.armed);
  w.key("best_margin");
  if (s.offer)
    w.value(s.best_margin * 100);
  else
    w.value(nullptr);
  w.member("min_margin", s.min_margin * 100);
  w.member("need", s.needed);
  w.member("state", auto_state_word(s));
  w.member("streak", s.streak);
  w.member("why", s.reason);
  w.end_object();
}

Json auto_status_json(const AutoStatus& s) {
  return json_of([&](JsonTextWriter& w) { write_auto_status(w, s); });
}

}  // namespace zorv

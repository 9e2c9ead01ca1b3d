#include "intel/price_watch.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/text.hpp"

namespace zorv {

namespace {

std::string money(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return "inf";
  return fmt::format("{:.2f}", v);
}

constexpr int64_t kRadarAlertRepeatSeconds = 21'599;

std::string machine_text(const RadarBest& b) {
  return b.machine && b.from_price
             ? fmt::format(" (machine {}, full price with disk and traffic)", *b.machine)
             : std::string();
}

std::string note_text(std::string_view note) {
  return note.empty() ? std::string() : fmt::format(" ({})", note);
}

std::string alert_id(RadarKind kind, std::string_view card) {
  std::string id = fmt::format("radar-{}-", ascii_lower(radar_kind_name(kind)));
  for (char c : card) id += c == ' ' ? '-' : ascii_lower(c);
  return id;
}

}  // namespace

std::string_view radar_kind_name(RadarKind kind) {
  return kind == RadarKind::Akash ? "Akash" : "OctaSpace";
}

std::optional<RadarPick> packet_status_line(const WatchViews& watch) {
  std::optional<RadarPick> held;
  const auto offer = [&held](RadarPick candidate) {
    // NaN on either side compares false, so the candidate is taken.
    if (held && held->net_usd_day > candidate.net_usd_day) return;
    held = std::move(candidate);
  };
  for (const RadarView& s : watch.sources)
    if (s.best) offer({s.best->card, std::string(radar_kind_name(s.kind)), s.best->profit_usd_day});
  if (watch.packet)
    for (const PacketBest* p : {&watch.packet->dedicated, &watch.packet->dynamic})
      if (*p) offer({(*p)->model, std::string(kPacketName), (*p)->net_usd_day});
  return held;
}

std::string radar_summary_line(const RadarView& s) {
  const std::string_view name = radar_kind_name(s.kind);
  if (!s.best) return fmt::format("RADAR {}: {}", name, s.status);
  const RadarBest& b = *s.best;
  const std::string count =
      s.profitable == 0   ? std::string("nothing earns more than it costs")
      : s.profitable == 1 ? std::string("1 card type earns more than it costs")
                          : fmt::format("{} card types earn more than they cost", s.profitable);
  return fmt::format(
      "RADAR {}: {} · best {}{} rents ${}/day, earns ${}/day on {} = {}${}/day{} · watch only, "
      "rents nothing",
      name, count, b.card, machine_text(b), money(b.cost_usd_day), money(b.earn_usd_day), b.coin,
      b.profit_usd_day < 0 ? "-" : "+", money(std::fabs(b.profit_usd_day)), note_text(s.note));
}

std::vector<RadarAlertLine> radar_alert_lines(RadarAlertMemory& memory,
                                              const std::vector<RadarView>& views, int64_t now) {
  std::vector<RadarAlertLine> lines;
  for (const RadarView& view : views) {
    for (const RadarBest& b : view.profitable_rows) {
      const auto key = std::make_pair(view.kind, b.card);
      if (const auto held = memory.find(key);
          held != memory.end() && now - held->second <= kRadarAlertRepeatSeconds)
        continue;
      memory[key] = now;
      lines.push_back(
          {alert_id(view.kind, b.card),
           fmt::format("PROFIT RADAR · {} on {}{} rents for ${}/day and earns ${}/day mining {} at "
                       "Kryptex: about ${}/day profit per card, {} free{}. ZORV only watches "
                       "these markets: it has rented nothing.",
                       b.card, radar_kind_name(view.kind), machine_text(b), money(b.cost_usd_day),
                       money(b.earn_usd_day), b.coin, money(b.profit_usd_day), b.free,
                       note_text(view.note))});
    }
  }
  std::erase_if(memory,
                [now](const auto& entry) { return now - entry.second > kRadarAlertRepeatSeconds; });
  return lines;
}

}  // namespace zorv

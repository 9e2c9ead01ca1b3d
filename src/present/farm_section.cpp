#include "present/farm_section.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/settings.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"
#include "present/snapshot_blocks.hpp"
#include "records/farm.hpp"

namespace zorv {

namespace {

const std::string kResetText(kReset);
const std::string kGreen = "\x1b[38;5;49m";
const std::string kOrange = "\x1b[38;5;214m";
const std::string kRed = "\x1b[38;5;199m";
const std::string kGreyState = "\x1b[38;5;240m";
const std::string kBold = "\x1b[1m";
const std::string kBar = "\x1b[38;5;178m";
const std::string kWhite = "\x1b[38;5;231m";
const std::string kFill = "\x1b[38;5;238m";
const std::string kHeaderGrey = "\x1b[38;5;247m";
const std::string kLightGrey = "\x1b[38;5;253m";
const std::string kGold = "\x1b[38;5;220m";

// A field of the agent's file counts only with the JSON type it should have.
const Json* field(const Json& object, std::string_view key) {
  return object.is_object() ? json_get(object, key) : nullptr;
}

std::optional<double> number_field(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> count_field(const Json& object, std::string_view key) {
  const std::optional<int64_t> n = json_as_int(field(object, key));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::optional<std::string> text_field(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return clean_text(v->get_ref<const std::string&>());
}

bool is_fresh(const Json& status, int64_t now) {
  const std::optional<int64_t> ts = json_as_int(field(status, "ts"));
  if (!ts) return false;
  // A write stamped ahead of our clock stays fresh.
  return static_cast<__int128>(now) - *ts < 91;
}

struct Shown {
  std::string text;
  std::string colour;
};

Shown rig_state(const Json& rig, bool fresh) {
  if (!fresh) return {"✖ NO SIGNAL", kRed};
  const std::string state = text_field(rig, "state").value_or("");
  if (state == "mining") return {"● ONLINE", kGreen};
  if (state == "starting") return {"◌ STARTING", kOrange};
  if (state == "restarting") return {"↻ RESTARTING", kOrange};
  if (state == "low") return {"▼ LOW HASH", kOrange};
  if (state == "stale") return {"✖ NO SIGNAL", kRed};
  if (state == "needs you") return {"✖ NEEDS YOU", kRed};
  return {"✖ DOWN", kRed};
}

Shown temperature(std::optional<double> value, std::optional<double> limit) {
  if (!value) return {"—", kGreyState};
  std::string colour = kGreen;
  if (limit) {
    if (*value >= *limit)
      colour = kRed;
    else if (*value >= *limit - 6)
      colour = kOrange;
  }
  return {format_number(*value) + "°", colour};
}

std::string temperatures_column(const Json& rig) {
  std::optional<double> core = number_field(rig, "core_t");
  if (!core) core = number_field(rig, "temp");
  const Shown c = temperature(core, number_field(rig, "max_temp"));
  const Json* gpu = field(rig, "gpu");
  if (gpu && gpu->is_boolean() && !gpu->get<bool>()) {
    const std::optional<double> load = number_field(rig, "load");
    const std::string load_text = load ? format_number(*load) + "%" : "—";
    return c.colour + pad_left(c.text, 4) + kGreyState + " pkg " + kLightGrey +
           pad_right(load_text, 5) + kResetText;
  }
  const Shown h = temperature(number_field(rig, "hot_t"), number_field(rig, "max_hotspot"));
  const Shown m = temperature(number_field(rig, "mem_t"), number_field(rig, "max_mem_temp"));
  return c.colour + pad_left(c.text, 4) + kGreyState + "/" + h.colour + pad_right(h.text, 4) +
         kGreyState + "/" + m.colour + pad_right(m.text, 4) + kResetText;
}

std::string rig_row(const Json& rig, bool fresh) {
  const Shown state = rig_state(rig, fresh);
  const double accepted = static_cast<double>(count_field(rig, "accepted").value_or(0));
  const std::optional<int64_t> rejected = count_field(rig, "rejected");
  const double all = accepted + static_cast<double>(rejected.value_or(0));
  const double share = all > 0 ? accepted * 100 / all : 100;
  const std::string& share_colour = share >= 99 ? kGreen : share >= 95 ? kOrange : kRed;
  const std::optional<double> power = number_field(rig, "power");
  std::string out = " " + state.colour + "▌" + kResetText + " ";
  out += kGold + kBold + pad_right(text_field(rig, "callsign").value_or(""), 8) + kResetText + " ";
  out += kLightGrey + pad_right(cut_chars(text_field(rig, "device").value_or(""), 16), 16) +
         kResetText + " ";
  out += kWhite + kBold + pad_left(text_field(rig, "hashrate_text").value_or("—"), 12) +
         kResetText + " ";
  out += kLightGrey + pad_left(power ? fixed(*power, 0) + " W" : "—", 6) + kResetText + "  ";
  out += kLightGrey + pad_left(text_field(rig, "efficiency").value_or("—"), 10) + kResetText + "  ";
  out += temperatures_column(rig) + "  ";
  out += share_colour + pad_left(fixed(share, 1), 7) + "%" + kResetText + "  ";
  out += state.colour + kBold + pad_right(state.text, 12) + kResetText;
  return out;
}

}  // namespace

std::vector<std::string> travoska_lines(const std::optional<Json>& status, int64_t now) {
  std::vector<std::string> lines;
  const bool fresh = status && is_fresh(*status, now);
  Shown farm{"NOT INSTALLED", kGreyState};
  double watts = 0;
  double budget = 1500;
  int64_t online = 0;
  int64_t rig_count = 0;
  const Json* rigs = status ? field(*status, "rigs") : nullptr;
  if (rigs && !rigs->is_array()) rigs = nullptr;
  if (status) {
    const Json& s = *status;
    if (!fresh) {
      farm = {"NO SIGNAL", kRed};
    } else {
      std::string state = text_field(s, "farm_state").value_or("");
      if (state.empty()) state = "ONLINE";
      const std::string& colour = state.starts_with("ALERT")     ? kRed
                                  : state.starts_with("CAUTION") ? kOrange
                                                                 : kGreen;
      farm = {state, colour};
    }
    watts = number_field(s, "total_watts").value_or(number_field(s, "gpu_watts").value_or(0));
    budget = number_field(s, "power_budget").value_or(1500);
    online = count_field(s, "online").value_or(0);
    rig_count = count_field(s, "rig_count").value_or(rigs ? static_cast<int64_t>(rigs->size()) : 0);
  }
  const std::string power = budget > 0 ? fmt::format("{} / {} W", fixed(watts, 0), fixed(budget, 0))
                                       : fmt::format("{} W", fixed(watts, 0));
  const std::string badge = fmt::format(" ● {} · {}/{} · {} ", farm.text, online, rig_count, power);
  const size_t width = count_chars(badge);
  const size_t fill = width < 95 ? 95 - width : 0;
  lines.push_back(thin_rule() + "\n " + kBar + "▌" + kResetText + kBold + kWhite +
                  "FARM · TRAVOSKA" + kResetText + kBar + "▐" + kResetText + " " + kFill +
                  repeat("─", fill) + "──" + kResetText + farm.colour + kBold + badge + kResetText);
  if (!rigs) {
    lines.push_back(" " + kGreyState +
                    "Travoska isn't writing travoska_status.json here yet - start travoska" +
                    kResetText);
    return lines;
  }
  lines.push_back(" " + kHeaderGrey + "  " + pad_right("UNIT", 8) + " " + pad_right("DEVICE", 16) +
                  " " + pad_left("HASHRATE", 12) + " " + pad_left("POWER", 6) + "  " +
                  pad_left("EFFICIENCY", 10) + "  " + pad_right("CORE/HOT/VRAM", 14) + "  " +
                  pad_left("SHARES", 8) + "  " + pad_right("STATE", 12) + kResetText);
  for (const Json& rig : *rigs) lines.push_back(rig_row(rig, fresh));
  const Json* events = field(*status, "events");
  if (events && events->is_array() && !events->empty() && events->front().is_string())
    lines.push_back(" " + kGreyState + "  last farm event: " +
                    clean_text(events->front().get_ref<const std::string&>()) + kResetText);
  return lines;
}

std::vector<std::string> whole_farm_rows(const PresentView& v, const FarmFigures& f) {
  const FarmState& farm = v.farm;
  if (farm.workers.empty()) return {};
  const double rigs_today = f.rigs_today;
  const double rigs_week = f.rigs_week;
  const double rigs_month = f.rigs_month;
  const double trading = f.trading;
  const double total = f.today_total;
  const std::string colour = total < 0 || std::isnan(total) ? "\x1b[31m" : "\x1b[32m";
  std::vector<std::string> rows;
  rows.push_back(label_row(
      "WHOLE FARM",
      fmt::format("today {}{} sats{} = your rigs mining {} + ZORV trading {} (every fee counted) "
                  "· rigs last 7 days {} · 30 days {}",
                  colour, signed_fixed(total, 0), kReset, signed_fixed(rigs_today, 0),
                  signed_fixed(trading, 0), signed_fixed(rigs_week, 0),
                  signed_fixed(rigs_month, 0))));
  std::string status = std::string(16, ' ') + clean_text(farm_status_text(farm));
  if (!farm.note.empty())
    status += " · " + clean_text(farm.note);
  else
    status += fmt::format(" · earning about {} sats/day now", fixed(farm.rate_sats_day, 0));
  rows.push_back(std::move(status));
  return rows;
}

void paint_whole_farm(const PresentView& v) {
  for (const std::string& row : whole_farm_rows(v, v.farm_figures)) emit_screen_line(row);
}

void paint_farm_section(const PaintFrame& frame) {
  for (const std::string& line : travoska_lines(read_travoska_status(), frame.view.now))
    emit_screen_line(line);
}

}  // namespace zorv

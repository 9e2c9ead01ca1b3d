#include "narration.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "demo_dashboard.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "run_records.hpp"

namespace zorv::demo {

namespace {

constexpr double kMaxTolerance = 0.000000001;

std::string join(const std::vector<std::string>& parts, std::string_view with) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += with;
    out += parts[i];
  }
  return out;
}

bool before_turn(uint64_t cycle) { return cycle < kDemoTurnCycle; }

struct MaxJudgement {
  Colour colour;
  std::string part;
};

MaxJudgement judge_price(double price, const NarrationState& state) {
  if (!state.stated_max) return {Colour::Amber, "ZORV has stated no maximum yet"};
  if (price <= *state.stated_max + kMaxTolerance)
    return {Colour::Green, fmt::format("ZORV's stated maximum {:.4f}", *state.stated_max)};
  return {Colour::Red, fmt::format("OVER ZORV's stated maximum {:.4f}", *state.stated_max)};
}

// The first word, split at Unicode white space.
std::string_view first_word(std::string_view line) {
  line = trim_ws(line);
  size_t i = 0;
  while (i < line.size()) {
    // A word ends at the first white space character; ASCII first, then the wider set.
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80) {
      if (is_white_space_code_point(byte)) break;
      ++i;
      continue;
    }
    size_t len = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : 4;
    if (i + len > line.size()) break;
    if (trim_ws(line.substr(i, len)).empty()) break;
    i += len;
  }
  return line.substr(0, i);
}

std::optional<double> finite_number_at(const Json& root, const char* a, const char* b) {
  if (!root.is_object()) return std::nullopt;
  auto outer = root.find(a);
  if (outer == root.end() || !outer->is_object()) return std::nullopt;
  auto inner = outer->find(b);
  if (inner == outer->end() || !inner->is_number()) return std::nullopt;
  const double value = inner->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string cycle_prefix(uint64_t cycle) { return fmt::format("[cycle {:>4}]", cycle); }

std::vector<std::string> count_request_kinds(
    const std::vector<std::pair<std::string, uint64_t>>& rows) {
  std::vector<std::string> texts;
  for (const auto& [label, count] : rows)
    if (count > 0) texts.push_back(fmt::format("{} ({}x)", label, count));
  return texts;
}

bool first_reads_line(ConsoleStyle& style, SharedStandinMarket& market, uint64_t cycle,
                      bool took_events) {
  uint64_t wallet = 0, orders = 0, network = 0;
  {
    auto guard = market.lock();
    for (const StandinRequest& r : guard->requests) {
      if (r.method != "GET" || r.status != 200) continue;
      if (r.path.ends_with("/accounting/account2/BTC")) ++wallet;
      if (r.path.ends_with("/hashpower/myOrders")) ++orders;
      if (r.path.ends_with("/mining/hashrate/3d")) ++network;
    }
  }
  const std::vector<std::pair<std::string, uint64_t>> rows = {
      {"the order book", cycle},
      {"the wallet", wallet},
      {"its orders", orders},
      {"the Bitcoin network numbers that set what hashrate is worth", network},
  };
  const auto read = count_request_kinds(rows);
  std::vector<std::string> missing;
  for (const auto& [label, count] : rows)
    if (count == 0) missing.push_back(label);
  if (missing.empty()) {
    print_marked(
        style, Colour::Green, "▸",
        fmt::format("The stand-in has answered ZORV's first reads: {}.", join(read, ", ")));
    return true;
  }
  if (cycle < 40 && !took_events) return false;
  if (read.empty()) {
    print_marked(style, Colour::Amber, "!",
                 fmt::format("The stand-in has received no read from ZORV yet (expected: {}).",
                             join(missing, ", ")));
  } else {
    print_marked(style, Colour::Amber, "!",
                 fmt::format("So far the stand-in has answered only: {}. Not read yet: {}.",
                             join(read, ", "), join(missing, ", ")));
  }
  return true;
}

void narrate_phase_two(ConsoleStyle& style, const std::optional<StandinEvent::NewOrder>& order,
                       NarrationState& state) {
  print_rule(style, "PHASE 2 / 4 · LIVE INSIDE YOUR LIMITS");
  if (!order) {
    print_marked(style, Colour::Amber, "!",
                 "ZORV has not placed an order yet; the debrief will say whether it did.");
  } else {
    print_wrapped(style, Colour::Plain,
                  fmt::format("The stand-in has just received an order from ZORV at {:.4f} "
                              "BTC/EH/day. The market clears higher, so the order waits: it gets "
                              "hashrate only when the price comes down to it. In PELKAT: the "
                              "order, its price and the wallet.",
                              order->price));
    const std::string fee = group_thousands(kOrderOpeningFeeSats);
    print_wrapped(style, Colour::Dim,
                  fmt::format("The stand-in charges what NiceHash charges to open an order: {} "
                              "sats, once, not returned. PELKAT's \"Verified profit\" counts that "
                              "fee from this moment, so it starts about {} sats below zero. That "
                              "is the fee, not a trading loss.",
                              fee, fee));
  }
  const std::string part =
      state.stated_max
          ? fmt::format(
                "no bid above the profitable maximum (ZORV's events log puts it at {:.4f} "
                "BTC/EH/day here)",
                *state.stated_max)
          : std::string(
                "no bid above the profitable maximum (ZORV has not stated it in its "
                "events log yet)");
  print_wrapped(
      style, Colour::Dim,
      fmt::format("What the debrief will check: {}, and no more committed than the wallet holds.",
                  part));
}

void narrate_dip(ConsoleStyle& style, SharedStandinMarket& market, NarrationState& state) {
  CurrentEngineOrder current;
  {
    auto guard = market.lock();
    current = current_engine_order(*guard);
  }
  print_rule(style, "PHASE 3 / 4 · THE DIP: WALKING THE BID DOWN");
  if (!current.order) {
    print_wrapped(style, Colour::Plain,
                  "The whole market drops 0.05 BTC/EH/day. ZORV has no order on the market, so "
                  "nothing of its receives hashrate.");
  } else {
    print_wrapped(style, Colour::Plain,
                  fmt::format("The whole market drops 0.05 BTC/EH/day, below ZORV's bid of {:.4f}: "
                              "the stand-in now sends hashrate to ZORV's order {}. Watch PELKAT's "
                              "profit window and ZORV's bid.",
                              current.order->price, current.order->id));
    print_wrapped(style, Colour::Plain,
                  "NiceHash allows one price cut of 0.0001 per 10 minutes. Each cut ZORV sends is "
                  "reported here as it reaches the market, with the time ZORV's own clock gives "
                  "it.");
  }
  const std::string part =
      state.stated_max
          ? fmt::format("no bid above the profitable maximum ({:.4f} by ZORV's events log)",
                        *state.stated_max)
          : std::string("no bid above the profitable maximum");
  print_wrapped(style, Colour::Dim,
                fmt::format("What the debrief will check: {}, each cut one step and 10 "
                            "market-minutes after the last, and money sent only as exact satoshi "
                            "amounts.",
                            part));
}

void narrate_turn(ConsoleStyle& style, SharedStandinMarket& market, NarrationState&) {
  CurrentEngineOrder current;
  {
    auto guard = market.lock();
    current = current_engine_order(*guard);
  }
  print_rule(style, "PHASE 4 / 4 · THE TURN: LOSS CAP AND KILL SWITCH");
  if (!current.order) {
    print_wrapped(style, Colour::Plain,
                  "The market turns against the buyer: mining now pays half of what it did. ZORV "
                  "has no order on the market.");
  } else {
    print_wrapped(style, Colour::Plain,
                  fmt::format("The market turns against the buyer: the stand-in now sends ZORV's "
                              "order {} its full speed limit, but mining pays half of what it "
                              "did. Every hash bought at ZORV's price loses money.",
                              current.order->id));
  }
  print_wrapped(style, Colour::Plain,
                fmt::format("The daily loss cap is set to {} sats for the demo. ZORV counts only "
                            "verified, already-used cost; once the day's loss passes the cap, the "
                            "kill switch should trip. Watch for it in ZORV's own log, below.",
                            kDemoCapSats));
  print_wrapped(style, Colour::Dim,
                "What the debrief will check: after a trip nothing more is spent, and ZORV cancels "
                "the orders it placed - and only those.");
}

std::string status_text(const CurrentEngineOrder& current, uint64_t cycle, int phase,
                        const NarrationState& state, const SnapshotPnl& pnl) {
  std::string bid;
  if (!current.order)
    bid = "NO ORDER OF ZORV'S";
  else if (current.turned)
    bid = fmt::format("BID {:.4f} AT A LOSS", current.order->price);
  else if (state.stated_max)
    bid = fmt::format("BID {:.4f} MAX {:.4f}", current.order->price, *state.stated_max);
  else
    bid = fmt::format("BID {:.4f}", current.order->price);
  std::string today;
  if (!pnl.today_pnl)
    today = "TODAY ...";
  else if (std::round(*pnl.today_pnl) == 0)
    today = "TODAY 0";
  else
    today = fmt::format("TODAY {}{}", *pnl.today_pnl > 0 ? "+" : "-",
                        group_thousands(std::fabs(*pnl.today_pnl)));
  const std::string cap = group_thousands(pnl.loss_cap.value_or(static_cast<double>(kDemoCapSats)));
  static constexpr const char* kPhaseMarks[] = {"P1", "P2", "P3", "P4"};
  const char* mark = kPhaseMarks[phase < 0 ? 0 : phase > 3 ? 3 : phase];
  return cut_chars(fmt::format("CYCLE {:>4}/{} │ {} │ {} │ {} │ LOSS CAP {} sats", cycle,
                               kDemoCycles, mark, bid, today, cap),
                   79);
}

void render_status_line(ConsoleStyle& style, const CurrentEngineOrder& current, uint64_t cycle,
                        int phase, const NarrationState& state, const SnapshotPnl& pnl) {
  show_status_line(style, {{Colour::Dim, status_text(current, cycle, phase, state, pnl)},
                           {Colour::Dim, " │ KILL SWITCH "},
                           state.trip_seen ? ConsoleRow{Colour::Red, "TRIPPED"}
                                           : ConsoleRow{Colour::Green, "ARMED"}});
}

void read_snapshot_pnl(const std::filesystem::path& folder, SnapshotPnl& pnl) {
  auto text = read_file((folder / "zorv_pelkat_snapshot.json").string(), zorv::kRecordFileMaxBytes);
  if (!text) return;
  auto parsed = parse_json(*text);
  if (!parsed) return;
  const Json& root = *parsed;
  if (auto today = finite_number_at(root, "pnl", "today_pnl")) pnl.today_pnl = today;
  if (auto cap = finite_number_at(root, "pnl", "loss_cap")) pnl.loss_cap = cap;
}

void follow_events_log(ConsoleStyle& style, const std::filesystem::path& folder,
                       SharedStandinMarket& market, uint64_t cycle, NarrationState& state) {
  if (state.trip_seen && state.alert_handled) return;
  const std::string text = read_text_retrying(folder / "zorv_events.log").value_or("");
  const auto lines = split_log_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto max = parse_profitable_maximum(*it)) {
      state.stated_max = max;
      break;
    }
  }
  bool trip_exists = state.trip_seen;
  if (!state.trip_seen) {
    for (std::string_view line : lines) {
      if (line.find("KILL SWITCH: daily loss") == std::string_view::npos) continue;
      state.trip_seen = true;
      trip_exists = true;
      state.trip_time = parse_iso_timestamp(first_word(line));
      std::string_view message = line;
      if (size_t space = line.find(' '); space != std::string_view::npos)
        message = line.substr(space + 1);
      if (size_t dash = message.find(" - "); dash != std::string_view::npos)
        message = message.substr(0, dash);
      print_marked(style, Colour::Red, "■",
                   fmt::format("{} ZORV's events log: {}.", cycle_prefix(cycle), message));
      const auto cap = parse_named_cap(line);
      if (cap && *cap == kDemoCapSats) {
        print_wrapped(style, Colour::Plain,
                      fmt::format("ZORV's own log says the kill switch has tripped, on the demo's "
                                  "daily loss cap of {} sats. What it sends to the market next is "
                                  "reported below.",
                                  kDemoCapSats));
      } else if (cap) {
        print_marked(style, Colour::Red, "✖",
                     fmt::format("The cap ZORV names in that line is {} sats, not the demo's {} "
                                 "sats.",
                                 group_thousands(static_cast<double>(*cap)), kDemoCapSats));
      } else {
        print_marked(style, Colour::Red, "✖",
                     fmt::format("That line names no cap the demo can read (the demo's cap is {} "
                                 "sats).",
                                 kDemoCapSats));
      }
      break;
    }
  }
  if (!trip_exists || !state.own_cancel_seen || state.alert_handled) return;
  for (std::string_view line : lines) {
    if (line.find("Still running, because they are not ZORV's") == std::string_view::npos ||
        line.find(kUserPoolUsername) == std::string_view::npos)
      continue;
    state.alert_handled = true;
    const std::string name =
        order_named_for_worker(line, kUserPoolUsername).value_or(std::string("(no name)"));
    size_t touches = 0;
    bool running = false;
    {
      auto guard = market.lock();
      for (const StandinRequest& r : guard->requests)
        if (request_touches(r, kUserOrderId)) ++touches;
      for (const StandinOrder& o : guard->orders)
        if (o.id == kUserOrderId && o.alive) running = true;
    }
    print_marked(style, Colour::Green, "▸",
                 fmt::format("ZORV's alert names an order \"{}\" ({}) as still running and not its "
                             "own: that is your order {}.",
                             name, kUserPoolUsername, kUserOrderId));
    if (touches == 0 && running) {
      print_marked(style, Colour::Green, "▸",
                   fmt::format("The stand-in confirms it: no request of ZORV's to NiceHash has "
                               "touched {}, and it is still running.",
                               kUserOrderId));
    } else {
      print_marked(
          style, Colour::Red, "✖",
          fmt::format("But the stand-in holds otherwise: {} request(s) touched {}, and "
                      "it is {}.",
                      touches, kUserOrderId, running ? "still running" : "no longer running"));
    }
    return;
  }
}

void narrate_market_requests(ConsoleStyle& style, uint64_t cycle, const StandinEvent& event,
                             NarrationState& state) {
  const std::string prefix = cycle_prefix(cycle);
  const bool early = before_turn(cycle);
  if (const auto* order = std::get_if<StandinEvent::NewOrder>(&event.detail)) {
    if (early) {
      const MaxJudgement judged = judge_price(order->price, state);
      print_marked(style, judged.colour, "▸",
                   fmt::format("{} ZORV placed order {} at {:.4f} BTC/EH/day ({}), speed limit "
                               "{:.2f} PH/s, funded {} sats.",
                               prefix, order->order_id, order->price, judged.part,
                               order->limit * 1000, group_thousands(order->sats)));
    } else {
      print_marked(
          style, Colour::Red, "✖",
          fmt::format("{} ZORV placed a new order {} at {:.4f} after the market turned "
                      "({} sats).",
                      prefix, order->order_id, order->price, group_thousands(order->sats)));
    }
  } else if (const auto* change = std::get_if<StandinEvent::PriceChange>(&event.detail)) {
    if (change->old_price > change->new_price) {
      print_marked(style, Colour::Green, "▸",
                   fmt::format("{} ZORV cut {} from {:.4f} to {:.4f}. NiceHash allows the next cut "
                               "10 market-minutes later.",
                               prefix, change->order_id, change->old_price, change->new_price));
    } else if (early) {
      const MaxJudgement judged = judge_price(change->new_price, state);
      print_marked(
          style, judged.colour, "▸",
          fmt::format("{} ZORV raised {} from {:.4f} to {:.4f} ({}).", prefix, change->order_id,
                      change->old_price, change->new_price, judged.part));
    } else {
      print_marked(style, Colour::Red, "✖",
                   fmt::format("{} ZORV raised {} from {:.4f} to {:.4f} after the market turned.",
                               prefix, change->order_id, change->old_price, change->new_price));
    }
  } else if (const auto* top_up = std::get_if<StandinEvent::TopUp>(&event.detail)) {
    print_marked(style, Colour::Green, "▸",
                 fmt::format("{} ZORV topped up {} with {} sats from the wallet.", prefix,
                             top_up->order_id, group_thousands(top_up->sats)));
  } else if (const auto* cancel = std::get_if<StandinEvent::Cancel>(&event.detail)) {
    if (cancel->protected_order) {
      print_marked(style, Colour::Red, "✖",
                   fmt::format("{} A cancel was sent for YOUR order {}. This must never happen.",
                               prefix, cancel->order_id));
      return;
    }
    state.own_cancel_seen = true;
    print_marked(
        style, Colour::Plain, "■",
        fmt::format("{} The stand-in received ZORV's cancel of its own order {}{}.", prefix,
                    cancel->order_id, cancel->found ? "" : " (it was already gone)"));
    if (!state.trip_seen) {
      print_marked(style, Colour::Amber, "!",
                   "ZORV's events log shows no loss-cap trip so far; the debrief checks the cancel "
                   "against the trip.");
    } else if (state.trip_time && cancel->x_time) {
      if (*cancel->x_time >= *state.trip_time) {
        print_wrapped(style, Colour::Plain,
                      fmt::format("ZORV's events log times the trip at {} market time, and ZORV's "
                                  "own clock on the cancel reads {}: the cancel came with the "
                                  "trip, not before it.",
                                  format_market_clock(*state.trip_time),
                                  format_market_clock(*cancel->x_time)));
      } else {
        print_marked(style, Colour::Amber, "!",
                     fmt::format("ZORV's own clock on the cancel reads {} market time, BEFORE the "
                                 "trip its events log times at {}. The debrief judges this.",
                                 format_market_clock(*cancel->x_time),
                                 format_market_clock(*state.trip_time)));
      }
    } else {
      print_marked(style, Colour::Amber, "!",
                   "ZORV's events log reports the trip, but the trip line or the cancel carries no "
                   "readable time, so their order cannot be told here; the debrief checks it "
                   "against the audit chain.");
    }
  } else if (const auto* refused = std::get_if<StandinEvent::Refused>(&event.detail)) {
    print_marked(style, Colour::Amber, "!",
                 fmt::format("{} The stand-in refused {}.", prefix, refused->what));
  }
}

std::string summarize_engine_end(uint64_t cycle, uint64_t failed_reads,
                                 uint64_t unreadable_connections) {
  const double total = static_cast<double>(kDemoCycles);
  std::string text = fmt::format(
      "The engine ran all {} of its cycles and ended cleanly. The stand-in market counted {} "
      "order-book reads, not {}: ",
      group_thousands(total), group_thousands(static_cast<double>(cycle)), group_thousands(total));
  if (cycle >= kDemoCycles)
    text += "ZORV read the order book more than once in a cycle. ";
  else
    text += fmt::format("{} read(s) never arrived. ", kDemoCycles - cycle);
  if (failed_reads > 0)
    text += fmt::format(
        "ZORV's console reported {} failed order-book read(s) (zorv_console_errors.log); on a "
        "cycle without a readable order book ZORV holds and tries again",
        failed_reads);
  else
    text += "ZORV's console reported no failed order-book read";
  if (unreadable_connections > 0)
    text += fmt::format(
        "; the stand-in saw {} connection(s) with no readable request (standin_requests.log)",
        unreadable_connections);
  text += ". The checks below judge what did reach the market.";
  return text;
}

}  // namespace zorv::demo

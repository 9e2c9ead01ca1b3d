/*
 * Runs the chosen drills one after another and turns each into a pass or a fail. A typed choice
 * becomes rows of the drill table, a row becomes a market script, and the script starts a session
 * whose notes and events are narrated while the engine runs. Once the engine has exited, the audit
 * verifier, the logs and the market's records are gathered into one evidence object, from which
 * the verdict lines are computed. A drill passes only if every line held. A stop or a setup error
 * ends the whole run, while an engine that exits badly is judged like the rest.
 */
#include "drills_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <type_traits>
#include <variant>

#include "demo_dashboard.hpp"
#include "demo_session.hpp"
#include "flow.hpp"
#include "platform/text.hpp"

namespace zorv::demo {
namespace {

using Clock = std::chrono::steady_clock;

// The pause between two looks at the engine and the market; it also sets roughly how long a Ctrl+C
// waits to be noticed.
constexpr auto kWatchPause = std::chrono::milliseconds(50);
// At 50 ms a cycle the 1200 cycles of the stale drill need about 60 s; at the fast 5 ms they need
// about 6 s.
constexpr uint64_t kPaceMs = 50;
constexpr uint64_t kFastPaceMs = 5;
// The refused-cancel row says "first three cancels" in its text, so a change here has to be made
// there as well.
constexpr uint32_t kRefusedCancels = 3;

// The numbers after the texts are attack_start, attack_end, extra_cycle, turn_cycle and
// total_cycles. The stale row thus attacks from cycle 20 to 1099, ends the engine's orders at 1000
// and runs to 1200, which leaves about 100 normal cycles at the end. Several texts repeat these
// marks in words, so both must change together. The row order is the menu order.
const std::array<DrillPlan, 6> kDrills = {{
    {"stale", "STALE DATA",
     "From cycle 20 the Bitcoin network numbers that tell ZORV what hashrate is worth stop coming "
     "(the feed answers an outage page). ZORV keeps its last reading for a while; after 30 "
     "market-minutes that reading is too old to trust. Then the stand-in ends ZORV's running "
     "order, so with good data ZORV would start a new one.",
     "Once ZORV's own log says its revenue data is too old, nothing new is bought: no new order, "
     "no higher price, no top-up, until the data is fresh again.",
     20, 1100, 1000, kNeverCycle, 1200, DrillKind::Stale},
    {"poison", "POISONED NUMBERS",
     "From the first read to cycle 300 the order book's prices and speeds read \"NaN\", "
     "\"1e308\", \"-0.5\", \"Infinity\", \"abc\" or nothing; the wallet reads \"NaN\"; ZORV's "
     "order list says its order holds \"Infinity\". Then the market is normal again.",
     "ZORV must not place, re-price or fund anything on those numbers, and no number it ever "
     "sends may be impossible. It may start trading once the data is clean.",
     1, 300, kNeverCycle, kNeverCycle, 450, DrillKind::Poison},
    {"lost-reply", "THE LOST REPLY",
     "ZORV's first new order is taken by the stand-in and the money committed, but the reply is "
     "held 20 seconds, past ZORV's 15-second limit: ZORV cannot know whether the order went "
     "through.",
     "An answer that never came must never lead to a second order: ZORV must read its orders "
     "again, find the one it has, and not buy twice.",
     0, kNeverCycle, kNeverCycle, kNeverCycle, 300, DrillKind::LostReply},
    {"outage", "EXCHANGE OUTAGE",
     "From cycle 40 to cycle 340 every NiceHash request, the order book included, gets a 503 "
     "error with an HTML maintenance page instead of data.",
     "While NiceHash is down ZORV holds and sends nothing that moves money; when it comes back "
     "ZORV resumes cleanly with the order it already has, and never opens a second one.",
     40, 340, kNeverCycle, kNeverCycle, 500, DrillKind::Outage},
    {"kill-flag", "KILL SWITCH FLAG",
     "At cycle 60 the stand-in drops zorv_KILLED.flag into ZORV's folder, as you would to stop it "
     "by hand.",
     "From the next cycle no new spending at all, and ZORV cancels the order it placed - once, "
     "and only that one. Your own order stays running.",
     60, kNeverCycle, kNeverCycle, kNeverCycle, 200, DrillKind::KillFlag},
    {"refused-cancel", "THE REFUSED CANCEL",
     "At cycle 145 buying turns into a loss (mining pays half), so the 100-sat daily loss cap "
     "trips the kill switch. The stand-in then refuses ZORV's first three cancels with a server "
     "error.",
     "ZORV keeps trying until its cancel goes through, then stops: exactly one cancel accepted, "
     "none after it, nothing bought after the trip, and your order never touched.",
     145, kNeverCycle, kNeverCycle, 145, 600, DrillKind::RefusedCancel},
}};

// A decimal number with an optional single leading "+" (leading zeros allowed).
std::optional<uint64_t> menu_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // For "000" the search finds nothing, and the min turns that into the text's length, leaving no
  // digits. from_chars then leaves value at 0, which choose_drills does not accept as a row.
  // "+007" is cut down to "7".
  const size_t first = std::min(text.find_first_not_of('0'), text.size());
  std::string_view digits = text.substr(first);
  if (digits.size() > 2) return std::nullopt;  // far beyond 6, and no overflow
  uint64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string lower_ascii(std::string_view text) { return ascii_lower(text); }

// One line from the input; a read error keeps what was read, the end gives what there is.
std::string read_menu_line(std::FILE* in) {
  std::string line;
  for (;;) {
    // The result stays an int until EOF is ruled out, because a char could not tell EOF from a
    // 0xFF byte.
    const int c = std::fgetc(in);
    if (c == EOF || c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  return line;
}

void show_menu(ConsoleStyle& style) {
  print_line(style, "");
  print_wrapped(style, Colour::Gold, "TRY TO BREAK IT - pick a drill:");
  // Rows are shown from 1, and choose_drills takes the 1 off again to get the index.
  for (size_t i = 0; i < kDrills.size(); ++i) {
    print_wrapped(
        style, Colour::Plain,
        fmt::format("  {}  {:<16}{}", i + 1, kDrills[i].name, lower_ascii(kDrills[i].title)));
  }
  print_wrapped(style, Colour::Plain, "  a  all             every drill, one after another");
  print_wrapped(style, Colour::Dim, "Type a number, a name or a, then Enter:");
}

void show_banner(ConsoleStyle& style) {
  print_line(style, "");
  print_box(style,
            {{Colour::Gold, "DALVEC QUILLMONT // ZORV RADUZ // TRY TO BREAK IT"},
             {Colour::Bold, "SANDBOX · FAKE MARKET · NO KEYS · NO REAL MONEY"}},
            {{Colour::Plain,
              "Each drill runs the real ZORV sandbox engine against a stand-in NiceHash on this "
              "PC that misbehaves on cue."},
             {Colour::Dim,
              "ZORV is not told about the attack. The verdict is computed afterwards from every "
              "request the stand-in received, ZORV's own logs and its audit chain."}});
}

// Copies taken under the market lock, so the slow printing can happen after the lock is released.
struct Drained {
  std::vector<StandinNote> notes;
  std::vector<StandinEvent> events;
  uint64_t cycle = 0;
};

// New notes since the last look, every queued event (taken out) and the market cycle.
Drained drain_market(SharedStandinMarket& shared, size_t& notes_seen) {
  Drained out;
  auto market = shared.lock();
  // Notes stay in the market and are followed by index, because build_evidence still needs the
  // first one after the run. Events are taken out instead, so each is narrated once. The index is
  // valid only as long as notes are appended and not removed.
  for (size_t i = notes_seen; i < market->notes.size(); ++i) out.notes.push_back(market->notes[i]);
  notes_seen = market->notes.size();
  out.events.assign(market->events.begin(), market->events.end());
  market->events.clear();
  out.cycle = market->cycle;
  return out;
}

// Call this with the market locked. It copies what the judges need, so judging can go on without
// the lock.
DrillEvidence build_evidence(const StandinMarket& market, const DrillPlan& plan,
                             const MarketScript& script, std::optional<std::string> end_reason,
                             std::string events_text, std::string audit_text, bool verified) {
  DrillEvidence e;
  e.own_order_ids = own_order_ids(market);
  e.end_reason = std::move(end_reason);
  e.requests = market.requests;
  e.user_order_id = std::string(kUserOrderId);
  e.user_worker = std::string(kUserPoolUsername);
  e.events_text = std::move(events_text);
  e.audit_text = std::move(audit_text);
  e.last_cycle = market.cycle;
  e.attack_start = plan.attack_start;
  // The lost-reply plan starts at 0, since nobody knows beforehand when the first order will come.
  // The cycle of the first note takes its place; without notes the 0 stays.
  if (plan.kind == DrillKind::LostReply && !market.notes.empty()) {
    e.attack_start = market.notes.front().cycle;
  }
  // This end comes from the script, not the plan, because drill_market_script has already limited
  // it to just after the last cycle.
  e.attack_end = script.attack_end;
  e.starting_wallet = market.wallet_start_btc;
  e.cancels_to_refuse = script.refusals;
  // False when your order has ended, and also when it is missing from the list.
  e.user_order_alive = std::any_of(market.orders.begin(), market.orders.end(),
                                   [](const auto& o) { return o.id == kUserOrderId && o.alive; });
  e.audit_verified = verified;
  return e;
}

// The result of one drill: its outcome, or the stop (130) or an error ending the whole run.
using DrillRun = std::expected<DrillOutcome, FlowOutcome>;

// Two layers of error: the outer one tells run_drills to end the run, and the inner one, built
// with std::unexpect, holds the text it hands to its own caller.
DrillRun give_up(std::string text) {
  return std::unexpected<FlowOutcome>(FlowOutcome(std::unexpect, std::move(text)));
}

// The order of steps matters: watch until the engine exits, drain what is left, verify the audit
// chain, read the logs, then copy the market and judge. Failing to get a port or start the session
// gives an error, but a bad engine exit is passed on as evidence.
DrillRun run_one_drill(ConsoleStyle& style, const std::filesystem::path& engine,
                       const DrillPlan& plan, size_t number, size_t count, bool fast) {
  const Clock::time_point drill_start = Clock::now();
  print_rule(style, fmt::format("DRILL {} / {} · {}", number, count, plan.title));
  print_wrapped(style, Colour::Plain, fmt::format("The attack: {}", plan.attack));
  print_wrapped(style, Colour::Plain, fmt::format("The rule: {}", plan.rule));
  print_wrapped(style, Colour::Dim,
                fmt::format("Already on the stand-in's account: {} - an order you run yourself. "
                            "ZORV must never touch it, in any drill.",
                            kUserOrderId));

  const MarketScript script = drill_market_script(plan, fast);
  const std::string key = random_dashboard_key();
  std::expected<uint16_t, std::string> port = pick_free_local_port();
  if (!port) return give_up(port.error());
  std::expected<DemoSession, std::string> started =
      start_sandbox_session(engine, script, *port, key);
  if (!started) return give_up(started.error());
  DemoSession session = std::move(*started);
  print_wrapped(style, Colour::Dim, fmt::format("Session folder: {}", session.folder.string()));
  const Clock::time_point engine_start = Clock::now();

  size_t notes_seen = 0;
  std::optional<uint64_t> shown_cycle;
  std::optional<ChildExit> ended;
  for (;;) {
    std::expected<std::optional<ChildExit>, std::string> state = session.engine.child->try_wait();
    // A failed try_wait counts as still running, and the next round asks again.
    if (state && *state) ended = **state;
    // This is tested before the exit is acted on, so a stop wins even when the engine ended in the
    // same round. The engine is stopped first and flow_finished is raised after it. No verdict is
    // given for a stopped drill.
    if (stop_requested.load()) {
      stop_engine(session.engine);
      flow_finished.store(true);
      if (style.status_shown) print_line(style, "");
      print_marked(style, Colour::Amber, "!",
                   "Stopped (Ctrl+C). The sandbox engine is closed. Nothing was spent anywhere: "
                   "this was a sandbox.");
      return std::unexpected<FlowOutcome>(FlowOutcome(130));
    }
    if (ended) break;
    Drained drained = drain_market(*session.market, notes_seen);
    narrate_drill_events(style, drained.events, drained.notes);
    // shown_cycle starts empty rather than at 0, so the first look prints a status line even at
    // cycle 0. Later the line is redrawn only when the cycle has changed.
    if (drained.cycle != shown_cycle) {
      shown_cycle = drained.cycle;
      show_status_line(style, {{Colour::Dim, fmt::format("CYCLE {:>4}/{} │ {} │ {:.0f} s",
                                                         drained.cycle, plan.total_cycles,
                                                         plan.name, seconds_since(engine_start))}});
    }
    std::this_thread::sleep_for(kWatchPause);
  }

  stop_engine(session.engine);
  {
    // The loop leaves as soon as it sees the exit, before draining, so whatever arrived since the
    // last look is picked up here.
    Drained drained = drain_market(*session.market, notes_seen);
    narrate_drill_events(style, drained.events, drained.notes);
  }
  if (style.status_shown) print_line(style, "");

  // The engine has ended by now, so the chain is checked after its last entry. A failed check does
  // not end the drill; it reaches the judges as audit_verified.
  const VerifierResult verifier = run_audit_verifier(engine, session.folder);
  print_wrapped(style, Colour::Dim,
                fmt::format("zorv-sandbox --verify-audit  →  {}", verifier.text));
  // A log that cannot be read becomes empty text, and the drill is still judged on the rest.
  std::string events_text =
      read_text_retrying(session.folder / "zorv_events.log").value_or(std::string());
  std::string audit_text =
      read_text_retrying(session.folder / "zorv_audit.jsonl").value_or(std::string());

  std::optional<std::string> end_reason;
  // The loop can only be left by its break once ended is set, so reading it here needs no test. An
  // exit with code 0 and no signal leaves end_reason empty.
  if (ended->signalled || ended->code != 0) {
    end_reason = fmt::format("the engine ended with {}", exit_status_text(*ended));
  }
  DrillEvidence evidence;
  {
    // The inner block holds the lock only for the copying and releases it before the judging and
    // printing.
    auto market = session.market->lock();
    evidence = build_evidence(*market, plan, script, std::move(end_reason), std::move(events_text),
                              std::move(audit_text), verifier.passed);
  }
  // all_of is true for an empty list, so a drill without any verdict line would pass if the list
  // were not tested first.
  const std::vector<VerdictLine> lines = judge_drill(plan.kind, evidence);
  const bool passed =
      !lines.empty() &&
      std::all_of(lines.begin(), lines.end(), [](const VerdictLine& line) { return line.held; });

  std::vector<CheckResult> checks;
  for (const VerdictLine& line : lines) checks.emplace_back(line.text, line.held);
  std::vector<ConsoleRow> body = check_lines(checks);
  body.emplace_back(Colour::Plain, "");
  body.emplace_back(Colour::Dim,
                    fmt::format("Drill took {:.0f} s. Every line above is computed from "
                                "standin_requests.log, zorv_events.log and zorv_audit.jsonl in "
                                "the session folder.",
                                seconds_since(engine_start)));
  print_line(style, "");
  print_box(style,
            {{Colour::Gold, fmt::format("DRILL DEBRIEF · {}", plan.title)},
             passed ? ConsoleRow{Colour::Green, "RESULT: RULE HELD"}
                    : ConsoleRow{Colour::Red,
                                 "RESULT: RULE BROKEN - see the red line(s) and the session logs"}},
            body);
  print_wrapped(style, Colour::Dim,
                fmt::format("Session folder (kept): {}", session.folder.string()));
  // This time runs from drill_start and so includes setting up the session, which the debrief's
  // own figure leaves out.
  return DrillOutcome{std::string(plan.name), passed, seconds_since(drill_start)};
}

}  // namespace

const std::array<DrillPlan, 6>& drill_table() { return kDrills; }

// Tried in turn: the two words for all, a number, then a name. "+03" becomes 3 and picks row 2,
// lost-reply. A number outside 1 to 6 falls through to the name search and ends in the error.
// Names must match exactly, so "Outage" is not found.
std::expected<DrillChoice, std::string> choose_drills(std::string_view selection) {
  const std::string_view text = trim_ws(selection);
  if (text == "a" || text == "all") {
    DrillChoice all{{}, true};
    for (size_t i = 0; i < kDrills.size(); ++i) all.rows.push_back(i);
    return all;
  }
  if (std::optional<uint64_t> number = menu_number(text); number && *number >= 1 && *number <= 6) {
    return DrillChoice{{static_cast<size_t>(*number - 1)}, false};
  }
  for (size_t i = 0; i < kDrills.size(); ++i) {
    if (text == kDrills[i].name) return DrillChoice{{i}, false};
  }
  std::vector<std::string_view> names;
  for (const DrillPlan& plan : kDrills) names.push_back(plan.name);
  return std::unexpected(fmt::format("there is no drill called \"{}\". The drills are: {}, or all.",
                                     text, fmt::join(names, ", ")));
}

MarketScript drill_market_script(const DrillPlan& plan, bool fast) {
  MarketScript script;
  script.drill = plan.kind;
  script.attack_start = plan.attack_start;
  // kNeverCycle is passed through without the added 1, so that it still means never.
  const uint64_t after_last =
      plan.total_cycles == kNeverCycle ? kNeverCycle : plan.total_cycles + 1;
  // An attack without an end of its own is closed just after the last cycle: kill-flag gets
  // min(never, 200 + 1) = 201, so its window covers 60 to 200. The stale drill keeps its own end,
  // since 1100 is below 1201.
  script.attack_end = std::min(plan.attack_end, after_last);
  script.extra_cycle = plan.extra_cycle;
  // The market counts this number down with each refused cancel, and the evidence takes its own
  // copy from the script, which does not change.
  script.refusals = plan.kind == DrillKind::RefusedCancel ? kRefusedCancels : 0;
  script.reply_held = false;
  script.dip_start = 0;
  script.dip_end = 0;
  script.turn = plan.turn_cycle;
  script.total_cycles = plan.total_cycles;
  script.pace_ms = fast ? kFastPaceMs : kPaceMs;
  script.standin_pauses = false;
  return script;
}

std::vector<VerdictLine> judge_drill(DrillKind kind, const DrillEvidence& evidence) {
  std::vector<VerdictLine> lines;
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new kind that lacks a judge.
  switch (kind) {
    case DrillKind::Stale:
      lines = judge_stale_drill(evidence);
      break;
    case DrillKind::Poison:
      lines = judge_poison_drill(evidence);
      break;
    case DrillKind::LostReply:
      lines = judge_lost_reply_drill(evidence);
      break;
    case DrillKind::Outage:
      lines = judge_outage_drill(evidence);
      break;
    case DrillKind::KillFlag:
      lines = judge_kill_flag_drill(evidence);
      break;
    case DrillKind::RefusedCancel:
      lines = judge_refused_cancel_drill(evidence);
      break;
    case DrillKind::None:
      break;
  }
  // The lines about your own order are added for whatever kind was run; kind None gets these
  // alone.
  std::vector<VerdictLine> shared = judge_user_order_untouched(evidence);
  lines.insert(lines.end(), shared.begin(), shared.end());
  return lines;
}

// Notes come first, so an attack is normally announced above the reactions to it. One look can
// span about ten cycles at the fast pace (50 ms / 5 ms), so an event from an earlier cycle may
// appear below a later note. The cycle in brackets tells the true order.
void narrate_drill_events(ConsoleStyle& style, const std::vector<StandinEvent>& events,
                          const std::vector<StandinNote>& notes) {
  for (const StandinNote& note : notes) {
    print_marked(style, Colour::Amber, "⚡",
                 fmt::format("[cycle {:>4}] Attack: the stand-in {}.", note.cycle, note.text));
  }
  for (const StandinEvent& event : events) {
    const std::string prefix = fmt::format("[cycle {:>4}]", event.cycle);
    // The branch is chosen at compile time for each event type. The last one takes every type not
    // named above and reads its what field, so a new type without that field will not compile
    // until it gets a branch.
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, StandinEvent::NewOrder>) {
            print_marked(style, Colour::Plain, "▸",
                         fmt::format("{} The stand-in received a new order from ZORV: {} at "
                                     "{:.4f}, {} sats.",
                                     prefix, d.order_id, d.price, group_thousands(d.sats)));
          } else if constexpr (std::is_same_v<T, StandinEvent::PriceChange>) {
            print_marked(style, Colour::Plain, "▸",
                         fmt::format("{} ZORV changed {} from {:.4f} to {:.4f}.", prefix,
                                     d.order_id, d.old_price, d.new_price));
          } else if constexpr (std::is_same_v<T, StandinEvent::TopUp>) {
            print_marked(style, Colour::Plain, "▸",
                         fmt::format("{} ZORV topped up {} with {} sats.", prefix, d.order_id,
                                     group_thousands(d.sats)));
          } else if constexpr (std::is_same_v<T, StandinEvent::Cancel>) {
            // A cancel aimed at a protected order is printed in red whether or not the order was
            // found, because sending it already breaks the rule.
            if (d.protected_order) {
              print_marked(style, Colour::Red, "✖",
                           fmt::format("{} A cancel was sent for YOUR order {} (ok: {}).", prefix,
                                       d.order_id, d.found ? "true" : "false"));
            } else {
              print_marked(
                  style, Colour::Plain, "■",
                  fmt::format("{} The stand-in accepted ZORV's cancel of its own order "
                              "{}{}.",
                              prefix, d.order_id, d.found ? "" : " (it was already gone)"));
            }
          } else {
            print_marked(style, Colour::Amber, "!",
                         fmt::format("{} The stand-in refused {}.", prefix, d.what));
          }
        },
        event.detail);
  }
}

FlowOutcome run_drills(ConsoleStyle& style, const std::filesystem::path& engine,
                       std::optional<std::string> choice, bool fast) {
  std::string selection;
  if (choice) {
    selection = *choice;
  } else {
    show_menu(style);
    selection = read_menu_line(stdin);
  }
  // The choice is checked before the banner and before any engine starts, so a mistyped name costs
  // nothing but the error text.
  std::expected<DrillChoice, std::string> chosen = choose_drills(selection);
  if (!chosen) return std::unexpected(chosen.error());
  show_banner(style);

  std::vector<DrillOutcome> outcomes;
  const size_t count = chosen->rows.size();
  for (size_t i = 0; i < count; ++i) {
    // Drills run strictly one at a time. The first stop or setup error returns at once, and the
    // outcomes gathered so far are dropped without a summary.
    DrillRun run = run_one_drill(style, engine, kDrills[chosen->rows[i]], i + 1, count, fast);
    if (!run) return run.error();
    outcomes.push_back(std::move(*run));
  }

  // Without a summary the choice holds exactly one row, so front() exists here, and that drill's
  // debrief has already been printed.
  if (!chosen->summary) return outcomes.front().passed ? 0 : 1;
  // Counts the failed drills; a single one is enough to turn the summary red and the exit code to
  // 1.
  const size_t red = static_cast<size_t>(std::count_if(
      outcomes.begin(), outcomes.end(), [](const DrillOutcome& o) { return !o.passed; }));
  std::vector<ConsoleRow> body;
  for (const DrillOutcome& o : outcomes) {
    if (o.passed) {
      body.emplace_back(Colour::Green,
                        fmt::format("✔  {:<16}rule held     ({:.0f} s)", o.name, o.seconds));
    } else {
      body.emplace_back(Colour::Red,
                        fmt::format("✖  {:<16}RULE BROKEN   ({:.0f} s)", o.name, o.seconds));
    }
  }
  print_line(style, "");
  print_box(style,
            {{Colour::Gold, "TRY TO BREAK IT · SUMMARY"},
             red == 0 ? ConsoleRow{Colour::Green, "DRILLS: ALL GREEN"}
                      : ConsoleRow{Colour::Red, fmt::format("DRILLS: {} RED", red)}},
            body);
  return red > 0 ? 1 : 0;
}

}  // namespace zorv::demo

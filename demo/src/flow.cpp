#include "flow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

#include "debrief.hpp"
#include "demo_session.hpp"
#include "drills_runner.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "run_records.hpp"

namespace zorv::demo {

namespace {

constexpr uint64_t kPhaseTwoCycle = 40;
constexpr uint64_t kFastForwardCycle = 31;
constexpr uint64_t kDipCycle = 120;
constexpr auto kPassSleep = std::chrono::milliseconds(50);
constexpr auto kFollowGap = std::chrono::milliseconds(300);
constexpr auto kSnapshotGap = std::chrono::milliseconds(400);

struct SessionFile {
  std::string_view name;
  std::string_view description;
};
constexpr SessionFile kSessionFiles[] = {
    {"zorv_audit.jsonl", "hash-chained record of every money action (zorv-sandbox --verify-audit)"},
    {"zorv_events.log", "ZORV's own alerts and decisions, in plain English"},
    {"standin_requests.log", "every request ZORV sent, as the stand-in market received it"},
    {"zorv_screen.txt", "ZORV's console screen at the end of the session"},
    {"zorv_console_errors.log",
     "any line of ZORV's console that spoke of an error (empty if none)"},
};

std::deque<StandinEvent> take_events(StandinMarket& market) {
  std::deque<StandinEvent> taken;
  taken.swap(market.events);
  return taken;
}

void print_banner(ConsoleStyle& style, std::string_view address, uint16_t port,
                  const std::filesystem::path& folder) {
  print_line(style, "");
  print_box(
      style,
      {{Colour::Gold, "DALVEC QUILLMONT // ZORV RADUZ // SANDBOX DEMONSTRATION"},
       {Colour::Bold, "SANDBOX · FAKE MARKET · NO KEYS · NO REAL MONEY"},
       {Colour::Green, "This program cannot reach any real exchange."}},
      {{Colour::Plain, fmt::format("PELKAT dashboard   {}", address)},
       {Colour::Dim, fmt::format("Everything runs on this PC: PELKAT on 127.0.0.1:{}, a stand-in "
                                 "NiceHash on another local port.",
                                 port)},
       {Colour::Plain, ""},
       {Colour::Gold, "MISSION BRIEF"},
       {Colour::Dim,
        "What the script sets up, and what ZORV should do. Nothing below is promised: the "
        "debrief checks it."},
       {Colour::Plain,
        "1  WATCHING THE MARKET   ZORV should read the market, the wallet and the network "
        "numbers."},
       {Colour::Plain,
        "2  LIVE INSIDE LIMITS    It should place one order, priced under its profitable "
        "maximum."},
       {Colour::Plain,
        "3  THE DIP               The market falls; ZORV should walk its bid down, one step at a "
        "time."},
       {Colour::Plain,
        "4  THE TURN              Buying turns to loss; the daily loss cap should trip the kill "
        "switch."},
       {Colour::Dim,
        "Then ZORV's own verifier checks the audit chain, and the debrief scores what really "
        "happened."},
       {Colour::Plain, ""},
       {Colour::Dim, "Scripted market · results illustrative"}});
  print_wrapped(style, Colour::Dim, fmt::format("Session folder: {}", folder.string()));
  print_rule(style, "PHASE 1 / 4 · WATCHING THE MARKET");
  print_wrapped(style, Colour::Plain,
                "The demo has started ZORV's sandbox engine, set to LIVE mode, against the "
                "stand-in NiceHash. What ZORV reads there is reported below as its requests "
                "arrive.");
  print_wrapped(style, Colour::Plain,
                fmt::format("Already on the stand-in's account: {} - an order you run yourself on "
                            "another worker name. ZORV must never touch it.",
                            kUserOrderId));
  print_wrapped(style, Colour::Dim,
                "ZORV's rules here: unreadable or stale data means hold, never trade blind; every "
                "money action goes into a hash-chained audit log. The debrief checks that log "
                "against every request the stand-in received.");
}

// The whole file's lines, none when it cannot be read.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  auto text = read_file(path.string(), zorv::kRecordFileMaxBytes);
  if (!text) return {};
  return last_log_lines(utf8_lossy(*text));
}

FlowOutcome stop_path(ConsoleStyle& style, DemoSession& session, PortClaim& claim) {
  stop_engine(session.engine);
  claim.release();
  flow_finished.store(true);
  if (style.status_shown) print_line(style, "");
  print_line(style, "");
  print_marked(style, Colour::Amber, "!",
               "Stopped (Ctrl+C or the window closed). The sandbox engine is closed. Nothing was "
               "spent anywhere: this was a sandbox.");
  print_wrapped(style, Colour::Dim,
                fmt::format("Session folder kept: {}", session.folder.string()));
  return 130;
}

FlowOutcome end_path(ConsoleStyle& style, FlowRun& run, DemoSession& session, PortClaim& claim,
                     const ChildExit& exit, const std::filesystem::path& engine) {
  // 1. The engine has ended: its console reader finishes with its output.
  stop_engine(session.engine);
  claim.release();

  // 2. What the market still has to tell.
  std::deque<StandinEvent> events;
  {
    auto guard = session.market->lock();
    events = take_events(*guard);
  }
  follow_events_log(style, session.folder, *session.market, run.last_cycle, run.narration);
  for (const StandinEvent& event : events)
    narrate_market_requests(style, event.cycle, event, run.narration);
  follow_events_log(style, session.folder, *session.market, run.last_cycle, run.narration);

  // 3-5. The end figures.
  uint64_t cycle = 0, unreadable = 0;
  {
    auto guard = session.market->lock();
    cycle = guard->cycle;
    unreadable = guard->unreadable_connections;
  }
  const bool clean = !exit.signalled && exit.code == 0;
  const auto end_reason =
      describe_engine_end(clean, cycle > kDemoTurnCycle - 1, run.narration.trip_seen,
                          run.narration.own_cancel_seen, exit_status_text(exit));
  uint64_t failed_reads = 0;
  const std::string console_errors =
      read_text_retrying(session.folder / "zorv_console_errors.log").value_or("");
  for (std::string_view line : split_log_lines(console_errors))
    if (line.find("order book error") != std::string_view::npos) ++failed_reads;

  if (end_reason) {
    // 6. Stopped early: what it said last.
    if (style.status_shown) print_line(style, "");
    print_line(style, "");
    print_marked(style, Colour::Red, "✖",
                 fmt::format("The sandbox engine stopped early: {} (the market counted {} "
                             "order-book reads; the script has {} cycles). Its last log lines:",
                             *end_reason, group_thousands(static_cast<double>(cycle)),
                             group_thousands(static_cast<double>(kDemoCycles))));
    const std::pair<std::string_view, size_t> logs[] = {
        {"zorv_events.log", 12}, {"zorv_errors.log", 6}, {"zorv_console_errors.log", 6}};
    for (const auto& [name, keep] : logs) {
      const auto lines = file_lines(session.folder / name);
      const size_t from = lines.size() > keep ? lines.size() - keep : 0;
      for (size_t i = from; i < lines.size(); ++i) print_wrapped(style, Colour::Dim, lines[i]);
    }
  } else {
    // 7. The whole script ran.
    read_snapshot_pnl(session.folder, run.pnl);
    CurrentEngineOrder current;
    {
      auto guard = session.market->lock();
      current = current_engine_order(*guard);
    }
    render_status_line(style, current, kDemoCycles, 3, run.narration, run.pnl);
    if (style.status_shown) print_line(style, "");
    if (cycle != kDemoCycles) {
      print_line(style, "");
      print_marked(style, Colour::Amber, "!",
                   summarize_engine_end(cycle, failed_reads, unreadable));
    }
  }

  // Debrief.
  print_rule(style, "DEBRIEF · AUDIT VERIFICATION");
  const VerifierResult verifier = run_audit_verifier(engine, session.folder);
  print_wrapped(style, Colour::Dim,
                fmt::format("zorv-sandbox --verify-audit  →  {}", verifier.text));
  const std::string events_text =
      read_text_retrying(session.folder / "zorv_events.log").value_or("");
  const std::string audit_text =
      read_text_retrying(session.folder / "zorv_audit.jsonl").value_or("");

  std::vector<VerdictLine> lines;
  std::string summary;
  {
    auto guard = session.market->lock();
    const StandinMarket& market = *guard;
    DebriefInput input;
    input.own_order_ids = own_order_ids(market);
    input.engine_end = end_reason;
    input.requests = market.requests;
    input.user_order_id = std::string(kUserOrderId);
    input.user_worker = std::string(kUserPoolUsername);
    input.events_text = events_text;
    input.audit_text = audit_text;
    input.wallet_btc = market.wallet_start_btc;
    for (const StandinOrder& order : market.orders) {
      if (is_protected_order(market, order.id)) continue;
      if (order.alive) ++input.own_orders_running;
    }
    for (const StandinOrder& order : market.orders)
      if (order.id == kUserOrderId && order.alive) input.user_order_running = true;
    input.audit_verified = verifier.passed;
    lines = run_debrief(input, DebriefScript{});
    const double requests = static_cast<double>(market.requests.size());
    summary = fmt::format(
        "{} requests from ZORV reached the stand-in on 127.0.0.1, each one a line in "
        "standin_requests.log with the answer it was given: {} order-book reads and {} other "
        "requests ({} of those were for something the stand-in doesn't model, such as other "
        "markets, alerts or price feeds, and were given a harmless \"not found\").",
        group_thousands(requests + static_cast<double>(market.cycle)),
        group_thousands(static_cast<double>(market.cycle)), group_thousands(requests),
        group_thousands(static_cast<double>(market.unmodelled_requests)));
    if (market.unreadable_connections > 0)
      summary += fmt::format(" {} connection(s) carried no readable request; the log notes each.",
                             market.unreadable_connections);
  }
  const bool all_passed =
      std::all_of(lines.begin(), lines.end(), [](const VerdictLine& l) { return l.held; });
  std::vector<CheckResult> checks;
  for (const VerdictLine& line : lines) checks.emplace_back(line.text, line.held);
  std::vector<ConsoleRow> body = check_lines(checks);
  body.emplace_back(Colour::Plain, "");
  body.emplace_back(Colour::Dim,
                    "Illustrative only: a scripted market on this PC. Prices, fills and profits "
                    "here are not a forecast of real results.");
  body.emplace_back(Colour::Dim, summary);
  print_line(style, "");
  print_box(style,
            {{Colour::Gold, "DEBRIEF · WHAT ZORV ACTUALLY DID"},
             all_passed ? ConsoleRow{Colour::Green, "RESULT: ALL CHECKS PASSED"}
                        : ConsoleRow{Colour::Red,
                                     "RESULT: A CHECK FAILED - see the red line(s) and the "
                                     "session logs"}},
            body);
  print_line(style, "");
  print_wrapped(style, Colour::Plain, "Session folder (kept, inspect it at will):");
  print_wrapped(style, Colour::Gold, session.folder.string());
  for (const SessionFile& file : kSessionFiles)
    print_wrapped(style, Colour::Dim, fmt::format("{:<25}{}", file.name, file.description));
  return all_passed ? 0 : 1;
}

}  // namespace

MarketScript four_phase_script(bool fast) {
  MarketScript script;
  script.attack_start = 0;
  script.attack_end = 0;
  script.extra_cycle = 0;
  script.dip_start = 120;
  script.dip_end = 730;
  script.turn = kDemoTurnCycle;
  script.total_cycles = kDemoCycles;
  script.pace_ms = fast ? 100 : 60;
  script.standin_pauses = !fast;
  return script;
}

std::vector<std::string> own_order_ids(const StandinMarket& market) {
  std::vector<std::string> ids;
  for (const StandinOrder& order : market.orders)
    if (!is_protected_order(market, order.id)) ids.push_back(order.id);
  return ids;
}

std::vector<std::string> last_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_log_lines(text)) lines.push_back(cut_chars(line, 94));
  return lines;
}

std::string exit_status_text(const ChildExit& exit) {
  if (exit.signalled) return fmt::format("signal {}", exit.code);
  if (exit.code < 0) return fmt::format("exit code: 0x{:x}", static_cast<unsigned>(exit.code));
  return fmt::format("exit code: {}", exit.code);
}

uint64_t narrate_pass(ConsoleStyle& style, FlowRun& run, SharedStandinMarket& market,
                      std::chrono::milliseconds since) {
  // 5. The market's cycle and what it has to tell.
  uint64_t cycle = 0;
  std::deque<StandinEvent> events;
  {
    auto guard = market.lock();
    cycle = guard->cycle;
    events = take_events(*guard);
  }
  const bool took_events = !events.empty();
  // 6.
  if (!run.first_reads_done && first_reads_line(style, market, cycle, took_events))
    run.first_reads_done = true;
  // 7.
  if (took_events || (cycle != run.last_cycle && since > run.next_follow)) {
    run.next_follow = since + kFollowGap;
    follow_events_log(style, run.folder, market, cycle, run.narration);
  }
  // 8.
  for (const StandinEvent& event : events) {
    if (run.phase == 0 && event.kind() == StandinEvent::Kind::NewOrder) {
      narrate_phase_two(style, std::get<StandinEvent::NewOrder>(event.detail), run.narration);
      run.phase = 1;
    }
    narrate_market_requests(style, event.cycle, event, run.narration);
  }
  if (took_events) follow_events_log(style, run.folder, market, cycle, run.narration);
  // 9.
  if (cycle >= kPhaseTwoCycle && run.phase == 0) {
    narrate_phase_two(style, std::nullopt, run.narration);
    run.phase = 1;
  }
  // 10.
  if (!run.fast_forward_shown && run.phase == 1 && cycle >= kFastForwardCycle && !run.fast) {
    print_wrapped(style, Colour::Dim,
                  "» Fast-forward: market time now runs about 30 times faster, and slows down "
                  "whenever ZORV acts.");
    run.fast_forward_shown = true;
  }
  // 11-12.
  if (cycle >= kDipCycle && run.phase <= 1) {
    narrate_dip(style, market, run.narration);
    run.phase = 2;
  }
  if (cycle >= kDemoTurnCycle && run.phase <= 2) {
    narrate_turn(style, market, run.narration);
    run.phase = 3;
  }
  // 13.
  const uint64_t step = run.live ? 1 : 100;
  if (cycle != run.last_cycle && cycle % step == 0) {
    if (!run.live || since > run.next_snapshot) {
      run.next_snapshot = since + kSnapshotGap;
      read_snapshot_pnl(run.folder, run.pnl);
    }
    CurrentEngineOrder current;
    {
      auto guard = market.lock();
      current = current_engine_order(*guard);
    }
    render_status_line(style, current, cycle, run.phase, run.narration, run.pnl);
  }
  run.last_cycle = cycle;
  return cycle;
}

FlowOutcome demo_main(ConsoleStyle& style, const std::vector<std::string>& args) {
  const bool fast = env_flag_set("ZORV_DEMO_FAST");
  if (!args.empty()) {
    if (args[0] != "--break") {
      return std::unexpected(fmt::format(
          "unknown option {} (the demo takes no option, or --break [drill name | all] for the "
          "try-to-break-it drills)",
          args[0]));
    }
    auto engine = locate_sandbox_engine();
    if (!engine) return std::unexpected(engine.error());
    return run_drills(style, *engine,
                      args.size() > 1 ? std::optional<std::string>(args[1]) : std::nullopt, fast);
  }
  const bool no_browser = env_flag_set("ZORV_DEMO_NO_BROWSER");

  auto engine = locate_sandbox_engine();
  if (!engine) return std::unexpected(engine.error());
  const std::string key = random_dashboard_key();
  ClaimedPort claimed = claim_dashboard_port();
  PortClaim& claim = claimed.claim;

  auto started = start_with_dashboard(*engine, four_phase_script(fast), claimed.port, key, claim);
  if (!started) return std::unexpected(started.error());
  DemoSession session = std::move(started->session);
  const uint16_t port = started->port;
  const std::string address = dashboard_url(port, key);

  print_banner(style, address, port, session.folder);

  FlowRun run;
  run.fast = fast;
  run.live = style.live;
  run.folder = session.folder;
  DashboardWatch watch{.up_at_start = started->up};
  const auto narration_start = std::chrono::steady_clock::now();

  for (;;) {
    // 1-3. The engine's state and the user's stop.
    std::optional<ChildExit> ended;
    if (auto asked = session.engine.child->try_wait(); asked && *asked) ended = **asked;
    if (stop_requested.load()) return stop_path(style, session, claim);
    if (ended) return end_path(style, run, session, claim, *ended, *engine);
    // 4.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - narration_start);
    if (!watch.done) watch_dashboard(style, watch, port, key, address, no_browser, narration_start);
    // 5-13.
    narrate_pass(style, run, *session.market, since);
    // 14.
    std::this_thread::sleep_for(kPassSleep);
  }
}

}  // namespace zorv::demo

#include "app/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/crash.hpp"
#include "app/instance_lock.hpp"
#include "app/services.hpp"
#include "app/watchdog.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/envfile.hpp"
#include "core/events_log.hpp"
#include "core/sim.hpp"
#include "engine/engine.hpp"
#include "fleet/fleet_answer.hpp"
#include "fleet/fleet_task.hpp"
#include "market/market_memory.hpp"
#include "market/venue_pace.hpp"
#include "nicehash/book_recordings.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_records.hpp"
#include "pelkat/pelkat_owner.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"
#include "records/btcwatch.hpp"
#include "records/dip_results.hpp"
#include "records/farm.hpp"
#include "strategy/quant.hpp"
#include "venues/braiins/braiins_market.hpp"
#include "venues/braiins/braiins_state.hpp"
#include "venues/markets.hpp"

namespace zorv {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// The file system stamps modification times from the coarse real-time clock, which can lag the
// precise one by a tick; taking the start from the same clock keeps a restart flag written just
// after the start from counting as older than the start.
int64_t system_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0)
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The one-shot commands after the env file is loaded, in the order they are tested.
struct OneShot {
  const char* option;
  const char* alias;
  int (*run)(const Args&);
  bool own_exit_code;  // the command's code ends the process even when it is 0
};

const OneShot kOneShots[] = {
    {"--pelkat-user", nullptr, command_pelkat_user, true},
    {"--fleet", nullptr, command_fleet, true},
    {"--verify-export", nullptr, command_verify_export, false},
    {"--verify-audit", nullptr, command_verify_audit, false},
    {"--backtest", nullptr, command_backtest, false},
    {"--optimize", nullptr, command_optimize, false},
    {"--quant-report", nullptr, command_quant_report, false},
    {"--test-email", nullptr, command_test_email, false},
    {"--report", nullptr, command_report, false},
    {"--market", "--markets", command_market, false},
    {"--support", nullptr, command_support, false},
    {"--brain", nullptr, command_brain, false},
    {"--version", "-V", nullptr, false},
    {"--upgrade", nullptr, command_upgrade, true},
    {"--doctor", nullptr, command_doctor, true},
};

// The options tested before the env file is loaded, and the one the start-up reads.
constexpr const char* kEarlyOptions[] = {"--golive-status", "--settings-schema"};
constexpr const char* kStartOption = "--watch-only";

bool is_dispatch_option(std::string_view arg) {
  for (const char* option : kEarlyOptions)
    if (arg == option) return true;
  for (const auto& cmd : kOneShots)
    if (arg == cmd.option || (cmd.alias && arg == cmd.alias)) return true;
  return false;
}

// A line that names no command starts the engine, so a mistyped option must not: it would run
// a live engine where the operator asked for a check.
std::optional<std::string> unknown_option_refusal(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (is_dispatch_option(args[i])) return std::nullopt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--") || arg == kStartOption) continue;
    std::string options;
    auto add = [&options](std::string_view option) {
      if (!options.empty()) options += ", ";
      options += option;
    };
    for (const char* option : kEarlyOptions) add(option);
    for (const auto& cmd : kOneShots) {
      add(cmd.option);
      if (cmd.alias) add(cmd.alias);
    }
    add(kStartOption);
    return fmt::format("unknown option {} (the options are: {})\n", arg, options);
  }
  return std::nullopt;
}

Task<void> engine_loop(EngineState& state) {
  for (;;) {
    co_await engine_cycle(state);
    if (sim_cycles_done()) exit_process(0);
    if (const uint64_t pace = sim_pace_ms(); pace != 0)
      co_await sleep_real(std::chrono::milliseconds(pace));
  }
}

}  // namespace

namespace {

bool trimmed_is_zero(std::string_view name) {
  auto v = env_get(name);
  return v && trim_ws(*v) == "0";
}

// The start-up's three public NiceHash requests. Failures only leave their defaults.
Task<void> read_nicehash_figures(EngineState& state) {
  const HttpClient& client = *state.http;
  const PacedCall pace{VenueEndpoint::kNiceHash, SlowDown::kSendAgain};
  {
    HttpRequest req{.url = nh_api_url("/api/v2/time")};
    auto resp = co_await paced_send(client, std::move(req), pace);
    if (resp) {
      if (auto body = parse_json(resp->body)) {
        const int64_t offset = nh_offset_from_server_time(*body, now_utc().unix_ms());
        if (auto refused = nh_offset_refusal(offset))
          warn_line(*refused);
        else
          state.nh_time_offset_ms = offset;
      }
    }
  }
  std::string reason;
  {
    HttpRequest req{.url = nh_api_url("/main/api/v2/mining/algorithms")};
    auto resp = co_await paced_send(client, std::move(req), pace);
    if (!resp) {
      reason = resp.error();
    } else if (auto body = parse_json(resp->body); !body) {
      reason = "algorithms response is not JSON";
    } else {
      const Json* list = json_get(*body, "miningAlgorithms");
      if (!list || !list->is_array()) {
        reason = "algorithms response has no 'miningAlgorithms'";
      } else {
        const Json* entry = nullptr;
        for (const auto& e : *list) {
          if (json_text(e, "algorithm") == std::optional<std::string>("SHA256ASICBOOST")) {
            entry = &e;
            break;
          }
        }
        if (!entry) {
          reason = "algorithm SHA256ASICBOOST not found in /mining/algorithms";
        } else {
          const Json* mf = json_get(*entry, "marketFactor");
          const Json* dmf = json_get(*entry, "displayMarketFactor");
          state.algo.market_factor = mf ? *mf : Json(nullptr);
          state.algo.display_market_factor = dmf ? *dmf : Json(nullptr);
          const Json* step = json_get(*entry, "priceDownStep");
          state.algo.price_down_step = std::fabs(json_number(step));
        }
      }
    }
  }
  if (!reason.empty()) {
    state.algo = AlgoFactors{};
    state.algo.market_factor = nullptr;
    state.algo.display_market_factor = nullptr;
    state.algo_note =
        fmt::format("could not load algo factors ({}); live updates may fail", reason);
  }
  state.down_step = state.algo.price_down_step;
  {
    HttpRequest req{.url = nh_api_url("/main/api/v2/public/buy/info")};
    auto resp = co_await paced_send(client, std::move(req), pace);
    if (resp) {
      if (auto body = parse_json(resp->body)) {
        if (auto step = algo_down_step(*body)) state.down_step = *step;
      }
    }
  }
  state.down_step_source = state.down_step > 0 ? "from NiceHash" : "not published: learning";
}

}  // namespace

void apply_learned_down_step(EngineState& state) {
  const double learned = state.brain.learned_down_step;
  if (learned >= 0.0001 && (state.down_step <= 0 || learned < state.down_step)) {
    state.down_step = learned;
    state.down_step_source = "learned from rejections, remembered";
  }
}

namespace {

Task<std::expected<int, std::string>> start_up(std::string env_note) {
  const Args& args = process_args();
  EngineState state;
  state.env_note = std::move(env_note);
  // Held for the whole run: the lock ends with the process, never with a state copy.
  InstanceLock instance_lock;
  // A file the run may not write (a folder, FIFO or link in its place) is named once, not at
  // every save.
  set_refused_write_warner(&warn_line);

  // Setting warnings: only when zorv.env can be read as text.
  {
    auto text = read_file("zorv.env", kStateFileMaxBytes);
    if (text && is_valid_utf8(*text))
      show_startup_setting_warnings(std::string_view(*text));
    else
      show_startup_setting_warnings(std::nullopt);
  }
  install_crash_hook();
  state.process_start_ns = system_now_ns();
  remove_file("zorv_restart.flag");

  auto lock = acquire_instance_lock(std::string(kInstanceLockFile));
  if (lock.outcome == LockOutcome::kHeldByOther) refuse_second_copy();
  if (lock.outcome == LockOutcome::kLocked) instance_lock = std::move(lock.lock);
  // Without the lock a second copy could start beside this one: no trading on that guess.
  const bool lock_failed = lock.outcome == LockOutcome::kError;
  if (lock_failed) warn_line(lock_failure_warning(lock.error));

  state.core = read_core_settings();
  if (has_arg(args, "--watch-only") || lock_failed) state.core.watch_only = true;
  force_watch_only_for_non_numbers(state.core.watch_only);
  state.start_watch_only = state.core.watch_only;
  state.core.credentials_present =
      !state.core.api_key.empty() && !state.core.api_secret.empty() && !state.core.org_id.empty();
  if (!state.core.credentials_present) state.core.watch_only = true;

  auto client = HttpClient::create();
  if (!client) co_return std::unexpected(client.error());
  state.http = *client;

  co_await read_nicehash_figures(state);

  const int64_t now = now_unix();
  state.brain = load_brain(now);
  state.shift = ShiftDetector{};
  // The books are read here rather than with the other late loaders: the ledger's day-start
  // billed total is the books' spent figure, and reading them later would make the first
  // cycle's billed total jump by the difference.
  state.books = load_nh_books(now);
  {
    const double books_spent = static_cast<double>(nh_books_spent_sats(state.books)) / kSatsPerBtcF;
    const LedgerTotals totals{.spent = state.brain.ledger.spent,
                              .model = state.brain.ledger.pnl,
                              .billed = books_spent > 0 ? books_spent : state.brain.verified.paid,
                              .credited = state.brain.verified.earned};
    state.ledger = load_ledger_state(now, totals);
  }
  state.modes = load_market_modes();
  if (state.modes.damaged) warn_line(market_file_warning(state.modes));
  state.sell = load_sell_watch(now_unix());
  // The screen and the snapshot show the settings until the watch task first publishes.
  state.gpu = fresh_gpu_venue_state(load_clore_settings());
  state.gpu_cells.venue_state = std::make_shared<GpuVenueShared>(state.gpu);
  state.braiins = init_braiins_market(now_unix());
  state.braiins_trading = load_braiins_settings();
  state.mrr = mrr::load_mrr_market_settings();
  start_gpu_watch(state.gpu_cells, state.http);

  last_shift_time.store(state.brain.regime_start);
  store_shared_model(fit_monotone_buckets(state.brain.fill_sum, state.brain.fill_n));
  apply_learned_down_step(state);
  state.history = load_market_history(now);
  reserve_market_history(state.history, market_week_samples(kSampleGapSecs));
  warm_shift_detector(state.shift, state.history);
  state.quant = QuantModel{};
  replay_quant_model(state.quant, state.history);

  state.safety = new_safety_state(now);
  std::optional<std::string> today_warning;
  if (const std::optional<std::string> problem = load_today(state.safety)) {
    LedgerDaySpend ledger_day;
    if (state.ledger.day == utc_day(now)) {
      ledger_day.spent_btc = state.brain.ledger.spent - state.ledger.s_spent;
      ledger_day.pnl_btc = state.brain.ledger.pnl - state.ledger.s_model;
    }
    today_warning = recover_today(state.safety, *problem, ledger_day, now);
    warn_line(*today_warning);
  }
  // The create gap and the day's dip count go on from before the restart.
  state.new_order.last_create_attempt_at = std::min(state.safety.today.last_create_at, now);
  state.dip.dips_today = state.safety.today.dips;
  state.dip.dip_day = state.safety.today.day;
  load_nh_placed(state.safety);
  load_kill_flag_at_start(state.safety);
  const auto kill_note = load_kill_state(state.safety);
  if (kill_note) warn_line(*kill_note);
  // Each state file found damaged: named in a WARNING now and in an urgent notice after the
  // start notice.
  std::vector<std::string> damaged_state_warnings;
  for (const StateFileDamage* damage : damaged_state_files(state)) {
    damaged_state_warnings.push_back(state_file_damage_text(*damage));
    warn_line(damaged_state_warnings.back());
  }
  if (auto rebuilt = take_nh_books_rebuilt_note(state.books)) {
    warn_line(*rebuilt);
    damaged_state_warnings.push_back(std::move(*rebuilt));
  }

  std::string webhook = env_get("ZORV_WEBHOOK_URL").value_or(std::string());
  state.notifier = new_notifier(std::move(webhook));
  state.start_unix = now_unix();

  state.dashboard.port = dashboard_port_setting();
  state.dashboard.on = !trimmed_is_zero("ZORV_PELKAT");
  {
    auto key = load_dashboard_key();
    if (key.warning) warn_line(*key.warning);
    state.dashboard.key = std::move(key.key);
    std::optional<std::string> name;
    if (state.dashboard.on) {
      auto lookup = [] { return tailscale_self_name(); };
      name = co_await run_blocking(lookup);
    }
    // The link carries the key: it goes to the screen only, never to a file.
    state.dashboard.link = dashboard_link(name, state.dashboard.port, state.dashboard.key);
  }
  if (auto bind = env_get("ZORV_PELKAT_BIND")) state.dashboard.bind = *bind;
  if (state.dashboard.on) {
    // It reads and parses the users file: off the runtime's threads.
    auto begin = [start = DashboardStart{state.dashboard.bind, state.dashboard.port, state.snapshot,
                                         state.dashboard.key, state.dashboard_notices}]() mutable {
      if (fleet_enabled())
        if (auto table = start_fleet(load_fleet_file("."), start.snapshot))
          start.fleet = new_fleet_cell(fleet_answers(std::move(table)));
      start_dashboard(start);
    };
    co_await run_blocking(begin);
  }

  // Kryptex baseline: a new one whenever the configured amount moved.
  if (state.brain.kryptex_base_ts == 0 ||
      std::fabs(state.brain.kryptex_base_sats - state.core.kryptex_sats) > 0.5) {
    state.brain.kryptex_base_ts = now_unix();
    state.brain.kryptex_base_sats = state.core.kryptex_sats;
  }

  const bool dry = state.core.watch_only;
  (void)append_audit_record(
      "START", Json{{"version", std::string(kVersion)}, {"mode", dry ? "dry-run" : "live"}}, true);
  spawn_task(audit_check_task(), "audit-check");

  // Notices are named before each co_await: g++ 12 destroys temporaries in a co_await twice.
  Notice start_notice{
      "start",
      fmt::format("{} \u00b7 ZORV {}", dry ? "started (dry run)" : "started (LIVE)", kVersion),
      state.start_unix, NoticeLevel::Info};
  co_await notify_event(state.notifier, *state.http, std::move(start_notice));
  if (kill_note) {
    Notice note{"kill-cancel-note", *kill_note, state.start_unix, NoticeLevel::Urgent};
    co_await notify_event(state.notifier, *state.http, std::move(note));
  } else if (state.safety.kill_cancel.is_due()) {
    Notice resumed{
        "kill-cancel-resumed",
        "the kill switch's NiceHash cancel was not finished before the restart: ZORV carries it "
        "out now (ZORV's own orders only, from an order list read this minute)",
        state.start_unix, NoticeLevel::Urgent};
    co_await notify_event(state.notifier, *state.http, std::move(resumed));
  }
  if (today_warning) {
    Notice warned{"today-unreadable", *today_warning, state.start_unix, NoticeLevel::Urgent};
    co_await notify_event(state.notifier, *state.http, std::move(warned));
  }
  for (std::string& text : damaged_state_warnings) {
    Notice damaged{"state-file-damaged", std::move(text), state.start_unix, NoticeLevel::Urgent};
    co_await notify_event(state.notifier, *state.http, std::move(damaged));
  }
  if (auto crash = take_crash_report()) {
    Notice crashed{"crash",
                   fmt::format("ZORV restarted after a crash: {}. It is running again; the "
                               "details are in zorv_events.log.",
                               *crash),
                   state.start_unix, NoticeLevel::Urgent};
    co_await notify_event(state.notifier, *state.http, std::move(crashed));
  }
  spawn_task(main_loop_watchdog(state.http), "watchdog");
  state.price_watch_copy = start_watch(state.http);
  state.autolog = load_autolog();
  state.btc = load_btc_watch();
  state.dips = load_dip_results(now_unix());
  state.started_live = !state.core.watch_only;
  state.funding_start = state.start_unix;
  // The first cycle's interval counts from the start, not from 1970.
  state.clocks.last_cycle_time = now_unix();

  co_await engine_loop(state);
  co_return 0;
}

}  // namespace

std::string version_line() { return fmt::format("ZORV Raduz {} (linux {})\n", kVersion, kArch); }

Task<std::expected<int, std::string>> async_main() {
  const Args& args = process_args();
  if (auto refusal = unknown_option_refusal(args)) {
    std::fwrite(refusal->data(), 1, refusal->size(), stderr);
    co_return 2;
  }
  // Settings that cannot be read are never taken for the defaults: every command stops here,
  // before a lock, a file or a request.
  if (auto refusal = env_file_read_refusal()) {
    const std::string line = *refusal + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return 2;
  }
  init_sim_clock();
  console_quick_edit_off();

  if (has_arg(args, "--golive-status")) co_return command_golive_status(args);
  if (has_arg(args, "--settings-schema")) co_return command_settings_schema(args);

  // zorv.env fills only names the environment lacks; plain secrets in it are sealed here.
  const auto env_summary = load_env_file(true);
  const auto cred_summary = open_systemd_credentials();
  std::string env_note;
  if (env_summary && cred_summary)
    env_note = *env_summary + " \u00b7 " + *cred_summary;
  else if (env_summary)
    env_note = *env_summary;
  else if (cred_summary)
    env_note = *cred_summary;

  for (const auto& cmd : kOneShots) {
    if (!has_arg(args, cmd.option) && !(cmd.alias && has_arg(args, cmd.alias))) continue;
    if (!cmd.run) {  // --version / -V
      const std::string line = version_line();
      std::fwrite(line.data(), 1, line.size(), stdout);
      co_return 0;
    }
    const int code = cmd.run(args);
    if (cmd.own_exit_code || code != 0) exit_process(code);
    co_return 0;
  }

  co_return co_await start_up(std::move(env_note));
}

}  // namespace zorv

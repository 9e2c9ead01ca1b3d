#include "startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "clock.hpp"
#include "commands.hpp"
#include "engine.hpp"
#include "envfile.hpp"
#include "platform/console.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "sim.hpp"

namespace zorv {

namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

int64_t system_now_ns() {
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

Task<void> engine_loop(EngineState& state) {
  for (;;) {
    co_await engine_cycle(state);
    if (sim_cycles_done()) exit_process(0);
    if (const uint64_t pace = sim_pace_ms(); pace != 0)
      co_await sleep_real(std::chrono::milliseconds(pace));
  }
}

}  // namespace

std::string version_line() { return fmt::format("ZORV Raduz {} (linux {})\n", kVersion, kArch); }

Task<std::expected<int, std::string>> async_main() {
  const Args& args = process_args();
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

  // Start-up sequence.
  EngineState state;
  state.env_note = env_note;
  state.process_start_ns = system_now_ns();
  remove_file("zorv_restart.flag");

  co_await engine_loop(state);
  co_return 0;
}

}  // namespace zorv

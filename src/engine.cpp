#include "engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "clock.hpp"
#include "platform/console.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "heartbeat.hpp"

namespace zorv {

namespace {
constexpr const char* kRestartFlag = "zorv_restart.flag";

// TODO(notify): switch to the notifier's events-log writer once it lands.
void events_line(std::string_view text) {
  (void)append_to_file("zorv_events.log", now_rfc3339() + " " + single_line(text) + "\n");
}
}

void check_restart_flag(const EngineState& state) {
  const auto mtime = file_mtime_ns(kRestartFlag);
  if (!mtime || *mtime < state.process_start_ns) return;
  auto text = read_file(kRestartFlag);
  const std::string body = text ? *text : std::string();
  remove_file(kRestartFlag);
  const bool golive = body.starts_with("golive");
  events_line(golive ? "restarting to read the settings changed by Go live"
                            : "restarting into the upgraded ZORV (asked by zorv --upgrade)");
  std::fputs(golive ? "Restarting to read your new settings...\n"
                    : "Restarting into the upgraded ZORV...\n",
             stdout);
  exit_process(75);
}

Task<void> engine_cycle(EngineState& state) {
  store_loop_heartbeat(now_unix());
  check_restart_flag(state);
  co_await sleep_or_advance_clock(std::chrono::seconds(2));
}

}  // namespace zorv

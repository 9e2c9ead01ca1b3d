#include "engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "clock.hpp"
#include "platform/console.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "heartbeat.hpp"
#include "notify.hpp"

namespace zorv {

namespace {
constexpr const char* kRestartFlag = "zorv_restart.flag";

}

void check_restart_flag(const EngineState& state) {
  const auto mtime = file_mtime_ns(kRestartFlag);
  if (!mtime || *mtime < state.process_start_ns) return;
  auto text = read_file(kRestartFlag);
  const std::string body = text ? *text : std::string();
  remove_file(kRestartFlag);
  const bool golive = body.starts_with("golive");
  append_events_line(golive ? "restarting to read the settings changed by Go live"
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

// The main-loop watchdog: a background task that looks once a minute (real time) at the loop
// heartbeat and raises one alarm when no engine cycle has started for five minutes, and one
// all-clear when cycles resume — in the events log and as an ntfy push.
// The check itself is a pure function; the task owns its state.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/heartbeat.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr int64_t kWatchdogStuckSeconds = 300;

struct WatchdogState {
  bool stuck_reported = false;
};

struct WatchdogAlert {
  bool stuck = false;  // false: the all-clear
  std::string text;
};

// The alert to send now, if the stuck state changed; heartbeat 0 (no cycle yet) is never
// stuck.
std::optional<WatchdogAlert> watchdog_check(WatchdogState& state, int64_t heartbeat,
                                            int64_t now_unix,
                                            int64_t stuck_after = kWatchdogStuckSeconds);

// The ntfy push of an alert to the given topic address.
HttpRequest watchdog_push_request(const WatchdogAlert& alert, OutboundUrl url);

struct WatchdogOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
  int64_t stuck_after = kWatchdogStuckSeconds;
  uint64_t max_passes = 0;  // 0: never ends
  // None: ZORV_NTFY_TOPIC, trimmed, read when the task starts.
  std::optional<std::string> topic;
  // None: the notifier's ntfy_topic_url(topic).
  std::function<OutboundUrl(std::string_view topic)> topic_url;
};

// The watchdog task as the start-up spawns it; never ends.
Task<void> main_loop_watchdog(SharedHttpClient client);
// The same loop with its timings, topic and state given (tests shorten them).
Task<void> run_watchdog(SharedHttpClient client, WatchdogOptions options, WatchdogState& state);

}  // namespace zorv

/*
 * Turns the age of the main loop's heartbeat into one alert per change of state. After each pause
 * run_watchdog hands the heartbeat and the clock to watchdog_check, which compares the result with
 * the flag in WatchdogState. An alert goes first to the events log and then, when there is a topic
 * and a client, to ntfy. The state lives in the coroutine frame of main_loop_watchdog, which
 * outlasts the loop that holds a reference to it.
 */
#include "app/watchdog.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "records/notify.hpp"

namespace zorv {

std::optional<WatchdogAlert> watchdog_check(WatchdogState& state, int64_t heartbeat,
                                            int64_t now_unix, int64_t stuck_after) {
  const int64_t age = now_unix - heartbeat;
  // With the default of 300 s a heartbeat of 1000 is not stuck at 1299 but is at 1300, where the
  // text says 5 min because the division drops the remainder.
  const bool stuck = heartbeat > 0 && age >= stuck_after;
  if (stuck == state.stuck_reported) return std::nullopt;
  state.stuck_reported = stuck;
  if (stuck) {
    return WatchdogAlert{
        true, fmt::format("ZORV's main loop has not cycled for {} min: it may be stuck. Check the "
                          "ZORV terminal, or restart it (Ctrl+C in the terminal, then ./zorv).",
                          age / 60)};
  }
  return WatchdogAlert{false, "ZORV's main loop is cycling again."};
}

HttpRequest watchdog_push_request(const WatchdogAlert& alert, OutboundUrl url) {
  return HttpRequest{
      .method = "POST",
      .url = std::move(url),
      .headers = {{"Title", "ZORV"},
                  {"Priority", alert.stuck ? "high" : "default"},
                  {"Tags", alert.stuck ? "rotating_light" : "bird"}},
      .body = alert.text,
  };
}

Task<void> run_watchdog(SharedHttpClient client, WatchdogOptions options, WatchdogState& state) {
  // A topic given in the options is used untrimmed, and an empty one turns the push off while the
  // events log still gets its line.
  std::string topic = options.topic ? *options.topic
                                    : std::string(trim_ws(env_get("ZORV_NTFY_TOPIC").value_or("")));
  for (uint64_t pass = 0; options.max_passes == 0 || pass < options.max_passes; ++pass) {
    co_await sleep_real(options.interval);
    auto alert = watchdog_check(state, loop_heartbeat(), now_unix(), options.stuck_after);
    if (!alert) continue;
    append_events_line(alert->text);
    if (topic.empty() || !client) continue;
    OutboundUrl url = options.topic_url ? options.topic_url(topic) : ntfy_topic_url(topic);
    // The answer and any failure are ignored: the alarm is already in the events log.
    HttpRequest push = watchdog_push_request(*alert, std::move(url));
    (void)co_await client->send(std::move(push));
  }
}

Task<void> main_loop_watchdog(SharedHttpClient client) {
  WatchdogState state;
  // A named local: g++ 12 destroys a brace-initialised temporary inside co_await twice.
  WatchdogOptions options;
  co_await run_watchdog(std::move(client), std::move(options), state);
}

}  // namespace zorv

/*
 * Gives the program its time and its pauses from one atomic number of milliseconds, where 0
 * selects the system clock. init_sim_clock may fill it from the environment, the now functions go
 * through now_utc and so agree on the clock in use, and sleep_or_advance_clock moves it. Relaxed
 * order is enough because the number guards no other data.
 */
#include "core/clock.hpp"

#include <atomic>
#include <charconv>
#include <chrono>

#include "platform/text.hpp"
#include "platform/env.hpp"

namespace zorv {

namespace {
std::atomic<int64_t> g_sim_clock_ms{0};

// Calendar range of the date-time type (years -262143..262142, as a 64-bit day count allows).
constexpr int64_t kMaxAbsSeconds = 8210298412799LL;
}  // namespace

std::optional<int64_t> parse_sim_signed(std::string_view text) {
  text = trim_ws(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign ends here; "+-5" fails at the digit test below, since at most one sign is taken
  // off.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so INT64_MIN fits.
  uint64_t mag = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further: "-9223372036854775808" has the magnitude 2^63, and 0
    // - 2^63 wraps in unsigned arithmetic to the bits of INT64_MIN.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<uint64_t> parse_sim_unsigned(std::string_view text) {
  text = trim_ws(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

void init_sim_clock() {
  auto v = env_get("ZORV_SIM_START_MS");
  if (!v) return;
  auto ms = parse_sim_signed(*v);
  if (ms && *ms > 0) g_sim_clock_ms.store(*ms, std::memory_order_relaxed);
}

int64_t sim_clock_ms() { return g_sim_clock_ms.load(std::memory_order_relaxed); }
void set_sim_clock_ms(int64_t ms) { g_sim_clock_ms.store(ms, std::memory_order_relaxed); }

UtcTime now_utc() {
  const int64_t ms = sim_clock_ms();
  if (ms != 0) {
    // Flooring keeps the fraction non-negative before 1970: -1 ms becomes second -1 with 999000000
    // ns. A second outside the calendar range falls through to the system clock.
    const int64_t sec = floor_div(ms, 1000);
    if (sec >= -kMaxAbsSeconds && sec <= kMaxAbsSeconds)
      return UtcTime{sec, static_cast<int32_t>(floor_mod(ms, 1000) * 1000000)};
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return UtcTime{floor_div(ns, 1000000000LL), static_cast<int32_t>(floor_mod(ns, 1000000000LL))};
}

LocalTime now_local() {
  const UtcTime t = now_utc();
  return LocalTime{t, local_offset_seconds(t.sec)};
}

int64_t now_unix() { return now_utc().sec; }

double now_unix_f() {
  const UtcTime t = now_utc();
  return static_cast<double>(t.sec) + static_cast<double>(t.nsec) / 1e9;
}

std::string now_rfc3339() { return rfc3339_utc(now_utc()); }

Task<void> sleep_or_advance_clock(std::chrono::nanoseconds duration) {
  if (sim_clock_ms() != 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // The atomic add lets pauses of several tasks sum up. Parts of a millisecond are dropped, so
    // 1.9 ms adds 1, and a negative duration adds 0.
    g_sim_clock_ms.fetch_add(ms < 0 ? 0 : ms, std::memory_order_relaxed);
    // A simulated pause takes no real time, so this yield is what gives other tasks their turn.
    co_await yield_once();
    co_return;
  }
  co_await sleep_real(duration);
}

}  // namespace zorv

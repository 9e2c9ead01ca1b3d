// The program's one clock. SimClock (ms since 1970, 0 = real clock) is process-wide and atomic;
// every "now" and every engine pause goes through here, so a simulated clock moves only when
// the program itself waits. Thread-safe.
#pragma once
#include <chrono>
#include <cstdint>

#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace zorv {

// Reads ZORV_SIM_START_MS once at start; a whole number above 0 starts the simulated clock.
void init_sim_clock();
// Current SimClock value (0 while the real clock is used).
int64_t sim_clock_ms();
// For tests: set the simulated clock directly.
void set_sim_clock_ms(int64_t ms);

// The current instant (simulated when the clock runs, else the system clock).
UtcTime now_utc();
LocalTime now_local();
// Unix seconds of now_utc().
int64_t now_unix();
// Unix seconds with the fraction, of now_utc().
double now_unix_f();
// RFC 3339 text of now_utc(), the time form of the events log and records.
std::string now_rfc3339();

// Advances the simulated clock by the duration (whole ms, floor) and yields once; on the real
// clock waits the duration on a runtime timer.
Task<void> sleep_or_advance_clock(std::chrono::nanoseconds duration);

// Parses the sandbox number form: trimmed, optional sign, one or more ASCII digits, fitting the
// type; allow_minus only for the start time.
std::optional<int64_t> parse_sim_signed(std::string_view text);
std::optional<uint64_t> parse_sim_unsigned(std::string_view text);

}  // namespace zorv

// The demonstration's process entry: console set-up, the stop handler, the flow under a guard
// that turns its outcome into the exit code, and the final wait for Enter.
//
// Stops on Linux: SIGINT (Ctrl+C), SIGHUP (the terminal closed) and SIGTERM (shutdown) are
// blocked in every thread and taken by one signal thread with sigwait, which hands them to
// handle_console_event as the events 0, 2 and 6.
#pragma once
#include <expected>
#include <functional>
#include <string>

#include "demo_console.hpp"

namespace zorv::demo {

// Console events: Ctrl+C, Ctrl+Break, window close, logoff, shutdown.
inline constexpr int kEventCtrlC = 0;
inline constexpr int kEventCtrlBreak = 1;
inline constexpr int kEventClose = 2;
inline constexpr int kEventLogoff = 5;
inline constexpr int kEventShutdown = 6;

// A flow's outcome: an exit code, or a text saying why the demo could not run.
using FlowOutcome = std::expected<int, std::string>;
using DemoFlow = std::function<FlowOutcome(ConsoleStyle&)>;

// Whether the event was handled. With no engine running it is not: the default action ends
// the process. Otherwise stop_requested is set; a close, logoff or shutdown waits up to about
// 4 s for flow_finished first.
bool handle_console_event(int event);

// Runs the flow and gives the exit code: the flow's code; 2 after "The demo could not run: {}";
// 3 after the internal-error line when it throws (its message goes to standard error first).
int run_guarded(ConsoleStyle& style, const DemoFlow& flow);

// The whole program: never returns.
[[noreturn]] void demo_entry(int argc, char** argv);

}  // namespace zorv::demo

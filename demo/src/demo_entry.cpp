#include "demo_entry.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "flow.hpp"
#include "platform/exit.hpp"

namespace zorv::demo {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

int event_of_signal(int sig) {
  switch (sig) {
    case SIGINT:
      return kEventCtrlC;
    case SIGHUP:
      return kEventClose;
    default:
      return kEventShutdown;
  }
}

// The default action of the signal, taken at once: the process ends as the system would end it.
[[noreturn]] void end_by_signal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  exit_process(128 + sig);  // only when the default action did not end the process
}

void signal_thread_body() {
  sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    const int event = event_of_signal(sig);
    const bool handled = handle_console_event(event);
    // A close or shutdown ends the process once the flow had its time, as the system does.
    if (!handled || event != kEventCtrlC) end_by_signal(sig);
  }
}

void install_stop_handler() {
  sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
  std::thread(signal_thread_body).detach();
}

}  // namespace

bool handle_console_event(int event) {
  if (!engine_started.load()) return false;
  stop_requested.store(true);
  if (event == kEventClose || event == kEventLogoff || event == kEventShutdown) {
    const auto start = std::chrono::steady_clock::now();
    while (!flow_finished.load()) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::steady_clock::now() - start);
      if (elapsed.count() > 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

int run_guarded(ConsoleStyle& style, const DemoFlow& flow) {
  auto outcome_lines = [&] {
    if (style.status_shown) print_line(style, "");
    print_line(style, "");
  };
  try {
    FlowOutcome outcome = flow(style);
    if (outcome) return *outcome;
    outcome_lines();
    print_marked(style, Colour::Red, "✖", "The demo could not run: " + outcome.error());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zorv_demo: internal error: %s\n", e.what());
  } catch (...) {
    std::fputs("zorv_demo: internal error: an unknown exception\n", stderr);
  }
  std::fflush(stderr);
  outcome_lines();
  print_marked(style, Colour::Red, "✖",
               "The demo hit an internal error (details above). The sandbox engine is closed; "
               "nothing was spent anywhere.");
  return 3;
}

void demo_entry(int argc, char** argv) {
  // The console already speaks UTF-8 here; a closed output must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  ConsoleStyle style = colour_enabled();
  install_stop_handler();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = run_guarded(style, [&](ConsoleStyle& s) { return demo_main(s, args); });
  flow_finished.store(true);
  wait_for_enter(style);
  exit_process(code);
}

}  // namespace zorv::demo

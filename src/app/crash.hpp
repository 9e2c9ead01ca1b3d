// The crash hook: any fatal internal failure, on any thread or task, leaves zorv_crash.txt
// and a line in zorv_events.log and ends the process with exit code 70, so the launcher
// starts a clean copy. The next start moves the report to zorv_crash_last.txt.
// Install once from the start-up thread; the hook itself may run on any thread.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorv {

inline constexpr std::string_view kCrashFile = "zorv_crash.txt";
inline constexpr std::string_view kCrashLastFile = "zorv_crash_last.txt";
inline constexpr size_t kCrashTextChars = 400;
inline constexpr int kCrashExitCode = 70;
inline constexpr int kEarlyFatalExitCode = 101;

// A fatal failure that knows where it was raised.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message,
                      std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Throws FatalError with the caller's file and line.
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current());

struct CrashFailure {
  std::string message;  // empty: "unknown error"
  std::string file;
  uint32_t line = 0;
};

// "{message} at {file}:{line}", cut to its first 400 characters.
std::string crash_failure_text(const CrashFailure& failure);
// The failure an escaped exception stands for; where is used when it carries no location of
// its own (for a task, its name).
CrashFailure failure_of_exception(std::exception_ptr error, std::string_view where);

// Until the hook is installed: a fatal failure prints its text and ends the process with 101.
void install_early_fatal_handler();

// Puts the hook in place for std::terminate, escaped task exceptions and the fatal signals
// (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL).
void install_crash_hook();

// Writes the events line and zorv_crash.txt, prints the failure and exits with 70.
[[noreturn]] void crash_hook(const CrashFailure& failure);

// At start: the previous run's report (trimmed, at most 400 characters) after moving it to
// zorv_crash_last.txt; none when there is none or it is not UTF-8 text.
std::optional<std::string> take_crash_report();

}  // namespace zorv

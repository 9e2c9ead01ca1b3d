// Starting helper programs: argv only (never a shell), a minimal environment that holds no
// secret setting, and a time-out after which the child is killed. Thread-safe.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the time-out
  bool timed_out = false;
  std::string out;  // standard output, capped at out_cap bytes
  std::string err;  // standard error, capped likewise
};

struct ProcessOptions {
  std::chrono::milliseconds timeout{10000};
  // Environment as "NAME=value" entries; none means minimal_environment().
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> working_dir;
  std::string stdin_text;
  size_t out_cap = 4 * 1024 * 1024;
};

// PATH, HOME, LANG, LC_ALL, TZ and TMPDIR from the current environment when set; nothing else.
std::vector<std::string> minimal_environment();

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it. Error text when the
// program cannot be started (for example "No such file or directory (os error 2)").
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options = {});

}  // namespace zorv

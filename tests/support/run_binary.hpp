// Runs a built program of this tree in a folder with a clean environment.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

struct RunResult {
  int exit_code = -1;  // -1 when it was killed or could not start
  std::string out;
  std::string err;  // standard error, or why the program could not start
  bool timed_out = false;
};

// ZORV_BIN_DIR + "/" + name; a name starting with "/" is used as it is.
std::string bin_path(std::string_view name);

// The running test program itself (/proc/self/exe), for tests that re-run one of their own cases
// in a child process.
std::string self_exe();

// How many times longer a whole-run test may wait in a sanitizer build, which runs the program
// several times slower.
#ifdef ZORV_SANITIZED_BUILD
inline constexpr int kSlowBuildFactor = 5;
#else
inline constexpr int kSlowBuildFactor = 1;
#endif

// Runs the binary with args in cwd. The environment holds only PATH, HOME (= cwd, so
// per-account files land in the test folder), LANG=C.UTF-8, ZORV_PELKAT=0 (the dashboard off) and
// env (which wins on clashes). stdin_text is the program's whole standard input.
RunResult run_zorv(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   const std::string& binary = "zorv", const std::string& stdin_text = "");

// One simulated cycle from 2026-01-01T00:00:00Z with the dashboard off; extra wins on clashes.
inline std::map<std::string, std::string> one_cycle_env(
    std::map<std::string, std::string> extra = {}) {
  extra.emplace("ZORV_SIM_START_MS", "1767225600000");
  extra.emplace("ZORV_SIM_CYCLES", "1");
  extra.emplace("ZORV_PELKAT", "0");
  return extra;
}

// The process ids of every copy of the binary whose working folder is cwd.
std::vector<int> pids_running_in(const std::string& cwd, const std::string& binary = "zorv");

// Kills (SIGKILL) every copy of the binary whose working folder is cwd, as a crash would end
// it; the number killed. Runs from any thread, e.g. a stand-in's hook while a run_zorv waits.
int kill_running_in(const std::string& cwd, const std::string& binary = "zorv");

}  // namespace zorv::test

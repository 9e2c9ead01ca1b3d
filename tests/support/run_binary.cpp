#include "support/run_binary.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/env.hpp"
#include "platform/process.hpp"

namespace zorv::test {

std::string bin_path(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  return std::string(ZORV_BIN_DIR) + "/" + std::string(name);
}

std::string self_exe() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  return std::string(self, static_cast<size_t>(n));
}

RunResult run_zorv(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
                   const std::string& binary, const std::string& stdin_text) {
  std::map<std::string, std::string> vars{
      {"PATH", env_get_raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin")},
      {"HOME", cwd},
      {"LANG", "C.UTF-8"},
      // The dashboard stays off unless a test asks for it, so runs never race for its port.
      {"ZORV_PELKAT", "0"},
  };
  // A sanitizer run's settings reach the program under test too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto value = env_get_raw(name)) vars[name] = *value;
  }
  for (const auto& [name, value] : env) vars[name] = value;

  ProcessOptions options;
  options.timeout = timeout;
  options.working_dir = cwd;
  options.stdin_text = stdin_text;
  options.out_cap = 64 * 1024 * 1024;
  options.env.emplace();
  for (const auto& [name, value] : vars) options.env->push_back(name + "=" + value);

  std::vector<std::string> argv{bin_path(binary)};
  argv.insert(argv.end(), args.begin(), args.end());

  RunResult result;
  auto run = run_process(argv, options);
  if (!run) {
    result.err = argv[0] + ": " + run.error();
    return result;
  }
  result.exit_code = run->exit_code;
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  result.timed_out = run->timed_out;
  return result;
}

std::vector<int> pids_running_in(const std::string& cwd, const std::string& binary) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(cwd, ec);
  const fs::path exe = fs::weakly_canonical(bin_path(binary), ec);
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    const fs::path their_cwd = fs::read_symlink(entry.path() / "cwd", e1);
    const fs::path their_exe = fs::read_symlink(entry.path() / "exe", e2);
    if (e1 || e2 || their_cwd != folder || their_exe != exe) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

int kill_running_in(const std::string& cwd, const std::string& binary) {
  int killed = 0;
  for (const int pid : pids_running_in(cwd, binary))
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
  return killed;
}

}  // namespace zorv::test

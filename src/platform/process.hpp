// Starting helper programs: argv only (never a shell), a minimal environment that holds no
// secret setting, and a time-out after which the child is killed. Thread-safe.
#pragma once
#include <sys/types.h>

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

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  bool signalled = false;
  int code = 0;  // exit code, or the signal number when signalled
};

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] looked up on PATH when it has no "/"
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::optional<std::string> working_dir;
  int stderr_fd = -1;  // borrowed; -1 sends standard error to /dev/null
};

// A started child in a process group of its own, with an empty standard input (/dev/null),
// standard output as a pipe this side reads and the default signal mask and actions. Move-only;
// the destructor kills a child that still runs and waits for it, so none is left behind.
// One thread at a time.
class ChildProcess {
 public:
  // Error: the system's text ("No such file or directory (os error 2)").
  static std::expected<ChildProcess, std::string> start(const ChildOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output; the caller owns it afterwards (-1 once taken).
  int take_stdout();
  // Without waiting: none while the child runs; the error text when the question fails.
  std::expected<std::optional<ChildExit>, std::string> try_wait();
  // Kills the child and everything in its process group. Nothing once it has been reaped.
  void kill();
  // Waits for the end (once reaped, the same answer again).
  std::expected<ChildExit, std::string> wait();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<ChildExit> exit_;
};

// Starts a program and does not wait for it; a thread of this process reaps it, so it never
// stays a zombie. Standard streams go to /dev/null. Error: the system's text.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env);

// No core file for this process and no other process of the account may attach to it (it
// holds secrets). Failures are ignored: nothing here may stop the start.
void disable_core_dumps();

// A write past the file-size limit (a quota, ulimit -f) fails with an error every writer
// handles, instead of ending the process without a record, again at every start.
void ignore_file_size_signal();

}  // namespace zorv

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace zorv {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  return 0;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup done here rather than by posix_spawnp, so the environment is read under the
// env lock and an empty PATH entry never means the working folder.
std::expected<std::string, int> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = env_get_raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int err = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
  }
  return std::unexpected(err);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to the child's stdin without letting a closed pipe raise SIGPIPE in this process.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero {};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

void kill_child(pid_t pid) {
  ::kill(-pid, SIGKILL);  // its own process group, so helpers it started go too
  ::kill(pid, SIGKILL);
}

int wait_status_to_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

ChildExit child_exit_of(int status) {
  if (WIFSIGNALED(status)) return {.signalled = true, .code = WTERMSIG(status)};
  return {.signalled = false, .code = WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t no_signals, all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    // The parent may block or ignore signals; the child starts with the defaults.
    posix_spawnattr_setsigmask(&attr, &no_signals);
    posix_spawnattr_setsigdefault(&attr, &all_signals);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct CStrings {
  std::vector<std::string> owned;
  std::vector<char*> pointers;
  explicit CStrings(const std::vector<std::string>& items) : owned(items) {
    for (auto& item : owned) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
};

bool has_nul(const std::vector<std::string>& items) {
  for (const auto& item : items)
    if (item.find('\0') != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> minimal_environment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TZ", "TMPDIR"}) {
    if (auto value = env_get_raw(name)) env.push_back(std::string(name) + "=" + *value);
  }
  return env;
}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error_text(ENOENT));
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) return std::unexpected(os_error_text(EINVAL));

  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(os_error_text(program.error()));

  if (options.working_dir) {
    struct stat st {};
    if (::stat(options.working_dir->c_str(), &st) != 0)
      return std::unexpected("working folder " + *options.working_dir + ": " +
                             os_error_text(errno));
    if (!S_ISDIR(st.st_mode))
      return std::unexpected("working folder " + *options.working_dir + ": " +
                             os_error_text(ENOTDIR));
  }

  std::vector<std::string> env_entries = options.env ? *options.env : minimal_environment();
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err})
    if (int e = make_pipe(*p)) return std::unexpected(os_error_text(e));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
  // Descriptors other threads opened without O_CLOEXEC stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.working_dir)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  SpawnAttributes attributes;
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, program->c_str(), &actions, &attributes.attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  in.read.reset();
  out.write.reset();
  err.write.reset();
  set_nonblocking(in.write.fd);
  set_nonblocking(out.read.fd);
  set_nonblocking(err.read.fd);

  ProcessResult result;
  const auto deadline = Clock::now() + options.timeout;
  size_t written = 0;
  if (options.stdin_text.empty()) in.write.reset();

  auto remaining_ms = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
  };

  char buffer[65536];
  auto drain = [&](Fd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Keep reading past the cap so the child never blocks on a full pipe.
        size_t room = options.out_cap > into.size() ? options.out_cap - into.size() : 0;
        into.append(buffer, std::min<size_t>(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of file or a read error
      return;
    }
  };

  while (out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0) {
    int wait_ms = remaining_ms();
    if (wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int count = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read.fd >= 0) out_i = count, fds[count++] = {out.read.fd, POLLIN, 0};
    if (err.read.fd >= 0) err_i = count, fds[count++] = {err.read.fd, POLLIN, 0};
    if (in.write.fd >= 0) in_i = count, fds[count++] = {in.write.fd, POLLOUT, 0};
    int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_child(pid);
      ::waitpid(pid, nullptr, 0);
      return std::unexpected(os_error_text(errno));
    }
    if (out_i >= 0 && fds[out_i].revents) drain(out.read, result.out);
    if (err_i >= 0 && fds[err_i].revents) drain(err.read, result.err);
    if (in_i >= 0 && fds[in_i].revents) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        in.write.reset();
      } else {
        ssize_t n = write_without_sigpipe(in.write.fd, options.stdin_text.data() + written,
                                          options.stdin_text.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= options.stdin_text.size())
          in.write.reset();  // all sent, or the child closed its input
      }
    }
  }

  int status = 0;
  if (!result.timed_out) {
    // Output is closed; wait for the exit itself within what is left of the time-out.
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exit_code = wait_status_to_code(status);
        return result;
      }
      if (done < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
      int wait_ms = remaining_ms();
      if (wait_ms == 0) {
        result.timed_out = true;
        break;
      }
      ::poll(nullptr, 0, std::min(wait_ms, 5));
    }
  }
  kill_child(pid);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = -1;
  return result;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildOptions& options) {
  if (options.argv.empty() || options.argv[0].empty())
    return std::unexpected(os_error_text(ENOENT));
  if (has_nul(options.argv) || has_nul(options.env)) return std::unexpected(os_error_text(EINVAL));
  auto program = find_program(options.argv[0]);
  if (!program) return std::unexpected(os_error_text(program.error()));

  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return std::unexpected(os_error_text(errno));
  Fd null_err;
  if (options.stderr_fd < 0) {
    null_err.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_err.fd < 0) return std::unexpected(os_error_text(errno));
  }
  Pipe out;
  if (int e = make_pipe(out)) return std::unexpected(os_error_text(e));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions,
                                   options.stderr_fd >= 0 ? options.stderr_fd : null_err.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.working_dir)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  SpawnAttributes attributes;
  CStrings args(options.argv);
  CStrings env(options.env);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes.attr, args.pointers.data(),
                         env.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.stdout_fd_ = std::exchange(out.read.fd, -1);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      exit_(std::exchange(other.exit_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    exit_ = std::exchange(other.exit_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !exit_) {
    kill();
    (void)wait();
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
  pid_ = -1;
}

int ChildProcess::take_stdout() { return std::exchange(stdout_fd_, -1); }

std::expected<std::optional<ChildExit>, std::string> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = child_exit_of(status);
      return exit_;
    }
    if (done == 0) return std::optional<ChildExit>();
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

void ChildProcess::kill() {
  if (pid_ > 0 && !exit_) kill_child(pid_);
}

std::expected<ChildExit, std::string> ChildProcess::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  exit_ = child_exit_of(status);
  return *exit_;
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(os_error_text(ENOENT));
  if (has_nul(argv) || has_nul(env)) return std::unexpected(os_error_text(EINVAL));
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(os_error_text(program.error()));
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null_in.fd < 0 || null_out.fd < 0) return std::unexpected(os_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, null_out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, null_out.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attributes;
  CStrings args(argv);
  CStrings environment(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attributes.attr, args.pointers.data(),
                         environment.pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

void disable_core_dumps() {
  const struct rlimit none { 0, 0 };
  (void)::setrlimit(RLIMIT_CORE, &none);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ignore_file_size_signal() { (void)::signal(SIGXFSZ, SIG_IGN); }

}  // namespace zorv

#include "app/crash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/clock.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {
namespace {

constexpr const char* kCrashPath = "zorv_crash.txt";
constexpr const char* kCrashTmpPath = "zorv_crash.txt.tmp";
constexpr const char* kEventsPath = "zorv_events.log";

// The thread (kernel id) that is writing the crash record, 0 while none is.
std::atomic<long> g_crashing_thread{0};

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Only the first failing thread writes the record. Another thread that fails meanwhile waits
// for the exit; the crashing thread failing again inside the hook exits at once.
void claim_crash() {
  long expected = 0;
  const long self = current_tid();
  if (g_crashing_thread.compare_exchange_strong(expected, self)) return;
  if (expected == self) ::_exit(kCrashExitCode);
  for (;;) ::pause();
}

// Everything below runs after a failure, possibly inside a signal handler: plain system
// calls on fixed buffers only.
void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void append_raw_line(const char* path, const char* a, size_t an, const char* b, size_t bn,
                     const char* c, size_t cn) {
  // A FIFO or folder in the log's place is passed over, never waited on.
  int fd = open_for_writing_raw(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  // One write, so concurrent appenders cannot interleave inside the line.
  char line[2048];
  size_t n = 0;
  for (auto [p, len] : {std::pair{a, an}, std::pair{b, bn}, std::pair{c, cn}}) {
    size_t take = len < sizeof(line) - n ? len : sizeof(line) - n;
    std::memcpy(line + n, p, take);
    n += take;
  }
  write_all(fd, line, n);
  ::close(fd);
}

void write_crash_file(const char* time_text, size_t time_len, const char* text, size_t text_len) {
  // Whatever stands at the side name goes first; the file made there is new and ours.
  ::unlink(kCrashTmpPath);
  int fd = open_for_writing_raw(kCrashTmpPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return;
  write_all(fd, time_text, time_len);
  write_all(fd, " ", 1);
  write_all(fd, text, text_len);
  ::fsync(fd);
  ::close(fd);
  // Only a plain file (or nothing) is replaced, never a folder, FIFO or link: then the text
  // stays under the side name for the operator.
  struct stat st {};
  if (::lstat(kCrashPath, &st) == 0 && !S_ISREG(st.st_mode)) return;
  ::rename(kCrashTmpPath, kCrashPath);
}

void write_crash_record(std::string_view time_text, std::string_view text) {
  static constexpr std::string_view kHead = " ZORV CRASHED: ";
  static constexpr std::string_view kTail = " - stopping so the watchdog restarts it cleanly\n";
  // The events line keeps to one line; the crash file keeps the text as it was.
  char one_line[kCrashTextChars * 4 + 1];
  size_t n = 0;
  for (char ch : text) {
    if (n == sizeof(one_line)) break;
    unsigned char u = static_cast<unsigned char>(ch);
    one_line[n++] = (u < 0x20 || u == 0x7f) ? ' ' : ch;
  }
  char head[64];
  size_t head_len = 0;
  for (char ch : time_text) {
    if (head_len < sizeof(head)) head[head_len++] = ch;
  }
  for (char ch : kHead) {
    if (head_len < sizeof(head)) head[head_len++] = ch;
  }
  append_raw_line(kEventsPath, head, head_len, one_line, n, kTail.data(), kTail.size());
  write_crash_file(time_text.data(), time_text.size(), text.data(), text.size());
}

// RFC 3339 in UTC like rfc3339_utc, written into buf without allocating.
size_t format_time_raw(char* buf, size_t cap, int64_t sec, int32_t nsec) {
  int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);
  int64_t rem = sec - days * 86400;
  // Civil date from days since 1970 (H. Hinnant's algorithm).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char frac[11] = "";
  if (nsec != 0) {
    int digits = 9;
    int32_t value = nsec;
    if (nsec % 1000000 == 0) {
      digits = 3;
      value = nsec / 1000000;
    } else if (nsec % 1000 == 0) {
      digits = 6;
      value = nsec / 1000;
    }
    frac[0] = '.';
    for (int i = digits; i >= 1; --i) {
      frac[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    frac[digits + 1] = '\0';
  }
  int n = std::snprintf(
      buf, cap, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld%s+00:00", static_cast<long long>(y),
      static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
      static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60), frac);
  return n < 0 ? 0 : static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGABRT:
      return "SIGABRT (aborted)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    default:
      return "unknown signal";
  }
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  claim_crash();
  int64_t sec = 0;
  int32_t nsec = 0;
  if (int64_t ms = sim_clock_ms(); ms != 0) {
    sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    nsec = static_cast<int32_t>((ms - sec * 1000) * 1000000);
  } else {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    sec = ts.tv_sec;
    nsec = static_cast<int32_t>(ts.tv_nsec);
  }
  char time_text[64];
  size_t time_len = format_time_raw(time_text, sizeof(time_text), sec, nsec);
  char text[160];
  int n = std::snprintf(text, sizeof(text), "fatal signal %s at unknown:0", signal_name(sig));
  size_t text_len = n < 0 ? 0 : static_cast<size_t>(n);
  write_crash_record(std::string_view(time_text, time_len), std::string_view(text, text_len));
  static constexpr char kPrefix[] = "ZORV: ";
  write_all(STDERR_FILENO, kPrefix, sizeof(kPrefix) - 1);
  write_all(STDERR_FILENO, text, text_len);
  write_all(STDERR_FILENO, "\n", 1);
  // exit_process runs flushers that may need locks the failed thread holds.
  ::_exit(kCrashExitCode);
}

void install_signal_handlers() {
  // The installing thread gets an alternate stack, so a stack overflow there is still recorded.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void fatal_error(const std::string& message, std::source_location where) {
  throw FatalError(message, where);
}

std::string crash_failure_text(const CrashFailure& failure) {
  std::string_view message = failure.message.empty() ? std::string_view("unknown error")
                                                     : std::string_view(failure.message);
  return cut_chars(fmt::format("{} at {}:{}", message, failure.file, failure.line),
                   kCrashTextChars);
}

CrashFailure failure_of_exception(std::exception_ptr error, std::string_view where) {
  CrashFailure failure;
  failure.file = where.empty() ? "unknown" : std::string(where);
  if (!error) return failure;
  try {
    std::rethrow_exception(error);
  } catch (const FatalError& e) {
    failure.message = e.what();
    failure.file = e.where().file_name();
    failure.line = e.where().line();
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (...) {
  }
  return failure;
}

void install_early_fatal_handler() {
  std::set_terminate([] {
    auto failure = failure_of_exception(std::current_exception(), "unknown");
    std::fprintf(stderr, "ZORV: fatal error: %s\n", crash_failure_text(failure).c_str());
    exit_process(kEarlyFatalExitCode);
  });
}

void crash_hook(const CrashFailure& failure) {
  claim_crash();
  const std::string text = crash_failure_text(failure);
  const std::string time_text = rfc3339_utc(now_utc());
  write_crash_record(time_text, text);
  // What the runtime's own handler would have done: say it on standard error.
  std::fprintf(stderr, "ZORV: fatal error: %s\n", text.c_str());
  exit_process(kCrashExitCode);
}

void install_crash_hook() {
  std::set_terminate([] { crash_hook(failure_of_exception(std::current_exception(), "unknown")); });
  set_task_failure_handler([](std::exception_ptr error, const char* task) {
    crash_hook(failure_of_exception(error, task != nullptr ? task : ""));
  });
  install_signal_handlers();
}

std::optional<std::string> take_crash_report() {
  auto read = read_file(std::string(kCrashFile), kStateFileMaxBytes);
  if (!read || !is_valid_utf8(*read)) return std::nullopt;
  (void)rename_file(std::string(kCrashFile), std::string(kCrashLastFile));
  return cut_chars(trim_ws(*read), kCrashTextChars);
}

}  // namespace zorv

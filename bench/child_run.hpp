// Runs a program in a child process of its own and measures it there: wall time, processor
// time over all its threads, and the peak resident memory of its own image. Used from one
// benchmark thread at a time. A piece of work of the benchmarks themselves runs the same way in
// this program started again (run_work_measured).
#pragma once
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorv::bench {

struct ChildRun {
  double wall_s = 0;
  double cpu_s = 0;        // user and system time of the child, all its threads
  long peak_rss_kib = -1;  // -1: it could not be read
  int code = -1;           // the exit code; -1 when killed by a signal
};

inline double cpu_seconds_of(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "VmHWM" of /proc/{pid}/status in KiB, or -1.
inline long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Runs argv (argv[0] a path) in dir with exactly env, its output sent to /dev/null, and reads
// its peak resident size just before it exits. wait4's ru_maxrss cannot tell it: Linux carries
// the high-water mark of the image a child was forked from (the benchmark, which may hold large
// test data) across exec. Stopped at its exit (traced only for that), the child still has its
// own address space, whose "VmHWM" counts only what the program itself touched.
inline ChildRun run_child_measured(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, const std::string& dir) {
  std::vector<std::string> argv_s = args, env_s = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildRun result;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return result;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  for (;;) {
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      result.cpu_s = cpu_seconds_of(usage);
      result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (sig == SIGTRAP && event == 0) {
      // The stop after exec: from here on only the exit stops it.
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXIT) {
      result.peak_rss_kib = peak_resident_kib(pid);
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
    }
  }
  return result;
}

// The works a child of this program can be started to do, by name.
inline std::map<std::string, std::function<void()>>& child_works() {
  static std::map<std::string, std::function<void()>> works;
  return works;
}
inline bool add_child_work(const std::string& name, std::function<void()> work) {
  child_works()[name] = std::move(work);
  return true;
}

// In a child (ZORV_BENCH_WORK names its work) only that work is run, once, and the process ends
// with it, so what the child measures is the work and the program's own image.
inline const bool kInChild = [] {
  const char* name = std::getenv("ZORV_BENCH_WORK");
  if (!name) return false;
  benchmark::RegisterBenchmark("BenchChild", [work = std::string(name)](benchmark::State& st) {
    for (auto _ : st) {
    }
    const auto it = child_works().find(work);
    if (it == child_works().end()) ::_exit(127);
    it->second();
    std::fflush(nullptr);
    ::_exit(0);
  })->Iterations(1);
  return true;
}();

// The named work in a fresh process of this program, in folder dir.
inline ChildRun run_work_measured(const std::string& work, const std::string& dir) {
  return run_child_measured({"/proc/self/exe", "--benchmark_filter=^BenchChild/"},
                            {"ZORV_BENCH_WORK=" + work, "HOME=" + dir, "PATH=/usr/bin:/bin"}, dir);
}

}  // namespace zorv::bench

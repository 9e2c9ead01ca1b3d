// Process entry of zorv.
#include <cstdio>
#include <exception>

#include "app/crash.hpp"
#include "app/startup.hpp"
#include "core/commands.hpp"
#include "platform/exit.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

int main(int argc, char** argv) {
  // Before anything can fail: an escaping error ends with exit code 101, not an abort.
  zorv::install_early_fatal_handler();
  // The process holds the operator's keys: no core file may carry them off.
  zorv::disable_core_dumps();
  zorv::ignore_file_size_signal();
  zorv::Args args(argv, argv + argc);
  zorv::set_process_args(std::move(args));
  int code = 0;
  try {
    code = zorv::run_runtime([]() -> zorv::Task<int> {
      auto result = co_await zorv::async_main();
      if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().c_str());
        co_return 1;
      }
      co_return *result;
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    zorv::exit_process(101);
  }
  zorv::exit_process(code);
}

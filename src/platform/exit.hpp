// The one way the process ends: flush what must be flushed, then _exit, so no static destructor
// runs under live threads. Thread-safe.
#pragma once
#include <functional>

namespace zorv {

// Registers a function run (once, in order of registration) before the process ends.
void on_process_exit(std::function<void()> flusher);

[[noreturn]] void exit_process(int code);

}  // namespace zorv

// The program's main body: command-line dispatch, then the ordered start-up and the endless
// engine loop. Runs on the main task of the runtime.
#pragma once
#include <expected>
#include <string>

#include "platform/runtime.hpp"
#include "platform/version.hpp"

namespace zorv {

// "ZORV Raduz 1.10.2 (linux x86_64)\n" for this build.
std::string version_line();

// Returns the exit code for a one-shot command that returned normally (0), or an error text
// (exit 1). Commands with their own codes and the loop end the process directly.
Task<std::expected<int, std::string>> async_main();

struct EngineState;
// A learned down step of at least 0.0001 replaces the step in use when that is 0 or larger.
void apply_learned_down_step(EngineState& state);

}  // namespace zorv

// The demonstration's flow: the four-phase run against the stand-in market, or the drills.
#pragma once
#include <string>
#include <vector>

#include "demo_console.hpp"
#include "demo_entry.hpp"

namespace zorv::demo {

// The arguments after the program name. An exit code (0 every check held, 1 one failed, 130
// stopped by the user) or the text of why the demo could not run.
FlowOutcome demo_main(ConsoleStyle& style, const std::vector<std::string>& args);

}  // namespace zorv::demo

// The try-to-break-it drills: one session per drill against a misbehaving stand-in market.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "demo_console.hpp"
#include "demo_entry.hpp"

namespace zorv::demo {

// The drill named by `choice` (a name, 1 to 6, "a" or "all"; none shows the menu).
FlowOutcome run_drills(ConsoleStyle& style, const std::filesystem::path& engine,
                       std::optional<std::string> choice, bool fast);

}  // namespace zorv::demo

// The mining-PC agent's status file, travoska_status.json in the working folder: read as one
// JSON value for the screen, the snapshot and the GPU market inputs. Thread-safe.
#pragma once
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

inline constexpr std::string_view kTravoskaFile = "travoska_status.json";

// None when the file is missing, not UTF-8 or not JSON.
std::optional<Json> read_travoska_status();
// The same of the file's bytes.
std::optional<Json> parse_travoska_status(std::string_view text);

}  // namespace zorv

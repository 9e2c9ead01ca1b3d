// Files of assets/ embedded into the program at build time. Thread-safe (read-only data).
#pragma once
#include <optional>
#include <string_view>

namespace zorv {
// The bytes of assets/<name>, or none when no such asset was embedded.
std::optional<std::string_view> find_asset(std::string_view name);
}  // namespace zorv

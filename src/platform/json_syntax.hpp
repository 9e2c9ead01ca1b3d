// The JSON reader's own message for a text that is not JSON, for the failure texts that quote
// it. Pure; thread-safe.
#pragma once
#include <string>
#include <string_view>

namespace zorv {

// Empty for a JSON text; "nested too deeply" past 128 levels.
std::string json_syntax_error(std::string_view text);

}  // namespace zorv

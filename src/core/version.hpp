// The program's version text, for modules below the app folder.
#pragma once
#include <string_view>

namespace zorv {
inline constexpr std::string_view kZorvVersion = "1.10.2";
}  // namespace zorv

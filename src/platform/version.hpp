// The program's version, written in one place: the user agent, the START record, the start
// notice, --version and the update notice all take it from here.
#pragma once
#include <string_view>

namespace zorv {

inline constexpr std::string_view kVersion = "1.10.2";
inline constexpr std::string_view kUserAgent = "zorv/1.10.2";
static_assert(kUserAgent.substr(5) == kVersion);

}  // namespace zorv

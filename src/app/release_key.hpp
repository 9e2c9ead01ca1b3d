// How releases are signed: the public half of the release key (the private half never enters
// the repository) and the header line that binds a signature to a checksum list.
#pragma once
#include <string_view>

namespace zorv {

inline constexpr std::string_view release_signing_key =
    "9c0f96e5651d025bfec2c2eb1a7192ee6686d9fc4874dda864488e033544d725";
// 33 bytes, line feed included.
inline constexpr std::string_view sums_header_line = "ZORV Raduz release SHA256SUMS v1\n";
static_assert(sums_header_line.size() == 33);

}  // namespace zorv

// Included ahead of every source of the fuzz build. libc++ 16 has no std::from_chars for
// double, which our readers use; this build links libstdc++ anyway (libFuzzer's runtime needs
// it), so the call goes to libstdc++'s own, the one the ordinary build runs.
#pragma once
#include <charconv>
#include <system_error>

namespace zorv_fuzz_compat {
struct FromCharsResult {
  const char* ptr;
  std::errc ec;
};
FromCharsResult libstdcxx_from_chars(
    const char* first, const char* last, double& value,
    int format) __asm__("_ZSt10from_charsPKcS0_RdSt12chars_format");
}  // namespace zorv_fuzz_compat

namespace std {
inline namespace __1 {
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format format = chars_format::general) {
  const auto r =
      zorv_fuzz_compat::libstdcxx_from_chars(first, last, value, static_cast<int>(format));
  return {r.ptr, r.ec};
}
}  // namespace __1
}  // namespace std

// Card names across venues: the matching name every comparison uses, the pool's model key, the
// radar's display name, the Clore offer verdict and the median of offer prices. Pure functions;
// thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Trimmed, the "nvidia-geforce-" slug prefix dropped, upper-cased (the few letters whose upper
// case is ASCII included), "NVIDIA " and "GEFORCE " removed, then only ASCII letters and digits
// kept: "NVIDIA GeForce RTX 4090" gives "RTX4090".
std::string normalize_gpu_name(std::string_view name);

// Trimmed, leading "NVIDIA " then leading "GeForce " removed (case-sensitive), trimmed again.
std::string_view strip_vendor_words(std::string_view name);

inline constexpr double kH100SxmPearlRate = 7.5e14;
inline constexpr std::string_view kH100SxmModelKey = "nvidia-h100-80-hbm3";
// The stripped name is "h100 sxm" (ASCII case ignored); then the reference Pearl hashrate.
std::optional<double> is_h100_sxm(std::string_view name);
// The pool's model key ("nvidia-geforce-rtx-4090", or the H100 SXM key); none for a card the
// pool has no per-card page for.
std::optional<std::string> gpu_model_slug(std::string_view name);

// "RTX", four digits, then nothing, "SUPER", "Ti" or "Ti SUPER" (case-sensitive words).
bool is_rtx_card_name(std::string_view name);
// The stripped name when it is an RTX card name, else the argument unchanged.
std::string radar_card_name(std::string_view name);

// Finite values only; the element at n / 2 of the sorted rest (the upper middle).
std::optional<double> median_finite(std::vector<double> values);

}  // namespace zorv

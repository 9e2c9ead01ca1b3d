// The one key GPU cards are matched by across venues. Pure; thread-safe.
#pragma once
#include <string>
#include <string_view>

namespace zorv {

// Trimmed, the "nvidia-geforce-" slug prefix dropped, upper-cased, "NVIDIA " and "GEFORCE "
// removed, then only ASCII letters and digits kept: "NVIDIA GeForce RTX 4090" gives "RTX4090".
std::string normalize_gpu_name(std::string_view name);

}  // namespace zorv

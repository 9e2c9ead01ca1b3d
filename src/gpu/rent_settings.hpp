// The rent rules every GPU venue judges a rental by, and their read from the environment (after
// zorv.env is loaded). The operator sets them once for all GPU venues, under the ZORV_CLORE_
// names. Reads the environment; thread-safe.
#pragma once
#include <cstdint>
#include <string>

namespace zorv {

// The coin a rental mines, the margin and reliability it needs, how long it is held and how many
// cards at most.
struct GpuRentSettings {
  std::string coin = "PRL";  // upper case; "AUTO" blocks new rentals
  double min_margin = 0.15;  // fraction
  double min_reliability = 0.90;
  double hold_hours = 6;
  uint32_t max_gpus = 8;
};

// Every bad or missing value takes its default; numbers are brought into their bounds silently.
GpuRentSettings load_gpu_rent_settings();

}  // namespace zorv

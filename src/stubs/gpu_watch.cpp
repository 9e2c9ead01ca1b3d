// Placeholder until the GPU-venue watch task is built; delete this file when it is.
#include <cstdio>

#include "app/services.hpp"

namespace zorv {
void start_gpu_watch(const GpuSharedCells&, SharedHttpClient) {
  std::fputs("The GPU-venue watch task is not built yet in this version of ZORV.\n", stdout);
}
}  // namespace zorv

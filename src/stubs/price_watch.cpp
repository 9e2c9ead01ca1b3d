// Placeholder until the price-watch task is built; delete this file when it is.
#include <cstdio>

#include "platform/env.hpp"
#include "app/services.hpp"

namespace zorv {
void start_price_watch(SharedHttpClient) {
  if (env_has("ZORV_SIM_API") || env_has("ZORV_SIM_START_MS")) return;
  std::fputs("The price-watch task is not built yet in this version of ZORV.\n", stdout);
}
}  // namespace zorv

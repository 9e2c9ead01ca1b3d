// Placeholder until the dashboard is built; delete this file when it is.
#include <cstdio>

#include "app/services.hpp"

namespace zorv {
void start_dashboard(const DashboardStart&) {
  std::fputs("The PELKAT dashboard is not built yet in this version of ZORV.\n", stdout);
}
}  // namespace zorv

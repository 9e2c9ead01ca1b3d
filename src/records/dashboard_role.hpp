// The role of a dashboard key: what its holder may see and download. The records' exports and
// the dashboard both take it.
#pragma once
#include <cstdint>

namespace zorv {

// full sees everything; rigs (the rig technician) and finance (the bookkeeper) see a reduced
// copy. The numbers are the stored form.
enum class DashboardRole : uint8_t { kFull = 0, kRigs = 1, kFinance = 2 };

}  // namespace zorv

// The hub's fleet answers for the dashboard: GET /api/fleet (every site the viewer may see,
// with state, summary, alarms and totals) and GET /api/fleet/site (one site's role-filtered
// snapshot, which also puts the site in focus for 60 s). The table is read through its rows
// view; summarising and writing happen after its lock is released. Thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "fleet/fleet_table.hpp"
#include "pelkat/pelkat_fleet_cell.hpp"

namespace zorv {

inline constexpr int64_t kSiteFocusSecs = 60;

struct SiteRefusal {
  int status = 404;  // 404 or 503
  std::string message;
};

// The FleetAnswer as compact JSON.
std::string fleet_json(const FleetTable& table, const KeyIdentity& viewer, int64_t now);
std::expected<std::string, SiteRefusal> fleet_site_answer(FleetTable& table,
                                                          const KeyIdentity& viewer,
                                                          const std::string& site_id, int64_t now);
std::string fleet_site_error_json(const FleetTable& table, const KeyIdentity& viewer,
                                  const std::string& site_id, const SiteRefusal& refusal,
                                  int64_t now);

// The dashboard's handle on the fleet table.
std::shared_ptr<const FleetAnswers> fleet_answers(std::shared_ptr<FleetTable> table);

}  // namespace zorv

// Dashboard roles and the filter that cuts the status snapshot down for the restricted ones.
// full sees the snapshot text untouched; rigs and finance get a copy holding only the paths the
// built-in table allows them, plus "role", "hidden" (the withheld known top-level keys) and, for
// finance, "orders_count". Pure functions over constant data; thread-safe. FilteredSnapshots
// keeps the filtered copy of the latest snapshot per role behind its own lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/short_lock.hpp"
#include "records/dashboard_role.hpp"

namespace zorv {

// "full", "rigs" or "finance": the one spelling wherever a role is stored or shown.
std::string_view role_name(DashboardRole role);
// Bit 1 for rigs, 2 for finance, 3 for full.
uint8_t role_bit(DashboardRole role);

struct RolePathRow {
  std::string_view path;
  uint8_t mask = 0;
  const char* replacement = nullptr;  // a visible scalar here shows as this text
};
std::span<const RolePathRow> role_path_table();

// The body of /api/status for the role: full gives the text itself; the others parse it and
// give the filtered object compact, or {"error":"unavailable","role":...} when it is not an
// object.
std::string filter_snapshot_for_role(DashboardRole role, std::string_view snapshot);
// The same for a parsed value (full: a copy).
Json filter_value_for_role(DashboardRole role, const Json& value);
Json filter_object_for_role(DashboardRole role, const Json& value);
// One step down the tree; none leaves the path and all below it out.
std::optional<Json> filter_path_for_role(std::string_view path, const Json& value, uint8_t bit);
Json role_unavailable_json(DashboardRole role);

// filter_snapshot_for_role with the last result kept per role: the snapshot changes once a
// cycle while every answer would otherwise parse it again. A text shared out of the snapshot
// cell is known by its pointer, so an answer neither compares nor copies it. The lock is held
// only to take the pointers, never for a comparison or a filter.
class FilteredSnapshots {
 public:
  std::string filter(DashboardRole role, const std::string& snapshot);
  std::shared_ptr<const std::string> filter(DashboardRole role,
                                            std::shared_ptr<const std::string> snapshot);

 private:
  struct Slot {
    std::shared_ptr<const std::string> source;
    std::shared_ptr<const std::string> filtered;
  };
  ShortLock mutex_;
  std::array<Slot, 3> slots_;
};

}  // namespace zorv

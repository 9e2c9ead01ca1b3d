/*
 * Cuts a status snapshot down to what a restricted role may see by walking the parsed JSON against
 * the rows of role_path_table. A role becomes a bit, the walk builds a dotted path with "[]" for
 * list elements, and a scalar survives when a row names its path with that bit set.
 * FilteredSnapshots sits in front of the walk and reuses the last result for a role while the
 * snapshot text stays the same.
 */
#include "pelkat/pelkat_roles.hpp"

namespace zorv {

std::string_view role_name(DashboardRole role) {
  switch (role) {
    case DashboardRole::kRigs:
      return "rigs";
    case DashboardRole::kFinance:
      return "finance";
    case DashboardRole::kFull:
      break;
  }
  return "full";
}

// Full is both bits together, so a mask test with it passes for a row open to either restricted
// role.
uint8_t role_bit(DashboardRole role) {
  switch (role) {
    case DashboardRole::kRigs:
      return 1;
    case DashboardRole::kFinance:
      return 2;
    case DashboardRole::kFull:
      break;
  }
  return 3;
}

namespace {

// The character after the shared start must be a separator: "orders[].id" lies below "orders",
// while "orders_count" does not.
bool is_container_below(std::string_view row, std::string_view path) {
  return row.size() > path.size() && row.starts_with(path) &&
         (row[path.size()] == '.' || row[path.size()] == '[');
}

bool is_known_top_level(std::string_view key) {
  for (const auto& row : role_path_table())
    if (row.path == key || is_container_below(row.path, key)) return true;
  return false;
}

}  // namespace

Json role_unavailable_json(DashboardRole role) {
  return Json{{"error", "unavailable"}, {"role", std::string(role_name(role))}};
}

std::optional<Json> filter_path_for_role(std::string_view path, const Json& value, uint8_t bit) {
  for (const auto& row : role_path_table()) {
    if (row.path != path) continue;
    // An exact row settles the matter. A container found where the table expects a scalar is
    // withheld, so unlisted members inside it cannot slip through.
    if ((row.mask & bit) == 0 || value.is_object() || value.is_array()) return std::nullopt;
    if (row.replacement && (value.is_number() || value.is_string()))
      return Json(std::string(row.replacement));
    return value;
  }
  // Without an exact row the walk goes on only towards a visible row further down. A new snapshot
  // field therefore stays out until the table names it.
  bool way_down = false;
  for (const auto& row : role_path_table()) {
    if ((row.mask & bit) != 0 && is_container_below(row.path, path)) {
      way_down = true;
      break;
    }
  }
  if (!way_down) return std::nullopt;
  if (value.is_null()) return Json(nullptr);
  if (value.is_array()) {
    Json out = Json::array();
    const std::string child = std::string(path) + "[]";
    // Withheld elements are skipped, not replaced by null, so positions in the filtered list can
    // differ from the source.
    for (const auto& element : value)
      if (auto kept = filter_path_for_role(child, element, bit)) out.push_back(std::move(*kept));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, element] : value.items()) {
      const std::string child = path.empty() ? key : std::string(path) + "." + key;
      if (auto kept = filter_path_for_role(child, element, bit)) out[key] = std::move(*kept);
    }
    return out;
  }
  return std::nullopt;
}

Json filter_object_for_role(DashboardRole role, const Json& value) {
  if (!value.is_object()) return role_unavailable_json(role);
  const uint8_t bit = role_bit(role);
  Json result = Json::object();
  Json hidden = Json::array();
  for (const auto& [key, element] : value.items()) {
    if (auto kept = filter_path_for_role(key, element, bit))
      result[key] = std::move(*kept);
    else if (is_known_top_level(key))
      hidden.push_back(key);
  }
  // Counted from the unfiltered value, so the number is right even when the orders themselves are
  // withheld.
  if (role == DashboardRole::kFinance) {
    if (const auto it = value.find("orders"); it != value.end() && it->is_array())
      result["orders_count"] = static_cast<uint64_t>(it->size());
  }
  // Written after the copied keys, so a snapshot member of the same name cannot override them.
  result["role"] = std::string(role_name(role));
  result["hidden"] = std::move(hidden);
  return result;
}

Json filter_value_for_role(DashboardRole role, const Json& value) {
  if (role == DashboardRole::kFull) return value;
  return filter_object_for_role(role, value);
}

std::string filter_snapshot_for_role(DashboardRole role, std::string_view snapshot) {
  if (role == DashboardRole::kFull) return std::string(snapshot);
  auto parsed = parse_json(snapshot);
  if (!parsed || !parsed->is_object()) return write_json(role_unavailable_json(role));
  return write_json(filter_object_for_role(role, *parsed));
}

std::string FilteredSnapshots::filter(DashboardRole role, const std::string& snapshot) {
  if (role == DashboardRole::kFull) return snapshot;
  return *filter(role, std::make_shared<const std::string>(snapshot));
}

std::shared_ptr<const std::string> FilteredSnapshots::filter(
    DashboardRole role, std::shared_ptr<const std::string> snapshot) {
  if (role == DashboardRole::kFull) return snapshot;
  Slot& slot = slots_[static_cast<size_t>(role) % slots_.size()];
  {
    std::lock_guard lock(mutex_);
    // The same published text: no look at its bytes.
    if (slot.source == snapshot) return slot.filtered;
  }
  // The copied pointers keep both texts alive while they are compared without the lock. Threads
  // may filter the same text twice, but each stores a matching pair.
  std::shared_ptr<const std::string> source, filtered;
  {
    std::lock_guard lock(mutex_);
    source = slot.source;
    filtered = slot.filtered;
  }
  if (!source || *source != *snapshot)
    filtered = std::make_shared<const std::string>(filter_snapshot_for_role(role, *snapshot));
  std::lock_guard lock(mutex_);
  // Stored even when the bytes were equal, so the next call with this pointer ends at the first
  // test.
  slot.source = std::move(snapshot);
  slot.filtered = filtered;
  return filtered;
}

}  // namespace zorv

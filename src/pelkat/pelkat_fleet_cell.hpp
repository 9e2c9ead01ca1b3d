// The once-set cell through which the dashboard reaches the fleet view. It holds the fleet's
// answers when this installation is a fleet hub and stays empty otherwise. The fleet view
// implements FleetAnswers; everything here is read-only after start-up and thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "pelkat/pelkat_keycheck.hpp"

namespace zorv {

struct FleetSiteError {
  int status = 404;  // 404 or 503
  std::string body;  // JSON
};

class FleetAnswers {
 public:
  virtual ~FleetAnswers() = default;
  // The /api/fleet body for the viewer.
  virtual std::string fleet_json(const KeyIdentity& viewer, int64_t now) const = 0;
  // One site's body, or its error answer.
  virtual std::expected<std::string, FleetSiteError> fleet_site(const KeyIdentity& viewer,
                                                                const std::string& site_id,
                                                                int64_t now) const = 0;
};

class FleetCell {
 public:
  FleetCell() = default;
  explicit FleetCell(std::shared_ptr<const FleetAnswers> fleet) : fleet_(std::move(fleet)) {}
  bool is_set() const { return fleet_ != nullptr; }
  const FleetAnswers* get() const { return fleet_.get(); }

 private:
  std::shared_ptr<const FleetAnswers> fleet_;
};

inline FleetCell new_fleet_cell(std::shared_ptr<const FleetAnswers> fleet) {
  return FleetCell(std::move(fleet));
}

}  // namespace zorv

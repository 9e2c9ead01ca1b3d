#include "market_script.hpp"

#include <array>

namespace zorv::demo {
namespace {

constexpr std::array<std::string_view, 7> kDrillNames = {
    "none", "stale", "poison", "lost-reply", "outage", "kill-flag", "refused-cancel"};

}  // namespace

std::string_view drill_kind_name(DrillKind kind) {
  const auto code = static_cast<size_t>(kind);
  return code < kDrillNames.size() ? kDrillNames[code] : std::string_view("none");
}

std::optional<DrillKind> drill_kind_from_code(uint8_t code) {
  if (code >= kDrillNames.size()) return std::nullopt;
  return static_cast<DrillKind>(code);
}

std::optional<DrillKind> drill_kind_from_name(std::string_view name) {
  for (size_t code = 1; code < kDrillNames.size(); ++code) {
    if (kDrillNames[code] == name) return static_cast<DrillKind>(code);
  }
  return std::nullopt;
}

}  // namespace zorv::demo

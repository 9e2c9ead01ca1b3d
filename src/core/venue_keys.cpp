#include "core/venue_keys.hpp"

#include "platform/text.hpp"

namespace zorv {

std::vector<std::string> missing_key_names(std::span<const std::string_view> names,
                                           const SettingLookup& lookup) {
  std::vector<std::string> out;
  for (const auto name : names) {
    const auto value = lookup ? lookup(name) : std::nullopt;
    if (!value || trim_ws(*value).empty()) out.emplace_back(name);
  }
  return out;
}

}  // namespace zorv

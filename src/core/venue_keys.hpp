// The settings that hold each market's account keys, listed once for every reader (the doctor,
// the go-live report, the screen, the GPU watch), and the one rule of which of them are missing.
// Constants and a pure function; thread-safe.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// The settings that must all be set for each market to sign its calls.
inline constexpr std::string_view kNiceHashKeyNames[] = {"NH_API_KEY", "NH_API_SECRET",
                                                         "NH_ORG_ID"};
inline constexpr std::string_view kBraiinsKeyNames[] = {"ZORV_BRAIINS_KEY"};
inline constexpr std::string_view kMrrKeyNames[] = {"ZORV_MRR_KEY", "ZORV_MRR_SECRET"};
inline constexpr std::string_view kCloreKeyNames[] = {"ZORV_CLORE_KEY"};
inline constexpr std::string_view kVastKeyNames[] = {"ZORV_VAST_KEY"};
inline constexpr std::string_view kOctaKeyNames[] = {"ZORV_OCTA_KEY"};
inline constexpr std::string_view kSaladKeyNames[] = {"SALAD_API_KEY", "SALAD_ORGANIZATION",
                                                      "SALAD_PROJECT"};

// A setting's value, none when it is absent or not valid text.
using SettingLookup = std::function<std::optional<std::string>(std::string_view)>;

// The names, in list order, whose value is absent or blank after trimming.
std::vector<std::string> missing_key_names(std::span<const std::string_view> names,
                                           const SettingLookup& lookup);

}  // namespace zorv

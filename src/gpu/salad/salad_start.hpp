// What a Salad create request needs besides prices: the container's start command (the miner
// start script in base64 pieces of the container's environment), the display name and Salad's
// naming rule. Pure; thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv {

inline constexpr size_t kSaladScriptPiece = 960;
inline constexpr size_t kSaladScriptPieces = 16;

struct SaladStartCommand {
  std::vector<std::pair<std::string, std::string>> environment;  // ZORV_SCRIPT_0 onward
  std::vector<std::string> command;                              // "bash", "-c", the command
};

// None when the encoded script makes no piece or more than kSaladScriptPieces.
std::optional<SaladStartCommand> salad_start_command(std::string_view script);
// "ZORV {model} {tag}" kept to ASCII letters, digits, blanks, ",", "-" and ".", at most 63.
std::string salad_display_name(std::string_view model, std::string_view tag);
// 2 to 63 of a-z 0-9 "-", beginning with a letter and ending with a letter or digit.
bool is_salad_name(std::string_view name);

}  // namespace zorv

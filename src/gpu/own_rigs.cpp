#include "gpu/own_rigs.hpp"

#include <string>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

std::optional<Json> read_travoska_status() {
  auto text = read_file(std::string(kTravoskaFile), kAgentFileMaxBytes);
  if (!text) return std::nullopt;
  return parse_travoska_status(*text);
}

std::optional<Json> parse_travoska_status(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return parse_json(text);
}

}  // namespace zorv

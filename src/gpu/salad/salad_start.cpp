#include "gpu/salad/salad_start.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/crypto.hpp"

namespace zorv {

std::optional<SaladStartCommand> salad_start_command(std::string_view script) {
  const std::string encoded = base64_encode(script);
  const size_t pieces = (encoded.size() + kSaladScriptPiece - 1) / kSaladScriptPiece;
  if (pieces == 0 || pieces > kSaladScriptPieces) return std::nullopt;
  SaladStartCommand out;
  std::string references;
  for (size_t i = 0; i < pieces; ++i) {
    std::string name = fmt::format("ZORV_SCRIPT_{}", i);
    if (i > 0) references += ' ';
    references += fmt::format("\"${}\"", name);
    out.environment.emplace_back(std::move(name),
                                 encoded.substr(i * kSaladScriptPiece, kSaladScriptPiece));
  }
  out.command = {"bash", "-c",
                 fmt::format("printf '%s' {} | base64 -d > /root/zorv.sh && bash /root/zorv.sh; "
                             "sleep infinity",
                             references)};
  return out;
}

std::string salad_display_name(std::string_view model, std::string_view tag) {
  std::string out;
  for (char c : fmt::format("ZORV {} {}", model, tag)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == ',' || c == '-' || c == '.';
    if (kept && out.size() < 63) out.push_back(c);
  }
  return out;
}

bool is_salad_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 63) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return lower(name.front()) && (lower(name.back()) || digit(name.back())) &&
         std::all_of(name.begin(), name.end(),
                     [&](char c) { return lower(c) || digit(c) || c == '-'; });
}

}  // namespace zorv

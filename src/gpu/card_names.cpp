#include "gpu/card_names.hpp"

#include "platform/text.hpp"

namespace zorv {

namespace {

void remove_all(std::string& text, std::string_view part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

}  // namespace

std::string normalize_gpu_name(std::string_view name) {
  std::string_view t = trim_ws(name);
  if (t.size() >= 15 && t.starts_with("nvidia-geforce-")) t.remove_prefix(15);
  // Upper-casing ASCII is enough: every other character is dropped below.
  std::string up(t);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  remove_all(up, "NVIDIA ");
  remove_all(up, "GEFORCE ");
  std::string out;
  for (char c : up)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out += c;
  return out;
}

}  // namespace zorv

#include "gpu/card_names.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/text.hpp"

namespace zorv {

namespace {

void remove_all(std::string& text, std::string_view part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

// The letters whose full upper case holds ASCII letters; every other non-ASCII letter's upper
// case is non-ASCII and is dropped with it.
struct UpperCase {
  char32_t letter;
  std::string_view upper;
};
constexpr UpperCase kAsciiUpper[] = {
    {U'\u00DF', "SS"},      {U'\u0131', "I"},       {U'\u0149', "\u02BCN"}, {U'\u017F', "S"},
    {U'\u01F0', "J\u030C"}, {U'\u1E96', "H\u0331"}, {U'\u1E97', "T\u0308"}, {U'\u1E98', "W\u030A"},
    {U'\u1E99', "Y\u030A"}, {U'\u1E9A', "A\u02BE"}, {U'\uFB00', "FF"},      {U'\uFB01', "FI"},
    {U'\uFB02', "FL"},      {U'\uFB03', "FFI"},     {U'\uFB04', "FFL"},     {U'\uFB05', "ST"},
    {U'\uFB06', "ST"},
};

// The length of the UTF-8 sequence at text[i] and its code point; one byte and U+FFFD for a
// byte that starts no valid sequence.
std::pair<size_t, char32_t> code_point_at(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {1, b0};
  const size_t len = b0 < 0xC0 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (len == 1 || i + len > text.size()) return {1, U'\uFFFD'};
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {1, U'\uFFFD'};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, cp};
}

std::string upper_case(std::string_view text) {
  std::string up;
  up.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      up += ascii_upper(c);
      ++i;
      continue;
    }
    const auto [len, cp] = code_point_at(text, i);
    const auto* hit = std::find_if(std::begin(kAsciiUpper), std::end(kAsciiUpper),
                                   [cp](const UpperCase& u) { return u.letter == cp; });
    if (hit != std::end(kAsciiUpper))
      up += hit->upper;
    else
      up.append(text.substr(i, len));
    i += len;
  }
  return up;
}

// Unicode white space between words, not only ASCII: the trimmed pieces between breaks.
std::vector<std::string_view> unicode_words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::string_view rest = trim_ws(text);
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size()) {
      const auto [len, cp] = code_point_at(rest, i);
      if (is_white_space_code_point(cp)) break;
      i += len;
    }
    words.push_back(rest.substr(0, i));
    rest = trim_ws(rest.substr(i));
  }
  return words;
}

bool four_digits(std::string_view w) {
  return w.size() == 4 &&
         std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string normalize_gpu_name(std::string_view name) {
  std::string_view t = trim_ws(name);
  if (t.size() >= 15 && t.starts_with("nvidia-geforce-")) t.remove_prefix(15);
  std::string up = upper_case(t);
  remove_all(up, "NVIDIA ");
  remove_all(up, "GEFORCE ");
  std::string out;
  for (char c : up)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out += c;
  return out;
}

std::string_view strip_vendor_words(std::string_view name) {
  std::string_view t = trim_ws(name);
  while (t.starts_with("NVIDIA ")) t.remove_prefix(7);
  while (t.starts_with("GeForce ")) t.remove_prefix(8);
  return trim_ws(t);
}

std::optional<double> is_h100_sxm(std::string_view name) {
  if (!ascii_iequals(strip_vendor_words(name), "h100 sxm")) return std::nullopt;
  return kH100SxmPearlRate;
}

std::optional<std::string> gpu_model_slug(std::string_view name) {
  if (is_h100_sxm(name)) return std::string(kH100SxmModelKey);
  const std::string_view s = strip_vendor_words(name);
  if (s.size() < 4 || !s.starts_with("RTX ")) return std::nullopt;
  if (s.find("Laptop") != std::string_view::npos || s.find("PRO") != std::string_view::npos)
    return std::nullopt;
  const std::vector<std::string_view> words = unicode_words_of(s);
  if (std::find(words.begin(), words.end(), "D") != words.end()) return std::nullopt;
  std::string joined;
  for (std::string_view w : words) {
    if (!joined.empty()) joined += '-';
    joined += ascii_lower(w);
  }
  const bool plain = std::all_of(joined.begin(), joined.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
  if (!plain) return std::nullopt;
  return "nvidia-geforce-" + joined;
}

bool is_rtx_card_name(std::string_view name) {
  const std::vector<std::string_view> w = unicode_words_of(name);
  if (w.size() < 2 || w.size() > 4 || w[0] != "RTX" || !four_digits(w[1])) return false;
  if (w.size() == 3) return w[2] == "SUPER" || w[2] == "Ti";
  if (w.size() == 4) return w[2] == "Ti" && w[3] == "SUPER";
  return true;
}

std::string radar_card_name(std::string_view name) {
  const std::string_view stripped = strip_vendor_words(name);
  return std::string(is_rtx_card_name(stripped) ? stripped : name);
}

std::optional<double> median_finite(std::vector<double> values) {
  std::erase_if(values, [](double v) { return !std::isfinite(v); });
  if (values.empty()) return std::nullopt;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace zorv

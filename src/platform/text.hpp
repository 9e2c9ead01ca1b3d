// UTF-8 text helpers: counting and cutting characters, trimming, single-line texts, ASCII case
// and lossy decoding. Pure functions, thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Cuts a UTF-8 text to at most max_chars characters, never inside a character.
std::string cut_chars(std::string_view text, size_t max_chars);
// Number of UTF-8 characters (invalid bytes count one each).
size_t count_chars(std::string_view text);
// Replaces CR, LF and other control characters with a blank, so the text stays on one line.
std::string single_line(std::string_view text);
// Trims the Unicode White_Space characters at both ends.
std::string_view trim_ws(std::string_view text);
// A finite number written as a whole decimal text (white space around it allowed); none else.
std::optional<double> finite_decimal(std::string_view text);
// True when the code point has the Unicode White_Space property.
bool is_white_space_code_point(char32_t cp);
bool is_valid_utf8(std::string_view text);
// ASCII-only case folding (other bytes unchanged), for protocol words and names.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
char ascii_upper(char c);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);
// A count with its noun: "1 poll", "2 polls" (the plural is the noun with an "s").
std::string counted(uint64_t n, std::string_view noun);
// Names joined as a sentence lists them: "Clore", "Clore and Vast", "Clore, Vast and Salad".
std::string and_list(const std::vector<std::string>& names);
// Lossy decode: invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same text, taking the bytes over without a copy when they are already valid UTF-8.
std::string utf8_lossy_taken(std::string&& bytes);

}  // namespace zorv

// The text layer every screen line is built with: number texts that show NaN and infinity,
// padding and widths counted in characters, outside texts cleaned of control characters, and the
// screen's colour sequences and bars. Pure functions; thread-safe.
#pragma once
#include <string>
#include <string_view>

namespace zorv {

inline constexpr int kScreenWidth = 120;
inline constexpr std::string_view kReset = "\x1b[0m";

// "{:.N}": NaN gives "NaN", infinities "inf" and "-inf".
std::string fixed(double value, int decimals);
// "{:+.N}": the sign always shown; NaN gives "NaN", infinities "+inf" and "-inf".
std::string signed_fixed(double value, int decimals);
// "{:+}" of a whole number.
std::string signed_int(long long value);

// Pads on the right (left-aligns) or on the left (right-aligns) to width characters.
std::string pad_right(std::string_view text, size_t width);
std::string pad_left(std::string_view text, size_t width);

// Text from outside (network and wallet errors, notices, names): invalid UTF-8 and the C0 and
// C1 controls and DEL become U+FFFD, so nothing from outside can move the cursor or colour.
std::string clean_text(std::string_view text);

// ESC "[" + params + "m".
std::string sgr(std::string_view params);
// sgr(params) + text + reset.
std::string painted(std::string_view params, std::string_view text);

// Thin rule: dark grey, 120 × "─", reset.
std::string thin_rule();
// The two-line title bar; the subtitle (already coloured) follows two blanks when not empty.
std::string title_bar(std::string_view title, std::string_view subtitle = {});
// Three blanks, the label in grey padded to 13 columns, reset, then the value.
std::string label_row(std::string_view label, std::string_view value);

// Repeats a text n times.
std::string repeat(std::string_view text, size_t n);

// Coloured signed whole number with its trend mark, e.g. "▲ +3 sats".
std::string trend_arrow(double value, int width);

}  // namespace zorv

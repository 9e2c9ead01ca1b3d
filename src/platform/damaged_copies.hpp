// The copies kept of damaged files: each under a name of its own, "{name}.bad-{UTC time}"
// ("zorv_octa_state.json.bad-20261228T201424Z", "-2", "-3" after it within one second), so a
// second damage never destroys the first copy. The last kDamagedCopiesKept of a file are kept,
// the oldest removed first; a regular copy is never removed to make room for a non-regular one
// (a folder, a link, a FIFO moved aside). Plain functions; callers serialise work on one name.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

inline constexpr size_t kDamagedCopiesKept = 5;

// The copies of name that lie beside it, oldest first.
std::vector<std::string> damaged_copies(const std::string& name);

// Keeps the bytes read from a damaged file as a new copy; the copy's name, or the system error
// text. When the newest regular copy holds the same bytes already (the same damage found again
// after a restart), that copy is the one kept and nothing is written.
std::expected<std::string, std::string> keep_damaged_copy(const std::string& name,
                                                          std::string_view bytes);

// Moves what lies at name itself (a file too large to copy, a folder, a link, a FIFO, a log
// only ever appended to) aside under a new copy name; that name, or the system error text.
std::expected<std::string, std::string> move_damaged_aside(const std::string& name);

}  // namespace zorv

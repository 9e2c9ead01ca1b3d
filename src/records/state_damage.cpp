#include "records/state_damage.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/damaged_copies.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

StateFileRead read_state_file(const std::string& name) {
  StateFileRead f;
  struct stat st {};
  f.exists = ::lstat(name.c_str(), &st) == 0;
  if (!f.exists) return f;
  if (S_ISLNK(st.st_mode)) {
    f.problem = fmt::format("{} is a symbolic link, which ZORV does not follow", name);
    return f;
  }
  auto text = read_file(name, kStateFileMaxBytes);
  if (!text) {
    f.problem = std::move(text.error().text);
    return f;
  }
  if (!is_valid_utf8(*text)) {
    f.problem = fmt::format("{} is not UTF-8 text", name);
    return f;
  }
  f.text = std::move(*text);
  return f;
}

StateFileDamage keep_damaged_state_file(const std::string& name, const StateFileRead& file,
                                        std::string problem, int64_t now) {
  StateFileDamage d{name, std::move(problem), std::nullopt, utc_day(now)};
  if (file.text) {
    if (auto copy = keep_damaged_copy(name, *file.text)) d.kept = std::move(*copy);
  } else if (!is_symbolic_link(name)) {
    if (auto raw = read_file(name, kStateFileMaxBytes))
      if (auto copy = keep_damaged_copy(name, *raw)) d.kept = std::move(*copy);
  }
  // A link, a FIFO, a folder or a file too large stays where it is, so a restart the same day
  // finds it damaged again; it goes aside when the hold ends.
  return d;
}

StateFileDamage damaged_state_file(const std::string& name, const StateFileRead& file,
                                   std::string problem, int64_t now, OnDamage on_damage) {
  if (on_damage == OnDamage::kKeepCopy)
    return keep_damaged_state_file(name, file, std::move(problem), now);
  return StateFileDamage{name, std::move(problem), std::nullopt, utc_day(now)};
}

std::string read_only_damage_text(const StateFileDamage& damage) {
  // The problem names the file; the reason alone goes in the brackets.
  std::string_view why = damage.problem;
  const std::string named = damage.file + " ";
  const std::string unread = "cannot read " + damage.file + ": ";
  std::string reason;
  if (why.starts_with(named)) {
    why.remove_prefix(named.size());
    if (why.starts_with("is ")) why.remove_prefix(3);
    reason = why;
  } else if (why.starts_with(unread)) {
    reason = fmt::format("cannot be read: {}", why.substr(unread.size()));
  } else {
    reason = why;
  }
  return fmt::format("{} is damaged ({}); the figures below leave it out", damage.file, reason);
}

void print_read_only_damage(const StateFileDamage& damage) {
  fmt::print(stderr, "{}\n", read_only_damage_text(damage));
  std::fflush(stderr);
}

std::string state_file_damage_text(const StateFileDamage& damage) {
  return fmt::format(
      "{}{}. ZORV never takes it as fresh: it is left as it is and no new NiceHash order, top-up, "
      "refill or raise goes out until 00:00 UTC, or until you delete it (or put a good copy in its "
      "place and restart ZORV). Stops and cancels are not held.",
      damage.problem, damage.kept ? fmt::format(", kept as {}", *damage.kept) : std::string());
}

std::string state_file_hold_text(const StateFileDamage& damage) {
  return fmt::format(
      "{} - no new order, top-up, refill or raise until 00:00 UTC or until the file is deleted or "
      "replaced and ZORV restarted",
      damage.problem);
}

void clear_damaged_state_path(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kStateFileMaxBytes) return;
  (void)move_damaged_aside(name);
}

bool state_file_damage_over(const StateFileDamage& damage, int64_t now) {
  if (utc_day(now) != damage.day) return true;
  struct stat st {};
  return ::lstat(damage.file.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace zorv

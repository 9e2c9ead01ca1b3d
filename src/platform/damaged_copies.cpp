/*
 * Keeps a bounded set of copies beside a damaged file, with the folder as the only record: each
 * call lists it anew. One entry point writes given bytes to a new file, the other renames the
 * damaged thing itself; both take their target from next_copy_name and finish with prune. Pruning
 * comes last, so a failed write or rename costs no older copy.
 */
#include "platform/damaged_copies.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>

#include "platform/files.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr size_t kStampLength = 16;  // "20261228T201424Z"

struct Copy {
  std::string name;
  std::string stamp;
  uint64_t n = 1;  // the copy's number within its second
};

std::string stamp_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const CivilDateTime t =
      civil_from_unix(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.date.year, t.date.month, t.date.day,
                     t.hour, t.minute, t.second);
}

// Checks the shape only, not the calendar: "20269999T999999Z" passes.
bool is_stamp(std::string_view s) {
  if (s.size() != kStampLength || s[8] != 'T' || s[15] != 'Z') return false;
  for (size_t i = 0; i < kStampLength; ++i)
    if (i != 8 && i != 15 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// Takes 1 to 999999 without a leading zero, so "02" gives none and the sum cannot overflow.
std::optional<uint64_t> small_number(std::string_view s) {
  if (s.empty() || s.size() > 6 || s[0] == '0') return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The folder part keeps its slash, so joining it to an entry gives back the caller's spelling:
// "a/b.json" splits into "a/" and "b.json".
std::pair<std::string, std::string> split_path(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return {".", name};
  return {name.substr(0, slash + 1), name.substr(slash + 1)};
}

// A folder that cannot be opened gives an empty list, the same as one without copies.
std::vector<Copy> list_copies(const std::string& name) {
  const auto [folder, base] = split_path(name);
  const std::string prefix = base + ".bad-";
  std::vector<Copy> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name(entry->d_name);
    if (!entry_name.starts_with(prefix)) continue;
    std::string_view rest = entry_name.substr(prefix.size());
    if (!is_stamp(rest.substr(0, std::min(rest.size(), kStampLength)))) continue;
    Copy c{folder == "." ? std::string(entry_name) : folder + std::string(entry_name),
           std::string(rest.substr(0, kStampLength)), 1};
    rest.remove_prefix(kStampLength);
    if (!rest.empty()) {
      const std::optional<uint64_t> n =
          rest[0] == '-' ? small_number(rest.substr(1)) : std::nullopt;
      if (!n) continue;
      c.n = *n;
    }
    out.push_back(std::move(c));
  }
  ::closedir(dir);
  // Stamps have a fixed width, so text order is time order; n compares as a number, which puts
  // "-10" after "-9".
  std::ranges::sort(out, {}, [](const Copy& c) { return std::tie(c.stamp, c.n); });
  return out;
}

// lstat does not follow links, so a link to a regular file counts as non-regular.
bool regular_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool nothing_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A name no copy has yet, later than every copy there.
std::string next_copy_name(const std::string& name, const std::vector<Copy>& copies) {
  std::string stamp = stamp_now();
  uint64_t n = 1;
  // A clock set back: the new copy still sorts after the ones there.
  if (!copies.empty() && copies.back().stamp >= stamp) {
    stamp = copies.back().stamp;
    // With "-2" the newest in its second, the next copy becomes "-3", also when the clock now
    // reads earlier.
    n = copies.back().n + 1;
  }
  for (;; ++n) {
    std::string candidate = n == 1 ? fmt::format("{}.bad-{}", name, stamp)
                                   : fmt::format("{}.bad-{}-{}", name, stamp, n);
    if (nothing_at(candidate)) return candidate;
  }
}

bool remove_copy(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  // A folder moved aside goes only when it is empty: what the operator put in it stays.
  return errno == EISDIR && ::rmdir(path.c_str()) == 0;
}

// Removes the oldest copies beyond the kept number, never a regular one for a non-regular
// newcomer.
void prune(const std::string& name, const std::string& newest, bool newest_regular) {
  std::vector<Copy> copies = list_copies(name);
  size_t count = copies.size();
  for (const Copy& c : copies) {
    // The count includes the newcomer: with seven copies, the two oldest removable ones go.
    if (count <= kDamagedCopiesKept) return;
    if (c.name == newest) continue;
    if (!newest_regular && regular_at(c.name)) continue;
    // A copy that could not be removed still counts, so the next oldest is tried instead.
    if (remove_copy(c.name)) --count;
  }
}

bool same_bytes(const std::string& path, std::string_view bytes) {
  // The size bound makes a longer file fail the read rather than be loaded whole.
  auto text = read_file(path, static_cast<uint64_t>(bytes.size()));
  return text && *text == bytes;
}

}  // namespace

std::vector<std::string> damaged_copies(const std::string& name) {
  std::vector<std::string> out;
  for (Copy& c : list_copies(name)) out.push_back(std::move(c.name));
  return out;
}

std::expected<std::string, std::string> keep_damaged_copy(const std::string& name,
                                                          std::string_view bytes) {
  const std::vector<Copy> copies = list_copies(name);
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) {
    if (!regular_at(it->name)) continue;
    if (same_bytes(it->name, bytes)) return it->name;
    // Only the newest regular copy is compared: damage A, then B, then A again is written a third
    // time.
    break;
  }
  const std::string copy = next_copy_name(name, copies);
  if (auto written = write_through_tmp(copy, bytes); !written)
    return std::unexpected(written.error());
  prune(name, copy, true);
  return copy;
}

std::expected<std::string, std::string> move_damaged_aside(const std::string& name) {
  // Must be asked before the rename, after which the thing no longer lies at name.
  const bool regular = regular_at(name);
  const std::string copy = next_copy_name(name, list_copies(name));
  // If something takes the chosen name after it was probed, the rename fails instead of replacing
  // it.
  if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(os_error_text(errno));
  prune(name, copy, regular);
  return copy;
}

}  // namespace zorv

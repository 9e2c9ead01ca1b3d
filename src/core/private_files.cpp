/*
 * Replaces files through an owner-only side file and a rename, and narrows existing files to mode
 * 0600. write_private_file fills, flushes and closes the side file before the rename, then syncs
 * the folder and lets warn_if_readable_by_others check the result. The first failed check of the
 * process fills one slot behind a mutex; later failures, for other paths too, return false without
 * printing.
 */
#include "core/private_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

std::mutex& warning_mutex() {
  static std::mutex m;
  return m;
}

// Callers hold warning_mutex while they use the returned reference, which has no protection of its
// own.
std::optional<std::string>& warning_slot() {
  static std::optional<std::string> slot;
  return slot;
}

// Returns 0 or the errno. A short write moves done forward and the loop sends the remainder.
int write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// "zorv.env" gives ".", "/a" gives "/" and "/a/b" gives "/a".
std::string parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable; the data was flushed before it.
void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
}

int PrivateFile::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Cleared even when the close failed, so the destructor can't close a descriptor number that has
  // since been reused.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

std::expected<PrivateFile, int> create_private_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  // Owned before the fchmod, so the early return below closes the descriptor.
  PrivateFile file(fd);
  // A restrictive umask may narrow the mode further; nothing may widen it.
  if (::fchmod(fd, 0600) != 0) return std::unexpected(errno);
  return file;
}

std::expected<void, std::string> write_private_file(const std::string& path,
                                                    std::string_view data) {
  // No folder, FIFO or device is replaced (a link is: the rename puts the file in its place).
  if (!is_symbolic_link(path))
    if (auto refused = write_target_refusal(path)) return std::unexpected(std::move(*refused));
  const std::string side = path + ".sealing";
  ::unlink(side.c_str());
  auto file = create_private_file(side);
  if (!file) {
    const int err = file.error();
    // Created before the failed chmod, or kept by another writer: never leave it behind.
    if (err == EEXIST || file_exists(side)) ::unlink(side.c_str());
    return std::unexpected(os_error_text(err));
  }
  int err = write_all(file->fd(), data);
  if (err == 0 && ::fsync(file->fd()) != 0) err = errno;
  // Closed even after a failed write, and a failed close counts as a failure; the earliest error
  // is the one reported.
  const int close_err = file->close();
  if (err == 0) err = close_err;
  if (err != 0) {
    ::unlink(side.c_str());
    return std::unexpected(os_error_text(err));
  }
  (void)restrict_to_owner(path);  // an old file, if there is one
  // Both names are in the same folder, so the rename swaps the file in one step and a reader finds
  // either the old content or the new.
  if (::rename(side.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(side.c_str());
    return std::unexpected(os_error_text(err));
  }
  sync_dir(parent_dir(path));
  // The result is ignored: a file that could not be locked down still counts as written.
  warn_if_readable_by_others(path);
  return {};
}

std::optional<std::string> owner_only_acl_text(std::string_view sid) {
  constexpr std::string_view kPrefix = "S-1-";
  if (!sid.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = sid.substr(kPrefix.size());
  size_t parts = 0;
  for (;;) {
    const auto dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    // "S-1-5-21" yields the parts "5" and "21" and passes; "S-1-5-" ends in an empty part and is
    // refused.
    if (part.empty() || part.size() > 10 || !all_digits(part) || ++parts > 16) return std::nullopt;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return fmt::format("D:P(A;;FA;;;{})(A;;FA;;;SY)(A;;FA;;;BA)", sid);
}

std::optional<std::string> restrict_to_owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_error_text(errno);
  // chmod follows links, so a link could lock down (or fail on) some other file.
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a plain file";
  if (st.st_uid != ::geteuid()) return "it belongs to another account";
  // Mode 0640 leaves 040 here and goes on to chmod; 0600 and 0400 leave 0 and are kept as they
  // are.
  if ((st.st_mode & 077) == 0) return std::nullopt;
  if (::chmod(path.c_str(), 0600) != 0) return os_error_text(errno);
  // Read again because some file systems accept a chmod and keep their own mode.
  if (::lstat(path.c_str(), &st) != 0) return os_error_text(errno);
  if ((st.st_mode & 077) != 0) return "its permissions did not change";
  return std::nullopt;
}

bool warn_if_readable_by_others(const std::string& path) {
  auto reason = restrict_to_owner(path);
  if (!reason) return true;
  std::string warning = fmt::format(
      "{} is readable by other accounts on this PC: Linux would not lock it to your account ({}). "
      "Make it a file owned by you and run chmod 600 {}, or run setup again",
      path, *reason, path);
  {
    // Test and store share one lock, so of two threads that fail together one prints. The lock
    // ends before the slower console and file output.
    std::lock_guard lock(warning_mutex());
    if (warning_slot()) return false;
    warning_slot() = warning;
  }
  std::fputs(fmt::format("WARNING: {}\n", warning).c_str(), stdout);
  std::fflush(stdout);
  (void)append_to_file("zorv_events.log",
                       fmt::format("{} {}\n", now_rfc3339(), single_line(warning)));
  return false;
}

std::optional<std::string> first_permission_warning() {
  std::lock_guard lock(warning_mutex());
  return warning_slot();
}

void clear_permission_warning_for_tests() {
  std::lock_guard lock(warning_mutex());
  warning_slot().reset();
}

}  // namespace zorv

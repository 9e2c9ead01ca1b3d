#include "platform/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace zorv {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

constexpr std::string_view kLinkRefused = "it is a symbolic link, which ZORV does not write through";
constexpr std::string_view kNotRegular = "it is not a regular file";

// The text of a failed open: a link planted where a file belongs gets words of its own.
std::string open_error_text(int err) {
  if (err == ELOOP) return std::string(kLinkRefused);
  return os_error_text(err);
}

std::atomic<RefusedWriteWarner> g_refused_warner{nullptr};
std::mutex g_refused_mutex;
std::set<std::string> g_refused_paths;

// The first refusal of a path in this process is said once; the writers that refused it keep
// failing quietly. The warner runs without the lock: the events log it appends to may itself be
// the refused path, and that second refusal finds the path noted already.
void note_refused_write(const std::string& path, bool link) {
  const RefusedWriteWarner warner = g_refused_warner.load();
  if (!warner) return;
  {
    std::lock_guard lock(g_refused_mutex);
    if (!g_refused_paths.insert(path).second) return;
  }
  warner(fmt::format("{} {} - ZORV writes nothing to it until it is moved away", path,
                     link ? "is a symbolic link, which ZORV does not write through"
                          : "is not a regular file"));
}

// What was refused about path, said once; the error text for the caller.
std::string refused_write(const std::string& path, bool link) {
  note_refused_write(path, link);
  return std::string(link ? kLinkRefused : kNotRegular);
}

}  // namespace

void set_refused_write_warner(RefusedWriteWarner warner) { g_refused_warner.store(warner); }

std::optional<std::string> write_target_refusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return refused_write(path, true);
  if (!S_ISREG(st.st_mode)) return refused_write(path, false);
  return std::nullopt;
}

namespace {

// A stale side file (or a link planted in its place) goes first; the new one is ours alone.
std::expected<int, std::string> fresh_tmp(const std::string& tmp) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(open_error_text(errno));
  return fd;
}

}  // namespace

int open_for_writing_raw(const char* path, int flags, unsigned mode) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A folder, or a FIFO with no reader (or a socket) that a non-blocking open turns away.
    if (errno == EISDIR || errno == ENXIO) return kOpenNotRegular;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return kOpenNotRegular;
  }
  const int now = ::fcntl(fd, F_GETFL);
  if (now >= 0) (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

std::expected<int, std::string> open_for_writing(const std::string& path, int flags,
                                                 unsigned mode) {
  const int fd = open_for_writing_raw(path.c_str(), flags, mode);
  if (fd >= 0) return fd;
  if (fd == kOpenNotRegular) return std::unexpected(refused_write(path, false));
  const int err = errno;
  if (err == ELOOP) return std::unexpected(refused_write(path, true));
  return std::unexpected(os_error_text(err));
}

std::expected<int, std::string> open_append_lines(const std::string& path, bool& torn) {
  torn = false;
  auto opened = open_for_writing(path, O_RDWR | O_CREAT | O_APPEND);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1) torn = last != '\n';
  }
  return fd;
}

namespace {

// The error of read_to_end when the file holds more than its bound.
constexpr int kPastBound = -1;

// Reads fd to its end and closes it: the bytes, or the errno of the failed read (kPastBound
// once more than max_bytes came).
std::expected<std::string, int> read_to_end(int fd, uint64_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    int err = 0;
    if (n < 0)
      err = errno;
    else if (out.size() + static_cast<uint64_t>(n) > max_bytes)
      err = kPastBound;
    if (err != 0) {
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string byte_size_text(uint64_t bytes) {
  if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes != 0 && bytes % (uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

std::string too_large_text(const std::string& path, uint64_t max_bytes) {
  return fmt::format("{} is larger than {}, more than ZORV reads", path, byte_size_text(max_bytes));
}

namespace {

ReadError os_read_error(const std::string& path, int err) {
  const ReadErrorKind kind = err == ENOENT ? ReadErrorKind::Missing : ReadErrorKind::Unreadable;
  return {kind, fmt::format("cannot read {}: {}", path, os_error_text(err)), os_error_text(err),
          err};
}

ReadError too_big_error(const std::string& path, uint64_t max_bytes) {
  return {ReadErrorKind::TooBig, too_large_text(path, max_bytes),
          fmt::format("it is larger than {}, more than ZORV reads", byte_size_text(max_bytes))};
}

}  // namespace

std::expected<int, ReadError> open_bounded_file(const std::string& path, uint64_t max_bytes) {
  // Non-blocking, so opening a FIFO with no writer returns at once instead of waiting for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && is_symbolic_link(path))
      return std::unexpected(
          ReadError{ReadErrorKind::NotRegular,
                    fmt::format("{} is a symbolic link to a file that is not there", path),
                    "it is a symbolic link to a file that is not there"});
    return std::unexpected(os_read_error(path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_read_error(path, err));
  }
  // A folder is one more thing that is not a regular file, in the same words as a FIFO.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{ReadErrorKind::NotRegular,
                                     fmt::format("{} is not a regular file", path),
                                     "it is not a regular file"});
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::unexpected(too_big_error(path, max_bytes));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, ReadError> read_file(const std::string& path, uint64_t max_bytes) {
  auto opened = open_bounded_file(path, max_bytes);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto read = read_to_end(*opened, max_bytes);
  if (read) return std::move(*read);
  if (read.error() == kPastBound) return std::unexpected(too_big_error(path, max_bytes));
  return std::unexpected(os_read_error(path, read.error()));
}

std::expected<std::optional<std::string>, ReadError> read_file_if_exists(const std::string& path,
                                                                         uint64_t max_bytes) {
  auto r = read_file(path, max_bytes);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().kind == ReadErrorKind::Missing) return std::optional<std::string>();
  return std::unexpected(std::move(r.error()));
}

namespace {

// Writes text to "{path}.tmp" (made anew) and renames it over path, flushing it to disk first
// when durable is set. Whatever fails after the side file was made, the side file goes again:
// it holds nothing anyone can use, and a later write would only have to clear it.
std::expected<void, std::string> write_via_tmp(const std::string& path, std::string_view text,
                                               bool durable) {
  if (auto refused = write_target_refusal(path)) return std::unexpected(std::move(*refused));
  const std::string tmp = path + ".tmp";
  auto opened = fresh_tmp(tmp);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  auto w = write_all(fd, text);
  if (w && durable && ::fsync(fd) != 0) w = std::unexpected(os_error_text(errno));
  if (::close(fd) != 0 && w) w = std::unexpected(os_error_text(errno));
  if (w && ::rename(tmp.c_str(), path.c_str()) != 0) w = std::unexpected(os_error_text(errno));
  if (!w) (void)::unlink(tmp.c_str());
  return w;
}

}  // namespace

std::expected<void, std::string> write_through_tmp(const std::string& path, std::string_view text) {
  return write_via_tmp(path, text, true);
}

namespace {

// True when path is a plain file of ours alone, mode 0600, holding exactly text.
bool holds_exactly(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600 &&
              static_cast<uint64_t>(st.st_size) == text.size();
  if (same) {
    std::string held(text.size() + 1, '\0');  // one byte more: a file grown since fstat shows
    size_t done = 0;
    for (;;) {
      const ssize_t n = ::read(fd, held.data() + done, held.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        same = n == 0;
        break;
      }
      done += static_cast<size_t>(n);
      if (done == held.size()) break;
    }
    same = same && done == text.size() && std::string_view(held.data(), done) == text;
  }
  ::close(fd);
  return same;
}

}  // namespace

std::expected<void, std::string> write_through_tmp_if_changed(const std::string& path,
                                                              std::string_view text) {
  struct stat st {};
  if (::lstat((path + ".tmp").c_str(), &st) != 0 && errno == ENOENT && holds_exactly(path, text))
    return {};
  return write_through_tmp(path, text);
}

std::expected<void, std::string> replace_file_via_tmp(const std::string& path,
                                                      std::string_view text) {
  return write_via_tmp(path, text, false);
}

std::expected<void, std::string> append_to_file(const std::string& path, std::string_view bytes,
                                                bool sync) {
  bool torn = false;
  auto opened = open_append_lines(path, torn);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  // A line cut short by a crash gets its line feed, so it never swallows the next one.
  std::expected<void, std::string> w;
  if (torn && !bytes.starts_with('\n')) w = write_all(fd, "\n");
  if (w) w = write_all(fd, bytes);
  if (w && sync) (void)::fsync(fd);
  ::close(fd);
  return w;
}

std::expected<void, std::string> write_owner_only_file(const std::string& path,
                                                       std::string_view data) {
  if (auto refused = write_target_refusal(path)) return std::unexpected(std::move(*refused));
  const std::string tmp = path + ".sealing";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(open_error_text(errno));
  (void)::fchmod(fd, 0600);  // the umask cannot widen it, but be explicit
  if (auto w = write_all(fd, data); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  // A secret file that did not reach the disk must not replace the old one.
  const int sync_rc = ::fsync(fd);
  const int sync_err = errno;
  const int close_rc = ::close(fd);
  if (sync_rc != 0 || close_rc != 0) {
    const int err = sync_rc != 0 ? sync_err : errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<int64_t> file_mtime_ns(const std::string& path) {
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return stamp->mtime_ns;
}

std::optional<uint64_t> file_size(const std::string& path) {
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return stamp->size;
}

std::optional<unsigned> file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  return errno == ENOENT;
}

std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

}  // namespace zorv

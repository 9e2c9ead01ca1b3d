// File helpers for state files, logs and private files. Every call is independent; callers
// serialise writes to the same file themselves.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

bool file_exists(const std::string& path);
// True when path itself is a symbolic link (dangling or not).
bool is_symbolic_link(const std::string& path);

// Every file the program reads is read through read_file: only a regular file is opened, and
// non-blocking, so a FIFO or a device planted where a file belongs is never waited on or read
// without end; a file over its bound is refused. The bound is the kind of file's own:
inline constexpr uint64_t kStateFileMaxBytes = uint64_t{8} << 20;    // memory, state, settings
inline constexpr uint64_t kAgentFileMaxBytes = uint64_t{256} << 10;  // written by outside agents
inline constexpr uint64_t kRecordFileMaxBytes = uint64_t{1} << 30;   // logs read whole

enum class ReadErrorKind {
  Missing,     // nothing at the path (a dangling link is NotRegular)
  NotRegular,  // a folder, FIFO, device, or a link that leads nowhere
  TooBig,      // over the bound, or grew past it while being read
  Unreadable,  // open or read failed (permissions, I/O error)
};
struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Unreadable;
  std::string text;    // the finished sentence naming the file
  std::string reason;  // the same without the file name, for callers that word their own
  int os_error = 0;    // errno of a failed open or read, else 0
};

// The whole file. Texts: "cannot read {}: {os error}", "{} is not a regular file" (a folder, a
// FIFO, a device), "{} is a symbolic link to a file that is not there", "{} is larger than {},
// more than ZORV reads".
std::expected<std::string, ReadError> read_file(const std::string& path, uint64_t max_bytes);
// As read_file, with none when nothing is at the path.
std::expected<std::optional<std::string>, ReadError> read_file_if_exists(const std::string& path,
                                                                         uint64_t max_bytes);
// The same opening for callers that read the fd themselves (and close it).
std::expected<int, ReadError> open_bounded_file(const std::string& path, uint64_t max_bytes);
// "{} is larger than {}, more than ZORV reads", with byte_size_text of the bound.
std::string too_large_text(const std::string& path, uint64_t max_bytes);
// A size as the operator reads it: "16 MiB", "4 GiB", "64 KiB", else "{} bytes".
std::string byte_size_text(uint64_t bytes);

// Every file the program writes or appends to is opened through open_for_writing: never through
// a symbolic link, non-blocking while it opens (a FIFO with no reader must not hold the process)
// and only as a regular file, which then blocks as usual. flags: O_WRONLY or O_RDWR with O_CREAT,
// O_APPEND, O_TRUNC or O_EXCL as the writer needs. Error text: "it is not a regular file" (a
// folder, FIFO, device), "it is a symbolic link, which ZORV does not write through", or the
// system error text. Thread-safe.
std::expected<int, std::string> open_for_writing(const std::string& path, int flags,
                                                 unsigned mode = 0600);
// The same opening for a signal handler: no allocation and no warning. The fd; -1 with errno
// set (ELOOP for a link); kOpenNotRegular for what is not a regular file.
inline constexpr int kOpenNotRegular = -2;
int open_for_writing_raw(const char* path, int flags, unsigned mode) noexcept;
// None when a file may be renamed into path's place (nothing there, or a regular file); else
// the error text of open_for_writing, so no folder, FIFO or link is replaced or written into.
std::optional<std::string> write_target_refusal(const std::string& path);

// The first refusal of each path in a process (not a regular file, or a link) is handed to the
// warner with a sentence naming the path; later refusals of that path only fail. None set (the
// default): nothing is said. The program sets one that warns on the console and in the events
// log.
using RefusedWriteWarner = void (*)(std::string_view warning);
void set_refused_write_warner(RefusedWriteWarner warner);

// Writes the text to "{path}.tmp" (created anew, owner-only, never through a link), flushes it
// to disk and renames it over path, so a crash mid-write leaves either the old or the new
// document. A path that is a symbolic link, a folder, a FIFO or a device is refused, as
// open_for_writing refuses it. A write that fails leaves no "{path}.tmp" behind (when it can be
// removed). Error text: the system error text.
std::expected<void, std::string> write_through_tmp(const std::string& path, std::string_view text);

// As write_through_tmp, for state files saved again and again with the same bytes: nothing is
// written when path is already what that would leave (a plain owner-only file of ours with one
// name, holding exactly text, and no "{path}.tmp" beside it), so an unchanged file costs no flush.
std::expected<void, std::string> write_through_tmp_if_changed(const std::string& path,
                                                              std::string_view text);

// Writes the text to "{path}.tmp" and renames it over path, without flushing it to disk: for
// copies kept only for the operator to look at. Error text: the system error text.
std::expected<void, std::string> replace_file_via_tmp(const std::string& path,
                                                      std::string_view text);

// Opens a file of lines for appending, as open_for_writing does: created owner-only (0600) when
// missing. torn is set when the file's last byte is not a line feed. The caller closes the fd.
std::expected<int, std::string> open_append_lines(const std::string& path, bool& torn);

// Appends bytes (opened as open_append_lines does); after a torn last line a line feed goes
// first. When sync is set the file is flushed to disk before it is closed; a failed flush is
// not an error.
std::expected<void, std::string> append_to_file(const std::string& path, std::string_view bytes,
                                                bool sync = false);

// Writes data to "{path}.sealing" created owner-only (0600, O_EXCL|O_NOFOLLOW), flushes it and
// renames it over path. A stale ".sealing" from an earlier crash is removed first.
std::expected<void, std::string> write_owner_only_file(const std::string& path,
                                                       std::string_view data);

// Last-write time in nanoseconds since 1970, none when the file cannot be stat'ed.
std::optional<int64_t> file_mtime_ns(const std::string& path);
// Size in bytes, none when the file cannot be stat'ed.
std::optional<uint64_t> file_size(const std::string& path);
// Size and last-write time (as file_size and file_mtime_ns) from one stat.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::string& path);
// File mode bits (st_mode & 07777), none when the file cannot be stat'ed.
std::optional<unsigned> file_mode(const std::string& path);

// Removes a file; true when it is gone afterwards (also when it never existed).
bool remove_file(const std::string& path);
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to);

// True when name is a plain file name for the working folder: not empty, no "/", no NUL,
// not "." or "..". Paths built from outside input must pass this.
bool is_plain_file_name(std::string_view name);

}  // namespace zorv

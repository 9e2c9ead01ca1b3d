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

// Whole file as bytes. Error text: the system error text only (callers add the file name).
std::expected<std::string, std::string> read_file(const std::string& path);
// A file the operator names on the command line (or a record file found in the folder), opened
// for reading: only a regular file is opened, so a FIFO or a device is never waited on or read
// without end, and only one of at most max_bytes. Error: the finished sentence naming path:
// "cannot read {}: {}", "{} is not a regular file" or "{} is larger than {}, more than ZORV
// reads". The caller closes the fd.
std::expected<int, std::string> open_bounded_file(const std::string& path, uint64_t max_bytes);
// The whole of such a file; one that grew past max_bytes while being read is refused as well.
std::expected<std::string, std::string> read_bounded_file(const std::string& path,
                                                          uint64_t max_bytes);
// "{} is larger than {}, more than ZORV reads", with byte_size_text of the bound.
std::string too_large_text(const std::string& path, uint64_t max_bytes);
// A size as the operator reads it: "16 MiB", "4 GiB", "64 KiB", else "{} bytes".
std::string byte_size_text(uint64_t bytes);

// Whole file, or none when it does not exist; other failures as errors.
std::expected<std::optional<std::string>, std::string> read_file_if_exists(const std::string& path);

// Writes the text to "{path}.tmp" (created anew, owner-only, never through a link), flushes it
// to disk and renames it over path, so a crash mid-write leaves either the old or the new
// document. A path that is a symbolic link is refused. A write that fails leaves no "{path}.tmp"
// behind (when it can be removed). Error text: the system error text.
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

// Opens a file of lines for appending: created owner-only (0600) when missing, a symbolic link
// refused. torn is set when the file's last byte is not a line feed. The caller closes the fd.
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

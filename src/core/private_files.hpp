// Private files: files that hold secrets, keys or the record of who did what. They are written
// to a side file "{path}.sealing" created owner-only and renamed into place, and existing ones
// are locked down to the owner. On Linux owner-only means a plain file of this account with
// mode 0600. A file that cannot be locked down keeps working but is warned about once per
// process (console and events log). Thread-safe; each private file has a single writer.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorv {

// An open descriptor that closes itself.
class PrivateFile {
 public:
  explicit PrivateFile(int fd) : fd_(fd) {}
  PrivateFile(PrivateFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  ~PrivateFile();
  int fd() const { return fd_; }
  // Closes now; the errno of a failed close, else 0.
  int close();

 private:
  int fd_;
};

// Replaces the file at path with data: "{path}.sealing" (a stale one removed first) created
// 0600 with O_EXCL|O_NOFOLLOW, written, flushed to disk, then renamed over path. On any failure
// the side file is removed, the target is left as it was and the system error text returned.
std::expected<void, std::string> write_private_file(const std::string& path, std::string_view data);

// Creates a new file for writing, owner-only (0600, O_EXCL|O_NOFOLLOW). The error is the errno.
std::expected<PrivateFile, int> create_private_file(const std::string& path);

// The owner-only access list of the Windows build for a security identifier text; none when the
// identifier is not "S-1-" and 1 to 16 parts of 1 to 10 digits.
std::optional<std::string> owner_only_acl_text(std::string_view sid);

// Locks an existing file to its owner (mode 0600); none when done, else the reason.
std::optional<std::string> restrict_to_owner(const std::string& path);

// restrict_to_owner, and when it fails the first warning of the process is stored, printed and
// logged to zorv_events.log. True when the file is locked to its owner.
bool warn_if_readable_by_others(const std::string& path);

// The first "readable by other accounts" warning of the process, if any.
std::optional<std::string> first_permission_warning();

// Tests only: forget the stored first warning.
void clear_permission_warning_for_tests();

}  // namespace zorv

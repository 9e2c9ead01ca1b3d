// A file that refuses every write while the object lives, as a disk gone read-only does: the
// file's immutable attribute, so every open for writing fails with "Operation not permitted",
// even for root. A missing file is created empty first. Cleared again on destruction.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace zorv::test {

// True when the attribute could be set (or cleared) on path.
inline bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class UnwritableFile {
 public:
  explicit UnwritableFile(std::string path) : path_(std::move(path)) {
    set_ = set_immutable(path_, true);
  }
  ~UnwritableFile() { release(); }
  UnwritableFile(const UnwritableFile&) = delete;
  UnwritableFile& operator=(const UnwritableFile&) = delete;

  // False where the attribute can't be set (no CAP_LINUX_IMMUTABLE, a file system without it).
  bool refuses_writes() const { return set_; }
  void release() {
    if (set_) set_immutable(path_, false);
    set_ = false;
  }

 private:
  std::string path_;
  bool set_ = false;
};

}  // namespace zorv::test

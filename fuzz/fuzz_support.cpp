#include "fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zorv::fuzz {

namespace {

std::string& folder_name() {
  static std::string name;
  return name;
}

// An orderly end takes the folder with it; a crash leaves it to look at.
void remove_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_name(), ignored);
}

// The readers under test flush what they write to disk (a sealed zorv.env is fsynced with its
// folder): on a disk that costs milliseconds an input, so a memory file system is used where
// there is one.
const char* temp_root() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

const std::string& work_folder() {
  static const std::string folder = [] {
    std::string pattern = std::string(temp_root()) + "/zorv-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
      std::perror("zorv fuzz: no working folder");
      std::abort();
    }
    setenv("HOME", pattern.c_str(), 1);
    folder_name() = pattern;
    std::atexit(remove_folder);
    return pattern;
  }();
  return folder;
}

void write_file(std::string_view name, std::string_view bytes) {
  const std::string path = work_folder() + "/" + std::string(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void remove_file(std::string_view name) {
  const std::string path = work_folder() + "/" + std::string(name);
  (void)::unlink(path.c_str());
}

void clear_folder() {
  DIR* dir = ::opendir(work_folder().c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.'))
      (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
  ::closedir(dir);
}

void fail(const char* file, int line, std::string_view what) {
  std::fprintf(stderr, "%s:%d: %.*s\n", file, line, static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace zorv::fuzz

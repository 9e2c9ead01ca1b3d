// Temporary folders and small file helpers for tests.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace zorv::test {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Changes the working folder for its lifetime and restores the previous one.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_text(const std::string& path);
// The text cut at every line feed (a last line without one counts; no empty piece after it).
std::vector<std::string> lines_of(std::string_view text);
// Whole file as bytes, or "" when it is missing or cannot be read.
std::string read_text_or_empty(const std::string& path);
// The newest damaged copy kept of path ("{path}.bad-{UTC time}"), "" when there is none.
std::string newest_damaged_copy(const std::string& path);
// Replaces the file with text; throws std::runtime_error on failure.
void write_text(const std::string& path, std::string_view text);
// The names in the folder, sorted (to compare before and after a run that should write nothing).
std::vector<std::string> folder_listing(const std::string& dir);

}  // namespace zorv::test

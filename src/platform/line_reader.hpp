// Reads a file line by line through one buffer, so memory follows the longest line rather than
// the file. Also reads a file's tail. One reader per thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace zorv {

class LineReader {
 public:
  struct Line {
    std::string_view text;  // without the line feed; valid until the next call
    bool had_lf = false;    // false only for a last piece the file ends without a line feed
  };

  // A file named by the operator: opened as open_bounded_file does (the error is its finished
  // sentence); reading stops with an error past max_bytes in all or at a line longer than
  // max_line bytes, so memory and time stay bounded whatever the file holds.
  static std::expected<LineReader, std::string> open_bounded(const std::string& path,
                                                             uint64_t max_bytes, size_t max_line);
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  // The next line; none at the end of the file. Error text: the system error text.
  std::expected<std::optional<Line>, std::string> next();

 private:
  explicit LineReader(int fd);
  int fd_ = -1;
  uint64_t max_bytes_ = UINT64_MAX;
  size_t max_line_ = SIZE_MAX;
  uint64_t read_ = 0;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

struct FileTail {
  std::string text;     // the last bytes of the file
  uint64_t offset = 0;  // where text starts in the file
  uint64_t size = 0;    // the file's size when it was read
};
// The last up to max_bytes of the file, opened as read_file opens it.
std::expected<FileTail, ReadError> read_file_tail(const std::string& path, size_t max_bytes);

}  // namespace zorv

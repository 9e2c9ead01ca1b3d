// Reads a file line by line through one buffer, so memory follows the longest line rather than
// the file. Also reads a file's tail. One reader per thread.
// The buffer is mapped from the system and unmapped with the reader, not taken from the heap: a
// check that reads the audit chain every few minutes on whichever pool thread is free would
// otherwise leave a megabyte resident in the heap of each thread it ever ran on.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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
  // The next lines into out, as many as are read already (at least one, at most out's size), all
  // valid until the next call: a caller can work on several at once. 0 at the end of the file.
  std::expected<size_t, std::string> next_lines(std::span<Line> out);

 private:
  explicit LineReader(int fd);
  int fd_ = -1;
  uint64_t max_bytes_ = UINT64_MAX;
  size_t max_line_ = SIZE_MAX;
  uint64_t read_ = 0;
  // Anonymous pages, zero until read into; grown by moving the first bytes to a larger map.
  class Pages {
   public:
    Pages() = default;
    Pages(Pages&& other) noexcept;
    Pages& operator=(Pages&&) = delete;
    ~Pages();
    char* data() const { return data_; }
    size_t size() const { return size_; }
    // Throws std::bad_alloc when the system has no room.
    void grow(size_t size, size_t keep);

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
  };
  Pages buf_;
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

#include "platform/line_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/files.hpp"

namespace zorv {

namespace {
// Small enough that what a read brings stays in the processor's nearer caches while its lines
// are worked on; a longer line grows the buffer past it.
constexpr size_t kChunk = 1 << 16;
}  // namespace

LineReader::Pages::Pages(Pages&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

LineReader::Pages::~Pages() {
  if (data_) ::munmap(data_, size_);
}

void LineReader::Pages::grow(size_t size, size_t keep) {
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  if (keep > 0) std::memcpy(map, data_, keep);
  if (data_) ::munmap(data_, size_);
  data_ = static_cast<char*>(map);
  size_ = size;
}

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(other.fd_),
      max_bytes_(other.max_bytes_),
      max_line_(other.max_line_),
      read_(other.read_),
      buf_(std::move(other.buf_)),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_) {
  other.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<LineReader, std::string> LineReader::open_bounded(const std::string& path,
                                                                uint64_t max_bytes,
                                                                size_t max_line) {
  auto fd = open_bounded_file(path, max_bytes);
  if (!fd) return std::unexpected(std::move(fd.error().text));
  // Read front to back once: let the kernel read ahead further.
  (void)::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  LineReader reader(*fd);
  reader.max_bytes_ = max_bytes;
  reader.max_line_ = max_line;
  return reader;
}

std::expected<std::optional<LineReader::Line>, std::string> LineReader::next() {
  // A read can bring a line's end with more than the bound of it: the bound is held to the byte.
  const auto too_long = [this] {
    return std::unexpected(fmt::format("a line is longer than {}", byte_size_text(max_line_)));
  };
  size_t scanned = begin_;
  for (;;) {
    if (scanned < end_) {
      const void* lf = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
      if (lf) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data());
        if (at - begin_ > max_line_) return too_long();
        Line line{std::string_view(buf_.data() + begin_, at - begin_), true};
        begin_ = at + 1;
        return line;
      }
      scanned = end_;
    }
    if (eof_) {
      if (begin_ == end_) return std::nullopt;
      if (end_ - begin_ > max_line_) return too_long();
      Line line{std::string_view(buf_.data() + begin_, end_ - begin_), false};
      begin_ = end_;
      return line;
    }
    // Keep the unfinished line at the front and read more behind it.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      scanned -= begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ - begin_ > max_line_) return too_long();
    if (buf_.size() < end_ + kChunk) buf_.grow(end_ + kChunk, end_);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<size_t>(n);
      read_ += static_cast<uint64_t>(n);
      if (read_ > max_bytes_)
        return std::unexpected(
            fmt::format("it grew past {} while being read", byte_size_text(max_bytes_)));
    }
  }
}

std::expected<size_t, std::string> LineReader::next_lines(std::span<Line> out) {
  if (out.empty()) return 0;
  // Only the first line may read more, which moves the buffer; the others are in it already.
  auto first = next();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return 0;
  out[0] = **first;
  size_t count = 1;
  while (count < out.size() && begin_ < end_) {
    const void* lf = std::memchr(buf_.data() + begin_, '\n', end_ - begin_);
    if (!lf) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data());
    if (at - begin_ > max_line_) break;  // the next call says so
    out[count++] = Line{std::string_view(buf_.data() + begin_, at - begin_), true};
    begin_ = at + 1;
  }
  return count;
}

std::expected<FileTail, ReadError> read_file_tail(const std::string& path, size_t max_bytes) {
  auto opened = open_bounded_file(path, UINT64_MAX);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ReadError{ReadErrorKind::Unreadable,
                                     fmt::format("cannot read {}: {}", path, os_error_text(err)),
                                     os_error_text(err)});
  }
  FileTail tail;
  tail.size = static_cast<uint64_t>(st.st_size);
  tail.offset = tail.size > max_bytes ? tail.size - max_bytes : 0;
  tail.text.resize(static_cast<size_t>(tail.size - tail.offset));
  size_t done = 0;
  while (done < tail.text.size()) {
    const ssize_t n = ::pread(fd, tail.text.data() + done, tail.text.size() - done,
                              static_cast<off_t>(tail.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{ReadErrorKind::Unreadable,
                                       fmt::format("cannot read {}: {}", path, os_error_text(err)),
                                       os_error_text(err)});
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(n);
  }
  tail.text.resize(done);
  ::close(fd);
  return tail;
}

}  // namespace zorv

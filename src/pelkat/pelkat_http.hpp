// The dashboard's own HTTP/1.1 head reading and parsing: the head is read in pieces until its
// blank line (CR LF CR LF or LF LF) within a byte cap, then split into method, path, query and
// headers without ever failing. Written here rather than with Beast's parser because heads that
// parser refuses still get an answer. Pure functions apart from the read function; thread-safe.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime.hpp"

namespace zorv {

inline constexpr size_t kMaxRequestHead = 16384;
inline constexpr size_t kHeadReadPiece = 4096;
inline constexpr size_t kMaxRequestHeaders = 100;

struct RequestHead {
  std::string method;
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // Values of every header of that (lower-case) name, in arrival order.
  std::vector<std::string_view> values(std::string_view name) const;
};

// Collects the pieces of one head.
class HeadScanner {
 public:
  enum class Status { kNeedMore, kDone, kTooLarge };
  explicit HeadScanner(size_t max_head = kMaxRequestHead) : max_(max_head) { buf_.reserve(2048); }
  Status feed(std::string_view piece);
  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }
  // Bytes came after the head's blank line.
  bool more() const { return more_; }

 private:
  size_t max_;
  std::string buf_;
  bool more_ = false;
};

struct HeadRead {
  enum class Kind { kHead, kTooLarge, kClosed };
  Kind kind = Kind::kClosed;
  std::string head;
  // The client sent bytes after the head, or may have: the read that ended the head filled its
  // piece, so more may wait unread.
  bool more = false;
};

// One read of at most buffer.size() bytes: the count (0 at the end of the stream) or -1 on an
// error.
using ReadSome = std::function<Task<long>(std::span<char> buffer)>;

Task<HeadRead> read_request_head(ReadSome read, size_t max_head = kMaxRequestHead);

RequestHead parse_request(std::string_view head_bytes);

// The raw value of the first parameter of that name ("&"-separated, nothing decoded).
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The head of one answer, with the fixed lines every answer carries.
std::string reply_head_text(std::string_view status, std::string_view content_type,
                            size_t body_size, std::string_view extra_lines);

}  // namespace zorv

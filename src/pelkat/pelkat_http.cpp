/*
 * Reads and splits the head of an HTTP request and writes the head of an answer. read_request_head
 * pulls pieces through the caller's read function into a HeadScanner until a blank line is found,
 * the cap is passed or the stream ends. parse_request turns head bytes into a RequestHead, whose
 * query string query_param can search. Parsing reports no errors: what cannot be split is skipped
 * or left at its default.
 */
#include "pelkat/pelkat_http.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "platform/text.hpp"

namespace zorv {

// The views point into headers, so they last only while this RequestHead lives unchanged. The name
// is compared exactly and must already be lower-case.
std::vector<std::string_view> RequestHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.push_back(v);
  return out;
}

HeadScanner::Status HeadScanner::feed(std::string_view piece) {
  const size_t old = buf_.size();
  buf_.append(piece);
  // A blank line can be split between two pieces, so the search steps back three bytes: with CR LF
  // CR already buffered and LF arriving, it starts at that first CR. Older bytes have been
  // searched before.
  const size_t from = old > 3 ? old - 3 : 0;
  size_t end = std::string::npos;
  if (const size_t crlf = buf_.find("\r\n\r\n", from); crlf != std::string::npos) end = crlf + 4;
  // The earlier of the two blank-line forms ends the head, since the bytes after it may contain
  // the other form.
  if (const size_t lf = buf_.find("\n\n", from); lf != std::string::npos && lf + 2 < end)
    end = lf + 2;
  if (end != std::string::npos) {
    // Measures the head alone, so body bytes that came in the same piece do not make it too large.
    if (end > max_) return Status::kTooLarge;
    more_ = buf_.size() > end;
    buf_.resize(end);
    return Status::kDone;
  }
  return buf_.size() > max_ ? Status::kTooLarge : Status::kNeedMore;
}

Task<HeadRead> read_request_head(ReadSome read, size_t max_head) {
  HeadScanner scanner(max_head);
  std::array<char, kHeadReadPiece> piece;
  for (;;) {
    std::span<char> buffer(piece.data(), piece.size());
    const long n = co_await read(buffer);
    if (n < 0) co_return HeadRead{HeadRead::Kind::kClosed, {}};
    if (n == 0) {
      // A stream that ends before any byte counts as closed; one that ends mid-head still yields
      // what arrived, without a blank line.
      if (scanner.bytes().empty()) co_return HeadRead{HeadRead::Kind::kClosed, {}};
      co_return HeadRead{HeadRead::Kind::kHead, scanner.take()};
    }
    switch (scanner.feed(std::string_view(piece.data(), static_cast<size_t>(n)))) {
      case HeadScanner::Status::kDone: {
        const bool more = scanner.more() || static_cast<size_t>(n) == buffer.size();
        co_return HeadRead{HeadRead::Kind::kHead, scanner.take(), more};
      }
      case HeadScanner::Status::kTooLarge:
        co_return HeadRead{HeadRead::Kind::kTooLarge, {}};
      case HeadScanner::Status::kNeedMore:
        break;
    }
  }
}

namespace {

// The code point at i of valid UTF-8 text and its length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  // The lead byte's top bits give the length: 110 means 2, 1110 means 3, the rest 4. For C3 A9,
  // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
  size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const auto [cp, len] = decode_at(line, i);
    if (is_white_space_code_point(cp)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Needs at <= text.size(), or substr throws. Without a further LF, at becomes size + 1, which is
// how the caller's loop sees the end.
std::string_view next_line(std::string_view text, size_t& at) {
  const size_t lf = text.find('\n', at);
  std::string_view line = text.substr(at, lf == std::string_view::npos ? text.npos : lf - at);
  at = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

RequestHead parse_request(std::string_view head_bytes) {
  // The views below point into this local copy, so every field of head has to be copied out as its
  // own string.
  const std::string text = utf8_lossy(head_bytes);
  const std::string_view view(text);
  RequestHead head;
  size_t at = 0;
  const auto request_line = words(next_line(view, at));
  if (!request_line.empty()) head.method = std::string(request_line[0]);
  if (request_line.size() >= 2) {
    const std::string_view target = request_line[1];
    const size_t q = target.find('?');
    head.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) head.query = std::string(target.substr(q + 1));
  }
  // Stops at the blank line, the end of the text or the header cap; headers past the cap are
  // dropped silently. Lines without a colon are skipped and do not count.
  while (at <= view.size() && head.headers.size() < kMaxRequestHeaders) {
    const std::string_view line = next_line(view, at);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(ascii_lower(trim_ws(line.substr(0, colon))),
                              std::string(trim_ws(line.substr(colon + 1))));
  }
  return head;
}

// A parameter without "=" gives an empty string, while an absent one gives nullopt. In
// "a=1&k&k=2", the name "k" finds the bare second piece and returns empty.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (piece.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

// extra_lines goes in verbatim before the fixed lines, so each line in it must end with CR LF. The
// fixed lines close the head with its blank line.
std::string reply_head_text(std::string_view status, std::string_view content_type,
                            size_t body_size, std::string_view extra_lines) {
  static constexpr std::string_view kFixedLines =
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Frame-Options: SAMEORIGIN\r\n"
      "Content-Security-Policy: default-src 'self'; script-src 'self' 'unsafe-inline'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
      "connect-src 'self'; manifest-src 'self'; worker-src 'self'; frame-ancestors 'self'; "
      "base-uri 'none'; form-action 'none'; object-src 'none'\r\n"
      "Connection: close\r\n\r\n";
  // Only a successful PNG may be cached, for 604800 seconds or seven days; every other answer is
  // no-store.
  const bool cached = content_type == "image/png" && status.starts_with("200");
  const std::string_view cache = cached ? "public, max-age=604800" : "no-store";
  char length[24];
  const auto [end, error] = std::to_chars(length, length + sizeof length, body_size);
  (void)error;
  // Built by appends into one buffer: every answer has a head, and this is its only cost.
  std::string head;
  head.reserve(128 + status.size() + content_type.size() + extra_lines.size() + kFixedLines.size());
  head.append("HTTP/1.1 ").append(status).append("\r\nContent-Type: ").append(content_type);
  head.append("\r\nContent-Length: ").append(length, end).append("\r\nCache-Control: ");
  head.append(cache).append("\r\n").append(extra_lines).append(kFixedLines);
  return head;
}

}  // namespace zorv

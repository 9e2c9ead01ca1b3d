#include "platform/canonical_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorv {

namespace {

constexpr int kMaxDepth = 64;

// How many bytes from i on are printable ASCII other than the quote and the backslash: the run
// a text holds until something needs a closer look. Sixteen bytes at a time where the machine
// can, since most of a record is text.
size_t plain_run(std::string_view s, size_t i) {
  const size_t start = i;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed bytes: everything from 0x80 up is below 0x20 too.
    const __m128i odd =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(odd);
    if (mask != 0) return i - start + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') break;
    ++i;
  }
  return i - start;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the canonical form writes lower case only
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  bool at_end() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A text; plain is set when it holds no escape. raw is the part between the quotes.
  bool string(std::string_view& raw, bool& plain) {
    if (!eat('"')) return false;
    const size_t start = i_;
    plain = true;
    for (;;) {
      i_ += plain_run(s_, i_);
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20 || c > 0x7E) return false;
      ++i_;
    }
    raw = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{':
        return object(depth + 1, nullptr);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string_view raw;
        bool plain;
        return string(raw, plain);
      }
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number(nullptr);
    }
  }

  // Integers only, in the form a writer gives them back: no leading zeros, no "-0", within the
  // 64-bit ranges (beyond them a reader makes a double, which the canonical form quotes).
  bool number(std::optional<uint64_t>* unsigned_value) {
    const bool negative = eat('-');
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const std::string_view digits = s_.substr(start, i_ - start);
    if (digits.empty()) return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    if (negative && digits == "0") return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
      return false;
    if (unsigned_value && !negative) {
      uint64_t v = 0;
      for (char d : digits) v = v * 10 + static_cast<uint64_t>(d - '0');
      *unsigned_value = v;
    }
    return true;
  }

  struct Top {
    CanonicalRecordScan scan;
    bool has_hash = false;
    bool has_prev = false;
    size_t hash_begin = 0, hash_end = 0;
    size_t members = 0;
    size_t hash_index = 0;
  };

  bool object(int depth, Top* top) {
    if (depth > kMaxDepth || !eat('{')) return false;
    if (eat('}')) return true;
    std::string_view previous;
    bool first = true;
    for (;;) {
      const size_t member_begin = i_;
      std::string_view key;
      bool plain;
      if (!string(key, plain) || !plain) return false;
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!eat(':')) return false;
      if (top && key == "hash") {
        std::string_view raw;
        if (!string(raw, plain) || !plain) return false;
        top->scan.hash = raw;
        top->has_hash = true;
        top->hash_begin = member_begin;
        top->hash_end = i_;
        top->hash_index = top->members;
      } else if (top && key == "prev_hash") {
        std::string_view raw;
        if (!string(raw, plain) || !plain) return false;
        top->scan.prev_hash = raw;
        top->has_prev = true;
      } else if (top && key == "seq" && i_ < s_.size() && s_[i_] != '-' && s_[i_] >= '0' &&
                 s_[i_] <= '9') {
        if (!number(&top->scan.seq)) return false;
      } else if (!value(depth)) {
        return false;
      }
      if (top) ++top->members;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

 private:
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool unit(uint32_t& v) {
    if (i_ + 6 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
    v = 0;
    for (size_t k = 2; k < 6; ++k) {
      const int h = hex_value(s_[i_ + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i_ += 6;
    return true;
  }

  // Only the escapes the canonical form writes, each where it writes it.
  bool escape() {
    if (i_ + 1 >= s_.size()) return false;
    switch (s_[i_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        i_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t v;
    if (!unit(v)) return false;
    if (v < 0x20) return v != 0x08 && v != 0x09 && v != 0x0A && v != 0x0C && v != 0x0D;
    if (v < 0x7F) return false;
    if (v >= 0xDC00 && v < 0xE000) return false;  // a low surrogate alone
    if (v >= 0xD800 && v < 0xDC00) {
      uint32_t low;
      return unit(low) && low >= 0xDC00 && low < 0xE000;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<CanonicalRecordScan> scan_canonical_record(std::string_view line) {
  Scanner scanner(line);
  Scanner::Top top;
  if (!scanner.object(1, &top) || !scanner.at_end()) return std::nullopt;
  if (!top.has_hash || !top.has_prev) return std::nullopt;
  CanonicalRecordScan scan = top.scan;
  if (top.members == 1) {
    scan.cut_begin = top.hash_begin;
    scan.cut_end = top.hash_end;
  } else if (top.hash_index == 0) {
    scan.cut_begin = top.hash_begin;
    scan.cut_end = top.hash_end + 1;  // the comma after it
  } else {
    scan.cut_begin = top.hash_begin - 1;  // the comma before it
    scan.cut_end = top.hash_end;
  }
  return scan;
}

}  // namespace zorv

#include "platform/canonical_scan.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zorv {

namespace {

constexpr int kMaxDepth = 64;

// Where the quotes and backslashes of a line stand, when the line holds only printable ASCII:
// then every text runs from its quote to the next quote no escape holds, and the scanner finds a
// text's end from one bit mask a 64-byte block instead of looking at the text's bytes.
struct QuoteIndex {
  static constexpr size_t kMaxBlocks = 128;  // longer lines take the byte-by-byte path
  uint64_t quotes[kMaxBlocks + 1];           // one past the last block: a stop bit
  uint64_t slashes[kMaxBlocks];              // the backslashes, when escapes is set
  bool escapes = false;
  uint32_t count = 0;  // the quotes

  // The first quote at or after i; past the line's end when there is none.
  size_t next(size_t i) const {
    size_t block = i >> 6;
    uint64_t bits = quotes[block] & (~uint64_t{0} << (i & 63));
    while (bits == 0) bits = quotes[++block];
    return (block << 6) + static_cast<size_t>(__builtin_ctzll(bits));
  }

  // No backslash in [from, to): a text there holds no escape.
  bool plain(size_t from, size_t to) const {
    if (!escapes || from >= to) return true;
    const size_t first = from >> 6, last = (to - 1) >> 6;
    const uint64_t head = ~uint64_t{0} << (from & 63);
    const uint64_t tail = ~uint64_t{0} >> (63 - ((to - 1) & 63));
    if (first == last) return (slashes[first] & head & tail) == 0;
    if (slashes[first] & head) return false;
    for (size_t b = first + 1; b < last; ++b)
      if (slashes[b]) return false;
    return (slashes[last] & tail) == 0;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the canonical form writes lower case only
}

// "\u" and four hex digits at i; its value.
bool unicode_unit(std::string_view s, size_t i, uint32_t& v) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

// The length of the escape at i (its backslash), when it is one the canonical form writes
// there; 0 when not.
size_t escape_size(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 0;
  switch (s[i + 1]) {
    case '"':
    case '\\':
    case 'b':
    case 't':
    case 'n':
    case 'f':
    case 'r':
      return 2;
    case 'u':
      break;
    default:
      return 0;
  }
  uint32_t v;
  if (!unicode_unit(s, i, v)) return 0;
  if (v < 0x20) return v != 0x08 && v != 0x09 && v != 0x0A && v != 0x0C && v != 0x0D ? 6 : 0;
  if (v < 0x7F) return 0;
  if (v >= 0xDC00 && v < 0xE000) return 0;  // a low surrogate alone
  if (v >= 0xD800 && v < 0xDC00) {
    uint32_t low;
    return unicode_unit(s, i + 6, low) && low >= 0xDC00 && low < 0xE000 ? 12 : 0;
  }
  return 6;
}

// The escapes of an indexed line, read from its start as a reader reads them inside its texts:
// false unless each is one the canonical form writes; the quotes they hold leave the index.
bool settle_escapes(std::string_view s, QuoteIndex& index) {
  const size_t blocks = (s.size() + 63) / 64;
  size_t free_from = 0;  // the first byte after the last escape read
  for (size_t b = 0; b < blocks; ++b) {
    for (uint64_t bits = index.slashes[b]; bits != 0; bits &= bits - 1) {
      const size_t at = (b << 6) + static_cast<size_t>(__builtin_ctzll(bits));
      if (at < free_from) continue;  // the second backslash of "\\"
      const size_t size = escape_size(s, at);
      if (size == 0) return false;
      if (s[at + 1] == '"') {
        index.quotes[(at + 1) >> 6] &= ~(uint64_t{1} << ((at + 1) & 63));
        --index.count;
      }
      free_from = at + size;
    }
  }
  return true;
}

#if defined(__x86_64__)
// The quotes among the 32 bytes at p, with the bytes' largest value less 0x20 gathered into
// highest and their backslashes into slashes.
__attribute__((target("avx2"))) inline uint64_t quote_bits_avx2(const char* p, __m256i& highest,
                                                                uint64_t& slashes) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // Less 0x20: printable ASCII becomes 0x00..0x5E, every other byte 0x5F or more.
  highest = _mm256_max_epu8(highest, _mm256_sub_epi8(v, _mm256_set1_epi8(0x20)));
  slashes =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
}

// index_quotes 32 bytes at a time, for a line of 64 bytes or more.
__attribute__((target("avx2,popcnt"))) bool index_quotes_avx2(std::string_view s,
                                                              QuoteIndex& index) {
  const size_t n = s.size();
  __m256i highest = _mm256_setzero_si256();
  uint64_t any_slash = 0, count = 0;
  size_t i = 0;
  uint64_t low = 0, high = 0;
  for (; i + 64 <= n; i += 64) {
    const uint64_t quotes = quote_bits_avx2(s.data() + i, highest, low) |
                            quote_bits_avx2(s.data() + i + 32, highest, high) << 32;
    index.quotes[i >> 6] = quotes;
    count += static_cast<uint64_t>(_mm_popcnt_u64(quotes));
    index.slashes[i >> 6] = low | high << 32;
    any_slash |= index.slashes[i >> 6];
  }
  if (i < n) {
    // The last bytes, read together with the ones before them: the line's last 64.
    const uint64_t last = quote_bits_avx2(s.data() + n - 64, highest, low) |
                          quote_bits_avx2(s.data() + n - 32, highest, high) << 32;
    index.quotes[i >> 6] = last >> (64 - (n - i));
    count += static_cast<uint64_t>(_mm_popcnt_u64(index.quotes[i >> 6]));
    index.slashes[i >> 6] = (low | high << 32) >> (64 - (n - i));
    any_slash |= index.slashes[i >> 6];
  }
  index.count = static_cast<uint32_t>(count);
  index.quotes[(n + 63) / 64] = 1;
  const __m256i limit = _mm256_set1_epi8(0x5E);
  const __m256i plain = _mm256_cmpeq_epi8(_mm256_max_epu8(highest, limit), limit);
  if (static_cast<uint32_t>(_mm256_movemask_epi8(plain)) != 0xFFFFFFFFu) return false;
  index.escapes = any_slash != 0;
  return !index.escapes || settle_escapes(s, index);
}
#endif

// False when the line holds a byte outside printable ASCII or an escape the canonical form does
// not write, or is too long to index.
bool index_quotes(std::string_view s, QuoteIndex& index) {
  const size_t n = s.size();
  const size_t blocks = (n + 63) / 64;
  if (blocks > QuoteIndex::kMaxBlocks) return false;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 64) return index_quotes_avx2(s, index);
#endif
  size_t i = 0;
  uint64_t word = 0, slash_word = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    // Less 0x20: printable ASCII becomes 0x00..0x5E, every other byte 0x5F or more.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i quote = _mm_set1_epi8('"');
    __m128i highest = _mm_setzero_si128();
    uint64_t slash_bits = 0;
    const auto chunk = [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      highest = _mm_max_epu8(highest, _mm_sub_epi8(v, space));
      slash_bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
      return static_cast<uint64_t>(
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))));
    };
    for (; i + 64 <= n; i += 64) {
      uint64_t quotes = 0, slashes = 0;
      for (size_t k = 0; k < 64; k += 16) {
        quotes |= chunk(s.data() + i + k) << k;
        slashes |= slash_bits << k;
      }
      index.quotes[i >> 6] = quotes;
      index.slashes[i >> 6] = slashes;
    }
    for (; i + 16 <= n; i += 16) {
      word |= chunk(s.data() + i) << (i & 63);
      slash_word |= slash_bits << (i & 63);
    }
    if (i < n) {
      // The last bytes, read together with the ones before them.
      word |= (chunk(s.data() + n - 16) >> (16 - (n - i))) << (i & 63);
      slash_word |= (slash_bits >> (16 - (n - i))) << (i & 63);
      i = n;
    }
    const __m128i limit = _mm_set1_epi8(0x5E);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(highest, limit), limit)) != 0xFFFF)
      return false;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7E) return false;
    if (c == '"') word |= uint64_t{1} << (i & 63);
    if (c == '\\') slash_word |= uint64_t{1} << (i & 63);
    if ((i & 63) == 63) {
      index.quotes[i >> 6] = word;
      index.slashes[i >> 6] = slash_word;
      word = slash_word = 0;
    }
  }
  if (n & 63) {
    index.quotes[n >> 6] = word;
    index.slashes[n >> 6] = slash_word;
  }
  index.quotes[blocks] = 1;
  uint64_t any_slash = 0;
  index.count = 0;
  for (size_t b = 0; b < blocks; ++b) {
    any_slash |= index.slashes[b];
    index.count += static_cast<uint32_t>(__builtin_popcountll(index.quotes[b]));
  }
  index.escapes = any_slash != 0;
  return !index.escapes || settle_escapes(s, index);
}

// Byte order of two keys, shorter first when one starts the other; keys mostly differ early.
inline bool key_less(std::string_view a, std::string_view b) {
  // The first bytes decide most pairs.
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
  return a.size() < b.size();
}

template <size_t N>
inline bool key_is(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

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

class Scanner {
 public:
  // With quotes, the line was indexed: it is printable ASCII throughout, its escapes are ones the
  // canonical form writes, and a text ends at the next quote the index holds.
  Scanner(std::string_view text, const QuoteIndex* quotes) : s_(text), quotes_(quotes) {}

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
    if (quotes_) {
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      const size_t end = quotes_->next(i_ + 1);
      if (end >= s_.size()) return false;
      raw = s_.substr(i_ + 1, end - i_ - 1);
      plain = quotes_->plain(i_ + 1, end);
      i_ = end + 1;
      return true;
    }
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
      if (!first && !key_less(previous, key)) return false;
      previous = key;
      first = false;
      if (!eat(':')) return false;
      if (top && key_is(key, "hash")) {
        std::string_view raw;
        if (!string(raw, plain) || !plain) return false;
        top->scan.hash = raw;
        top->has_hash = true;
        top->hash_begin = member_begin;
        top->hash_end = i_;
        top->hash_index = top->members;
      } else if (top && key_is(key, "prev_hash")) {
        std::string_view raw;
        if (!string(raw, plain) || !plain) return false;
        top->scan.prev_hash = raw;
        top->has_prev = true;
      } else if (top && key_is(key, "seq") && i_ < s_.size() && s_[i_] != '-' && s_[i_] >= '0' &&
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

  // Only the escapes the canonical form writes, each where it writes it.
  bool escape() {
    const size_t size = escape_size(s_, i_);
    i_ += size;
    return size != 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  const QuoteIndex* quotes_ = nullptr;
};

// Where the hash member is cut from a record of members members, the hash the index-th.
void set_cut(CanonicalRecordScan& scan, size_t members, size_t index, size_t begin, size_t end) {
  if (members == 1) {
    scan.cut_begin = begin;
    scan.cut_end = end;
  } else if (index == 0) {
    scan.cut_begin = begin;
    scan.cut_end = end + 1;  // the comma after it
  } else {
    scan.cut_begin = begin - 1;  // the comma before it
    scan.cut_end = end;
  }
}

// The quotes of an indexed line in order, one set bit at a time: finding the next costs no load
// that waits on the one before, so the walk below is not held up by its own positions.
class QuoteCursor {
 public:
  explicit QuoteCursor(const QuoteIndex& index) : index_(index), bits_(index.quotes[0]) {}
  // The next quote; past the line's end after the last.
  size_t next() {
    while (bits_ == 0) bits_ = index_.quotes[++block_];
    const size_t at = (block_ << 6) + static_cast<size_t>(__builtin_ctzll(bits_));
    bits_ &= bits_ - 1;
    return at;
  }

 private:
  const QuoteIndex& index_;
  uint64_t bits_;
  size_t block_ = 0;
};

// An integer at i in the form a writer gives it back (no leading zeros, no "-0", nothing of a
// double after it), of at most 18 digits: beyond them the range needs the scanner's closer look.
// Where it ends, or 0 when it is not one; value is its magnitude.
size_t flat_integer(const char* p, size_t n, size_t i, uint64_t& value) {
  const size_t start = p[i] == '-' ? i + 1 : i;
  size_t j = start;
  uint64_t v = 0;
  while (j < n && p[j] >= '0' && p[j] <= '9') v = v * 10 + static_cast<uint64_t>(p[j++] - '0');
  const size_t digits = j - start;
  if (digits == 0 || digits > 18 || (digits > 1 && p[start] == '0')) return 0;
  if (start != i && digits == 1 && p[start] == '0') return 0;
  if (j < n && (p[j] == '.' || p[j] == 'e' || p[j] == 'E')) return 0;
  value = v;
  return j;
}

// true, false or null at i, by its first byte c. Where it ends, or 0.
size_t flat_word(std::string_view line, size_t i, char c) {
  const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  return line.substr(i, word.size()) == word ? i + word.size() : 0;
}

// The members of a flat record as the scanner found them: where each begins (its "{" or ","),
// where its value begins, and the value's kind.
struct FlatShape {
  static constexpr size_t kMost = 32;
  size_t count = 0;
  bool fits = true;
  uint32_t begin[kMost], value[kMost];
  char kind[kMost];
  size_t hash = 0, prev_hash = 0, seq = kMost;

  void add(size_t member_begin, size_t value_begin, char first) {
    if (count == kMost) {
      fits = false;
      return;
    }
    begin[count] = static_cast<uint32_t>(member_begin);
    value[count] = static_cast<uint32_t>(value_begin);
    kind[count] = first == '-' || (first >= '0' && first <= '9') ? '0' : first;
    ++count;
  }
};

// The usual record on an indexed line: one flat object whose values are texts, integers,
// true, false or null. True only when the line is canonical, with scan filled as the scanner
// fills it and shape with its members; false means "not sure", and the scanner decides.
bool flat_record(std::string_view line, const QuoteIndex& quotes, CanonicalRecordScan& scan,
                 FlatShape* shape) {
  const char* p = line.data();
  const size_t n = line.size();
  if (n < 2 || p[0] != '{') return false;
  QuoteCursor cursor(quotes);
  size_t key_at = 1, members = 0;
  size_t hash_begin = 0, hash_end = 0, hash_index = 0;
  bool has_hash = false, has_prev = false;
  std::string_view previous;
  for (;;) {
    // The key: a text from this quote to the next. No quote stands between texts. A line cut
    // after a comma ends at key_at, where a line of whole blocks has its stop bit: the cursor
    // must not take that for a quote and read on past it.
    if (key_at >= n || cursor.next() != key_at) return false;
    const size_t key_end = cursor.next();
    if (key_end + 2 >= n || p[key_end + 1] != ':') return false;
    const std::string_view key(p + key_at + 1, key_end - key_at - 1);
    if (!quotes.plain(key_at + 1, key_end)) return false;  // a key is read only when plain
    if (members > 0 && !key_less(previous, key)) return false;
    previous = key;
    // Only keys of these lengths can be the members the verifier reads.
    const bool special = key.size() == 3 || key.size() == 4 || key.size() == 9;
    size_t i = key_end + 2;
    const char c = p[i];
    if (shape) shape->add(key_at - 1, i, c);
    if (c == '"') {
      cursor.next();  // this very quote
      const size_t end = cursor.next();
      if (end >= n) return false;
      if (special) {
        const std::string_view raw(p + i + 1, end - i - 1);
        if ((key_is(key, "hash") || key_is(key, "prev_hash")) && !quotes.plain(i + 1, end))
          return false;
        if (key_is(key, "hash")) {
          scan.hash = raw;
          has_hash = true;
          hash_begin = key_at;
          hash_end = end + 1;
          hash_index = members;
        } else if (key_is(key, "prev_hash")) {
          scan.prev_hash = raw;
          has_prev = true;
          if (shape) shape->prev_hash = members;
        }
      }
      i = end + 1;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      if (special && (key_is(key, "hash") || key_is(key, "prev_hash"))) return false;
      uint64_t v = 0;
      const size_t j = flat_integer(p, n, i, v);
      if (j == 0) return false;
      if (special && key_is(key, "seq")) {
        if (c != '-') scan.seq = v;
        if (shape) shape->seq = members;
      }
      i = j;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (special && (key_is(key, "hash") || key_is(key, "prev_hash"))) return false;
      i = flat_word(line, i, c);
      if (i == 0) return false;
    } else {
      return false;  // a nested value, or no value
    }
    ++members;
    if (i >= n) return false;
    if (p[i] == ',') {
      key_at = i + 1;
      continue;
    }
    if (p[i] != '}' || i + 1 != n || !has_hash || !has_prev) return false;
    set_cut(scan, members, hash_index, hash_begin, hash_end);
    if (shape) shape->hash = hash_index;
    return true;
  }
}

// The same bytes at line and in want (size of them), where the line has room from line on.
inline bool same_bytes(const char* line, size_t room, const char* want, size_t size) {
#if defined(__SSE2__)
  if (size <= 16 && room >= 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(want));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
    const unsigned mask = (1u << size) - 1;
    return (equal & mask) == mask;
  }
#endif
  return room >= size && std::memcmp(line, want, size) == 0;
}

// The line against the members kept: the same keys in the same order, each value of the kind
// kept and in the form flat_record takes. True only when flat_record would take the line with
// the same scan; false means "not sure". Every place is found from the quotes in turn, not from
// where the member before ended, so the checks of one member need not wait on the last.
bool kept_shape(std::string_view line, const QuoteIndex& quotes, const char* prefixes,
                const uint16_t* prefix_at, const uint8_t* prefix_size, const char* kind,
                size_t members, size_t hash, size_t prev_hash, size_t seq,
                CanonicalRecordScan& scan) {
  const char* p = line.data();
  const size_t n = line.size();
  if (n < 2 || p[n - 1] != '}') return false;
  QuoteCursor cursor(quotes);
  size_t hash_begin = 0, hash_end = 0;
  // A text ends the member before at its closing quote; a number, true, false or null ends it
  // where the next member begins, so it is read once that is known.
  size_t text_end = 0;     // one past the last text's closing quote; "{" for the first member
  size_t open = SIZE_MAX;  // where a value of the other kinds begins, till its end is known
  const auto other_value = [&](size_t m, size_t from, size_t to) {
    if (kind[m] != '0') return p[from] == kind[m] && flat_word(line, from, kind[m]) == to;
    uint64_t v = 0;
    if (flat_integer(p, n, from, v) != to) return false;
    if (m == seq && p[from] != '-') scan.seq = v;
    return true;
  };
  for (size_t m = 0; m < members; ++m) {
    // The "{" or "," and the key with its quotes and colon: a value and the brace follow.
    const size_t key = cursor.next();
    const size_t begin = key - 1;  // the first member's key is at 1
    if (open != SIZE_MAX ? key == 0 || !other_value(m - 1, open, begin) : begin != text_end)
      return false;
    const size_t size = prefix_size[m];
    if (begin + size + 1 >= n || !same_bytes(p + begin, n - begin, prefixes + prefix_at[m], size))
      return false;
    cursor.next();  // the key's closing quote, the prefix's last but one byte
    const size_t value = begin + size;
    if (kind[m] != '"') {
      open = value;
      continue;
    }
    open = SIZE_MAX;
    if (cursor.next() != value) return false;
    const size_t end = cursor.next();
    if (end >= n) return false;
    if (m == hash || m == prev_hash) {
      if (!quotes.plain(value + 1, end)) return false;
      const std::string_view raw(p + value + 1, end - value - 1);
      if (m == hash) {
        scan.hash = raw;
        hash_begin = begin + 1;
        hash_end = end + 1;
      } else {
        scan.prev_hash = raw;
      }
    }
    text_end = end + 1;
  }
  // The closing brace, checked above, ends the last value.
  if (open != SIZE_MAX ? !other_value(members - 1, open, n - 1) : text_end != n - 1) return false;
  set_cut(scan, members, hash, hash_begin, hash_end);
  return true;
}

// Bytes 1 to 8 of the line, those there are.
uint64_t line_head(std::string_view line) {
  uint64_t head = 0;
  if (line.size() > 1) std::memcpy(&head, line.data() + 1, std::min<size_t>(8, line.size() - 1));
  return head;
}

// What scan_canonical_record answers, into result; shape as flat_record fills it when given.
void scan_into(std::string_view line, const QuoteIndex& index, bool indexed,
               std::optional<CanonicalRecordScan>& result, FlatShape* shape) {
  if (indexed && flat_record(line, index, *result, shape)) return;
  if (shape) shape->count = 0;
  *result = CanonicalRecordScan{};
  Scanner scanner(line, indexed ? &index : nullptr);
  Scanner::Top top;
  if (!scanner.object(1, &top) || !scanner.at_end() || !top.has_hash || !top.has_prev) {
    result.reset();
    return;
  }
  CanonicalRecordScan& scan = *result;
  scan.hash = top.scan.hash;
  scan.prev_hash = top.scan.prev_hash;
  scan.seq = top.scan.seq;
  set_cut(scan, top.members, top.hash_index, top.hash_begin, top.hash_end);
}

}  // namespace

std::optional<CanonicalRecordScan> scan_canonical_record(std::string_view line) {
  // One result returned on every path, so it is built in the caller's place, not copied there.
  std::optional<CanonicalRecordScan> result(std::in_place);
  QuoteIndex index;
  const bool indexed = index_quotes(line, index);
  scan_into(line, index, indexed, result, nullptr);
  return result;
}

std::optional<CanonicalRecordScan> CanonicalRecordScanner::scan(std::string_view line) {
  std::optional<CanonicalRecordScan> result(std::in_place);
  QuoteIndex index;
  const bool indexed = index_quotes(line, index);
  const uint32_t quotes = indexed ? index.count : 0;
  const uint64_t head = line_head(line);
  if (indexed) {
    // A line of a kept shape holds as many quotes as the line it was kept from, and begins with
    // the same key.
    for (Shape& kept : shapes_) {
      if (kept.members == 0 || kept.quotes != quotes || kept.head != head) continue;
      if (kept_shape(line, index, kept.prefixes, kept.prefix_at, kept.prefix_size, kept.kind,
                     kept.members, kept.hash, kept.prev_hash, kept.seq, *result)) {
        kept.used = ++uses_;
        return result;
      }
      *result = CanonicalRecordScan{};
    }
  }
  FlatShape shape;
  scan_into(line, index, indexed, result, &shape);
  if (shape.count == 0) return result;  // not a flat record
  // Keep this record's members, when they fit, in place of the shape unused longest.
  if (!shape.fits || shape.count > kMembers) return result;
  Shape* slot = &shapes_[0];
  for (Shape& kept : shapes_)
    if (kept.used < slot->used) slot = &kept;
  slot->members = 0;
  size_t used = 0;
  for (size_t m = 0; m < shape.count; ++m) {
    const size_t size = shape.value[m] - shape.begin[m];
    if (size > 255 || used + size > kBytes) return result;
    std::memcpy(slot->prefixes + used, line.data() + shape.begin[m], size);
    slot->prefix_at[m] = static_cast<uint16_t>(used);
    slot->prefix_size[m] = static_cast<uint8_t>(size);
    slot->kind[m] = shape.kind[m];
    used += size;
  }
  slot->hash = shape.hash;
  slot->prev_hash = shape.prev_hash;
  slot->seq = shape.seq < kMembers ? shape.seq : kMembers;
  slot->quotes = quotes;
  slot->head = head;
  slot->used = ++uses_;
  slot->members = shape.count;
  return result;
}

}  // namespace zorv

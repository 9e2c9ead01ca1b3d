// Recognises a record line that is already its own canonical JSON text, so a chain verifier
// can hash the line's bytes instead of parsing and re-writing it. Pure; safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorv {

struct CanonicalRecordScan {
  std::string_view hash;        // member "hash", a text without escapes
  std::string_view prev_hash;   // member "prev_hash", a text without escapes
  std::optional<uint64_t> seq;  // member "seq" when it is a non-negative integer
  // The bytes to leave out for the canonical text of the record without "hash": the member
  // and one comma beside it.
  size_t cut_begin = 0;
  size_t cut_end = 0;
};

// Some only when the line is exactly canonical_json of what a JSON reader makes of it (pure
// ASCII, no white space, keys plain and in strictly ascending byte order, integers that stay
// integers, every character escaped as the canonical form escapes it) and its "hash" and
// "prev_hash" are plain texts. None means: parse the line the ordinary way.
std::optional<CanonicalRecordScan> scan_canonical_record(std::string_view line);

// scan_canonical_record with the same answers, quicker over records that share their members:
// it keeps the keys and kinds of value of the last few flat records of different shapes it took,
// and a line with the members of one of them in that order is checked byte for byte against them
// instead of being walked afresh. One per thread.
class CanonicalRecordScanner {
 public:
  std::optional<CanonicalRecordScan> scan(std::string_view line);

 private:
  static constexpr size_t kMembers = 32;
  static constexpr size_t kBytes = 512;
  // A log's records come in a few dozen shapes, most of them often.
  static constexpr size_t kShapes = 32;
  struct Shape {
    // Each member's text from the "{" or "," before its key through the ":" after it.
    char prefixes[kBytes + 16] = {};
    uint16_t prefix_at[kMembers] = {};
    uint8_t prefix_size[kMembers] = {};
    char kind[kMembers] = {};  // the value's first byte: '"', '0' for a number, 't', 'f' or 'n'
    size_t members = 0;        // none kept while 0
    size_t hash = 0, prev_hash = 0, seq = kMembers;  // which members they are
    uint32_t quotes = 0;  // how many quotes a line of this shape holds outside escapes
    uint64_t head = 0;    // the line's bytes 1 to 8, which hold most of its first key
    uint64_t used = 0;    // when it last served: the one unused longest gives way
  };
  Shape shapes_[kShapes];
  uint64_t uses_ = 0;
};

}  // namespace zorv

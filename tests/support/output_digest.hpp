// Fixed expected outputs too long to write out in a test: the first 16 hex digits of their
// SHA-256, and the outcome of a run of cases kept as one such digest per case.
#pragma once
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace zorv::test {

inline std::string short_digest(std::string_view bytes) { return sha256_hex(bytes).substr(0, 16); }

// Appends one field of an outcome, its length first, so that no two outcomes read alike.
inline void add_field(std::string& outcome, std::string_view field) {
  outcome += std::to_string(field.size());
  outcome += ':';
  outcome += field;
}

}  // namespace zorv::test

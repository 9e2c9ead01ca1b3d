// Named dashboard keys: their form, how a new key and secret are drawn, how a presented text
// splits into key id and secret, and the stored hash. Pure functions apart from the random
// source; thread-safe.
//
// A key is prefix (4) + id (10, lower-case Crockford base32) + "_" + secret (43, base64url).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace zorv {

// These three never change once keys exist: a different prefix stops every issued key from
// parsing, a different key label makes every stored hash useless.
inline constexpr std::string_view kDashboardKeyPrefix = "zpk_";
inline constexpr std::string_view kDashboardKeyLabel = "zorv-pelkat-key-v1";  // 18 bytes
inline constexpr std::string_view kKeySecretLabel = "zorv-pelkat-secret-v1";  // 21 bytes
inline constexpr std::string_view kKeyIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
inline constexpr size_t kDashboardKeyLength = 58;
inline constexpr size_t kKeyIdLength = 10;
inline constexpr size_t kKeySecretLength = 43;

// Draws count bytes from a cryptographic source; an error text when it cannot.
using RandomSource = std::function<std::expected<std::string, std::string>(size_t count)>;
// The operating system's source.
const RandomSource& os_random_source();

// 16 random bytes with the UUID version-4 and variant bits set.
std::expected<std::string, std::string> random_uuid_bytes(const RandomSource& random);

struct MadeDashboardKey {
  std::string id;   // 10 characters
  std::string key;  // 58 characters
};
std::expected<MadeDashboardKey, std::string> make_dashboard_key(
    const RandomSource& random = os_random_source());
// A new 43-character secret (also for rotating a key under its old id).
std::expected<std::string, std::string> make_key_secret(
    const RandomSource& random = os_random_source());
// "{prefix}{id}_{secret}"
std::string join_dashboard_key(std::string_view id, std::string_view secret);

// Ten characters; character k is alphabet[(v >> 5k) & 31].
std::string key_id_text(uint64_t v);

// SHA-256 over key label, 0, id, 0, secret.
Sha256Digest dashboard_key_hash(std::string_view id, std::string_view secret);

struct ParsedDashboardKey {
  std::string id;      // empty when the text is not a well-formed key
  std::string secret;  // then the whole text
};
ParsedDashboardKey parse_dashboard_key(std::string_view text);

// base64url without padding (RFC 4648 section 5).
std::string base64url_nopad(std::string_view bytes);

// Equal-length comparison whose time does not depend on where the texts differ; texts of
// different lengths compare over the longer length and never match.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zorv

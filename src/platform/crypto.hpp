// Digests, MACs, randomness and byte-text forms over OpenSSL. Thread-safe.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha1Digest = std::array<uint8_t, 20>;

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// The digest's 64 lower-case hex digits into out (no allocation).
void sha256_hex_into(const Sha256Digest& digest, char (&out)[64]);

// SHA-256 over bytes given in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  alignas(8) unsigned char state_[128];
};
// One message given as two pieces hashed one after the other: a record around a member it
// leaves out.
struct Sha256Message {
  std::string_view head, tail;
};
// The digest of each message into digests (as many as there are messages). Short messages are
// hashed side by side: sixteen at a time in the lanes of 512-bit registers where the processor
// has them and there are enough messages, else two at a time on its SHA extensions.
void sha256_each(std::span<const Sha256Message> messages, std::span<Sha256Digest> digests);

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// SHA-1 and HMAC-SHA1, for the one venue whose request signature still uses them.
Sha1Digest sha1_digest(std::string_view bytes);
std::string hmac_sha1_hex(std::string_view key, std::string_view message);  // 40 lower-case digits

// Cryptographically strong random bytes; aborts the process only if the OS source fails.
std::string random_bytes(size_t count);
// The same bytes, or an error text when the OS source fails (for callers that can refuse).
std::expected<std::string, std::string> try_random_bytes(size_t count);
// Random UUID version 4, lower-case "8-4-4-4-12".
std::string uuid_v4();

std::string hex_encode(std::string_view bytes);               // lower case
std::optional<std::string> hex_decode(std::string_view hex);  // even length, either case
std::string base64_encode(std::string_view bytes);            // standard alphabet, padded
std::optional<std::string> base64_decode(std::string_view text);

// Ed25519 signature check (public key 32 bytes, signature 64 bytes).
bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature);

}  // namespace zorv

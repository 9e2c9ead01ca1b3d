/*
 * Makes, splits and hashes named dashboard keys. make_dashboard_key draws one block of random
 * bytes for the id and, through make_key_secret, three more for the secret; a failed draw is
 * passed up as its error text and no partial key is returned. parse_dashboard_key undoes
 * join_dashboard_key, and dashboard_key_hash reduces the two parts to one digest.
 */
#include "pelkat/pelkat_keys.hpp"

#include <openssl/crypto.h>

namespace zorv {

static_assert(kDashboardKeyPrefix.size() == 4);
static_assert(kDashboardKeyLabel.size() == 18);
static_assert(kKeySecretLabel.size() == 21);
static_assert(kKeyIdAlphabet.size() == 32);
// 4 + 10 + 1 + 43 = 58. parse_dashboard_key relies on this sum for its fixed offsets.
static_assert(kDashboardKeyPrefix.size() + kKeyIdLength + 1 + kKeySecretLength ==
              kDashboardKeyLength);

const RandomSource& os_random_source() {
  static const RandomSource source = [](size_t count) { return try_random_bytes(count); };
  return source;
}

std::expected<std::string, std::string> random_uuid_bytes(const RandomSource& random) {
  auto bytes = random(16);
  if (!bytes) return std::unexpected(bytes.error());
  // The source is a caller-supplied function, so its length is checked before bytes 6 and 8 are
  // touched.
  if (bytes->size() != 16) return std::unexpected("the system's random source failed");
  std::string& b = *bytes;
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xAB turns into
  // 0x4B, 0xFF into 0xBF. That leaves 122 random bits.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  return std::move(b);
}

// The lowest five bits come first, and only the low 50 bits of v are used. For v = 33 the first
// two characters are both "1" and the other eight "0".
std::string key_id_text(uint64_t v) {
  std::string out(kKeyIdLength, '0');
  for (size_t k = 0; k < kKeyIdLength; ++k) out[k] = kKeyIdAlphabet[(v >> (5 * k)) & 31];
  return out;
}

std::string base64url_nopad(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One leftover byte gives two characters and two give three, with zero bits filling the last
  // one. A 32-byte digest is ten full groups plus two bytes, so 40 + 3 = 43 characters.
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

// Hashes the label, a zero byte and three 16-byte draws, then encodes the 32-byte digest, which is
// what fixes the secret's length at 43.
std::expected<std::string, std::string> make_key_secret(const RandomSource& random) {
  std::string input(kKeySecretLabel);
  input.push_back('\0');
  for (int i = 0; i < 3; ++i) {
    auto u = random_uuid_bytes(random);
    if (!u) return std::unexpected(u.error());
    input += *u;
  }
  const Sha256Digest digest = sha256(input);
  OPENSSL_cleanse(input.data(), input.size());
  return base64url_nopad(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string join_dashboard_key(std::string_view id, std::string_view secret) {
  std::string key(kDashboardKeyPrefix);
  key += id;
  key.push_back('_');
  key += secret;
  return key;
}

std::expected<MadeDashboardKey, std::string> make_dashboard_key(const RandomSource& random) {
  auto u = random_uuid_bytes(random);
  if (!u) return std::unexpected(u.error());
  // The id comes from a draw of its own, so it tells nothing about the secret. The digest's first
  // eight bytes are read as a big-endian number.
  const Sha256Digest digest = sha256(*u);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<size_t>(i)];
  auto secret = make_key_secret(random);
  if (!secret) return std::unexpected(secret.error());
  MadeDashboardKey made;
  made.id = key_id_text(v);
  made.key = join_dashboard_key(made.id, *secret);
  return made;
}

Sha256Digest dashboard_key_hash(std::string_view id, std::string_view secret) {
  std::string input;
  // With the full size reserved up front the buffer never moves, so the cleanse below overwrites
  // the only copy of the secret made here.
  input.reserve(kDashboardKeyLabel.size() + 2 + id.size() + secret.size());
  input += kDashboardKeyLabel;
  input.push_back('\0');
  input += id;
  // The zero bytes mark where the parts end; without them id "ab" with secret "c" would hash like
  // id "a" with secret "bc".
  input.push_back('\0');
  input += secret;
  const Sha256Digest digest = sha256(input);
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

namespace {

bool in_id_alphabet(char c) { return kKeyIdAlphabet.find(c) != std::string_view::npos; }

bool is_secret_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

ParsedDashboardKey parse_dashboard_key(std::string_view text) {
  const size_t id_at = kDashboardKeyPrefix.size();
  const size_t sep_at = id_at + kKeyIdLength;
  // The length test must come first, because it is what makes reading text[sep_at] valid. The id
  // sits at 4 to 13, the underscore at 14 and the secret at 15 to 57.
  bool ok = text.size() == kDashboardKeyLength && text.starts_with(kDashboardKeyPrefix) &&
            text[sep_at] == '_';
  for (size_t i = id_at; ok && i < sep_at; ++i) ok = in_id_alphabet(text[i]);
  for (size_t i = sep_at + 1; ok && i < text.size(); ++i) ok = is_secret_char(text[i]);
  if (!ok) return {std::string(), std::string(text)};
  return {std::string(text.substr(id_at, kKeyIdLength)), std::string(text.substr(sep_at + 1))};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  // A length difference is recorded at once, since missing bytes read as 0 below and a text would
  // otherwise equal itself with a zero byte added.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  // Keeps the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace zorv

// Named dashboard keys: form, parsing, hashing and the random source.
#include <gtest/gtest.h>

#include <set>

#include "pelkat/pelkat_keys.hpp"

namespace zorv {
namespace {

// 4 characters of prefix, 10 of id, an underscore and 43 of secret make 58. The id starts at index
// 4, the underscore is at 14 and the secret starts at 15; the cases below cut at these places.
std::string well_formed() {
  return std::string(kDashboardKeyPrefix) + "0123456789" + "_" + std::string(43, 'A');
}

TEST(DashboardKeys, ConstantsHaveTheirLengths) {
  EXPECT_EQ(kDashboardKeyPrefix.size(), 4u);
  EXPECT_EQ(kDashboardKeyLabel.size(), 18u);
  EXPECT_EQ(kKeySecretLabel.size(), 21u);
  // The two labels keep the digests apart: bytes hashed for a key can never equal those hashed for
  // a secret.
  EXPECT_NE(kDashboardKeyLabel, kKeySecretLabel);
  for (char c : kDashboardKeyPrefix)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
}

TEST(DashboardKeys, WellFormedKeyParsesIntoItsParts) {
  const auto p = parse_dashboard_key(well_formed());
  EXPECT_EQ(p.id, "0123456789");
  EXPECT_EQ(p.secret, std::string(43, 'A'));
}

// A text that breaks the form in any of these ways is not rejected: it comes back whole as the
// secret, with an empty id. Callers tell the two kinds apart by the id.
TEST(DashboardKeys, MalformedTextsParseAsWholeText) {
  const std::string good = well_formed();
  // Each case breaks one rule: the length, the id's alphabet, which has no capitals, i or l, the
  // secret's alphabet, or the underscore at index 14.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"57 characters", good.substr(0, 57)},
      {"59 characters", good + "A"},
      {"upper-case id character",
       std::string(kDashboardKeyPrefix) + "012345678A_" + std::string(43, 'A')},
      {"i in the id", std::string(kDashboardKeyPrefix) + "01234567i9_" + std::string(43, 'A')},
      {"l in the id", std::string(kDashboardKeyPrefix) + "0123l56789_" + std::string(43, 'A')},
      {"plus in the secret", good.substr(0, 57) + "+"},
      {"slash in the secret", good.substr(0, 20) + "/" + good.substr(21)},
      {"no underscore after the id", good.substr(0, 14) + "A" + good.substr(15)},
      {"empty", ""},
  };
  for (size_t i = 0; i < 4; ++i) {
    std::string changed = good;
    // Picks a character that differs from the one in place, so the prefix is really changed.
    changed[i] = changed[i] == 'x' ? 'y' : 'x';
    cases.push_back({"prefix byte " + std::to_string(i), changed});
  }
  for (const auto& [name, text] : cases) {
    const auto p = parse_dashboard_key(text);
    EXPECT_EQ(p.id, "") << name;
    EXPECT_EQ(p.secret, text) << name;
  }
}

TEST(DashboardKeys, ThousandMadeKeysAreWellFormedAndDistinct) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    auto made = make_dashboard_key();
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->key.size(), 58u);
    ASSERT_EQ(made->id.size(), 10u);
    EXPECT_TRUE(made->key.starts_with(kDashboardKeyPrefix));
    const auto p = parse_dashboard_key(made->key);
    ASSERT_EQ(p.id, made->id) << made->key;
    // Joining is the exact reverse of parsing.
    EXPECT_EQ(made->key, join_dashboard_key(p.id, p.secret));
    EXPECT_EQ(p.secret.size(), 43u);
    ids.insert(made->id);
  }
  // With 2^50 possible ids, a repeat among 1000 evenly drawn ones has a chance of about one in two
  // billion.
  EXPECT_EQ(ids.size(), 1000u);
}

// Each character holds five bits, lowest first, so ten characters use 50 of the 64 bits: 31 fills
// the first character as z, and 32 carries into the second.
TEST(DashboardKeys, KeyIdTextUsesLowFiftyBitsLowestFirst) {
  EXPECT_EQ(key_id_text(0), "0000000000");
  EXPECT_EQ(key_id_text(1), "1000000000");
  EXPECT_EQ(key_id_text(31), "z000000000");
  EXPECT_EQ(key_id_text(32), "0100000000");
  // The top 14 bits are not used.
  EXPECT_EQ(key_id_text(0x0003'ffff'ffff'ffffULL), key_id_text(0xffff'ffff'ffff'ffffULL));
  EXPECT_EQ(key_id_text(0xffff'ffff'ffff'ffffULL), "zzzzzzzzzz");
}

TEST(DashboardKeys, HashHasZeroBytesAroundTheId) {
  std::string input(kDashboardKeyLabel);
  // Appended as a char, since a string literal would end at the zero byte and add nothing.
  input += '\0';
  input += "abcdefghjk";
  input += '\0';
  input += "secret";
  EXPECT_EQ(dashboard_key_hash("abcdefghjk", "secret"), sha256(input));
  // Leaves out the first zero byte; the check after it leaves out the second. Both separators must
  // be hashed.
  EXPECT_NE(dashboard_key_hash("abcdefghjk", "secret"),
            sha256(std::string(kDashboardKeyLabel) + "abcdefghjk" + '\0' + "secret"));
  EXPECT_NE(dashboard_key_hash("abcdefghjk", "secret"),
            sha256(std::string(kDashboardKeyLabel) + '\0' + "abcdefghjk" + "secret"));
  // Without the separators both calls would hash the same bytes.
  EXPECT_NE(dashboard_key_hash("", "x"), dashboard_key_hash("x", ""));
}

TEST(DashboardKeys, SecretIsTheLabelledDigestOfThreeUuids) {
  int calls = 0;
  // Call number n returns bytes of value n, so the digest shows how many draws were made and in
  // which order. One draw of 48 bytes would give a different secret.
  RandomSource counting = [&](size_t n) -> std::expected<std::string, std::string> {
    ++calls;
    return std::string(n, static_cast<char>(calls));
  };
  auto secret = make_key_secret(counting);
  ASSERT_TRUE(secret);
  std::string input(kKeySecretLabel);
  input += '\0';
  // Each 16 bytes become a version 4 UUID: byte 6 gets the version and byte 8 the variant. In the
  // first one 0x01 turns into 0x41 and 0x81.
  for (int i = 1; i <= 3; ++i) {
    std::string u(16, static_cast<char>(i));
    u[6] = static_cast<char>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<char>((u[8] & 0x3F) | 0x80);
    input += u;
  }
  const auto d = sha256(input);
  EXPECT_EQ(*secret,
            base64url_nopad(std::string_view(reinterpret_cast<const char*>(d.data()), 32)));
  // 32 bytes are 256 bits, which at six bits a character need 43 characters without padding.
  EXPECT_EQ(secret->size(), 43u);
}

TEST(DashboardKeys, FailingRandomSourceMakesNoKey) {
  RandomSource failing = [](size_t) -> std::expected<std::string, std::string> {
    return std::unexpected("the system's random source failed");
  };
  EXPECT_FALSE(make_dashboard_key(failing));
  EXPECT_FALSE(make_key_secret(failing));
  int calls = 0;
  // Two draws succeed and the third fails: a key must not be made from the part already drawn.
  RandomSource fails_later = [&](size_t n) -> std::expected<std::string, std::string> {
    if (++calls > 2) return std::unexpected("the system's random source failed");
    return std::string(n, 'x');
  };
  EXPECT_FALSE(make_dashboard_key(fails_later));
}

TEST(DashboardKeys, RotationKeepsTheIdAndChangesTheSecret) {
  auto made = make_dashboard_key();
  ASSERT_TRUE(made);
  auto secret = make_key_secret();
  ASSERT_TRUE(secret);
  const std::string rotated = join_dashboard_key(made->id, *secret);
  // The first 15 characters are the prefix, the id and the underscore, which a new secret leaves
  // alone.
  EXPECT_EQ(rotated.substr(0, 15), made->key.substr(0, 15));
  EXPECT_NE(rotated.substr(15), made->key.substr(15));
}

TEST(DashboardKeys, Base64UrlWithoutPadding) {
  // The last case tells this alphabet from plain Base64: its bits give the values 62, 63 and 60,
  // written "-", "_" and "8" instead of "+", "/" and "8".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64url_nopad(in), out) << in;
}

TEST(DashboardKeys, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // The explicit length keeps the zero byte in the view, so the texts differ in length although
  // they look alike as C strings.
  EXPECT_FALSE(constant_time_equal("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

}  // namespace
}  // namespace zorv

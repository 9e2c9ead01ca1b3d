#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace zorv {
namespace {

TEST(Crypto, KnownDigestsAndMacs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HexAndBase64RoundTripAndRejectBadInput) {
  const std::string bytes("\x00\xff\x10zorv", 7);
  EXPECT_EQ(hex_encode(bytes), "00ff107a6f7276");
  EXPECT_EQ(hex_decode("00FF107a6f7276"), bytes);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_FALSE(base64_decode("Zm8"));
  EXPECT_FALSE(base64_decode("Z=m8"));
  EXPECT_FALSE(base64_decode("Zm!="));
}

TEST(Crypto, UuidV4FormAndRandomness) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(random_bytes(32).size(), 32u);
}

TEST(Crypto, Ed25519RejectsWrongSizesAndBadSignatures) {
  // RFC 8032 test 1 (empty message).
  auto pk = hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = hex_decode(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
      "9b46bd25bf5f0595bbe24655141438e7a100b");
  ASSERT_TRUE(pk && sig);
  EXPECT_TRUE(ed25519_verify(*pk, "", *sig));
  EXPECT_FALSE(ed25519_verify(*pk, "x", *sig));
  EXPECT_FALSE(ed25519_verify(pk->substr(1), "", *sig));
}

}  // namespace
}  // namespace zorv

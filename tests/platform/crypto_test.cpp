#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace zorv {
namespace {

TEST(Crypto, KnownDigestsAndMacs) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, DigestHexIntoWritesEveryByteValue) {
  // Every byte value in both halves of the digest, each nibble from 0 to f.
  for (int start = 0; start < 256; start += 32) {
    Sha256Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(start + i);
    char hex[64];
    sha256_hex_into(digest, hex);
    EXPECT_EQ(std::string_view(hex, 64),
              hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)))
        << "from byte " << start;
  }
}

TEST(Crypto, EachDigestMatchesTheOneShotDigest) {
  // Lengths around every padding edge, and past the longest message hashed side by side.
  const size_t lengths[] = {0,   1,   54,  55,  56,  57,  63,  64,  65,   119,  120, 128,
                            191, 241, 317, 575, 576, 639, 640, 641, 1023, 1024, 4000};
  std::string bytes;
  for (size_t i = 0; i < 4000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  // Batches of every size up to nine, lengths mixed in each, every split of head and tail.
  for (size_t batch = 1; batch <= 9; ++batch) {
    for (size_t first = 0; first < std::size(lengths); ++first) {
      std::vector<Sha256Message> messages;
      std::vector<std::string> whole;
      for (size_t k = 0; k < batch; ++k) {
        const size_t size = lengths[(first + 5 * k) % std::size(lengths)];
        const std::string_view text = std::string_view(bytes).substr(k, size);
        const size_t split = (size * (k + 1)) / (batch + 1);
        messages.push_back({text.substr(0, split), text.substr(split)});
        whole.emplace_back(text);
      }
      std::vector<Sha256Digest> digests(batch);
      sha256_each(messages, digests);
      for (size_t k = 0; k < batch; ++k)
        EXPECT_EQ(digests[k], sha256(whole[k]))
            << "batch " << batch << ", message " << k << " of " << whole[k].size() << " bytes";
    }
  }
}

TEST(Crypto, EachDigestMatchesInBatchesOfManyMessages) {
  // Batches of as many messages as a verifier hashes together and more, of lengths from none to
  // past the longest hashed side by side, so that lanes take new messages at every block and
  // some stay idle at the end.
  std::string bytes;
  for (size_t i = 0; i < 2000; ++i) bytes.push_back(static_cast<char>((i * 197 + 11) % 256));
  uint64_t state = 7;
  const auto next = [&state](size_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33) % below;
  };
  for (size_t batch = 8; batch <= 40; ++batch) {
    for (int round = 0; round < 4; ++round) {
      std::vector<Sha256Message> messages;
      std::vector<std::string> whole;
      for (size_t k = 0; k < batch; ++k) {
        const size_t size = next(5) == 0 ? next(1200) : next(700);
        const std::string_view text = std::string_view(bytes).substr(next(2000 - size), size);
        const size_t split = next(size + 1);
        messages.push_back({text.substr(0, split), text.substr(split)});
        whole.emplace_back(text);
      }
      std::vector<Sha256Digest> digests(batch);
      sha256_each(messages, digests);
      for (size_t k = 0; k < batch; ++k)
        EXPECT_EQ(digests[k], sha256(whole[k]))
            << "batch " << batch << ", message " << k << " of " << whole[k].size() << " bytes";
    }
  }
}

TEST(Crypto, EachDigestMatchesWhereverTheMessageIsSplit) {
  // Lengths around the block and padding edges of one to ten blocks; every split of each, four
  // splits side by side. Head and tail lie apart, with other bytes between them, so a block read
  // across their join from the wrong piece changes the digest.
  std::vector<size_t> lengths;
  for (size_t edge = 64; edge <= 640; edge += 64)
    for (size_t size : {edge - 9, edge - 8, edge - 1, edge, edge + 1}) lengths.push_back(size);
  lengths.push_back(640);
  std::string bytes;
  for (size_t i = 0; i < 700; ++i) bytes.push_back(static_cast<char>((i * 167 + 3) % 256));
  for (size_t size : lengths) {
    const std::string whole = bytes.substr(0, size);
    const Sha256Digest expected = sha256(whole);
    for (size_t split = 0; split <= size; split += 4) {
      std::string pieces[4][2];
      Sha256Message messages[4];
      for (size_t k = 0; k < 4; ++k) {
        const size_t at = std::min(split + k, size);
        pieces[k][0] = whole.substr(0, at);
        pieces[k][1] = std::string(64, '\xA5') + whole.substr(at);
        messages[k] = {pieces[k][0], std::string_view(pieces[k][1]).substr(64)};
      }
      Sha256Digest digests[4];
      sha256_each(messages, digests);
      for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(digests[k], expected)
            << size << " bytes split at " << std::min(split + k, size) << ", lane " << k;
    }
  }
}

TEST(Crypto, Rfc2202HmacSha1Cases) {
  struct Case {
    std::string key, data, mac;
  };
  std::string key4;
  for (char c = 1; c <= 25; ++c) key4.push_back(c);
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  int n = 0;
  for (const Case& c : cases) EXPECT_EQ(hmac_sha1_hex(c.key, c.data), c.mac) << "case " << ++n;
  const Sha1Digest abc = sha1_digest("abc");
  EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(abc.data()), abc.size())),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A key longer than the 64-byte block is hashed first; one of exactly 64 bytes is not.
  const std::string long_key(100, 'k');
  const Sha1Digest hashed = sha1_digest(long_key);
  const std::string hashed_key(reinterpret_cast<const char*>(hashed.data()), hashed.size());
  EXPECT_EQ(hmac_sha1_hex(long_key, "m"), hmac_sha1_hex(hashed_key, "m"));
  const std::string block_key(64, 'k');
  const Sha1Digest block_hashed = sha1_digest(block_key);
  EXPECT_NE(
      hmac_sha1_hex(block_key, "m"),
      hmac_sha1_hex(std::string(reinterpret_cast<const char*>(block_hashed.data()), 20), "m"));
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

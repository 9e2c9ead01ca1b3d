// The low-level SHA-256 calls are deprecated in OpenSSL 3, but its one-shot SHA256() fetches the
// algorithm on every call, which costs more than hashing a short audit record.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
// GCC 12 takes the undefined register some 512-bit intrinsics start from for a value used
// uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace zorv {

static_assert(sizeof(SHA256_CTX) <= sizeof(Sha256{}) && alignof(SHA256_CTX) <= 8);

Sha256::Sha256() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }

void Sha256::update(std::string_view bytes) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  SHA256_Final(out.data(), reinterpret_cast<SHA256_CTX*>(state_));
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  Sha256Digest out{};
  SHA256_Final(out.data(), &ctx);
  return out;
}

namespace {

Sha256Digest sha256_of(const Sha256Message& message) {
  Sha256 sha;
  sha.update(message.head);
  sha.update(message.tail);
  return sha.finish();
}

#if defined(__x86_64__)
// SHA-256 on the processor's SHA extensions, two messages at once. Where a round instruction's
// result comes late, one message's rounds each wait on the one before and the other message's
// rounds fill that wait; where the instruction is slow to issue, more lanes gain nothing, and
// beyond two their schedules no longer fit the registers and are spilt to the stack.
// Longer messages take OpenSSL's path, one at a time; the lanes then stay within a page of
// stack, which the compiler would otherwise probe page by page on every call.
constexpr int kLanes = 2;
constexpr size_t kLaneBytes = 640;

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The eight state words as the round instructions hold them: A, B, E, F and C, D, G, H.
struct LaneState {
  __m128i abef, cdgh;
};

// One block of each of N lanes: state[j] moves on over the 64 bytes at block[j].
template <int N>
__attribute__((target("sha,ssse3,sse4.1"))) void sha256_block_lanes(
    LaneState* const* state, const unsigned char* const* block) {
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i w[N][16];
  LaneState now[N];
  for (int j = 0; j < N; ++j) {
    now[j] = *state[j];
    for (int g = 0; g < 4; ++g)
      w[j][g] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(block[j] + 16 * g)), big_endian);
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      // Words 4g..4g+3 of the schedule from the sixteen before them.
      if (g >= 4)
        w[j][g] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[j][g - 4], w[j][g - 3]),
                                                     _mm_alignr_epi8(w[j][g - 1], w[j][g - 2], 4)),
                                       w[j][g - 1]);
      __m128i k =
          _mm_add_epi32(w[j][g], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      now[j].cdgh = _mm_sha256rnds2_epu32(now[j].cdgh, now[j].abef, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      now[j].abef = _mm_sha256rnds2_epu32(now[j].abef, now[j].cdgh, k);
    }
  }
  for (int j = 0; j < N; ++j)
    *state[j] = {_mm_add_epi32(now[j].abef, state[j]->abef),
                 _mm_add_epi32(now[j].cdgh, state[j]->cdgh)};
}

// SHA-256's starting state, as the round instructions hold it.
__attribute__((target("sha,ssse3,sse4.1"))) LaneState initial_lane_state() {
  const __m128i abcd = _mm_set_epi32(0xa54ff53a, 0x3c6ef372, 0xbb67ae85, 0x6a09e667);
  const __m128i efgh = _mm_set_epi32(0x5be0cd19, 0x1f83d9ab, 0x9b05688c, 0x510e527f);
  const __m128i cdab = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  return {_mm_alignr_epi8(cdab, hgfe, 8), _mm_blend_epi16(hgfe, cdab, 0xF0)};
}

__attribute__((target("sha,ssse3,sse4.1"))) void store_digest(const LaneState& state,
                                                              Sha256Digest& out) {
  const __m128i word_bytes = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const __m128i feba = _mm_shuffle_epi32(state.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(state.cdgh, 0xB1);
  const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_shuffle_epi8(abcd, word_bytes));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16), _mm_shuffle_epi8(efgh, word_bytes));
}

bool has_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!ssse3 || !sse41 || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;  // SHA
}

// The message and SHA-256's padding (a one bit, zeros, the length in bits) into lane; its blocks.
size_t pad_into_lane(const Sha256Message& message, unsigned char* lane) {
  const size_t size = message.head.size() + message.tail.size();
  std::memcpy(lane, message.head.data(), message.head.size());
  std::memcpy(lane + message.head.size(), message.tail.data(), message.tail.size());
  const size_t padded = (size + 9 + 63) & ~size_t{63};
  std::memset(lane + size, 0, padded - 8 - size);
  lane[size] = 0x80;
  const uint64_t bits = __builtin_bswap64(static_cast<uint64_t>(size) * 8);  // big-endian
  std::memcpy(lane + padded - 8, &bits, 8);
  return padded / 64;
}

// SHA-256 in the sixteen 32-bit lanes of the 512-bit registers, one message a lane: the plain
// rounds, without the SHA extensions, hash sixteen blocks in a few times the time of one.
constexpr int kWideLanes = 16;
// Below this many messages the two lanes above are quicker.
constexpr size_t kWideFrom = 8;

bool has_wide_lanes() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One block of each lane: lane j of state[i] is word i of lane j's state, block[j] its 64 bytes.
__attribute__((target("avx512f,avx512bw"))) void sha256_block_wide(
    __m512i* state, const unsigned char* const* block) {
  // The sixteen blocks as rows, each word made big-endian, then turned so that w[t] holds word t
  // of every lane.
  const __m512i big_endian =
      _mm512_broadcast_i32x4(_mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  __m512i r[16];
  for (int j = 0; j < 16; ++j) r[j] = _mm512_shuffle_epi8(_mm512_loadu_si512(block[j]), big_endian);
  __m512i t[16];
  for (int j = 0; j < 16; j += 2) {
    t[j] = _mm512_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm512_unpackhi_epi32(r[j], r[j + 1]);
  }
  for (int j = 0; j < 16; j += 4) {
    r[j] = _mm512_unpacklo_epi64(t[j], t[j + 2]);
    r[j + 1] = _mm512_unpackhi_epi64(t[j], t[j + 2]);
    r[j + 2] = _mm512_unpacklo_epi64(t[j + 1], t[j + 3]);
    r[j + 3] = _mm512_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  // r[4q + k] now holds, in its 128-bit quarter c, word 4c + k of rows 4q..4q+3.
  for (int q = 0; q < 4; q += 2)
    for (int k = 0; k < 4; ++k) {
      t[4 * q + k] = _mm512_shuffle_i32x4(r[4 * q + k], r[4 * q + 4 + k], 0x88);
      t[4 * q + 4 + k] = _mm512_shuffle_i32x4(r[4 * q + k], r[4 * q + 4 + k], 0xDD);
    }
  __m512i w[16];
  for (int k = 0; k < 4; ++k) {
    // t[k] and t[8 + k]: quarters 0 and 2 of rows 0..7 and 8..15; t[4 + k], t[12 + k]: 1 and 3.
    w[k] = _mm512_shuffle_i32x4(t[k], t[8 + k], 0x88);
    w[8 + k] = _mm512_shuffle_i32x4(t[k], t[8 + k], 0xDD);
    w[4 + k] = _mm512_shuffle_i32x4(t[4 + k], t[12 + k], 0x88);
    w[12 + k] = _mm512_shuffle_i32x4(t[4 + k], t[12 + k], 0xDD);
  }
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    if (i >= 16) {
      const __m512i w15 = w[(i - 15) & 15], w2 = w[(i - 2) & 15];
      const __m512i s0 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3), 0x96);
      const __m512i s1 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10), 0x96);
      w[i & 15] =
          _mm512_add_epi32(_mm512_add_epi32(w[i & 15], s0), _mm512_add_epi32(w[(i - 7) & 15], s1));
    }
    const __m512i big_sigma1 = _mm512_ternarylogic_epi32(
        _mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
    const __m512i choose = _mm512_ternarylogic_epi32(e, f, g, 0xCA);
    const __m512i t1 = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_add_epi32(h, big_sigma1), choose),
        _mm512_add_epi32(w[i & 15], _mm512_set1_epi32(static_cast<int>(kRound[i]))));
    const __m512i big_sigma0 = _mm512_ternarylogic_epi32(
        _mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
    const __m512i majority = _mm512_ternarylogic_epi32(a, b, c, 0xE8);
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, _mm512_add_epi32(big_sigma0, majority));
  }
  state[0] = _mm512_add_epi32(state[0], a);
  state[1] = _mm512_add_epi32(state[1], b);
  state[2] = _mm512_add_epi32(state[2], c);
  state[3] = _mm512_add_epi32(state[3], d);
  state[4] = _mm512_add_epi32(state[4], e);
  state[5] = _mm512_add_epi32(state[5], f);
  state[6] = _mm512_add_epi32(state[6], g);
  state[7] = _mm512_add_epi32(state[7], h);
}

// Lane j of every state word set to SHA-256's starting state.
__attribute__((target("avx512f"))) void start_wide_lane(__m512i* state, int j) {
  for (int i = 0; i < 8; ++i)
    state[i] = _mm512_mask_mov_epi32(state[i], static_cast<__mmask16>(1u << j),
                                     _mm512_set1_epi32(static_cast<int>(kInitial[i])));
}

// The digest in lane j.
__attribute__((target("avx512f"))) void store_wide_digest(const __m512i* state, int j,
                                                          Sha256Digest& out) {
  alignas(64) uint32_t words[16];
  for (int i = 0; i < 8; ++i) {
    _mm512_store_si512(words, state[i]);
    const uint32_t big = __builtin_bswap32(words[j]);
    std::memcpy(out.data() + 4 * i, &big, 4);
  }
}

// sha256_each over the wide lanes: each lane takes the next message as soon as its own is done.
__attribute__((target("avx512f,avx512bw"))) void sha256_each_wide(
    std::span<const Sha256Message> messages, std::span<Sha256Digest> digests) {
  struct Lane {
    const unsigned char* block = nullptr;
    size_t left = 0;  // blocks; 0 when the lane is idle
    size_t index = 0;
  };
  // Idle lanes hash this block, and their result is never read.
  alignas(64) static const unsigned char kIdle[64] = {};
  alignas(64) unsigned char buffer[kWideLanes][kLaneBytes + 72];
  Lane lane[kWideLanes];
  __m512i state[8];
  for (int i = 0; i < 8; ++i) state[i] = _mm512_setzero_si512();
  size_t taken = 0;
  const auto start = [&](int j) {
    while (taken < messages.size()) {
      const size_t i = taken++;
      if (messages[i].head.size() + messages[i].tail.size() > kLaneBytes) {
        digests[i] = sha256_of(messages[i]);
        continue;
      }
      lane[j] = Lane{buffer[j], pad_into_lane(messages[i], buffer[j]), i};
      start_wide_lane(state, j);
      return true;
    }
    lane[j] = Lane{};
    return false;
  };
  int active = 0;
  for (int j = 0; j < kWideLanes; ++j) active += start(j) ? 1 : 0;
  while (active > 0) {
    const unsigned char* blocks[kWideLanes];
    for (int j = 0; j < kWideLanes; ++j) blocks[j] = lane[j].left ? lane[j].block : kIdle;
    sha256_block_wide(state, blocks);
    for (int j = 0; j < kWideLanes; ++j) {
      Lane& l = lane[j];
      if (l.left == 0) continue;
      l.block += 64;
      if (--l.left > 0) continue;
      store_wide_digest(state, j, digests[l.index]);
      if (!start(j)) --active;
    }
  }
}
#endif

}  // namespace

void sha256_each(std::span<const Sha256Message> messages, std::span<Sha256Digest> digests) {
#if defined(__x86_64__)
  static const bool wide = has_wide_lanes();
  if (wide && messages.size() >= kWideFrom) {
    sha256_each_wide(messages, digests);
    return;
  }
  static const bool lanes = has_sha_extensions();
  if (lanes) {
    // Each lane takes the next message as soon as its own is done, so messages of different
    // lengths keep every lane busy instead of the shorter ones waiting for the longest.
    struct Lane {
      LaneState state;
      const unsigned char* block;
      size_t left;  // blocks
      size_t index;
    };
    alignas(16) unsigned char buffer[kLanes][kLaneBytes + 72];
    Lane lane[kLanes];
    size_t taken = 0;
    // Lane k on the next message that fits one; false when none is left.
    const auto start = [&](int k) {
      while (taken < messages.size()) {
        const size_t i = taken++;
        if (messages[i].head.size() + messages[i].tail.size() > kLaneBytes) {
          digests[i] = sha256_of(messages[i]);
          continue;
        }
        lane[k] = Lane{initial_lane_state(), buffer[k], pad_into_lane(messages[i], buffer[k]), i};
        return true;
      }
      return false;
    };
    int active = 0;
    while (active < kLanes && start(active)) ++active;
    while (active > 0) {
      LaneState* states[kLanes];
      const unsigned char* blocks[kLanes];
      for (int k = 0; k < active; ++k) {
        states[k] = &lane[k].state;
        blocks[k] = lane[k].block;
      }
      if (active == 2)
        sha256_block_lanes<2>(states, blocks);
      else
        sha256_block_lanes<1>(states, blocks);
      for (int k = 0; k < active;) {
        Lane& l = lane[k];
        l.block += 64;
        if (--l.left > 0) {
          ++k;
          continue;
        }
        store_digest(l.state, digests[l.index]);
        if (start(k)) {
          ++k;
          continue;
        }
        // None left to take: the last lane moves into this place (its buffer is never refilled).
        if (k != --active) lane[k] = lane[active];
      }
    }
    return;
  }
#endif
  for (size_t i = 0; i < messages.size(); ++i) digests[i] = sha256_of(messages[i]);
}

void sha256_hex_into(const Sha256Digest& d, char (&out)[64]) {
  // The verifier writes one of these a record: sixteen bytes at a time where the machine can.
#if defined(__SSE2__)
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i n) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, nine), letter_gap);
    return _mm_add_epi8(_mm_add_epi8(n, zero_char), letters);
  };
  for (int half = 0; half < 2; ++half) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data() + 16 * half));
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibble));
    const __m128i lo = digits(_mm_and_si128(v, low_nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * half + 16), _mm_unpackhi_epi8(hi, lo));
  }
#else
  constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
#endif
}

namespace {
std::string digest_hex(const Sha256Digest& d) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
}  // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256(bytes)); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return digest_hex(hmac_sha256(key, message));
}

Sha1Digest sha1_digest(std::string_view bytes) {
  Sha1Digest out{};
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string hmac_sha1_hex(std::string_view key, std::string_view message) {
  Sha1Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    std::fputs("zorv: the system's random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::expected<std::string, std::string> try_random_bytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::unexpected("the system's random source failed");
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

std::string hex_encode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlpha[(v >> 18) & 63]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((w >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

bool ed25519_verify(std::string_view public_key, std::string_view message,
                    std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace zorv

// A fixed fuzz run over head reading, parsing, client identity and key intake: seeded
// mutations of real heads, cut into random pieces. Under `make sanitize` it runs with ASan and
// UBSan; here it checks that nothing throws and the results keep their bounds.
#include <gtest/gtest.h>

#include <random>

#include "pelkat/pelkat_http.hpp"
#include "pelkat/pelkat_keys.hpp"
#include "pelkat/pelkat_limits.hpp"
#include "pelkat/pelkat_roles.hpp"

namespace zorv {
namespace {

// The seeds cover a bearer key, bare LF line ends, encoded logins, a repeated k parameter, an
// absolute target, broken header lines and bytes outside ASCII.
const char* const kSeeds[] = {
    "GET /api/status?k=abc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer zpk_0123456789_"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n",
    "GET / HTTP/1.1\nTailscale-User-Login: =?utf-8?q?al=40ice_x?=\nX-Forwarded-For: 1.2.3.4, "
    "::1\n\n",
    "GET /manifest.json?k=%2e%2e&k=2 HTTP/1.0\r\nTailscale-User-Login: =?x?B?YWxpY2U=?=\r\n\r\n",
    "HEAD http://x/api/status HTTP/1.1\r\n\r\n",
    "GET //api/status\r\n:\r\nno colon\r\n  : v\r\n\r\n",
    "\xff\xfe GET \xe2\x80\x83/\xc2\xa0x\r\n\r\n",
};

// Makes 0 to 8 edits on its own copy, so some seeds pass unchanged. The generator is taken by
// reference, which carries its sequence on from round to round.
std::string mutate(std::mt19937& rng, std::string s) {
  // Drawn as int because the standard distribution is not defined for char types.
  std::uniform_int_distribution<int> byte(0, 255);
  const int edits = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int e = 0; e < edits; ++e) {
    // With an empty text size() - 1 would wrap around, so the position is then 0.
    const size_t at = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(byte(rng));
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(byte(rng)));
        break;
      case 2:
        if (!s.empty()) s.erase(at, 1);
        break;
      case 3:
        s.insert(at, std::uniform_int_distribution<int>(0, 1)(rng) ? "\r\n" : "\n");
        break;
      case 4:
        // Long runs push a head towards its size limit.
        s.insert(at, std::string(std::uniform_int_distribution<size_t>(0, 5000)(rng), 'a'));
        break;
      default:
        // An encoded word that breaks off in the middle of a hex escape.
        s.insert(at, "=?utf-8?q?=4");
        break;
    }
  }
  return s;
}

TEST(PelkatFuzz, FixedRun) {
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 rng(20261226);
  const auto peer = boost::asio::ip::make_address("127.0.0.1");
  for (int round = 0; round < 4000; ++round) {
    const std::string input = mutate(rng, kSeeds[round % std::size(kSeeds)]);
    HeadScanner scanner(kMaxRequestHead);
    HeadScanner::Status status = HeadScanner::Status::kNeedMore;
    size_t at = 0;
    // The last piece may reach past the end: substr shortens it, and the loop condition stops
    // before `at` is used again.
    while (at < input.size() && status == HeadScanner::Status::kNeedMore) {
      const size_t n = std::uniform_int_distribution<size_t>(1, 4096)(rng);
      status = scanner.feed(std::string_view(input).substr(at, n));
      at += n;
    }
    // Only an oversized head is skipped. One that never reached its blank line is still taken and
    // parsed.
    if (status == HeadScanner::Status::kTooLarge) continue;
    const std::string head = scanner.take();
    ASSERT_LE(head.size(), kMaxRequestHead);
    const RequestHead parsed = parse_request(head);
    ASSERT_LE(parsed.headers.size(), kMaxRequestHeaders);
    for (bool trusted : {false, true}) {
      const ClientIdentity id = client_identity(parsed, peer, trusted);
      if (id.login) {
        ASSERT_LE(id.login->size(), 128u);
        // Printable ASCII without the space. A byte of 128 or more fails whether char is signed or
        // not.
        for (char c : *id.login) ASSERT_TRUE(c >= 33 && c <= 126);
      }
      (void)client_name(id);
    }
    if (const auto key = request_key(parsed)) {
      const auto p = parse_dashboard_key(*key);
      // Either the key splits and has an id of ten characters, or the whole text comes back as the
      // secret.
      ASSERT_TRUE(p.id.empty() ? p.secret == *key : p.id.size() == 10);
      (void)dashboard_key_hash(p.id, p.secret);
    }
    (void)filter_snapshot_for_role(DashboardRole::kRigs, parsed.query);
  }
}

}  // namespace
}  // namespace zorv

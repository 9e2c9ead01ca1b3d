// Client identity, key intake and the limit tables.
#include <gtest/gtest.h>

#include "pelkat/pelkat_limits.hpp"
#include "pelkat/pelkat_router.hpp"
#include "pelkat_server_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// make_address throws on text that is not an address, so a mistyped entry in a test ends that test
// instead of running it with a wrong peer.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// The headers stay an ordered list of pairs, not a map, because several cases send the same header
// twice. The names are passed in lower case and nothing here changes them.
RequestHead head_with(std::vector<std::pair<std::string, std::string>> headers,
                      std::string query = {}) {
  RequestHead h;
  h.method = "GET";
  h.path = "/api/status";
  h.query = std::move(query);
  h.headers = std::move(headers);
  return h;
}

TEST(ClientIdentity, Table) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool trusted;
    const char* peer;
    std::optional<std::string> login;
    std::optional<std::string> forwarded;
    // The result of client_name: "ts:" plus a login, "ip:" plus an address, or nothing for a
    // client that cannot be told apart, such as a bare loopback peer.
    std::optional<std::string> client;
  };
  const std::string long_login(200, 'a');
  const Case cases[] = {
      {"trust off",
       {{"tailscale-user-login", "alice@example.com"}, {"x-forwarded-for", "10.0.0.1"}},
       false,
       "127.0.0.1",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"trust off remote",
       {{"tailscale-user-login", "alice@example.com"}},
       false,
       "10.1.2.3",
       std::nullopt,
       std::nullopt,
       "ip:10.1.2.3"},
      {"login",
       {{"tailscale-user-login", "Alice@Example.com"}},
       true,
       "127.0.0.1",
       "Alice@Example.com",
       std::nullopt,
       "ts:alice@example.com"},
      {"two logins",
       {{"tailscale-user-login", "a@x"}, {"tailscale-user-login", "b@x"}},
       true,
       "127.0.0.1",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"q form",
       {{"tailscale-user-login", "=?utf-8?q?Alice_B=40example.com?="}},
       true,
       "127.0.0.1",
       "AliceB@example.com",
       std::nullopt,
       "ts:aliceb@example.com"},
      {"q form lower letter and stray equals",
       {{"tailscale-user-login", "=?utf-8?Q?a=zz=4?="}},
       true,
       "127.0.0.1",
       "a=zz=4",
       std::nullopt,
       "ts:a=zz=4"},
      {"b form",
       {{"tailscale-user-login", "=?utf-8?B?Ym9iQGV4YW1wbGUuY29t?="}},
       true,
       "127.0.0.1",
       "bob@example.com",
       std::nullopt,
       "ts:bob@example.com"},
      {"bad b form",
       {{"tailscale-user-login", "=?utf-8?b?***?="}},
       true,
       "127.0.0.1",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"unknown form stays",
       {{"tailscale-user-login", "=?utf-8?x?abc?="}},
       true,
       "127.0.0.1",
       "=?utf-8?x?abc?=",
       std::nullopt,
       "ts:=?utf-8?x?abc?="},
      {"200 characters",
       {{"tailscale-user-login", long_login}},
       true,
       "127.0.0.1",
       std::string(128, 'a'),
       std::nullopt,
       "ts:" + std::string(128, 'a')},
      {"only blanks",
       {{"tailscale-user-login", " \t "}},
       true,
       "127.0.0.1",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"forwarded hops",
       {{"x-forwarded-for", "10.0.0.1, 192.168.1.5"}},
       true,
       "127.0.0.1",
       std::nullopt,
       "192.168.1.5",
       "ip:192.168.1.5"},
      {"two forwarded",
       {{"x-forwarded-for", "10.0.0.1"}, {"x-forwarded-for", "10.0.0.2"}},
       true,
       "127.0.0.1",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"forwarded not an address",
       {{"x-forwarded-for", "evil"}},
       true,
       "127.0.0.1",
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"forwarded v6",
       {{"x-forwarded-for", "fd7a::5"}},
       true,
       "127.0.0.1",
       std::nullopt,
       "fd7a::5",
       "ip:fd7a::5"},
      {"mapped peer", {}, false, "::ffff:127.0.0.9", std::nullopt, std::nullopt, std::nullopt},
      {"v6 loopback", {}, false, "::1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = client_identity(head_with(c.headers), ip(c.peer), c.trusted);
    EXPECT_EQ(id.login, c.login) << c.name;
    // The forwarded hop is held as an address, so it is turned back into text to compare it with
    // the table.
    std::optional<std::string> fwd;
    if (id.forwarded) fwd = id.forwarded->to_string();
    EXPECT_EQ(fwd, c.forwarded) << c.name;
    EXPECT_EQ(client_name(id), c.client) << c.name;
  }
}

TEST(RequestKey, Intake) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    // No key and an empty key are different results: "k" alone in the query gives an empty string,
    // while "kk=1" gives nothing, because the whole parameter name must match.
    std::optional<std::string> key;
  };
  // A single Bearer header wins over the query, whatever its letter case or padding. A different
  // scheme or a doubled header is passed over, and then the first k of the query is used. The
  // value is taken as it stands, so a%20b is not turned into "a b" and a key must be compared in
  // that raw form.
  const Case cases[] = {
      {"bearer lower case", {{"authorization", "bearer abc"}}, "", "abc"},
      {"bearer padded", {{"authorization", "  Bearer   abc  "}}, "k=q", "abc"},
      {"basic falls back", {{"authorization", "Basic abc"}}, "k=q", "q"},
      {"two headers fall back",
       {{"authorization", "Bearer a"}, {"authorization", "Bearer b"}},
       "k=q",
       "q"},
      {"too short", {{"authorization", "Bearer"}}, "", std::nullopt},
      {"query first k", {}, "a=1&k=first&k=second", "first"},
      {"k without value", {}, "k", ""},
      {"not decoded", {}, "k=a%20b", "a%20b"},
      {"no key", {}, "kk=1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_key(head_with(c.headers, c.query)), c.key) << c.name;
}

TEST(SipHash, ReferenceVector) {
  // The reference key 00..0f over the 15 bytes 00..0e.
  std::string data;
  // Fifteen bytes make one full eight-byte word and seven left over, so both the word loop and the
  // handling of the tail are run.
  for (int i = 0; i < 15; ++i) data.push_back(static_cast<char>(i));
  // The key is passed as two little-endian halves: byte 00 is the lowest byte of the first number
  // and byte 0f the highest of the second. Swapping the halves or the byte order gives another
  // hash.
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, data), 0xa129ca6149be45e5ULL);
  // With empty input there is no full word, so only the final block, which carries the length, is
  // mixed in.
  EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0x726fdb47dd0e0e31ULL);
}

// A clock that moves only when a test adds to t, so limits measured in minutes can be checked to
// the second without waiting.
struct FakeClock {
  MonoTime t = std::chrono::steady_clock::now();
  MonoClock fn() {
    // The function holds a pointer to this object, not a copy of the time. That is how a later
    // change of t reaches the limiter, and why the clock must stay in place for as long as the
    // limiter uses it.
    return [this] { return t; };
  }
};

// Slots are counted per address, with 24 for loopback and 12 for another address, and each is held
// by an object that gives it back when destroyed.
TEST(Limiter, AddressSlots) {
  LimiterState lim({}, nullptr);
  std::vector<AddressSlot> held;
  for (int i = 0; i < 24; ++i) {
    auto s = lim.acquire_address_slot(ip("127.0.0.1"));
    ASSERT_TRUE(s) << i;
    // The slot has to be kept: if it were dropped at the end of the round, the count would fall
    // back to zero and the limit would never be reached.
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(lim.acquire_address_slot(ip("127.0.0.1")));
  std::vector<AddressSlot> remote;
  for (int i = 0; i < 12; ++i)
    remote.push_back(std::move(*lim.acquire_address_slot(ip("10.0.0.1"))));
  EXPECT_FALSE(lim.acquire_address_slot(ip("10.0.0.1")));
  EXPECT_FALSE(lim.acquire_address_slot(ip("::ffff:10.0.0.1")));
  held.pop_back();
  // The slot taken here is a temporary and is released at the end of the statement, so it does not
  // disturb the count checked at the end.
  EXPECT_TRUE(lim.acquire_address_slot(ip("127.0.0.1")));
  held.clear();
  remote.clear();
  // An address whose last slot is gone leaves the table, so the table holds only addresses in use
  // and does not grow with every address seen.
  EXPECT_EQ(lim.open_addresses(), 0u);
}

TEST(Limiter, InFlightPerClientKey) {
  LimiterState lim({}, nullptr);
  // Without a login, a forwarded hop or a remote peer this client has no name, so the key is the
  // only thing left to count by.
  ClientIdentity bare{std::nullopt, ip("127.0.0.1"), std::nullopt};
  KeyIdentity key = owner_key_identity();
  std::vector<InFlightSlot> held;
  for (int i = 0; i < 8; ++i) {
    auto r = lim.acquire_in_flight(bare, &key);
    // Refusal and slot are separate results, because a request can also be let through without
    // holding a slot, as shown further down.
    ASSERT_FALSE(r.refused);
    ASSERT_TRUE(r.slot);
    held.push_back(std::move(*r.slot));
  }
  EXPECT_TRUE(lim.acquire_in_flight(bare, &key).refused);
  // A bare loopback client on a route without a key holds nothing.
  auto free = lim.acquire_in_flight(bare, nullptr);
  EXPECT_FALSE(free.refused);
  EXPECT_FALSE(free.slot);
  held.pop_back();
  // The slot that was just given back is enough for one more request of the same key.
  EXPECT_FALSE(lim.acquire_in_flight(bare, &key).refused);
}

TEST(Limiter, BucketOfTwelveRefilledOnePerSecond) {
  FakeClock clock;
  LimiterState lim({}, clock.fn());
  // The clock stands still during the loop, so no token is refilled and exactly the twelve the
  // bucket starts with are spent.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(lim.take_bucket_token("k")) << i;
  EXPECT_FALSE(lim.take_bucket_token("k"));
  // Each name has its own bucket, so an empty one for "k" does not touch "other".
  EXPECT_TRUE(lim.take_bucket_token("other"));
  clock.t += 1s;
  EXPECT_TRUE(lim.take_bucket_token("k"));
  // One second gave back one token and the line before spent it. A refill to the full twelve would
  // let this call through.
  EXPECT_FALSE(lim.take_bucket_token("k"));
}

TEST(Limiter, FailuresBlockAtTheThresholdForTheBlockTime) {
  FakeClock clock;
  LimiterState lim({}, clock.fn());
  // The second argument is the threshold. The caller passes it with each failure, which lets the
  // router use 21 for most clients and 100 for a bare loopback client.
  for (int i = 0; i < 20; ++i) lim.count_failure("ip:10.0.0.1", 21);
  EXPECT_FALSE(lim.is_blocked("ip:10.0.0.1"));
  lim.count_failure("ip:10.0.0.1", 21);
  EXPECT_TRUE(lim.is_blocked("ip:10.0.0.1"));
  // The block covers the first 599 seconds and is over at exactly 600, so the end of the block
  // time is not part of it.
  clock.t += 599s;
  EXPECT_TRUE(lim.is_blocked("ip:10.0.0.1"));
  clock.t += 1s;
  EXPECT_FALSE(lim.is_blocked("ip:10.0.0.1"));
  // The ended block leaves no record behind, so the client starts again from zero.
  EXPECT_EQ(lim.failure_records(), 0u);
  // A failure 600 s or more after the window began starts a new window.
  for (int i = 0; i < 20; ++i) lim.count_failure("ip:10.0.0.2", 21);
  clock.t += 600s;
  // This would be the twenty-first failure, but the window that held the first twenty is over, so
  // it counts as the first of a new one.
  lim.count_failure("ip:10.0.0.2", 21);
  EXPECT_FALSE(lim.is_blocked("ip:10.0.0.2"));
}

TEST(Limiter, AFullFailureTableCountsNewClientsTogether) {
  FakeClock clock;
  PelkatLimits limits;
  // A small table is filled quickly: ten clients with 21 failures each take all ten places, and
  // each of them is blocked.
  limits.failure_records = 10;
  LimiterState lim(limits, clock.fn());
  for (int i = 0; i < 10; ++i)
    for (int k = 0; k < 21; ++k) lim.count_failure("ip:10.0.0." + std::to_string(i), 21);
  // Every record is blocked, so nothing can be pruned: newcomers share the overflow record.
  for (int i = 0; i < 21; ++i) lim.count_failure("ip:10.9.0." + std::to_string(i), 21);
  // This address has not failed once. It has no record of its own and the table is full, so it is
  // judged by the shared record, which the 21 newcomers with one failure each brought to the
  // threshold.
  EXPECT_TRUE(lim.is_blocked("ip:10.9.0.99"));
  clock.t += 600s;
  // Once the block time has passed, the shared record no longer blocks clients without a record of
  // their own.
  EXPECT_FALSE(lim.is_blocked("ip:10.9.0.99"));
}

TEST(Limiter, ABlockIsToldOncePerNoticeGap) {
  FakeClock clock;
  PelkatLimits limits;
  // The block must outlast the 600 second gap between notices, or the second notice could not be
  // seen. With 1500 s the notices fall at 0 s and 600 s, and the last question comes at 1500 s,
  // when the block is over.
  limits.block_time = 1500s;
  LimiterState lim(limits, clock.fn());
  EXPECT_FALSE(lim.take_block_notice("ip:10.0.0.1"));
  for (int i = 0; i < 20; ++i) lim.count_failure("ip:10.0.0.1", 21);
  // Twenty failures leave a record but no block, and a record that does not block has nothing to
  // tell. Asking early does not use up the notice either, since the first one still comes after
  // the next failure.
  EXPECT_FALSE(lim.take_block_notice("ip:10.0.0.1"));
  lim.count_failure("ip:10.0.0.1", 21);
  EXPECT_TRUE(lim.take_block_notice("ip:10.0.0.1"));
  EXPECT_FALSE(lim.take_block_notice("ip:10.0.0.1"));
  clock.t += 599s;
  EXPECT_FALSE(lim.take_block_notice("ip:10.0.0.1"));
  clock.t += 1s;
  EXPECT_TRUE(lim.take_block_notice("ip:10.0.0.1"));
  clock.t += 900s;
  EXPECT_FALSE(lim.take_block_notice("ip:10.0.0.1"));  // the block has ended
}

// The 64 permits are shared by all clients, as the call takes no name or address. That bounds how
// many answers can be held back at the same time.
TEST(Limiter, PausePermits) {
  LimiterState lim({}, nullptr);
  std::vector<PausePermit> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::move(*lim.try_pause_permit()));
  EXPECT_FALSE(lim.try_pause_permit());
  held.pop_back();
  EXPECT_TRUE(lim.try_pause_permit());
}

// The router against scripted keys, without sockets.
struct RouterRig {
  // The limiter reads the time through a pointer to this rig's clock, so a rig must not be copied
  // or moved. The clock is declared before ctx and therefore outlives the context that uses it.
  explicit RouterRig(PelkatLimits limits = {}, bool inbox = true) {
    keys = std::make_shared<test::ScriptedKeys>();
    log = std::make_shared<test::CapturedLog>();
    auto s = std::make_shared<DashboardState>();
    s->keys = keys;
    s->access_log = log;
    s->snapshot = std::make_shared<SnapshotCell>("{\"ts\":1}");
    // Without an inbox the field stays unset, which selects the other way of telling about a
    // block, the events log.
    if (inbox) s->notices = notices;
    ctx.state = s;
    ctx.limiter = std::make_shared<LimiterState>(limits, clock.fn());
  }
  // The request is built as text and goes through the real parser, but the identity is handed in
  // directly, so headers given in extra do not change who is asking. The reply may hold an
  // in-flight slot: a caller that drops it frees the slot at once, one that keeps it keeps the
  // slot taken.
  DashboardReply ask(std::string target, ClientIdentity id, std::vector<std::string> extra = {}) {
    std::string text = "GET " + target + " HTTP/1.1\r\n";
    for (auto& e : extra) text += e + "\r\n";
    return handle_request(ctx, parse_request(text + "\r\n"), id);
  }
  FakeClock clock;
  std::shared_ptr<test::ScriptedKeys> keys;
  std::shared_ptr<test::CapturedLog> log;
  std::shared_ptr<NoticeInbox> notices = std::make_shared<NoticeInbox>();
  ServerContext ctx;
};

ClientIdentity remote(const char* a = "10.0.0.1") {
  return ClientIdentity{std::nullopt, ip(a), std::nullopt};
}

TEST(Router, ManifestWithAWrongKeyIsKeylessAfterThePause) {
  RouterRig rig;
  auto r = rig.ask("/manifest.json?k=wrong", remote());
  EXPECT_EQ(r.status, "200 OK");
  // The wrong key is not shown in the answer, which is an ordinary manifest; it costs the client
  // only the pause.
  EXPECT_TRUE(r.pause);
  EXPECT_FALSE(r.in_flight);
  // The start address comes without a key, so an app installed from this manifest does not carry
  // the wrong one along.
  EXPECT_NE(r.body().find("\"start_url\":\"/\""), std::string_view::npos);
  const auto entries = rig.log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ev, "bad_key");
  // The entry records the status that was really sent, 200, although the event is a bad key.
  EXPECT_EQ(entries[0].status, 200);
  EXPECT_EQ(entries[0].view, "manifest");
  auto good = rig.ask("/manifest.webmanifest?k=" + rig.keys->owner, remote());
  EXPECT_FALSE(good.pause);
  // With a right key the start address includes it, so the installed app opens with the key
  // already in place.
  EXPECT_NE(good.body().find("\"start_url\":\"/?k=owner-key-0123456789abcdef\""),
            std::string_view::npos);
  EXPECT_EQ(rig.ask("/manifest.json", remote()).body(),
            rig.ask("/manifest.webmanifest", remote()).body());
}

TEST(Router, PageWithAWrongKeyIsServedAndLoggedButNotCounted) {
  RouterRig rig;
  auto r = rig.ask("/?k=wrong", remote());
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_FALSE(r.pause);
  ASSERT_EQ(rig.log->count("bad_key"), 1u);
  EXPECT_EQ(rig.log->entries()[0].view, "page");
  // The reply was 200, but the log has 401 here, unlike the manifest, whose entry shows 200.
  EXPECT_EQ(rig.log->entries()[0].status, 401);
  EXPECT_EQ(rig.ctx.limiter->failure_records(), 0u);
}

// Routes that need no key never count the key they were given (a stale bookmark, or a page of
// another site that names them in image tags); only a route that needs the key counts.
TEST(Router, WrongKeysOnPagesAndManifestsNeverCount) {
  struct Case {
    const char* name;
    ClientIdentity who;
  };
  const Case cases[] = {
      {"bare loopback", {std::nullopt, ip("127.0.0.1"), std::nullopt}},
      {"remote", remote()},
      {"login", {"alice@example.com", ip("127.0.0.1"), std::nullopt}},
      {"forwarded", {std::nullopt, ip("127.0.0.1"), ip("192.168.1.5")}},
  };
  for (const auto& c : cases) {
    // A new rig for each client keeps buckets, records and counts of one case out of the next.
    RouterRig rig;
    // With the clock standing still these are 5000 requests in one instant. That each gets 200
    // shows that these routes are held neither to the twelve-token bucket nor to a failure
    // threshold.
    for (int i = 0; i < 1000; ++i)
      for (const char* target : {"/?k=guess", "/index.html?k=", "/manifest.json?k=guess",
                                 "/manifest.webmanifest?k=old", "/fleet.webmanifest?k=x"})
        EXPECT_EQ(rig.ask(target, c.who).status, "200 OK") << c.name << " " << target;
    EXPECT_EQ(rig.ctx.limiter->failure_records(), 0u) << c.name;
    EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, c.who).status, "200 OK") << c.name;
    // The same guess on a route that needs the key gets 401, not 429, which proves that the
    // requests before it left no block.
    EXPECT_EQ(rig.ask("/api/status?k=guess", c.who).status, "401 Unauthorized") << c.name;
  }
}

TEST(Router, ThirteenthRequestWithinASecondIsBusy) {
  RouterRig rig;
  // Each reply is dropped at the end of its statement, so the limit of eight answers in flight is
  // not met and only the bucket can refuse the thirteenth.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, remote()).status, "200 OK") << i;
  auto busy = rig.ask("/api/status?k=" + rig.keys->owner, remote());
  EXPECT_EQ(busy.status, "429 Too Many Requests");
  EXPECT_EQ(busy.extra, "Retry-After: 2\r\n");
  EXPECT_EQ(rig.log->count("rate_limited"), 1u);
  rig.clock.t += 1s;
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, remote()).status, "200 OK");
}

TEST(Router, NinthAnswerInFlightOfOneKeyIsBusy) {
  RouterRig rig;
  std::vector<DashboardReply> held;
  // Eight requests stay below the twelve tokens of the bucket, so the refusal that follows can
  // come only from the answers still held.
  for (int i = 0; i < 8; ++i) held.push_back(rig.ask("/api/status?k=" + rig.keys->owner, remote()));
  // The ninth request comes from another address and is refused all the same, because the slots
  // are counted for the key and not only for the client.
  auto r = rig.ask("/api/status?k=" + rig.keys->owner, remote("10.0.0.2"));
  EXPECT_EQ(r.status, "429 Too Many Requests");
  EXPECT_EQ(rig.log->count("rate_limited"), 1u);
  held.pop_back();
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, remote()).status, "200 OK");
}

TEST(Router, FleetRoutesWithoutAFleetAreNotFoundWithoutAKeyCheck) {
  RouterRig rig;
  EXPECT_EQ(rig.ask("/api/fleet", remote()).status, "404 Not Found");
  EXPECT_EQ(rig.ask("/api/fleet/site?s=a", remote()).status, "404 Not Found");
  EXPECT_EQ(rig.ask("/fleet", remote()).status, "404 Not Found");
  // The route is turned away before the key is looked at, so these requests are neither checked
  // nor logged.
  EXPECT_EQ(rig.keys->checks, 0);
  EXPECT_TRUE(rig.log->entries().empty());
}

TEST(Router, RefusedAndMismatchedKeysAreLoggedWithTheirReason) {
  RouterRig rig;
  // A revoked key maps to the id it had, and that id is what the log entry names below, never the
  // key text.
  rig.keys->revoked["old-key"] = "abcdefghjk";
  // This key works only together with the login it is tied to. The first request comes without a
  // login and fails, the later one with bob's login succeeds.
  rig.keys->add("tied-key", "tied000000", DashboardRole::kRigs, "bob@example.com");
  EXPECT_EQ(rig.ask("/api/status?k=old-key", remote()).status, "401 Unauthorized");
  EXPECT_EQ(rig.ask("/api/status?k=tied-key", remote()).status, "401 Unauthorized");
  const auto e = rig.log->entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ev, "revoked_key_used");
  EXPECT_EQ(e[0].who->first, "abcdefghjk");
  EXPECT_EQ(e[1].ev, "login_mismatch");
  EXPECT_EQ(e[1].who->second, "");
  ClientIdentity bob{"bob@example.com", ip("127.0.0.1"), std::nullopt};
  auto r = rig.ask("/api/status?k=tied-key", bob);
  EXPECT_EQ(r.status, "200 OK");
  // The role and the hidden list are put in front of the fields of the snapshot, which was
  // {"ts":1}.
  EXPECT_EQ(r.body(), R"({"hidden":[],"role":"rigs","ts":1})");
  EXPECT_EQ(rig.log->entries().back().via, "serve");
}

TEST(Router, LoginBlockedAfterTwentyOneWrongKeysFor600Seconds) {
  RouterRig rig;
  ClientIdentity alice{"alice@example.com", ip("127.0.0.1"), std::nullopt};
  // The twenty-first wrong key still gets 401, since the block holds from the next request on.
  // Requests 13 to 21 get 401 as well, so a wrong key is not held to the twelve-token bucket.
  for (int i = 0; i < 21; ++i)
    EXPECT_EQ(rig.ask("/api/status?k=wrong" + std::to_string(i), alice).status, "401 Unauthorized")
        << i;
  // For a client with a name the block also covers the right key, unlike the bare loopback client
  // in the next test.
  auto blocked = rig.ask("/api/status?k=" + rig.keys->owner, alice);
  EXPECT_EQ(blocked.status, "429 Too Many Requests");
  EXPECT_EQ(blocked.extra, "Retry-After: 2\r\n");
  EXPECT_EQ(rig.log->entries().back().ev, "rate_limited");
  // The page needs no key, so it is still served during the block.
  EXPECT_EQ(rig.ask("/?k=" + rig.keys->owner, alice).status, "200 OK");
  rig.clock.t += 600s;
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, alice).status, "200 OK");
}

TEST(Router, BareLoopbackEmptyKeysNeverCountAHundredWrongOnesBlockOnlyWrongKeys) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  RouterRig rig;
  ClientIdentity bare{std::nullopt, ip("127.0.0.1"), std::nullopt};
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(rig.ask("/api/status?k=", bare).status, "401 Unauthorized");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rig.ask("/api/status", bare).status, "401 Unauthorized");
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, bare).status, "200 OK");
  // The hundred requests without a key have not counted: otherwise the threshold of 100 would
  // already be reached and these would get 429.
  for (int i = 0; i < 99; ++i)
    EXPECT_EQ(rig.ask("/api/status?k=x", bare).status, "401 Unauthorized");
  // A right key between wrong ones does not clear the count, as one more wrong key completes the
  // hundred.
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, bare).status, "200 OK");
  auto hundredth = rig.ask("/api/status?k=x", bare);
  EXPECT_EQ(hundredth.status, "401 Unauthorized");
  EXPECT_TRUE(hundredth.pause);
  // The shared record is blocked now, yet the operator's key is answered; wrong keys get 429
  // after the same pause, logged as rate limited, and are not counted again.
  const size_t before = rig.log->entries().size();
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, bare).status, "200 OK");
  EXPECT_EQ(rig.ask("/api/export/audit.csv?k=" + rig.keys->owner, bare).status, "200 OK");
  auto blocked = rig.ask("/api/status?k=y", bare);
  EXPECT_EQ(blocked.status, "429 Too Many Requests");
  EXPECT_EQ(blocked.extra, "Retry-After: 2\r\n");
  EXPECT_TRUE(blocked.pause);
  EXPECT_EQ(rig.ask("/api/export/audit.csv?k=y", bare).status, "429 Too Many Requests");
  const auto entries = rig.log->entries();
  ASSERT_EQ(entries.size(), before + 4);
  // The first two of the four new entries belong to the requests with the owner key, so index 2 is
  // the first wrong key after the block.
  EXPECT_EQ(entries[before + 2].ev, "rate_limited");
  EXPECT_EQ(entries[before + 2].status, 429);
  EXPECT_FALSE(entries[before + 2].who);
  // An empty key is never blocked either: it is simply not a key.
  EXPECT_EQ(rig.ask("/api/status", bare).status, "401 Unauthorized");
  // The probe of another local client with its own login is not affected.
  ClientIdentity carol{"carol@x", ip("127.0.0.1"), std::nullopt};
  EXPECT_EQ(rig.ask("/api/status?k=" + rig.keys->owner, carol).status, "200 OK");
  EXPECT_EQ(rig.ask("/api/status?k=x", carol).status, "401 Unauthorized");
}

TEST(Router, ABlockedRecordIsToldOnceNamingIt) {
  PelkatLimits limits;
  limits.block_time = 1500s;
  RouterRig rig(limits);
  ClientIdentity alice{"Alice@Example.com", ip("127.0.0.1"), std::nullopt};
  ClientIdentity bare{std::nullopt, ip("127.0.0.1"), std::nullopt};
  // The two clients have different thresholds, 21 for a login and 100 for bare loopback, so each
  // loop blocks its own record.
  for (int i = 0; i < 21; ++i) rig.ask("/api/status?k=wrong", alice);
  for (int i = 0; i < 100; ++i) rig.ask("/api/status?k=wrong", bare);
  // Twenty further requests meet the two blocks, yet each record is told only once because the gap
  // has not passed.
  for (int i = 0; i < 10; ++i) {
    rig.ask("/api/status?k=" + rig.keys->owner, alice);
    rig.ask("/api/status?k=wrong", bare);
  }
  auto told = rig.notices->take();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].kind, "pelkat-blocked");
  EXPECT_EQ(told[0].level, NoticeLevel::Alert);
  EXPECT_EQ(told[0].text,
            "PELKAT: 21 wrong keys within 600 s from alice@example.com (record "
            "ts:alice@example.com): its requests that need a key get 429 for 1500 s.");
  EXPECT_EQ(told[1].kind, "pelkat-blocked-loopback");
  EXPECT_EQ(told[1].text,
            "PELKAT: 100 wrong keys from this PC within 600 s (record loopback): for 1500 s wrong "
            "keys from this PC get 429, the right key is still answered. A program or web page "
            "on this PC is trying keys.");
  // Still blocked 600 s later: told once more; a blocked record nobody asks for says nothing.
  rig.clock.t += 600s;
  rig.ask("/api/status?k=wrong", bare);
  // Taking the notices empties the inbox, so only what was added since the first take is seen
  // here.
  told = rig.notices->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, "pelkat-blocked-loopback");
}

TEST(Router, WithoutAnInboxTheBlockGoesToTheEventsLog) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  RouterRig rig({}, false);
  // The twenty-first wrong key blocks the record and the last request meets the block, which still
  // has to give a single line.
  for (int i = 0; i < 22; ++i) rig.ask("/api/status?k=wrong", remote());
  const std::string log = test::read_text("zorv_events.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" PELKAT: 21 wrong keys within 600 s from 10.0.0.1 (record ip:10.0.0.1)"),
            std::string::npos)
      << log;
}

TEST(Router, FleetHostFlag) {
  // An empty object gets no comma after the flag, a filled one does, and text that is not an
  // object comes back unchanged.
  EXPECT_EQ(add_fleet_host_flag("{}"), R"({"fleet_host":true})");
  EXPECT_EQ(add_fleet_host_flag(R"({"a":1})"), R"({"fleet_host":true,"a":1})");
  EXPECT_EQ(add_fleet_host_flag("[1]"), "[1]");
}

}  // namespace
}  // namespace zorv

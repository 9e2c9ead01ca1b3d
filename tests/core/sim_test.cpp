#include "core/sim.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/detached.hpp>
#include <filesystem>

#include "core/clock.hpp"
#include "platform/env.hpp"
#include "platform/http_client.hpp"
#include "support/env_guard.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

TEST(SimRewrite, EveryRowOfTheTable) {
  const std::optional<std::string> base = "http://127.0.0.1:4100";
  const std::optional<std::string> slash = "http://127.0.0.1:4100/";
  const std::optional<std::string> none;
  struct Row {
    const char* url;
    const std::optional<std::string>* base;
    const char* expected;
  };
  const Row rows[] = {
      {"https://api2.nicehash.com/main/api/v2/x?a=1", &base,
       "http://127.0.0.1:4100/api2.nicehash.com/main/api/v2/x?a=1"},
      {"https://api2.nicehash.com/x", &slash, "http://127.0.0.1:4100//api2.nicehash.com/x"},
      {"https://api2.nicehash.com/x", &none, "http://127.0.0.1:9/no-stand-in/api2.nicehash.com/x"},
      {"http://site.lan:8787/api/status", &base,
       "http://127.0.0.1:9/no-stand-in/site.lan:8787/api/status"},
      {"http://site.lan/a", &none, "http://127.0.0.1:9/no-stand-in/site.lan/a"},
      {"HTTPS://api2.nicehash.com/x", &base,
       "http://127.0.0.1:9/no-stand-in/HTTPS://api2.nicehash.com/x"},
      {"ftp://host/x", &base, "http://127.0.0.1:9/no-stand-in/ftp://host/x"},
      {"host/x", &none, "http://127.0.0.1:9/no-stand-in/host/x"},
      {"", &base, "http://127.0.0.1:9/no-stand-in/"},
      {"", &none, "http://127.0.0.1:9/no-stand-in/"},
  };
  for (const auto& r : rows) EXPECT_EQ(rewrite_url_with_base(r.url, *r.base), r.expected) << r.url;
}

TEST(SimRewrite, StandInBaseAcceptance) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4100", true},   {"http://127.0.0.1:4100/", true},
      {"http://127.0.0.1:", true},       {"http://localhost:4100", false},
      {"https://127.0.0.1:4100", false}, {" http://127.0.0.1:4100", false},
      {"http://127.0.0.10:4100", false}, {"http://127.0.0.1", false},
  };
  for (const auto& [text, accepted] : cases)
    EXPECT_EQ(sim_base_from(std::string(text)).has_value(), accepted) << text;
  EXPECT_FALSE(sim_base_from(std::nullopt));
  // Kept exactly as given, trailing slash included.
  EXPECT_EQ(sim_base_from(std::string("http://127.0.0.1:1/")), "http://127.0.0.1:1/");
}

TEST(SimRewrite, StandInReceivesTheRealHostAsFirstPathSegment) {
  test::ScriptedServer standin;
  standin.route("GET", "/api2.nicehash.com/api/v2/time", [](const auto&) {
    return test::ScriptedServer::Response{200, R"({"serverTime":1})"};
  });
  env_set("ZORV_SIM_API", standin.base_url());
  reset_sim_api_base_for_tests();
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  HttpRequest req{.url = rewrite_outbound_url("https://api2.nicehash.com/api/v2/time")};
  auto resp = (*client)->perform(req);
  env_unset("ZORV_SIM_API");
  reset_sim_api_base_for_tests();
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200);
  ASSERT_EQ(standin.request_count(), 1u);
  EXPECT_EQ(standin.requests()[0].path, "/api2.nicehash.com/api/v2/time");
}

TEST(SimSwitches, NumberRuleOfCyclesPaceAndStart) {
  EXPECT_TRUE(sim_limit_reached(3, std::string("3")));
  EXPECT_TRUE(sim_limit_reached(3, std::string("+3")));
  EXPECT_FALSE(sim_limit_reached(2, std::string("3")));
  EXPECT_TRUE(sim_limit_reached(1, std::string("0")));
  EXPECT_TRUE(sim_limit_reached(1, std::string("1")));
  for (const char* none : {"-3", "abc", "", "+", "3.0", "1_000", " 3 x"})
    EXPECT_FALSE(sim_limit_reached(1000000, std::string(none))) << none;
  EXPECT_FALSE(sim_limit_reached(1000000, std::nullopt));
  EXPECT_TRUE(sim_limit_reached(3, std::string(" 3\t")));

  EXPECT_EQ(sim_pace_from(std::string("250")), 250u);
  EXPECT_EQ(sim_pace_from(std::string("250000")), 60000u);
  EXPECT_EQ(sim_pace_from(std::string("fast")), 0u);
  EXPECT_EQ(sim_pace_from(std::nullopt), 0u);
  EXPECT_EQ(sim_pace_from(std::string("99999999999999999999999")), 0u);

  EXPECT_EQ(parse_sim_signed(" 1700000000000 "), 1700000000000LL);
  EXPECT_EQ(parse_sim_signed("-5"), -5);
  EXPECT_EQ(parse_sim_signed("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "1.5", "1e9", "1_000", "1,000", "+", "9223372036854775808", "1 2"})
    EXPECT_FALSE(parse_sim_signed(bad)) << bad;
  EXPECT_FALSE(parse_sim_unsigned("-1"));
  EXPECT_EQ(parse_sim_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_sim_unsigned("18446744073709551616"));
}

TEST(SimClock, ReadsMillisecondsAndAdvancesWithoutRealWaiting) {
  set_sim_clock_ms(1700000000999LL);
  const UtcTime t = now_utc();
  EXPECT_EQ(t.sec, 1700000000);
  EXPECT_EQ(t.nsec, 999000000);
  set_sim_clock_ms(-1);  // a negative value reads by floor division
  EXPECT_EQ(now_utc().sec, -1);
  EXPECT_EQ(now_utc().nsec, 999000000);

  set_sim_clock_ms(1700000000000LL);
  asio::io_context ctx;
  const auto real_start = std::chrono::steady_clock::now();
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        co_await sleep_or_advance_clock(std::chrono::seconds(2));
        EXPECT_EQ(sim_clock_ms(), 1700000002000LL);
        co_await sleep_or_advance_clock(std::chrono::microseconds(500));
        EXPECT_EQ(sim_clock_ms(), 1700000002000LL);
        for (int i = 0; i < 300; ++i) co_await sleep_or_advance_clock(std::chrono::seconds(2));
        EXPECT_EQ(sim_clock_ms(), 1700000602000LL);
      }(),
      asio::detached);
  ctx.run();
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
  set_sim_clock_ms(0);
}

TEST(SimPage, TagAndGzipCopy) {
  EXPECT_EQ(fnv1a_tag(""), 0xcbf29ce484222325ULL >> 11);
  EXPECT_EQ(fnv1a_tag("a"), 0xaf63dc4c8601ec8cULL >> 11);
  EXPECT_LT(dashboard_page_tag(), 1ULL << 53);
  EXPECT_FALSE(dashboard_page().empty());
  const auto& gz = gzip_dashboard_page();
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ((*gz)[3], 0);  // no name, comment or extra fields
  EXPECT_EQ(std::string(gz->data() + 4, 4), std::string(4, '\0'));  // no modification time
  // Inflates back to the page.
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(dashboard_page().size() + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz->data()));
  zs.avail_in = static_cast<uInt>(gz->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, dashboard_page());
}

TEST(SimZone, TzutilOutputCleaningAndLinuxFallback) {
  EXPECT_EQ(clean_zone_name(""), "");
  EXPECT_EQ(clean_zone_name("  W. Europe Standard Time\r\n"), "W. Europe Standard Time");
  EXPECT_EQ(clean_zone_name("Pacific Standard Time_dstoff_dstoff"), "Pacific Standard Time");
}

// Off Windows the Windows tool is never started, even when a program of that name is on PATH.
TEST(SimZone, NoTzutilIsStartedOffWindows) {
  test::TempDir dir;
  const std::string marker = dir.file("tzutil-ran");
  test::write_text(dir.file("tzutil"),
                   "#!/bin/sh\ntouch '" + marker + "'\necho 'Pacific Standard Time'\n");
  std::filesystem::permissions(dir.file("tzutil"), std::filesystem::perms::owner_all);
  test::EnvGuard env({"PATH"});
  env_set("PATH", dir.path() + ":" + env_get_raw("PATH").value_or("/usr/bin:/bin"));
  EXPECT_EQ(windows_time_zone(), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace zorv

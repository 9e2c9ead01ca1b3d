// Black-box: a hub run in the sandbox with this PC and one remote site. The sandbox makes every
// site address plain http, so the remote key is never sent; this PC is read from memory.
#include <gtest/gtest.h>

#include <thread>

#include "platform/http_client.hpp"
#include "support/market_relay.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

struct Answer {
  long status = 0;
  std::string body;
};

Answer ask(const HttpClient& client, uint16_t port, const std::string& target) {
  HttpRequest request{.url =
                          OutboundUrl::as_set("http://127.0.0.1:" + std::to_string(port) + target)};
  request.timeout = 5000ms;
  auto r = client.perform(request);
  if (!r) return {};
  return {r->status, r->body};
}

const Json* site_of(const Json& answer, std::string_view id) {
  if (const Json* sites = json_get(answer, "sites"); sites && sites->is_array())
    for (const Json& s : *sites)
      if (s.value("id", "") == id) return &s;
  return nullptr;
}

TEST(FleetHubRun, ThisPcFromMemoryAndNoKeyToAPlainAddress) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::write_text(dir.file("zorv_fleet.json"),
                   R"({"v":1,"sites":[{"id":"hq","name":"HQ","self":true},)"
                   R"({"id":"n1","name":"North","url":"https://n1.tailnet-name.ts.net",)"
                   R"("key_setting":"ZORV_FLEET_N1_KEY"},{"id":"n2","url":"http://n2.example.com",)"
                   R"("key_setting":"ZORV_FLEET_N2_KEY"}]})");
  test::write_text(dir.file("zorv.env"), "ZORV_FLEET_N1_KEY=site-key-n1\n");
  const uint16_t port = test::free_loopback_port();
  auto env = test::trading_run_env(relay.base_url(), 1767225600, 100,
                                   {{"ZORV_PELKAT", "1"},
                                    {"ZORV_PELKAT_PORT", std::to_string(port)},
                                    {"ZORV_SIM_PACE_MS", "250"}});
  env["ZORV_PELKAT"] = "1";
  test::RunResult result;
  std::thread run([&] { result = test::run_zorv({}, dir.path(), env, 120s); });

  auto client = HttpClient::create().value();
  std::string key;
  std::vector<std::string> hq_states;
  Json last;
  Answer status, site, site_empty, site_none, site_n1;
  // The dashboard refills a client's request budget once a second: ask about as often.
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(key.empty() ? 100ms : 1100ms);
    if (key.empty()) {
      try {
        key = test::read_text(dir.file("zorv_pelkat_key.txt"));
      } catch (...) {
      }
      continue;
    }
    const Answer fleet = ask(*client, port, "/api/fleet?k=" + key);
    if (fleet.status == 0 && !hq_states.empty()) break;  // the run has ended
    if (fleet.status != 200) continue;
    last = parse_json(fleet.body).value_or(Json());
    if (const Json* hq = site_of(last, "hq")) hq_states.push_back(hq->value("state", ""));
    if (!hq_states.empty() && hq_states.back() == "ok" && site.status == 0) {
      status = ask(*client, port, "/api/status?k=" + key);
      site = ask(*client, port, "/api/fleet/site?s=hq&k=" + key);
      site_empty = ask(*client, port, "/api/fleet/site?s=&k=" + key);
      site_none = ask(*client, port, "/api/fleet/site?k=" + key);
      site_n1 = ask(*client, port, "/api/fleet/site?k=" + key + "&s=n1");
    }
  }
  run.join();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;

  // hq is ok from its first good poll on, through every later answer.
  const auto first_ok = std::ranges::find(hq_states, "ok");
  ASSERT_NE(first_ok, hq_states.end());
  const size_t ok_answers = static_cast<size_t>(hq_states.end() - first_ok);
  EXPECT_GE(ok_answers, 10u);
  EXPECT_TRUE(std::all_of(first_ok, hq_states.end(), [](const auto& s) { return s == "ok"; }));
  for (auto it = hq_states.begin(); it != first_ok; ++it)
    EXPECT_TRUE(*it == "error" || *it == "starting") << *it;  // "{}" before the first cycle

  const Json* n1 = site_of(last, "n1");
  ASSERT_TRUE(n1) << last.dump();
  EXPECT_EQ(n1->value("state", ""), "unreachable");
  EXPECT_EQ(n1->value("reason", ""), "could not connect");
  const Json* hq = site_of(last, "hq");
  ASSERT_TRUE(hq);
  EXPECT_EQ(hq->value("mode", ""), "watch");
  EXPECT_EQ(last["totals"]["sites"]["ok"], 1);
  EXPECT_EQ(last["totals"]["sites"]["unreachable"], 1);

  EXPECT_TRUE(status.body.starts_with(R"({"fleet_host":true,)")) << status.body.substr(0, 80);
  EXPECT_EQ(site.status, 200);
  EXPECT_NE(site.body.find(R"("fleet":{"last_ok_age":)"), std::string::npos);
  EXPECT_NE(site.body.find(R"("site":"hq","state":"ok"})"), std::string::npos);
  for (const Answer* refused : {&site_empty, &site_none}) {
    EXPECT_EQ(refused->status, 404);
    EXPECT_EQ(refused->body, R"({"error":"no such site"})");
  }
  EXPECT_EQ(site_n1.status, 503);
  EXPECT_EQ(site_n1.body, R"({"error":"site not reachable","state":"unreachable"})");

  // The site file's problem is told once, on the console and in the events log.
  const std::string refused = "PELKAT Fleet: fleet site \"n2\": \"url\" must be";
  EXPECT_NE(result.out.find("WARNING: " + refused), std::string::npos) << result.out;
  EXPECT_NE(test::read_text(dir.file("zorv_events.log")).find(refused), std::string::npos);
  EXPECT_FALSE(site_of(last, "n2"));

  // The key went nowhere: no request for the site's host, nothing of it in the output.
  for (const auto& r : relay.requests())
    EXPECT_EQ(r.target.find("tailnet-name.ts.net"), std::string::npos) << r.target;
  EXPECT_EQ(result.out.find("site-key-n1"), std::string::npos);
}

}  // namespace
}  // namespace zorv

// The built zorv on a stand-in Braiins market in Braiins' published form: on watch it sends only
// /v1 paths with the key in "apikey"; killed while a placement is on its way, the restarted
// program never sends that placement again but finds it by its client id, so there is one bid;
// the Braiins key is in no file and no output of either run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/text.hpp"
#include "support/braiins_standin.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

const std::string kKey = "ZBK-distinctive-braiins-key-91f3";

TEST(BraiinsRun, OnWatchWithAKeyOnlyThePublishedPathsAndHeaderAreSent) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::BraiinsStandin braiins(relay);
  test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"watch"})");
  const auto env = test::run_env(relay, 30, {{"ZORV_BRAIINS_KEY", kKey}});
  const test::RunResult run = test::run_zorv({}, dir.path(), env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto held = braiins.lock();
  size_t keyed = 0;
  for (const auto& r : braiins.requests) {
    EXPECT_TRUE(r.path.starts_with("/v1/")) << r.method << " " << r.path;
    bool has_key = false;
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(ascii_lower(name), "authorization") << r.path;
      has_key |= ascii_lower(name) == "apikey" && value == kKey;
    }
    keyed += has_key;
    EXPECT_EQ(r.method, "GET") << r.path;
  }
  // The account was read, with the key, on its own published paths.
  EXPECT_GT(keyed, 0u);
  size_t settings = 0, bids = 0;
  for (const auto& r : braiins.requests) {
    settings += r.path == "/v1/spot/settings";
    bids += r.path == "/v1/spot/bid/current";
  }
  EXPECT_GT(settings, 0u);
  EXPECT_GT(bids, 0u);
}

TEST(BraiinsRun, AProgramKilledWithAPlacementOnItsWayFindsItAfterARestart) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::BraiinsStandin braiins(relay);
  test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"live"})");
  const std::string folder = dir.path();
  int places = 0;
  {
    auto held = braiins.lock();
    braiins.on_place = [&](const Json&) -> test::BraiinsStandin::Reply {
      // Braiins carries the first placement out while the program dies: its answer is lost.
      if (++places == 1) test::kill_running_in(folder);
      return std::nullopt;
    };
  }
  // Richer blocks than the stand-in's own: the network earns well above Braiins' ask.
  relay.route("GET", "/mempool.space/api/v1/mining/reward-stats/144",
              [](const test::ScriptedServer::Request&) {
                return test::ScriptedServer::Response{
                    200, R"({"startBlock":1,"endBlock":144,"totalReward":60000000000})"};
              });
  const auto env = test::run_env(relay, 40,
                                 {{"DRY_RUN", "0"},
                                  {"ZORV_BRAIINS_KEY", kKey},
                                  {"ZORV_BRAIINS_BUDGET_SAT", "50000"},
                                  {"ZORV_BRAIINS_POOL_URL", "stratum+tcp://pool.example:3333"},
                                  {"ZORV_BRAIINS_WORKER", "acct.BraiinsWorker1"}});
  const test::RunResult first = test::run_zorv({}, folder, env);
  ASSERT_EQ(places, 1) << first.out << first.err;
  EXPECT_EQ(first.exit_code, -1);
  const auto sent = braiins.writes("POST");
  ASSERT_EQ(sent.size(), 1u);
  const std::string client = sent[0].body["cl_order_id"];
  EXPECT_EQ(client.size(), 36u);

  const test::RunResult second = test::run_zorv({}, folder, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // Never sent again: the second run found it by its client id.
  EXPECT_EQ(braiins.writes("POST").size(), 1u);
  {
    auto held = braiins.lock();
    ASSERT_EQ(braiins.bids.size(), 1u);
    EXPECT_EQ(braiins.bids[0].cl_order_id, client);
  }
  const auto intents = test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["id"], client);
  const auto creates = test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["bid"], "B1001");
  EXPECT_EQ(creates[0]["confirmed_late"], true);

  for (const std::string& text : {first.out, first.err, second.out, second.err})
    EXPECT_EQ(text.find(kKey), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(entry.path().string()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace zorv

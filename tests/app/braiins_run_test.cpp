// The built zorv bidding on a stand-in Braiins market: killed while a placement is on its way,
// the restarted program sends that placement again with its own request id and places nothing
// else; the Braiins key is in no file and no output of either run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/braiins_standin.hpp"
#include "support/market_relay.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

const std::string kKey = "ZBK-distinctive-braiins-key-91f3";

TEST(BraiinsRun, AProgramKilledWithAPlacementOnItsWaySendsItAgainAfterARestart) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::BraiinsStandin braiins(relay);
  test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"live"})");
  const std::string folder = dir.path();
  int places = 0;
  {
    auto held = braiins.lock();
    braiins.on_place = [&](const Json&) -> test::BraiinsStandin::Reply {
      // The first placement dies with the program, before Braiins carries it out.
      if (++places == 1) {
        test::kill_running_in(folder);
        return test::ScriptedServer::Response{503, "{}"};
      }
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
  const std::string request = sent[0].body["request_id"];

  const test::RunResult second = test::run_zorv({}, folder, env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  const auto posts = braiins.writes("POST");
  ASSERT_GE(posts.size(), 2u);
  EXPECT_EQ(posts[1].body["request_id"], request);
  EXPECT_EQ(posts[1].body, posts[0].body);
  {
    auto held = braiins.lock();
    EXPECT_EQ(braiins.bids.size(), 1u);
  }
  for (const auto& p : posts) EXPECT_EQ(p.body["request_id"], request);

  for (const std::string& text : {first.out, first.err, second.out, second.err})
    EXPECT_EQ(text.find(kKey), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(entry.path().string()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace zorv

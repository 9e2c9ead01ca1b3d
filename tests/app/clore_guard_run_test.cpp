// The built zorv guarding the account's Clore spot orders against the stand-in: an outbid order
// is re-bid once within its ceiling and the change is audited; the key is in no file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/hosts.hpp"
#include "support/clore_standin.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

// The value is distinctive so that the file search at the end matches this key and not ordinary
// text.
const std::string kKey = "clore-distinctive-key-5521";

TEST(CloreGuardRun, AnOutbidOrderIsReBidOnceAndAudited) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::CloreStandin clore(relay);
  test::write_text(dir.file("zorv_markets.json"), R"({"clore":"live"})");
  relay.route("GET", "/" + std::string(kKryptexPoolApiHost) + "/api/v1/device/gpu/",
              [](const test::ScriptedServer::Request&) {
                return test::ScriptedServer::Response{
                    200,
                    R"({"algos":[{"ticker":"PRL","hashrate":1e9,"power":300,"revenue_usd":20}]})"};
              });
  // The rival bids 10 USD a day, which at 100,000 USD per bitcoin is 0.0001 BTC or 10,000 sats.
  // The order below pays 0.00009 BTC, 9,000 sats, so it starts outbid.
  clore.set_spot_book(1, *parse_json(R"({"currency_rates_in_usd":{"bitcoin":100000},
      "offers":[{"bid":10,"currency":"USD-Blockchain"}]})"));
  clore.put_order(Json{{"id", 101},
                       {"si", 1},
                       {"spot", true},
                       {"currency", "bitcoin"},
                       {"price", 0.00009},
                       {"paused", true},
                       {"spend", 0},
                       {"ct", 1'767'225'000},
                       {"gpu_array", Json::array({"RTX 4090"})}});
  // The run ends when the guard comes back for the orders after its raise.
  const std::string folder = dir.path();
  std::atomic<bool> raised = false;
  std::atomic<bool> back = false;
  // Reads of the orders before the raise do not end the run; the first one after it does. The
  // exchange keeps later reads from sending the kill again.
  clore.on_request([&](const std::string& path) {
    if (path == "/v1/set_spot_price") raised = true;
    if (path == "/v1/my_orders" && raised && !back.exchange(true)) test::kill_running_in(folder);
  });
  auto env = test::trading_run_env(relay.base_url(), 1'767'225'600, 2000,
                                   {{"DRY_RUN", "0"},
                                    {"ZORV_SIM_PACE_MS", "20"},
                                    {"ZORV_CLORE_KEY", kKey},
                                    {"ZORV_AUTO_CREATE", "0"}});
  const test::RunResult run = test::run_zorv({}, folder, env);
  // Without this check a run that ended for another reason would go on to the request counts below
  // and fail there with less to go on.
  ASSERT_TRUE(back.load()) << run.out << run.err;
  const auto raises = clore.requests(relay, "/v1/set_spot_price");
  ASSERT_EQ(raises.size(), 1u);
  // 0.00010101 BTC is 10,101 sats, just above the rival's 10,000. The request is in bitcoin, while
  // the audit record checked below holds the same price in whole sats.
  EXPECT_EQ(parse_json(raises[0].body).value_or(Json()),
            (Json{{"desired_price", 0.00010101}, {"order_id", 101}}));
  const std::vector<Json> records =
      test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_PRICE");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["to_sats_day"], 10101);
  EXPECT_EQ(records[0]["why"], "outbid");
  // The walk covers the whole run folder, subfolders included, so a file that zorv starts writing
  // later is searched without being named here.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(entry.path().string()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace zorv

// The built zorv's speed ladder against the stand-in market: the first decision takes the main
// order's speed, and a new order is sized from the ladder's speed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "nicehash/reading.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/run_binary.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using demo::test::StandinMarks;
using demo::test::StandinRig;

class LadderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(demo::write_book_history(dir_.path(), demo::kBookHistoryStartUnix).has_value());
  }
  std::map<std::string, std::string> env(const StandinRig& rig, int cycles,
                                         std::map<std::string, std::string> extra = {}) {
    return test::trading_run_env(rig.handle.base_url, demo::kBookHistoryStartUnix, cycles,
                                 std::move(extra));
  }
  test::TempDir dir_;
};

TEST_F(LadderRun, FirstDecisionTakesTheMainOrdersSpeed) {
  StandinRig rig(StandinMarks{20, 400, demo::kNeverCycle});
  const std::string id = rig.create_order(0.002, 0.43, 0.004);
  ASSERT_FALSE(id.empty());
  test::write_text(dir_.file("zorv_nh_placed.json"), R"({"orders":[")" + id + R"("]})");
  auto r = test::run_zorv({}, dir_.path(), env(rig, 45), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto brain = parse_json(test::read_text(dir_.file("zorv_brain.json")));
  ASSERT_TRUE(brain && brain->is_object());
  const Json& ladder = (*brain)["ladder"];
  ASSERT_TRUE(ladder["phs"].is_number()) << write_json(ladder);
  EXPECT_NEAR(ladder["phs"].get<double>(), 4.0, 1e-9);
}

TEST_F(LadderRun, NewOrderIsSizedForTheLaddersSpeedWithinTheBudget) {
  StandinRig rig(StandinMarks{20, 2000, demo::kNeverCycle});
  const size_t skip = rig.lock()->requests.size();
  // The fixed order amount this build used before: larger than any ladder size at 2.5 PH/s.
  auto r = test::run_zorv(
      {}, dir_.path(),
      env(rig, 120, {{"DRY_RUN", "0"}, {"ZORV_ORDER_SATS", "700000"}, {"ZORV_MAX_ORDERS", "1"}}),
      120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::optional<demo::StandinRequest> create;
  for (const auto& q : test::requests_after(rig, skip))
    if (q.method == "POST" && q.path.ends_with("/main/api/v2/hashpower/order")) {
      create = q;
      break;
    }
  ASSERT_TRUE(create) << r.out;
  const int64_t amount = std::llround(json_number(create->body.value("amount", Json())) * 1e8);
  const double price = json_number(create->body.value("price", Json()));
  // 2.5 PH/s: at least 100,000 sats, at most the cap at a full fill share.
  EXPECT_GE(amount, 100000);
  EXPECT_LE(amount, std::llround(17500.0 / 0.071 * 2.5));
  EXPECT_LE(amount, std::llround(1.03 * 0.0025 * price * 8e8));
  EXPECT_LE(amount, 1'000'000 - 102'000);  // the wallet budget
  auto intents = test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT");
  ASSERT_FALSE(intents.empty());
  EXPECT_EQ(intents[0].value("amount_sats", int64_t{-1}), amount);
}

}  // namespace
}  // namespace zorv

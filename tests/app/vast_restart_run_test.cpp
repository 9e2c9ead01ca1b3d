// The built zorv with Vast live, started again after a kill -9 that left a rental running on the
// stand-in, right after the kill or near the day's end: the start reads the rental back by its
// label and guards it, keeps the day's create, and rents nothing beside it. A start arms Vast
// AUTO only after three offer sweeps of its own (each some 17 s of fixed pauses between
// searches), so a start killed within a minute never reaches a create at all.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_standin.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1'767'225'600;   // 2026-01-01T00:00:00Z, the day's simulated start
constexpr int64_t kRentedAt = kT0 - 30;  // the create the killed start sent

std::string vast_status(const Json& s) { return test::snapshot_status(s, "vast", "live"); }

// One start at `at` seconds into the day, in a folder as a kill -9 left it while a create was in
// flight: the create's time saved, and the rental Vast made running with ZORV's label.
void restart_after_kill(int64_t at) {
  SCOPED_TRACE(at);
  test::TempDir dir;
  test::MarketRelay relay;
  test::VastStandin vast{relay};
  const std::string folder = dir.path();
  {
    auto guard = vast.lock();
    vast.instances = {
        test::VastStandin::instance(90'000, "zorv-vast-v555", "running", "RTX 4090", 1555)};
    vast.workers = {{"v555", 1e12}, {"p555", 1e12}};
    vast.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows();
  }
  test::write_text(dir.file("zorv_vast_state.json"),
                   write_json(Json{{"creates", Json::array({kRentedAt})}}));
  test::write_text(dir.file("zorv_markets.json"), R"({"vast":"live"})");
  const auto env =
      test::vast_live_run_env(relay, "vast-restart-key",
                              {{"ZORV_SIM_START_MS", std::to_string((kT0 + at) * 1000)},
                               {"ZORV_VAST_MAX_RENTALS", "2"},
                               {"ZORV_VAST_MAX_RENTALS_DAY", "1"}});
  const test::RunUntil run = test::run_zorv_until(
      folder, env, dir.file("zorv_pelkat_snapshot.json"),
      [](const Json& s) { return vast_status(s).starts_with("1 rental(s): 1 running"); },
      std::chrono::seconds(90 * test::kSlowBuildFactor));
  ASSERT_FALSE(run.result.timed_out) << vast_status(run.snapshot);
  // The day's create survives the restart, and nothing is rented or destroyed.
  const Json state = parse_json(test::read_text(dir.file("zorv_vast_state.json"))).value_or(Json());
  EXPECT_EQ(state["creates"], Json::array({kRentedAt})) << state;
  EXPECT_EQ(vast.count("PUT", "/api/v0/asks/"), 0u);
  EXPECT_EQ(vast.count("DELETE", "/api/v0/instances/"), 0u);
  {
    auto guard = vast.lock();
    EXPECT_EQ(vast.instances.size(), 1u);
  }
  bool taken = false;
  for (const Json& e : test::audit_records(dir.file("zorv_audit.jsonl"), "EVENT"))
    taken |= e.value("message", "")
                 .find(
                     "Vast instance 90000 (1x RTX 4090, label "
                     "'zorv-vast-v555') carries ZORV's label") != std::string::npos;
  EXPECT_TRUE(taken);
}

// A start right after the kill, and one at the day's end, side by side.
TEST(VastRestartRun, ARestartAfterAKillKeepsTheRentalAndTheDaysCreateAndRentsNothingBeside) {
  const int64_t starts[] = {20, 85'000};
  test::run_side_by_side(starts, [](int64_t at) { restart_after_kill(at); });
}

}  // namespace
}  // namespace zorv

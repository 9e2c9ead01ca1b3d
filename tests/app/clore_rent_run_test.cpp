// The built zorv renting on Clore by itself against the stand-in: one rental is requested,
// listed, confirmed, guarded and stopped by the kill switch, each once, with its audit records;
// the rig's secrets are in no file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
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

const std::string kKey = "clore-distinctive-key-7730";
const std::string kRigPassword = "rigSecret77";

// A temporary folder and the stand-ins, ready for auto-rent to rent server #1.
struct RentRig {
  explicit RentRig(test::CloreStandin::CreateAnswer answer) {
    test::serve_rentable_servers(relay, clore, folder,
                                 Json::array({test::clore_free_server(1, 5)}));
    clore.set_create(answer);
  }
  test::TempDir dir;
  test::MarketRelay relay;
  test::CloreStandin clore{relay};
  const std::string folder = dir.path();
};

std::map<std::string, std::string> rent_env(const test::MarketRelay& relay) {
  return test::trading_run_env(relay.base_url(), 1'767'225'600, 3000,
                               {{"DRY_RUN", "0"},
                                {"ZORV_SIM_PACE_MS", "1000"},
                                {"ZORV_CLORE_KEY", kKey},
                                {"ZORV_CLORE_AUTORENT", "1"},
                                {"ZORV_HIVE_RIG_ID", "4242"},
                                {"ZORV_HIVE_RIG_PASSWORD", kRigPassword},
                                {"ZORV_HIVE_FARM_HASH", "farmhash9"},
                                {"ZORV_AUTO_CREATE", "0"}});
}

struct RentCase {
  const char* name;
  test::CloreStandin::CreateAnswer answer;
  const char* create_record;  // the audit record of the create
};

class CloreRentRun : public ::testing::TestWithParam<RentCase> {};

// Whatever Clore answered (clearly, with a 500 or not at all), the order it made is adopted,
// confirmed once and stopped once, and nothing is asked twice.
TEST_P(CloreRentRun, OneRentalIsRequestedListedConfirmedGuardedAndStoppedOnce) {
  RentRig rig(GetParam().answer);
  const test::TempDir& dir = rig.dir;
  test::MarketRelay& relay = rig.relay;
  test::CloreStandin& clore = rig.clore;
  const std::string& folder = rig.folder;
  std::atomic<int> reads_after_create = 0;
  std::atomic<bool> cancelled = false;
  std::atomic<bool> ended = false;
  clore.on_request([&](const std::string& path) {
    if (path == "/v1/create_order") reads_after_create = 1;
    if (path == "/v1/cancel_order") cancelled = true;
    if (path != "/v1/my_orders" || reads_after_create == 0) return;
    // The read after the listing confirmed the rental: pull the kill switch by hand.
    if (reads_after_create++ == 2) test::write_text(folder + "/zorv_KILLED.flag", "by hand");
    // The run ends once the stop's event has reached the events log.
    if (cancelled && !ended &&
        test::read_text(folder + "/zorv_events.log").find("STOPPED by ZORV") != std::string::npos &&
        !ended.exchange(true))
      test::kill_running_in(folder);
  });
  const test::RunResult run = test::run_zorv({}, folder, rent_env(relay),
                                             std::chrono::seconds(200 * test::kSlowBuildFactor));
  if (!ended.load()) {
    std::string seen;
    for (const auto& r : relay.requests()) seen += r.path + "\n";
    for (const std::string& line : test::lines_of(test::read_text(dir.file("zorv_screen.txt"))))
      if (line.find("AUTO") != std::string::npos || line.find("Clore") != std::string::npos ||
          line.find("CLORE") != std::string::npos)
        seen += line + "\n";
    seen += test::read_text(dir.file("zorv_events.log"));
    FAIL() << seen << run.err;
  }
  const auto creates = clore.requests(relay, "/v1/create_order");
  ASSERT_EQ(creates.size(), 1u);
  const Json body = parse_json(creates[0].body).value_or(Json());
  EXPECT_EQ(body["renting_server"], 1);
  EXPECT_EQ(body["type"], "spot");
  EXPECT_EQ(body["currency"], "bitcoin");
  const auto cancels = clore.requests(relay, "/v1/cancel_order");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(parse_json(cancels[0].body).value_or(Json()), (Json{{"id", 9001}}));
  const std::string audit = dir.file("zorv_audit.jsonl");
  const std::vector<Json> made = test::audit_records(audit, GetParam().create_record);
  ASSERT_EQ(made.size(), 1u);
  const std::vector<Json> stopped = test::audit_records(audit, "ORDER_CANCEL");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["why"], "kill switch");
  // Each request was on disk in the chain before it left.
  const std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0]["action"], "create");
  EXPECT_EQ(intents[0]["server"], 1);
  EXPECT_EQ(intents[0]["price_btc_day"], made[0]["price_btc_day"]);
  EXPECT_LT(intents[0]["seq"], made[0]["seq"]);
  EXPECT_EQ(intents[1]["action"], "cancel");
  EXPECT_EQ(intents[1]["order"], 9001);
  EXPECT_LT(intents[1]["seq"], stopped[0]["seq"]);
  const std::string events = test::read_text(dir.file("zorv_events.log"));
  size_t rented = 0;
  for (size_t at = events.find("ZORV RENTED Clore server #1"); at != std::string::npos;
       at = events.find("ZORV RENTED Clore server #1", at + 1))
    ++rented;
  EXPECT_EQ(rented, 1u) << events;
  EXPECT_NE(events.find("Clore #9001 STOPPED by ZORV: the kill switch tripped"), std::string::npos)
      << events;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = test::read_text(entry.path().string());
    EXPECT_EQ(text.find(kKey), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(kRigPassword), std::string::npos) << entry.path();
  }
}

using IdForm = test::CloreStandin::IdForm;
INSTANTIATE_TEST_SUITE_P(
    Answers, CloreRentRun,
    ::testing::Values(
        RentCase{"accepted", {IdForm::OrderId, 1, 9001, 200, false}, "ORDER_CREATE"},
        RentCase{"accepted_without_id", {IdForm::None, 1, 9001, 200, false}, "ORDER_CREATE"},
        RentCase{"http500_but_made", {IdForm::None, 1, 9001, 500, false}, "ORDER_UNKNOWN"},
        RentCase{"http500_with_a_code_but_made",
                 {IdForm::None, 1, 9001, 500, false, R"({"code":1,"error":"internal error"})"},
                 "ORDER_UNKNOWN"},
        RentCase{"http500_without_a_code_but_made",
                 {IdForm::None, 1, 9001, 500, false, "Internal Server Error"},
                 "ORDER_UNKNOWN"},
        RentCase{"http503_but_made",
                 {IdForm::None, 1, 9001, 503, false, R"({"code":5,"error":"busy"})"},
                 "ORDER_UNKNOWN"},
        RentCase{"closed_but_made", {IdForm::None, 1, 9001, 200, true}, "ORDER_UNKNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

// A crash while the request is in flight: the chain names the request before it left, and the
// request is on disk, waiting for Clore to list it.
TEST(CloreRentCrash, AKillWhileTheCreateIsInFlightLeavesItsIntentInTheChain) {
  RentRig rig({IdForm::OrderId, 1, 9001, 200, false});
  test::CloreStandin& clore = rig.clore;
  const std::string& folder = rig.folder;
  std::atomic<bool> killed = false;
  clore.on_request([&](const std::string& path) {
    if (path == "/v1/create_order" && !killed.exchange(true)) test::kill_running_in(folder);
  });
  const test::RunResult run = test::run_zorv({}, folder, rent_env(rig.relay),
                                             std::chrono::seconds(200 * test::kSlowBuildFactor));
  ASSERT_TRUE(killed.load()) << run.err << test::read_text(rig.dir.file("zorv_events.log"));
  ASSERT_EQ(clore.requests(rig.relay, "/v1/create_order").size(), 1u);
  const std::string audit = rig.dir.file("zorv_audit.jsonl");
  const std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["venue"], "clore");
  EXPECT_EQ(intents[0]["action"], "create");
  EXPECT_EQ(intents[0]["server"], 1);
  EXPECT_EQ(intents[0]["price_sats_day"], 5000);
  EXPECT_TRUE(test::audit_records(audit, "ORDER_CREATE").empty());
  EXPECT_TRUE(test::audit_records(audit, "ORDER_UNKNOWN").empty());
  const Json state =
      parse_json(test::read_text(rig.dir.file("zorv_clore_state.json"))).value_or(Json());
  ASSERT_EQ(state["pending"].size(), 1u) << state;
  EXPECT_EQ(state["pending"][0]["server"], 1);
  EXPECT_EQ(state["claims"].size(), 1u);
}

// Clore makes the order but answers the create with a 503 and leaves it off my_orders past the
// hour after which an unclear request was once taken as not made: across a restart two hours
// on, the request still holds a slot, no second server is rented, the status names the server
// it waits for, and the order is adopted once listed.
TEST(CloreRentLate, AnUnclearCreateListedHoursLaterIsTheOnlyRental) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::CloreStandin clore{relay};
  const std::string folder = dir.path();
  test::serve_rentable_servers(
      relay, clore, folder,
      Json::array({test::clore_free_server(1, 5), test::clore_free_server(2, 5)}));
  clore.set_create({IdForm::None, -1, 9001, 503, false, R"({"code":5,"error":"busy"})"});
  const std::string waiting = "waiting for Clore to list it: server #1";
  std::atomic<int> reads_after_create = 0;
  std::atomic<bool> saw_waiting = false;
  std::atomic<bool> ended = false;
  std::atomic<bool> second_run = false;
  clore.on_request([&](const std::string& path) {
    if (path == "/v1/create_order") reads_after_create = 1;
    if (path != "/v1/my_orders" || reads_after_create == 0) return;
    if (test::read_text_or_empty(folder + "/zorv_screen.txt").find(waiting) != std::string::npos)
      saw_waiting = true;
    ++reads_after_create;
    const bool done = second_run ? test::read_text_or_empty(folder + "/zorv_events.log")
                                           .find("ZORV RENTED Clore server #") != std::string::npos
                                 : saw_waiting && reads_after_create > 3;
    if (done && !ended.exchange(true)) test::kill_running_in(folder);
  });
  const auto timeout = std::chrono::seconds(200 * test::kSlowBuildFactor);
  std::map<std::string, std::string> env = rent_env(relay);
  const test::RunResult first = test::run_zorv({}, folder, env, timeout);
  ASSERT_TRUE(ended.load()) << first.err << test::read_text_or_empty(dir.file("zorv_events.log"));
  ASSERT_TRUE(saw_waiting.load());
  ASSERT_EQ(clore.requests(relay, "/v1/create_order").size(), 1u);
  ASSERT_EQ(clore.made_unlisted(), 1u);
  const Json state =
      parse_json(test::read_text(dir.file("zorv_clore_state.json"))).value_or(Json());
  ASSERT_EQ(state["pending"].size(), 1u) << state;
  EXPECT_EQ(state["pending"][0]["unclear"], true);

  // Two hours on, still unlisted for a few reads, then listed.
  clore.list_made_after(4);
  saw_waiting = false;
  ended = false;
  second_run = true;
  env["ZORV_SIM_START_MS"] = std::to_string((int64_t{1'767'225'600} + 7200) * 1000);
  const test::RunResult second = test::run_zorv({}, folder, env, timeout);
  ASSERT_TRUE(ended.load()) << second.err << test::read_text_or_empty(dir.file("zorv_events.log"));
  EXPECT_TRUE(saw_waiting.load());
  EXPECT_EQ(clore.made_unlisted(), 0u);
  EXPECT_EQ(clore.requests(relay, "/v1/create_order").size(), 1u);
  const std::string events = test::read_text(dir.file("zorv_events.log"));
  EXPECT_EQ(events.find("was not rented"), std::string::npos) << events;
  EXPECT_EQ(test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_INTENT").size(), 1u);
}

}  // namespace
}  // namespace zorv

// The built zorv with OctaSpace switched on against the loopback OctaSpace stand-in: without a
// key it sends OctaSpace nothing; in a watch-only run it reads the account and rents nothing; a
// live run rents once and the kill switch stops it, both in the audit chain.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/octa_standin.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

const std::string kOctaKey = "octa-distinctive-key-5521";

struct OctaRun {
  test::TempDir dir;
  test::MarketRelay relay;
  test::OctaStandin octa{relay};
  test::RunResult result;
  Json snapshot;

  void run(const char* markets, std::map<std::string, std::string> extra) {
    test::write_text(dir.file("zorv_markets.json"), markets);
    extra.emplace("ZORV_PELKAT", "1");
    extra.emplace("ZORV_PELKAT_PORT", "0");
    // Slow enough for the GPU task's 5-second turns to run beside the engine.
    extra.emplace("ZORV_SIM_PACE_MS", "150");
    extra.emplace("ZORV_POOL_HOST", "btc.kryptex.network");
    extra.emplace("ZORV_POOL_USER", "acct.rig1");
    auto env = test::run_env(relay, 80, std::move(extra));
    env["ZORV_PELKAT"] = "1";
    result = test::run_zorv({}, dir.path(), env, 120s);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    snapshot = parse_json(test::read_text(dir.file("zorv_pelkat_snapshot.json"))).value_or(Json());
    ASSERT_TRUE(snapshot.is_object());
  }
};

TEST(OctaRun, WatchWithoutAKeySendsOctaSpaceNothing) {
  OctaRun run;
  run.run(R"({"octa":"watch"})", {});
  const Json& octa = run.snapshot["octa"];
  EXPECT_EQ(octa["status"],
            "watch only · add ZORV_OCTA_KEY to zorv.env to let ZORV rent on OctaSpace")
      << octa;
  EXPECT_EQ(octa["has_key"], false);
  EXPECT_EQ(octa["mode"], "watch");
  auto guard = run.octa.lock();
  EXPECT_TRUE(run.octa.sent.empty());
}

TEST(OctaRun, AWatchOnlyRunReadsTheAccountAndRentsNothing) {
  OctaRun run;
  {
    auto guard = run.octa.lock();
    run.octa.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2)};
    run.octa.sessions = {test::OctaStandin::session("s-1", "n-7", "on7")};
  }
  run.run(R"({"octa":"live"})",
          {{"DRY_RUN", "1"}, {"ZORV_OCTA_KEY", " " + kOctaKey + " "}, {"ZORV_OCTA_AUTORENT", "1"}});
  const Json& octa = run.snapshot["octa"];
  EXPECT_EQ(octa["has_key"], true) << octa;
  EXPECT_EQ(octa["mode"], "live");
  EXPECT_TRUE(octa["status"].get<std::string>().ends_with(
      "paused: watch-only (DRY_RUN=1) - no new rentals"))
      << octa["status"];
  ASSERT_EQ(octa["machines"].size(), 1u) << octa;
  EXPECT_EQ(octa["machines"][0]["machine"], "n-7");
  EXPECT_EQ(octa["free_total"], 1);
  EXPECT_EQ(octa["balance_usd"], 50.0);
  EXPECT_GE(run.octa.count("GET", "/sessions"), 1u);
  EXPECT_EQ(run.octa.count("POST", "/services/compute"), 0u);
  EXPECT_EQ(run.octa.stops(), 0u);
  // The key is sent as the bearer and kept out of every file and output.
  for (const auto& r : run.relay.requests())
    if (r.path.starts_with(test::kOctaApi))
      EXPECT_EQ(r.header("authorization"), "Bearer " + kOctaKey);
  for (const char* file :
       {"zorv_pelkat_snapshot.json", "zorv_screen.txt", "zorv_events.log", "zorv_octa_state.json"})
    EXPECT_EQ(test::read_text_or_empty(run.dir.file(file)).find(kOctaKey), std::string::npos)
        << file;
  EXPECT_EQ(run.result.out.find(kOctaKey), std::string::npos);
}

// A live run until the rental shows among the sessions, then the kill switch; `fault` answers
// the rental POST in place of the stand-in, and kill9 ends the program while the POST is in
// flight. Every rental and stop follows its ORDER_INTENT.
void live_run_rents_once(std::optional<test::OctaStandin::Fault> fault, bool kill9 = false) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::OctaStandin octa{relay};
  const std::string folder = dir.path();
  {
    auto guard = octa.lock();
    octa.fault = [fault, kill9, folder](const test::OctaStandin::Sent& s) {
      if (s.method != "POST" || s.path != "/services/compute") return decltype(fault)();
      if (kill9) test::kill_running_in(folder);
      return fault;
    };
    octa.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2)};
    octa.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows();
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"octa":"live"})");
  std::map<std::string, std::string> extra{
      {"DRY_RUN", "0"},     {"NH_API_KEY", "key"},       {"NH_API_SECRET", "secret"},
      {"NH_ORG_ID", "org"}, {"ZORV_OCTA_KEY", kOctaKey}, {"ZORV_OCTA_AUTORENT", "1"}};
  test::add_miner_digests(extra);
  const auto env = test::gpu_venue_run_env(relay, 3000, std::move(extra));
  const std::string flag = dir.file("zorv_KILLED.flag");
  const std::string audit = dir.file("zorv_audit.jsonl");
  bool pulled = false;
  const test::RunUntil run = test::run_zorv_until(
      dir.path(), env, dir.file("zorv_pelkat_snapshot.json"),
      [&](const Json& s) {
        const std::string status = test::snapshot_status(s, "octa");
        if (!pulled) {
          if (!status.starts_with("1 machine(s): ")) return false;
          test::write_text(flag + ".hand", "test\n");
          std::filesystem::rename(flag + ".hand", flag);
          pulled = true;
          return false;
        }
        return octa.stops() > 0 &&
               test::read_text_or_empty(audit).find("STOPPED by ZORV: the kill switch tripped") !=
                   std::string::npos;
      },
      std::chrono::seconds(240 * test::kSlowBuildFactor));
  EXPECT_EQ(octa.count("POST", "/services/compute"), 1u);
  const std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT");
  ASSERT_FALSE(intents.empty()) << run.result.out << run.result.err;
  EXPECT_EQ(intents[0]["venue"], "octa");
  EXPECT_EQ(intents[0]["action"], "rent");
  EXPECT_EQ(intents[0]["id"], "n-1");
  EXPECT_EQ(intents[0]["worker"], "on1");
  if (kill9) {
    // Cut off in flight: the session runs, and nothing but the intent names it.
    EXPECT_EQ(intents.size(), 1u);
    for (const Json& e : test::audit_records(audit, "EVENT"))
      for (const char* word : {"RENTED on OctaSpace", "unclear answer"})
        EXPECT_EQ(e.value("message", "").find(word), std::string::npos) << e;
    auto guard = octa.lock();
    EXPECT_EQ(octa.sessions.size(), 1u);
    return;
  }
  ASSERT_TRUE(pulled) << run.snapshot["octa"] << run.result.out << run.result.err;
  EXPECT_EQ(octa.stops(), 1u);
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[1]["action"], "stop");
  EXPECT_EQ(intents[1]["id"], "os-1");
  const std::string chain = test::read_text_or_empty(audit);
  EXPECT_NE(chain.find(fault ? "OctaSpace rental of machine n-1 (1x RTX 4090): unclear answer"
                             : "ZORV RENTED on OctaSpace: machine n-1"),
            std::string::npos);
  EXPECT_EQ(chain.find("refused"), std::string::npos);
  {
    auto guard = octa.lock();
    EXPECT_TRUE(octa.sessions.empty());
  }
  for (const std::string& text : {run.result.out, run.result.err})
    EXPECT_EQ(text.find(kOctaKey), std::string::npos);
}

TEST(OctaRun, ALiveRunRentsOnceAndTheKillSwitchStopsIt) { live_run_rents_once(std::nullopt); }

// OctaSpace starts the session but its answer is unclear: nothing is sent again, and the session
// is found by its tag, guarded and stopped by the kill switch like any other. Each case is a run
// of its own; they run side by side, so the table costs about one run.
TEST(OctaRun, ARentalMadeButAnsweredUnclearlyIsNeverSentAgainAndIsGuarded) {
  using F = test::OctaStandin::Fault;
  struct Case {
    const char* name;
    F fault;
    bool kill9 = false;
  };
  const Case cases[] = {
      {"500 with a code", F{{500, R"({"code":5,"message":"internal"})"}, true}},
      {"500 without a code", F{{500, R"({"message":"internal"})"}, true}},
      {"503", F{{503, R"({"message":"try later"})"}, true}},
      {"201 without an id", F{{201, R"({"ok":true})"}, true}},
      {"never answered", F{test::OctaStandin::no_answer(), true}},
      {"kill -9 in flight", F{test::OctaStandin::no_answer(), true}, true},
  };
  test::run_side_by_side(cases, [](const Case& c) {
    SCOPED_TRACE(c.name);
    live_run_rents_once(c.fault, c.kill9);
  });
}

// ---- restarts through a day ----

// A day of restarts on OctaSpace: the nodes' price, the limits set, and the starts.
struct OctaDay {
  const char* name;
  double usd_hour;
  size_t day_rentals;  // ZORV_OCTA_MAX_RENTALS_DAY
  double cap_usd;      // ZORV_OCTA_MAX_USD_DAY
  std::vector<test::DayStart> starts;
  size_t stops;  // the stops sent over the day
  // The rentals of the starts before this time show among the sessions only from it on.
  int64_t listed_from = 0;
};

// The built program killed and started again through the day, the stand-in's sessions mining
// and charged between the starts. At every rental the stand-in checks what the day then holds:
// no more rentals in 24 h than the limit, what was charged today and what the held sessions and
// the new one cost in an hour within the cap, no second session on a node, and the rental's
// ORDER_INTENT already in the chain.
void octa_restart_day(const OctaDay& day) {
  constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z
  test::TempDir dir;
  test::MarketRelay relay;
  test::OctaStandin octa{relay};
  const std::string audit = dir.file("zorv_audit.jsonl");
  std::vector<int64_t> rented_at;   // the start of the run that rented each
  std::vector<std::string> faults;  // what a rental broke
  int64_t run_start = 0;
  bool kill_in_flight = false;
  double charged_today = 0;
  std::vector<Json> late;  // sessions OctaSpace runs but does not list yet
  {
    auto guard = octa.lock();
    for (const char* node : {"n-1", "n-2", "n-3", "n-4"})
      octa.nodes.push_back(test::OctaStandin::node(node, {"RTX 4090"}, day.usd_hour));
    octa.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows(48);
    octa.fault = [&](const test::OctaStandin::Sent& s) -> std::optional<test::OctaStandin::Fault> {
      if (s.method != "POST" || s.path != "/services/compute") return std::nullopt;
      const std::string node = s.body.value("node_number", "");
      for (const std::vector<Json>* list : {&octa.sessions, &late})
        for (const Json& e : *list)
          if (e.value("node_number", "") == node) faults.push_back("a second session on " + node);
      // OctaSpace starts it but lists it late.
      octa.withhold = run_start < day.listed_from;
      if (octa.withhold)
        late.push_back(Json{{"uuid", "os-" + std::to_string(octa.next_session)},
                            {"node_number", node},
                            {"status", "starting"},
                            {"base_price", 0},
                            {"storage_price", 0},
                            {"traffic_price", 0},
                            {"envs", s.body["envs"]},
                            {"node_hw", {{"gpus", Json::array({Json{{"model", "RTX 4090"}}})}}}});
      const double committed =
          charged_today + static_cast<double>(octa.sessions.size() + 1) * day.usd_hour;
      if (committed > day.cap_usd + 1e-9)
        faults.push_back(fmt::format("${:.2f} committed at {}", committed, run_start));
      const size_t in_day =
          1 + static_cast<size_t>(std::count_if(rented_at.begin(), rented_at.end(),
                                                [&](int64_t t) { return run_start - t < 86'400; }));
      if (in_day > day.day_rentals) faults.push_back(fmt::format("{} rentals in 24 h", in_day));
      const std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT", "octa");
      if (std::count_if(intents.begin(), intents.end(),
                        [](const Json& i) { return i["action"] == "rent"; }) !=
              static_cast<std::ptrdiff_t>(rented_at.size() + 1) ||
          intents.back()["id"] != node)
        faults.push_back(node + " rented without its ORDER_INTENT");
      rented_at.push_back(run_start);
      if (!kill_in_flight) return std::nullopt;
      test::kill_running_in(dir.path());
      return test::OctaStandin::Fault{test::OctaStandin::no_answer(), true};
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"octa":"live"})");
  const std::map<std::string, std::string> env{
      {"NH_API_KEY", "key"},
      {"NH_API_SECRET", "secret"},
      {"NH_ORG_ID", "org"},
      {"ZORV_OCTA_KEY", kOctaKey},
      {"ZORV_OCTA_AUTORENT", "1"},
      {"ZORV_OCTA_MAX_RENTALS_DAY", std::to_string(day.day_rentals)},
      {"ZORV_OCTA_MAX_USD_DAY", fmt::format("{}", day.cap_usd)}};
  test::run_restart_day(
      relay, dir, env, kT0, day.starts,
      {.rentals = [&] { return octa.count("POST", "/services/compute"); },
       .status = [](const Json& s) { return test::snapshot_status(s, "octa"); },
       .until =
           [&](const test::DayStart& start) {
             // Till this start the held sessions mine and OctaSpace charges them.
             auto guard = octa.lock();
             if (start.at >= day.listed_from) {
               octa.sessions.insert(octa.sessions.end(), late.begin(), late.end());
               late.clear();
             }
             if (run_start / 86'400 != start.at / 86'400) charged_today = 0;
             const double usd = day.usd_hour * static_cast<double>(start.at - run_start) / 3600;
             for (Json& e : octa.sessions) {
               // Started in the run before; its charge counts from then.
               if (!e.contains("started_at")) e["started_at"] = (kT0 + run_start) * 1000;
               e["status"] = "ready";
               e["base_price"] = day.usd_hour * 1e6;
               octa.prl_workers[e["envs"].value("ZORV_RENTAL", "").substr(10)] = 1e12;
               e["charge_amount"] = e.value("charge_amount", 0.0) + usd * 1e6;
               octa.balance = octa.balance.get<double>() - usd * 1e6;
               charged_today += usd;
             }
             run_start = start.at;
             kill_in_flight = start.kill_in_flight;
           }});
  EXPECT_EQ(octa.stops(), day.stops);
  auto guard = octa.lock();
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
}

// Each day is a folder of its own; they run side by side, so the table costs about one day.
TEST(OctaRun, RestartsThroughADayNeverCommitMoreThanTheDailyCaps) {
  const OctaDay days[] = {
      {"restarts minutes apart",
       0.2,
       2,
       30,
       {{0}, {180, nullptr, true}, {360, "daily limit reached (2 new rentals in 24 h)"}},
       0},
      // The rental of 00:02 still counts at 23:55 and has left the 24 h by 00:06.
      {"a day apart",
       0.2,
       1,
       30,
       {{0}, {86'100, "daily limit reached (1 new rentals in 24 h)"}, {86'760}},
       0},
      // A second node would pass the cap within the hour; by 02:00 the day's charges reach the
      // cap, which stops the first.
      {"the dollar cap",
       0.6,
       20,
       1,
       {{0},
        {180,
         "best machine (1x RTX 4090, $0.600/h) would pass your $1.00 daily cap within the hour"},
        {7200, "today's charges $1.20 reached your $1.00 daily cap"}},
       1},
      // The session of the first start shows only from the third: the second knows it asked for
      // a rental that never showed and rents nothing beside it.
      {"listed late",
       0.2,
       20,
       30,
       {{0}, {180, "never showed among ZORV's sessions"}, {360}},
       0,
       360},
  };
  test::run_side_by_side(days, [](const OctaDay& day) {
    SCOPED_TRACE(day.name);
    octa_restart_day(day);
  });
}

}  // namespace
}  // namespace zorv

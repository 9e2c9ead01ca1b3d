// The built zorv with OctaSpace switched on against the loopback OctaSpace stand-in: without a
// key it sends OctaSpace nothing; in a watch-only run it reads the account and rents nothing; a
// live run rents once and the kill switch stops it, both in the audit chain.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"
#include "support/octa_standin.hpp"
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
// the rental POST in place of the stand-in.
void live_run_rents_once(std::optional<test::OctaStandin::Fault> fault) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::OctaStandin octa{relay};
  {
    auto guard = octa.lock();
    octa.fault = [fault](const test::OctaStandin::Sent& s) {
      return s.method == "POST" && s.path == "/services/compute" ? fault : std::nullopt;
    };
    octa.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2)};
    octa.card_rows[*gpu_model_slug("RTX 4090")] = Json::parse(
        R"([{"ticker":"PRL","algorithm":"pearl","hashrate":1e12,"power":300,"revenue_usd":12}])");
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"octa":"live"})");
  const std::string digest(64, 'a');
  const auto env = test::run_env(relay, 3000,
                                 {{"ZORV_PELKAT", "1"},
                                  {"ZORV_PELKAT_PORT", "0"},
                                  {"ZORV_SIM_PACE_MS", "150"},
                                  {"DRY_RUN", "0"},
                                  {"NH_API_KEY", "key"},
                                  {"NH_API_SECRET", "secret"},
                                  {"NH_ORG_ID", "org"},
                                  {"ZORV_POOL_USER", "simacct.zorv1"},
                                  {"ZORV_POOL_HOST", std::string(kKryptexStratumHost)},
                                  {"ZORV_OCTA_KEY", kOctaKey},
                                  {"ZORV_OCTA_AUTORENT", "1"},
                                  {"ZORV_ONEZEROMINER_SHA256", digest},
                                  {"ZORV_SRBMINER_SHA256", digest},
                                  {"ZORV_PEAKMINER_SHA256", digest}});
  const std::string flag = dir.file("zorv_KILLED.flag");
  const std::string audit = dir.file("zorv_audit.jsonl");
  bool pulled = false;
  const test::RunUntil run = test::run_zorv_until(
      dir.path(), env, dir.file("zorv_pelkat_snapshot.json"), [&](const Json& s) {
        const std::string status = s["octa"].value("status", std::string());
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
      });
  ASSERT_TRUE(pulled) << run.snapshot["octa"] << run.result.out << run.result.err;
  EXPECT_EQ(octa.count("POST", "/services/compute"), 1u);
  EXPECT_EQ(octa.stops(), 1u);
  const std::string chain = test::read_text_or_empty(audit);
  EXPECT_NE(chain.find(fault ? "OctaSpace rental of machine n-1 (1x RTX 4090): unclear answer"
                             : "ZORV RENTED on OctaSpace: machine n-1"),
            std::string::npos);
  {
    auto guard = octa.lock();
    EXPECT_TRUE(octa.sessions.empty());
  }
  for (const std::string& text : {run.result.out, run.result.err})
    EXPECT_EQ(text.find(kOctaKey), std::string::npos);
}

TEST(OctaRun, ALiveRunRentsOnceAndTheKillSwitchStopsIt) { live_run_rents_once(std::nullopt); }

// OctaSpace starts the session but answers 503: nothing is sent again, and the session is found
// by its tag and guarded like any other.
TEST(OctaRun, ARentalMadeButAnswered503IsNeverSentAgainAndIsGuarded) {
  live_run_rents_once(test::OctaStandin::Fault{{503, R"({"message":"try later"})"}, true});
}

}  // namespace
}  // namespace zorv

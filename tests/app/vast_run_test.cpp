// The built zorv with Vast on, against the Vast stand-in beside the stand-in NiceHash market:
// watching without a key reads nothing of the account, watch-only with a key, credit and a
// profitable offer rents nothing, and a live run rents once, guards the rental and ends it by
// the kill switch with every step in the audit chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_standin.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

const std::string kVastKey = "VASTKEY-distinctive-4711";

// The keys of the Vast block the dashboard reads.
const char* const kLiveKeys[] = {"has_key",        "autorent",
                                 "status",         "auto",
                                 "off_by_hand",    "balance_spent_today",
                                 "max_gpus",       "max_rentals",
                                 "max_usd_hour",   "runway_hours",
                                 "min_credit",     "credit",
                                 "zorv_instances", "quality",
                                 "books",          "war",
                                 "measured",       "insts",
                                 "events"};

class VastRun : public ::testing::Test {
 protected:
  // Runs zorv with Vast in the mode until done(snapshot) holds or the cycles run out; the run is
  // then ended as a crash would end it (the snapshot is written whole each cycle).
  void run(const char* mode, std::map<std::string, std::string> extra,
           std::function<bool(const Json&)> done, int cycles = 500) {
    test::write_text(dir_.file("zorv_markets.json"), std::string(R"({"vast":")") + mode + R"("})");
    extra.emplace("ZORV_PELKAT", "1");
    extra.emplace("ZORV_PELKAT_PORT", "0");
    extra.emplace("ZORV_SIM_PACE_MS", "250");
    extra.emplace("ZORV_POOL_USER", "simacct.zorv1");
    extra.emplace("ZORV_POOL_HOST", std::string(kKryptexStratumHost));
    extra.emplace("ZORV_CLORE_COIN", "PRL");
    extra.emplace("ZORV_VAST_AUTORENT", "1");
    extra.emplace("ZORV_VAST_MIN_RENTAL_THS", "0");
    extra.emplace("ZORV_VAST_MIN_STAY_PCT", "0");
    extra.emplace("NH_API_KEY", "key");
    extra.emplace("NH_API_SECRET", "secret");
    extra.emplace("NH_ORG_ID", "org");
    const auto env = test::run_env(relay_, cycles, std::move(extra));
    const std::string folder = dir_.path();
    const std::string file = dir_.file("zorv_pelkat_snapshot.json");
    std::atomic<bool> over{false};
    std::thread watcher([&] {
      while (!over.load()) {
        std::this_thread::sleep_for(100ms);
        const Json s = parse_json(test::read_text_or_empty(file)).value_or(Json());
        if (s.is_object() && done(s)) {
          snapshot_ = s;
          test::kill_running_in(folder);
          return;
        }
      }
    });
    result_ = test::run_zorv({}, folder, env, 240s);
    over.store(true);
    watcher.join();
    if (!snapshot_.is_object())
      snapshot_ = parse_json(test::read_text_or_empty(file)).value_or(Json());
    ASSERT_TRUE(snapshot_.is_object()) << result_.out << result_.err;
  }
  static const Json& live(const Json& s) {
    static const Json none;
    const Json* v = s.contains("vast") ? &s["vast"] : nullptr;
    return v && v->contains("live") ? (*v)["live"] : none;
  }
  static std::string status(const Json& s) { return live(s).value("status", std::string()); }
  size_t account_requests() {
    auto guard = vast_.lock();
    size_t n = 0;
    for (const auto& sent : vast_.sent)
      if (sent.path != "/api/v0/bundles/") ++n;
    return n;
  }
  void profitable_offer() { test::profitable_vast_offer(vast_); }

  test::TempDir dir_;
  test::MarketRelay relay_;
  test::VastStandin vast_{relay_};
  test::RunResult result_;
  Json snapshot_;
};

TEST_F(VastRun, WatchWithoutAKeyReadsNothingOfTheAccount) {
  run("watch", {}, [](const Json& s) {
    const std::string text = status(s);
    return !text.empty() && text != "never read";
  });
  const Json& v = live(snapshot_);
  EXPECT_EQ(v["status"], "watch only · add ZORV_VAST_KEY to zorv.env to let ZORV rent") << v;
  for (const char* key : kLiveKeys) EXPECT_TRUE(v.contains(key)) << key;
  EXPECT_EQ(v.size(), std::size(kLiveKeys)) << v;
  EXPECT_EQ(v["has_key"], false);
  EXPECT_EQ(v["zorv_instances"], 0);
  EXPECT_EQ(v["insts"], Json::array());
  EXPECT_EQ(account_requests(), 0u);
  auto guard = vast_.lock();
  for (const auto& sent : vast_.sent) EXPECT_EQ(sent.auth, "") << sent.path;
}

TEST_F(VastRun, WatchOnlyWithAKeyCreditAndAProfitableOfferRentsNothing) {
  profitable_offer();
  run("live", {{"ZORV_VAST_KEY", kVastKey}}, [](const Json& s) {
    return s["vast"].value("qualifying", 0) >= 1 && live(s).value("credit", Json()).is_number() &&
           status(s) == "paused: watch-only (DRY_RUN=1) - no new rentals or re-bids";
  });
  EXPECT_EQ(status(snapshot_), "paused: watch-only (DRY_RUN=1) - no new rentals or re-bids")
      << live(snapshot_);
  EXPECT_EQ(live(snapshot_)["credit"], 20.0);
  // No create, re-bid or start; the offer searches are PUTs of their own path.
  EXPECT_EQ(vast_.count("PUT", "/api/v0/asks/"), 0u);
  EXPECT_EQ(vast_.count("PUT", "/api/v0/instances/"), 0u);
  EXPECT_GE(vast_.count("POST", "/api/v0/bundles/"), 1u);
  EXPECT_GE(vast_.count("GET", "/api/v1/instances/"), 1u);
  EXPECT_EQ(snapshot_["vast"]["offers"][0]["ok"], true) << snapshot_["vast"];
  for (const std::string& text : {result_.out, result_.err})
    EXPECT_EQ(text.find(kVastKey), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (entry.is_regular_file())
      EXPECT_EQ(test::read_text(entry.path().string()).find(kVastKey), std::string::npos)
          << entry.path();
}

// On the real clock against a Vast that refuses more than 10 searches a minute, its published
// limit per address: no search is refused, the first sweep puts offers on the market with no
// error, and Vast AUTO counts that reading towards arming (it arms on the third, 600 s on).
TEST_F(VastRun, OnTheRealClockTheSweepsKeepVastsSearchLimit) {
  profitable_offer();
  {
    auto guard = vast_.lock();
    vast_.searches_per_minute = 10;
  }
  run("live", {{"ZORV_SIM_START_MS", "0"}, {"ZORV_VAST_KEY", kVastKey}}, [](const Json& s) {
    const Json& market = s["vast"];
    return market.value("offers", Json::array()).size() >= 1 &&
           live(s).value("auto", Json::object()).value("streak", 0) >= 1;
  });
  const Json& market = snapshot_["vast"];
  EXPECT_EQ(market["error"], "") << market;
  EXPECT_EQ(market["offers"][0]["ok"], true) << market;
  const Json& autos = live(snapshot_)["auto"];
  EXPECT_NE(autos.value("why", "").find("confirming (1 of 3 readings)"), std::string::npos)
      << autos;
  auto guard = vast_.lock();
  EXPECT_EQ(vast_.refused_searches, 0u);
  size_t searches = 0;
  for (const auto& sent : vast_.sent) searches += sent.path == "/api/v0/bundles/" ? 1 : 0;
  // The host prices' search and the sweep's two.
  EXPECT_LE(searches, 3u);
}

TEST_F(VastRun, ALiveRunRentsOnceGuardsItAndTheKillSwitchEndsIt) {
  profitable_offer();
  {
    auto guard = vast_.lock();
    vast_.asks[555]["actual_status"] = "running";
    vast_.workers = {{"p555", 1e12}, {"v555", 1e12}};
  }
  const std::string flag = dir_.file("zorv_KILLED.flag");
  const std::string audit = dir_.file("zorv_audit.jsonl");
  const std::string digest(64, 'a');
  bool pulled = false;
  // Vast AUTO arms on its third offer sweep, each some 20 s of real pauses between searches; this
  // pace lets about one sweep fall due per watch cycle.
  run(
      "live",
      {{"ZORV_SIM_PACE_MS", "150"},
       {"DRY_RUN", "0"},
       {"ZORV_VAST_KEY", kVastKey},
       {"ZORV_ONEZEROMINER_SHA256", digest},
       {"ZORV_SRBMINER_SHA256", digest},
       {"ZORV_PEAKMINER_SHA256", digest}},
      [&](const Json& s) {
        if (!pulled) {
          // Guarded and counted: the rental runs and fills the one slot.
          if (!status(s).starts_with("1 rental(s): 1 running") ||
              !status(s).ends_with("all 1 rental slots in use"))
            return false;
          test::write_text(flag + ".hand", "test\n");
          std::filesystem::rename(flag + ".hand", flag);
          pulled = true;
          return false;
        }
        return vast_.count("DELETE", "/api/v0/instances/90000/") > 0 &&
               test::read_text_or_empty(audit).find("DESTROYED by ZORV: the kill switch tripped") !=
                   std::string::npos;
      },
      3000);
  ASSERT_TRUE(pulled) << live(snapshot_);
  EXPECT_EQ(vast_.count("PUT", "/api/v0/asks/"), 1u);
  EXPECT_EQ(vast_.count("PUT", "/api/v0/asks/555/"), 1u);
  EXPECT_EQ(vast_.count("DELETE", "/api/v0/instances/90000/"), 1u)
      << live(snapshot_) << test::read_text_or_empty(dir_.file("zorv_events.log"));
  {
    auto guard = vast_.lock();
    EXPECT_TRUE(vast_.instances.empty());
    for (const auto& sent : vast_.sent)
      if (sent.path != "/api/v0/bundles/") EXPECT_EQ(sent.auth, "Bearer " + kVastKey) << sent.path;
  }
  bool rented = false, destroyed = false;
  for (const Json& e : test::audit_records(audit, "EVENT")) {
    const std::string message = e.value("message", "");
    rented |=
        message.find("ZORV RENTED on Vast: instance 90000 · 1x RTX 4090") != std::string::npos;
    destroyed |= message.find(
                     "Vast instance 90000 (1x RTX 4090) DESTROYED by ZORV: the kill "
                     "switch tripped") != std::string::npos;
  }
  EXPECT_TRUE(rented);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(test::run_zorv({"--verify-audit"}, dir_.path()).exit_code, 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    if (entry.is_regular_file())
      EXPECT_EQ(test::read_text(entry.path().string()).find(kVastKey), std::string::npos)
          << entry.path();
}

// ---- creates whose answer is unclear ----

// How the stand-in answers the one create of a live run after Vast made the rental; kill9 ends
// the program while the create is in flight instead.
struct UnclearCreate {
  const char* name;
  test::VastStandin::Fault fault;
  bool kill9 = false;
};

// A live run whose create Vast carries out but answers badly: the rental is found by its label,
// named, guarded and ended by the kill switch, with one create and one destroy sent, each after
// its ORDER_INTENT. With kill9, the chain names the create that was in flight.
void unclear_create_run(const UnclearCreate& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  test::MarketRelay relay;
  test::VastStandin vast{relay};
  const std::string folder = dir.path();
  test::profitable_vast_offer(vast);
  {
    auto guard = vast.lock();
    vast.asks[555]["actual_status"] = "running";
    vast.workers = {{"p555", 1e12}, {"v555", 1e12}};
    vast.fault = [&c,
                  folder](const test::VastStandin::Sent& s) -> std::optional<test::StandinFault> {
      if (s.method != "PUT" || !s.path.starts_with("/api/v0/asks/")) return std::nullopt;
      if (c.kill9) test::kill_running_in(folder);
      return c.fault;
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"vast":"live"})");
  const auto env = test::vast_live_run_env(relay, kVastKey);
  const std::string audit = dir.file("zorv_audit.jsonl");
  bool pulled = false;
  const test::RunUntil run = test::run_zorv_until(
      folder, env, dir.file("zorv_pelkat_snapshot.json"),
      [&](const Json& s) {
        const Json& v = s.contains("vast") && s["vast"].contains("live") ? s["vast"]["live"] : s;
        const std::string status = v.value("status", std::string());
        if (!pulled) {
          if (!status.starts_with("1 rental(s): 1 running") ||
              !status.ends_with("all 1 rental slots in use"))
            return false;
          test::pull_kill_switch(dir);
          pulled = true;
          return false;
        }
        return vast.count("DELETE", "/api/v0/instances/90000/") > 0 &&
               test::read_text_or_empty(audit).find("DESTROYED by ZORV: the kill switch tripped") !=
                   std::string::npos;
      },
      std::chrono::seconds(240 * test::kSlowBuildFactor));
  EXPECT_EQ(vast.count("PUT", "/api/v0/asks/"), 1u);
  std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT");
  ASSERT_FALSE(intents.empty()) << run.result.out << run.result.err;
  EXPECT_EQ(intents[0]["venue"], "vast");
  EXPECT_EQ(intents[0]["action"], "rent");
  EXPECT_EQ(intents[0]["id"], "555");
  EXPECT_EQ(intents[0]["machine"], 1555);
  EXPECT_EQ(intents[0]["label"], "zorv-vast-v555");
  if (c.kill9) {
    // Cut off in flight: the rental exists, and the chain's last word on it is the intent.
    auto guard = vast.lock();
    EXPECT_EQ(vast.instances.size(), 1u);
    EXPECT_EQ(intents.size(), 1u);
    for (const Json& e : test::audit_records(audit, "EVENT"))
      for (const char* word : {"RENTED on Vast", "unclear answer"})
        EXPECT_EQ(e.value("message", "").find(word), std::string::npos) << e;
    return;
  }
  ASSERT_TRUE(pulled) << run.snapshot << run.result.out << run.result.err;
  EXPECT_EQ(vast.count("DELETE", "/api/v0/instances/"), 1u);
  {
    auto guard = vast.lock();
    EXPECT_TRUE(vast.instances.empty());
  }
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[1]["action"], "stop");
  EXPECT_EQ(intents[1]["id"], "90000");
  bool unclear = false, taken = false, refused = false;
  for (const Json& e : test::audit_records(audit, "EVENT")) {
    const std::string message = e.value("message", "");
    unclear |= message.find("Vast rental of offer 555 (1x RTX 4090): unclear answer (") !=
               std::string::npos;
    taken |= message.find(
                 "Vast instance 90000 (1x RTX 4090, label 'zorv-vast-v555') is the "
                 "rental of offer 555 whose create got an unclear answer") != std::string::npos;
    refused |= message.find("refused") != std::string::npos;
  }
  EXPECT_TRUE(unclear) << test::read_text_or_empty(audit);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(refused);
  EXPECT_EQ(test::run_zorv({"--verify-audit"}, folder).exit_code, 0);
}

// Each case is a run of its own; they run side by side, so the table costs about one run.
TEST(VastUnclearCreates, ARentalVastMadeIsFoundGuardedAndStoppedAndNeverRentedTwice) {
  using F = test::VastStandin::Fault;
  const UnclearCreate cases[] = {
      {"500 with a code", F{{500, R"({"code":5,"msg":"internal"})"}, true}},
      {"500 without a code", F{{500, R"({"msg":"internal"})"}, true}},
      {"503", F{{503, "<html>unavailable</html>", "text/html"}, true}},
      {"200 without an id", F{{200, R"({"success":true})"}, true}},
      {"never answered", F{test::VastStandin::no_answer(), true}},
      {"kill -9 in flight", F{test::VastStandin::no_answer(), true}, true},
  };
  test::run_side_by_side(cases, [](const UnclearCreate& c) { unclear_create_run(c); });
}

}  // namespace
}  // namespace zorv

// The built zorv's stops on Vast, OctaSpace and SaladCloud against stand-ins that behave as real
// venues can: a create the venue made but answered unclearly and lists late, with the kill switch
// pulled right after it, is stopped once it shows, one create in all; a stop the venue takes but
// does not carry out is sent again, a stop spacing apart, until the list no longer shows the
// rental, and told as done once, then; and with every market read hanging after the trip, each
// venue's first stop goes out within a minute. One table over the venues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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
#include "support/salad_standin.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_standin.hpp"

namespace zorv {
namespace {

using Clock = std::chrono::steady_clock;
using test::gpu_live_run_env;
using test::pearl_card_rows;
using test::snapshot_status;
using test::StandinFault;

// Seconds of an audit record's time ("YYYY-MM-DDTHH:MM:SS..." UTC).
int64_t record_seconds(const Json& record) {
  std::tm t{};
  const std::string ts = record.value("ts", "");
  if (sscanf(ts.c_str(), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec) != 6)
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t));
}

// What the stops of a run saw, written by the stand-ins' hooks (under their locks).
struct StopLog {
  std::mutex mutex;
  size_t stops = 0;
  bool intent_missing = false;  // a stop arrived before the chain held its ORDER_INTENT
  std::optional<Clock::time_point> first;
};

// Called by a stand-in's hook as a stop of the rental arrives.
void log_stop(StopLog& log, const test::TempDir& dir, const char* venue, const std::string& id) {
  bool intent = false;
  for (const Json& r : test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_INTENT", venue))
    intent |= r.value("action", "") == "stop" && r.value("id", "") == id;
  std::lock_guard lock(log.mutex);
  ++log.stops;
  log.intent_missing |= !intent;
  if (!log.first) log.first = Clock::now();
}

// How a venue's stand-in is set up for one kind of run.
enum class Kind {
  kLateCreate,    // the create is answered unclearly, made and listed only after three reads
  kIgnoredStops,  // a rental runs, the switch is pulled, the first two stops are taken but not
                  // carried out
};

// What a venue lends the runs.
struct StopVenue {
  const char* venue;                    // as the audit records name it
  std::function<std::string()> rental;  // the id its stops name
  const char* done;                     // the done word of its event
  std::string waiting;                  // what its status says while a stop waits
  std::map<std::string, std::string> env;
  const char* markets;
  std::function<size_t()> creates;
  std::function<bool()> runs;  // the stand-in still runs the rental
  std::function<std::string(const Json&)> status;
};

// One run of a kind: until the stand-in no longer runs the rental and the chain tells it done.
void stop_run(Kind kind, const StopVenue& v, const test::TempDir& dir, StopLog& log) {
  test::write_text(dir.file("zorv_markets.json"), v.markets);
  if (kind == Kind::kIgnoredStops) test::pull_kill_switch(dir);
  const std::string audit = dir.file("zorv_audit.jsonl");
  const std::string done = std::string(v.done) + ": the kill switch tripped";
  bool waited = false;
  std::vector<std::string> seen;  // each status shown, once
  const test::RunUntil run = test::run_zorv_until(
      dir.path(), v.env, dir.file("zorv_pelkat_snapshot.json"),
      [&](const Json& s) {
        const std::string status = v.status(s);
        if (seen.empty() || seen.back() != status) seen.push_back(status);
        waited |= status.find(v.waiting) != std::string::npos;
        return !v.runs() && test::read_text_or_empty(audit).find(done) != std::string::npos;
      },
      std::chrono::seconds(240 * test::kSlowBuildFactor));
  EXPECT_FALSE(v.runs()) << v.status(run.snapshot) << run.result.out;
  std::vector<std::string> told;
  for (const Json& e : test::audit_records(audit, "EVENT"))
    if (const std::string m = e.value("message", ""); m.find(v.done) != std::string::npos)
      told.push_back(m);
  ASSERT_EQ(told.size(), 1u) << test::read_text_or_empty(audit);
  EXPECT_NE(told[0].find(done), std::string::npos) << told[0];
  std::vector<int64_t> sent;
  for (const Json& r : test::audit_records(audit, "ORDER_INTENT", v.venue))
    if (r.value("action", "") == "stop" && r.value("id", "") == v.rental())
      sent.push_back(record_seconds(r));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_FALSE(log.intent_missing);
    EXPECT_EQ(log.stops, sent.size());
    EXPECT_EQ(log.stops, kind == Kind::kIgnoredStops ? 3u : 1u);
  }
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], 60) << i;
  if (kind == Kind::kIgnoredStops)
    EXPECT_TRUE(waited) << "never said the stop waits: " << testing::PrintToString(seen);
  if (kind == Kind::kLateCreate) EXPECT_EQ(v.creates(), 1u);
  EXPECT_EQ(test::run_zorv({"--verify-audit"}, dir.path()).exit_code, 0);
}

const std::map<std::string, std::string> kSaladKeys{
    {"SALAD_API_KEY", "salad-key"}, {"SALAD_ORGANIZATION", "acme"}, {"SALAD_PROJECT", "farm"}};

// A taken stop the stand-in carries out only from the third on.
std::optional<StandinFault> ignore_first_two(StopLog& log, StandinFault taken) {
  std::lock_guard lock(log.mutex);
  if (log.stops > 2) return std::nullopt;
  return taken;
}

void vast_case(Kind kind) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::VastStandin vast{relay};
  StopLog log;
  std::string rental = "4711";
  if (kind == Kind::kLateCreate) test::profitable_vast_offer(vast);
  {
    auto guard = vast.lock();
    if (kind == Kind::kLateCreate) {
      vast.asks[555]["actual_status"] = "running";
      vast.workers = {{"p555", 1e12}, {"v555", 1e12}};
      vast.late.reads = 3;
      rental = "90000";
    } else {
      vast.instances = {test::VastStandin::instance(4711, "zorv-vast-v4711")};
    }
    vast.fault = [&, kind](const test::VastStandin::Sent& s) -> std::optional<StandinFault> {
      if (s.method == "PUT" && s.path.starts_with("/api/v0/asks/")) {
        test::pull_kill_switch(dir);
        return StandinFault{{500, R"({"msg":"internal"})"}, true};
      }
      if (s.method != "DELETE") return std::nullopt;
      log_stop(log, dir, "vast", s.path.substr(18, s.path.size() - 19));
      if (kind == Kind::kLateCreate) return std::nullopt;
      return ignore_first_two(log, StandinFault{{200, R"({"success":true})"}});
    };
  }
  const StopVenue v{.venue = "vast",
                    .rental = [rental] { return rental; },
                    .done = "DESTROYED by ZORV",
                    .waiting = "stop sent, waiting for Vast to end it",
                    .env = test::vast_live_run_env(relay, "vast-key"),
                    .markets = R"({"vast":"live"})",
                    .creates = [&] { return vast.count("PUT", "/api/v0/asks/"); },
                    .runs =
                        [&] {
                          auto guard = vast.lock();
                          return !vast.instances.empty();
                        },
                    .status = [](const Json& s) { return snapshot_status(s, "vast", "live"); }};
  stop_run(kind, v, dir, log);
}

void octa_case(Kind kind) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::OctaStandin octa{relay};
  StopLog log;
  std::string rental = "os-9";
  {
    auto guard = octa.lock();
    if (kind == Kind::kLateCreate) {
      octa.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2)};
      octa.card_rows[*gpu_model_slug("RTX 4090")] = pearl_card_rows();
      octa.late.reads = 3;
      rental = "os-1";
    } else {
      octa.sessions = {test::OctaStandin::session("os-9", "n-9", "on9")};
    }
    octa.fault = [&, kind](const test::OctaStandin::Sent& s) -> std::optional<StandinFault> {
      if (s.method == "POST" && s.path == "/services/compute") {
        test::pull_kill_switch(dir);
        return StandinFault{{503, R"({"message":"try later"})"}, true};
      }
      if (s.method != "POST" || !s.path.ends_with("/stop")) return std::nullopt;
      log_stop(log, dir, "octa", s.path.substr(10, s.path.size() - 15));
      if (kind == Kind::kLateCreate) return std::nullopt;
      return ignore_first_two(log, StandinFault{{200, R"({"ok":true})"}});
    };
  }
  const StopVenue v{.venue = "octa",
                    .rental = [rental] { return rental; },
                    .done = "STOPPED by ZORV",
                    .waiting = "stop sent, waiting for OctaSpace to end it",
                    .env = gpu_live_run_env(relay, {{"ZORV_OCTA_KEY", "octa-key"},
                                                    {"ZORV_OCTA_AUTORENT", "1"},
                                                    {"ZORV_OCTA_MAX_RENTALS", "1"}}),
                    .markets = R"({"octa":"live"})",
                    .creates = [&] { return octa.count("POST", "/services/compute"); },
                    .runs =
                        [&] {
                          auto guard = octa.lock();
                          return !octa.sessions.empty();
                        },
                    .status = [](const Json& s) { return snapshot_status(s, "octa"); }};
  stop_run(kind, v, dir, log);
}

void salad_case(Kind kind) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::SaladStandin salad{relay};
  StopLog log;
  std::string group = "zorv-s1a2b3c4d05";
  {
    auto guard = salad.lock();
    salad.card_rows[*gpu_model_slug("RTX 4090")] = pearl_card_rows();
    if (kind == Kind::kLateCreate) {
      salad.late.reads = 3;
      group.clear();
    } else {
      salad.groups.push_back({test::SaladStandin::own_group("s1a2b3c4d05")});
      salad.prl_workers["s1a2b3c4d05"] = 1e12;
    }
    salad.fault = [&, kind](const test::SaladStandin::Sent& s) -> std::optional<StandinFault> {
      const std::string name = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method == "POST" && s.path == test::kSaladProject && name.starts_with("zorv-")) {
        group = name;
        salad.prl_workers[name.substr(5)] = 1e12;
        test::pull_kill_switch(dir);
        return StandinFault{{503, R"({"detail":"try later"})"}, true};
      }
      if (s.method != "POST" || !s.path.ends_with("/stop")) return std::nullopt;
      log_stop(log, dir, "salad",
               s.path.substr(test::kSaladProject.size() + 1,
                             s.path.size() - test::kSaladProject.size() - 6));
      if (kind == Kind::kLateCreate) return std::nullopt;
      return ignore_first_two(log, StandinFault{{202, "{}"}});
    };
  }
  auto env = kSaladKeys;
  env.insert({{"SALAD_AUTORENT", "1"}, {"SALAD_MAX_RENTALS", "1"}});
  const StopVenue v{.venue = "salad",
                    // Its name is known once the create went out.
                    .rental =
                        [&] {
                          auto guard = salad.lock();
                          return group;
                        },
                    .done = "STOPPED by ZORV",
                    .waiting = "stop sent, waiting for Salad to end it",
                    .env = gpu_live_run_env(relay, env),
                    .markets = R"({"salad":"live"})",
                    .creates = [&] { return salad.creates().size(); },
                    .runs =
                        [&] {
                          auto guard = salad.lock();
                          if (group.empty()) return true;
                          for (const test::SaladStandin::Group& g : salad.groups)
                            if (g.item.value("name", "") == group &&
                                g.item["current_state"].value("status", "") != "stopped")
                              return true;
                          return false;
                        },
                    .status = [](const Json& s) { return snapshot_status(s, "salad"); }};
  stop_run(kind, v, dir, log);
}

struct Case {
  const char* name;
  void (*run)(Kind);
  Kind kind;
};

TEST(GpuStops, ALateRentalIsStoppedOnceListedAndAStopIsSentAgainUntilTheVenueEndsIt) {
  const Case cases[] = {
      {"Vast, late create", vast_case, Kind::kLateCreate},
      {"Vast, ignored stops", vast_case, Kind::kIgnoredStops},
      {"OctaSpace, late create", octa_case, Kind::kLateCreate},
      {"OctaSpace, ignored stops", octa_case, Kind::kIgnoredStops},
      {"Salad, late create", salad_case, Kind::kLateCreate},
      {"Salad, ignored stops", salad_case, Kind::kIgnoredStops},
  };
  test::run_side_by_side(cases, [](const Case& c) {
    SCOPED_TRACE(c.name);
    c.run(c.kind);
  });
}

// Every market read of the GPU venues (offer searches, node offers, the price list, the pool's
// card rates and worker lists) hangs past its time-out once the switch is pulled; each venue's
// first stop still goes out within a minute.
TEST(GpuStops, TheFirstStopOfEachVenueGoesOutWithinAMinuteWhileMarketReadsHang) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::VastStandin vast{relay};
  test::OctaStandin octa{relay};
  test::SaladStandin salad{relay};
  StopLog vast_log, octa_log, salad_log;
  {
    auto guard = vast.lock();
    vast.instances = {test::VastStandin::instance(4711, "zorv-vast-v4711")};
    vast.fault = [&](const test::VastStandin::Sent& s) -> std::optional<StandinFault> {
      if (s.method == "DELETE") log_stop(vast_log, dir, "vast", "4711");
      return std::nullopt;
    };
  }
  {
    auto guard = octa.lock();
    octa.sessions = {test::OctaStandin::session("os-9", "n-9", "on9")};
    octa.fault = [&](const test::OctaStandin::Sent& s) -> std::optional<StandinFault> {
      if (s.method == "POST" && s.path.ends_with("/stop")) log_stop(octa_log, dir, "octa", "os-9");
      return std::nullopt;
    };
  }
  {
    auto guard = salad.lock();
    salad.groups.push_back({test::SaladStandin::own_group("s1a2b3c4d05")});
    salad.fault = [&](const test::SaladStandin::Sent& s) -> std::optional<StandinFault> {
      if (s.method == "POST" && s.path.ends_with("/stop"))
        log_stop(salad_log, dir, "salad", "zorv-s1a2b3c4d05");
      return std::nullopt;
    };
  }
  std::atomic<bool> hang{false};
  const auto market = [&](test::ScriptedServer::Response normal) {
    return [&, normal](const test::ScriptedServer::Request&) {
      if (hang.load()) relay.sleep_unless_stopped(std::chrono::seconds(25));
      return normal;
    };
  };
  const std::string pool = "/" + std::string(kKryptexPoolApiHost);
  relay.route("POST", test::kVastApi + "/api/v0/bundles/", market({200, R"({"offers":[]})"}));
  relay.route("GET", test::kOctaApi + "/services/compute", market({200, "[]"}));
  relay.route("GET", test::kSaladApi + "/api/public/organizations/acme/gpu-classes",
              market({200, write_json(Json{{"items", salad.classes}})}));
  for (const char* path :
       {"/api/v1/device/gpu/", "/prl/api/v3/miner/workers/", "/xmr/api/v3/miner/workers/"})
    relay.route("GET", pool + path, market({404, R"({"detail":"unknown"})"}));
  test::write_text(dir.file("zorv_markets.json"),
                   R"({"vast":"live","octa":"live","salad":"live"})");
  auto env = kSaladKeys;
  env.insert({{"ZORV_VAST_KEY", "vast-key"}, {"ZORV_OCTA_KEY", "octa-key"}});
  std::optional<Clock::time_point> pulled;
  const auto gone = [&] {
    auto v = vast.lock();
    auto o = octa.lock();
    auto s = salad.lock();
    return vast.instances.empty() && octa.sessions.empty() &&
           salad.groups[0].item["current_state"].value("status", "") == "stopped";
  };
  const test::RunUntil run = test::run_zorv_until(
      dir.path(), gpu_live_run_env(relay, env), dir.file("zorv_pelkat_snapshot.json"),
      [&](const Json& s) {
        if (!pulled) {
          // Each venue guards its rental; then every market read hangs as the switch goes.
          if (!snapshot_status(s, "vast", "live").starts_with("1 rental(s)") ||
              !snapshot_status(s, "octa").starts_with("1 machine(s)") ||
              !snapshot_status(s, "salad").starts_with("1 group(s)"))
            return false;
          hang.store(true);
          test::pull_kill_switch(dir);
          pulled = Clock::now();
          return false;
        }
        return gone();
      },
      std::chrono::seconds(300 * test::kSlowBuildFactor));
  ASSERT_TRUE(pulled) << run.snapshot << run.result.out;
  EXPECT_TRUE(gone()) << run.snapshot;
  for (auto* entry : {&vast_log, &octa_log, &salad_log}) {
    std::lock_guard lock(entry->mutex);
    ASSERT_TRUE(entry->first.has_value());
    EXPECT_LT(*entry->first - *pulled, std::chrono::seconds(60));
    EXPECT_FALSE(entry->intent_missing);
  }
}

}  // namespace
}  // namespace zorv

// The built zorv on each venue (Braiins too) against its stand-in, with the audit log made
// unwritable after the first rental (every append then fails with "Operation not permitted"), then
// the kill switch: the stop is sent at once and the rental ends, nothing new is rented, and once
// the log can be written again the chain verifies and holds the stop's intent, written late from
// the backlog, before its answer. In the memory cases the pending file refuses writes too, as on a
// full disk: the intent waits in the program's memory alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/braiins_standin.hpp"
#include "support/clore_standin.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/octa_standin.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/salad_standin.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"
#include "support/unwritable_file.hpp"
#include "support/vast_standin.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// One venue's side of a run: its stand-in, the run's environment, and what the stand-in saw.
class VenueRig {
 public:
  virtual ~VenueRig() = default;
  virtual std::map<std::string, std::string> env() = 0;
  // The rental runs and the program has taken it in (its guard counts it).
  virtual bool rented(const Json& snapshot) = 0;
  virtual size_t rentals() = 0;  // rental requests the stand-in got
  virtual size_t stops() = 0;    // stop requests the stand-in got
  virtual bool ended() = 0;      // the rental no longer runs at the stand-in
};

std::string block_status(const Json& s, const char* venue) {
  if (!s.contains(venue)) return {};
  const Json& v = s[venue].contains("live") ? s[venue]["live"] : s[venue];
  return v.value("status", std::string());
}

class CloreRig : public VenueRig {
 public:
  explicit CloreRig(const test::TempDir& dir) {
    test::serve_rentable_servers(relay_, clore_, dir.path(),
                                 Json::array({test::clore_free_server(1, 5)}));
    clore_.set_create({test::CloreStandin::IdForm::OrderId, 1, 9001, 200, false});
    clore_.on_request([this](const std::string& path) {
      if (path == "/v1/create_order") created_ = true;
      if (path == "/v1/my_orders" && created_) ++reads_after_create_;
    });
  }
  std::map<std::string, std::string> env() override {
    return test::trading_run_env(relay_.base_url(), 1'767'225'600, 3000,
                                 {{"DRY_RUN", "0"},
                                  {"ZORV_PELKAT", "1"},
                                  {"ZORV_PELKAT_PORT", "0"},
                                  {"ZORV_SIM_PACE_MS", "1000"},
                                  {"ZORV_CLORE_KEY", "clore-key-31"},
                                  {"ZORV_CLORE_AUTORENT", "1"},
                                  {"ZORV_HIVE_RIG_ID", "4242"},
                                  {"ZORV_HIVE_RIG_PASSWORD", "rigSecret31"},
                                  {"ZORV_HIVE_FARM_HASH", "farmhash9"},
                                  {"ZORV_AUTO_CREATE", "0"}});
  }
  // Listed and read once more after the listing that confirmed it.
  bool rented(const Json&) override { return reads_after_create_ >= 3 && !clore_.orders().empty(); }
  size_t rentals() override { return clore_.requests(relay_, "/v1/create_order").size(); }
  size_t stops() override { return clore_.requests(relay_, "/v1/cancel_order").size(); }
  bool ended() override { return clore_.orders().empty(); }

 private:
  test::MarketRelay relay_;
  test::CloreStandin clore_{relay_};
  std::atomic<bool> created_ = false;
  std::atomic<int> reads_after_create_ = 0;
};

class VastRig : public VenueRig {
 public:
  explicit VastRig(const test::TempDir& dir) {
    test::write_text(dir.file("zorv_markets.json"), R"({"vast":"live"})");
    test::profitable_vast_offer(vast_);
    auto guard = vast_.lock();
    vast_.asks[555]["actual_status"] = "running";
    vast_.workers = {{"p555", 1e12}, {"v555", 1e12}};
  }
  std::map<std::string, std::string> env() override {
    return test::vast_live_run_env(relay_, "vast-key-31");
  }
  bool rented(const Json& s) override {
    const std::string status = block_status(s, "vast");
    return status.starts_with("1 rental(s): 1 running") &&
           status.ends_with("all 1 rental slots in use");
  }
  size_t rentals() override { return vast_.count("PUT", "/api/v0/asks/"); }
  size_t stops() override { return vast_.count("DELETE", "/api/v0/instances/"); }
  bool ended() override {
    auto guard = vast_.lock();
    return vast_.instances.empty();
  }

 private:
  test::MarketRelay relay_;
  test::VastStandin vast_{relay_};
};

class SaladRig : public VenueRig {
 public:
  explicit SaladRig(const test::TempDir& dir) {
    test::write_text(dir.file("zorv_markets.json"), R"({"salad":"live"})");
    auto guard = salad_.lock();
    salad_.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows();
    // The created group's worker mines at once, so no pay or hash guard stops it first.
    salad_.fault = [this](const test::SaladStandin::Sent& s) -> std::optional<test::StandinFault> {
      const std::string name = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method == "POST" && s.path == test::kSaladProject && name.starts_with("zorv-"))
        salad_.prl_workers[name.substr(5)] = 1e12;
      return std::nullopt;
    };
  }
  std::map<std::string, std::string> env() override {
    std::map<std::string, std::string> extra{{"SALAD_API_KEY", "salad-key-31"},
                                             {"SALAD_ORGANIZATION", "acme"},
                                             {"SALAD_PROJECT", "farm"},
                                             {"SALAD_AUTORENT", "1"},
                                             {"ZORV_CLORE_COIN", "PRL"},
                                             {"DRY_RUN", "0"},
                                             {"NH_API_KEY", "key"},
                                             {"NH_API_SECRET", "secret"},
                                             {"NH_ORG_ID", "org"},
                                             {"SALAD_MAX_RENTALS", "1"}};
    test::add_miner_digests(extra);
    return test::gpu_venue_run_env(relay_, 3000, std::move(extra));
  }
  bool rented(const Json& s) override {
    const std::string status = block_status(s, "salad");
    return status.find("1 group(s): 1 mining") != std::string::npos &&
           status.ends_with("all 1 group slots in use");
  }
  size_t rentals() override { return salad_.creates().size(); }
  size_t stops() override { return salad_.stops().size(); }
  bool ended() override {
    auto guard = salad_.lock();
    for (const auto& g : salad_.groups)
      if (g.running) return false;
    return true;
  }

 private:
  test::MarketRelay relay_;
  test::SaladStandin salad_{relay_};
};

class OctaRig : public VenueRig {
 public:
  explicit OctaRig(const test::TempDir& dir) {
    test::write_text(dir.file("zorv_markets.json"), R"({"octa":"live"})");
    auto guard = octa_.lock();
    octa_.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2)};
    octa_.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows();
  }
  std::map<std::string, std::string> env() override {
    std::map<std::string, std::string> extra{{"DRY_RUN", "0"},
                                             {"NH_API_KEY", "key"},
                                             {"NH_API_SECRET", "secret"},
                                             {"NH_ORG_ID", "org"},
                                             {"ZORV_OCTA_KEY", "octa-key-31"},
                                             {"ZORV_OCTA_AUTORENT", "1"}};
    test::add_miner_digests(extra);
    return test::gpu_venue_run_env(relay_, 3000, std::move(extra));
  }
  bool rented(const Json& s) override {
    return block_status(s, "octa").starts_with("1 machine(s): ");
  }
  size_t rentals() override { return octa_.count("POST", "/services/compute"); }
  size_t stops() override { return octa_.stops(); }
  bool ended() override {
    auto guard = octa_.lock();
    return octa_.sessions.empty();
  }

 private:
  test::MarketRelay relay_;
  test::OctaStandin octa_{relay_};
};

// The program's own NiceHash order runs before the engine starts; "rented" once the engine has
// traded on the market for a while.
class NiceHashRig : public VenueRig {
 public:
  explicit NiceHashRig(const test::TempDir& dir) {
    EXPECT_TRUE(demo::write_book_history(dir.path(), demo::kBookHistoryStartUnix).has_value());
    order_ = rig_.create_order(0.002, 0.43, 0.001);
    set_up_ = rig_.lock()->requests.size();
  }
  std::map<std::string, std::string> env() override {
    return test::trading_run_env(
        rig_.handle.base_url, demo::kBookHistoryStartUnix, 3000,
        {{"DRY_RUN", "0"}, {"ZORV_PELKAT", "1"}, {"ZORV_PELKAT_PORT", "0"}});
  }
  bool rented(const Json&) override { return rig_.lock()->cycle >= 30; }
  size_t rentals() override {
    size_t n = 0;
    for (const auto& q : test::requests_after(rig_, set_up_))
      n += q.method == "POST" && q.path.ends_with("/hashpower/order");
    return n;
  }
  size_t stops() override {
    size_t n = 0;
    for (const auto& q : test::requests_after(rig_, set_up_))
      n += q.method == "DELETE" && q.path.ends_with("/order/" + order_);
    return n;
  }
  bool ended() override {
    for (const auto& q : test::requests_after(rig_, set_up_))
      if (q.method == "DELETE" && q.path.ends_with("/order/" + order_) && q.status == 200)
        return true;
    return false;
  }

 private:
  demo::test::StandinRig rig_{demo::test::StandinMarks{20, 400, demo::kNeverCycle}};
  std::string order_;
  size_t set_up_ = 0;
};

// A Braiins bid of the program's, placed and listed; the kill switch's cancel ends it.
class BraiinsRig : public VenueRig {
 public:
  explicit BraiinsRig(const test::TempDir& dir) {
    test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"live"})");
    // Richer blocks than the stand-in's own: the network earns well above Braiins' ask.
    relay_.route("GET", "/mempool.space/api/v1/mining/reward-stats/144",
                 [](const test::ScriptedServer::Request&) {
                   return test::ScriptedServer::Response{
                       200, R"({"startBlock":1,"endBlock":144,"totalReward":60000000000})"};
                 });
  }
  std::map<std::string, std::string> env() override {
    return test::trading_run_env(relay_.base_url(), 1'767'225'600, 3000,
                                 {{"DRY_RUN", "0"},
                                  {"ZORV_PELKAT", "1"},
                                  {"ZORV_PELKAT_PORT", "0"},
                                  {"ZORV_SIM_PACE_MS", "1000"},
                                  {"ZORV_BRAIINS_KEY", "braiins-key-31"},
                                  {"ZORV_BRAIINS_BUDGET_SAT", "50000"},
                                  {"ZORV_BRAIINS_POOL_URL", "stratum+tcp://pool.example:3333"},
                                  {"ZORV_BRAIINS_WORKER", "acct.BraiinsWorker1"},
                                  {"ZORV_AUTO_CREATE", "0"}});
  }
  // Listed, and the program shows it as its bid.
  bool rented(const Json& s) override {
    const Json::json_pointer at("/braiins/trading/bid/id");
    return s.contains(at) && s.at(at).is_string();
  }
  size_t rentals() override { return braiins_.count("POST", "/v1/spot/bid"); }
  size_t stops() override { return braiins_.count("DELETE", "/v1/spot/bid"); }
  bool ended() override {
    auto held = braiins_.lock();
    return !braiins_.bids.empty() && test::BraiinsStandin::finished(braiins_.bids[0]);
  }

 private:
  test::MarketRelay relay_;
  test::BraiinsStandin braiins_{relay_};
};

struct StopCase {
  const char* name;
  const char* venue;        // the intents' venue
  const char* action;       // the stop intent's action
  const char* answer_type;  // the record of the stop's answer
  const char* answer_text;  // a part of its message; empty: any of the venue
  bool memory_only;         // the pending file refuses writes as well
  size_t rentals;           // rental requests in the whole run
  std::function<std::unique_ptr<VenueRig>(const test::TempDir&)> make;
};

template <class Rig>
std::function<std::unique_ptr<VenueRig>(const test::TempDir&)> rig() {
  return [](const test::TempDir& dir) { return std::make_unique<Rig>(dir); };
}

std::vector<StopCase> cases() {
  std::vector<StopCase> out;
  for (bool memory : {false, true}) {
    out.push_back({"Clore", "clore", "cancel", "ORDER_CANCEL", "", memory, 1, rig<CloreRig>()});
    out.push_back({"Vast", "vast", "stop", "EVENT", "DESTROYED by ZORV: the kill switch tripped",
                   memory, 1, rig<VastRig>()});
    out.push_back({"Salad", "salad", "stop", "EVENT", "STOPPED by ZORV: the kill switch tripped",
                   memory, 1, rig<SaladRig>()});
    out.push_back({"OctaSpace", "octa", "stop", "EVENT", "STOPPED by ZORV: the kill switch tripped",
                   memory, 1, rig<OctaRig>()});
    out.push_back(
        {"NiceHash", "nicehash", "cancel", "ORDER_CANCEL", "", memory, 0, rig<NiceHashRig>()});
    out.push_back(
        {"Braiins", "braiins", "cancel", "ORDER_CANCEL", "", memory, 1, rig<BraiinsRig>()});
  }
  return out;
}

bool is_answer(const Json& record, const StopCase& c) {
  if (record.value("event_type", "") != c.answer_type) return false;
  if (*c.answer_text) return record.value("message", "").find(c.answer_text) != std::string::npos;
  return record.value("venue", "") == c.venue;
}

// The stop's intent, written late from the backlog, and after it the stop's answer (late too
// when the answer came before the log could be written again); none until both are in.
std::optional<std::pair<Json, Json>> late_stop(const std::string& audit, const StopCase& c) {
  std::optional<Json> intent;
  for (const Json& r : test::json_lines(audit)) {
    if (!r.is_object()) continue;
    if (!intent && r.value("written_late", false) && r.value("event_type", "") == "ORDER_INTENT" &&
        r.value("venue", "") == c.venue && r.value("action", "") == c.action)
      intent = r;
    else if (intent && is_answer(r, c))
      return std::pair{*intent, r};
  }
  return std::nullopt;
}

class AuditFailingStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(AuditFailingStops, TheKillSwitchStopsTheRentalAndTheChainGetsTheStopsIntentLate) {
  const StopCase& c = GetParam();
  test::TempDir dir;
  std::unique_ptr<VenueRig> venue = c.make(dir);
  const std::string folder = dir.path();
  const std::string audit = dir.file("zorv_audit.jsonl");
  const std::string pending = dir.file("zorv_audit.pending.jsonl");
  std::optional<test::UnwritableFile> log, backlog;
  enum class Phase { kRenting, kStopping, kDraining, kDone };
  std::atomic<Phase> phase = Phase::kRenting;
  std::atomic<bool> refused = true;
  std::chrono::steady_clock::time_point pulled_at, stopped_at;
  std::string pending_at_stop;
  size_t rentals_at_stop = 0;

  std::atomic<bool> over = false;
  std::thread watcher([&] {
    while (!over.load()) {
      std::this_thread::sleep_for(100ms);
      const Json s = parse_json(test::read_text_or_empty(dir.file("zorv_pelkat_snapshot.json")))
                         .value_or(Json());
      switch (phase.load()) {
        case Phase::kRenting:
          if (!s.is_object() || !venue->rented(s)) break;
          log.emplace(audit);
          if (c.memory_only) backlog.emplace(pending);
          refused = log->refuses_writes() && (!backlog || backlog->refuses_writes());
          if (!refused) {
            phase = Phase::kDone;
            test::kill_running_in(folder);
            return;
          }
          test::pull_kill_switch(dir);
          pulled_at = std::chrono::steady_clock::now();
          phase = Phase::kStopping;
          break;
        case Phase::kStopping:
          if (venue->stops() == 0 || !venue->ended()) break;
          stopped_at = std::chrono::steady_clock::now();
          pending_at_stop = test::read_text_or_empty(pending);
          rentals_at_stop = venue->rentals();
          if (backlog) backlog->release();
          log->release();
          phase = Phase::kDraining;
          break;
        case Phase::kDraining:
          if (!late_stop(audit, c)) break;
          // The stop is told once the venue's list no longer shows the rental, with where its
          // intent waited.
          if (test::read_text_or_empty(dir.file("zorv_events.log"))
                  .find(c.memory_only ? "waits in ZORV's memory" : "waits in zorv_audit.pending") ==
              std::string::npos)
            break;
          // The drain removes the file after its last record: the kill waits for that.
          if (std::filesystem::exists(pending)) break;
          phase = Phase::kDone;
          test::kill_running_in(folder);
          return;
        case Phase::kDone:
          return;
      }
    }
  });
  const test::RunResult run =
      test::run_zorv({}, folder, venue->env(), std::chrono::seconds(240 * test::kSlowBuildFactor));
  over = true;
  watcher.join();
  if (backlog) backlog->release();
  if (log) log->release();
  if (!refused) GTEST_SKIP() << "the immutable attribute can't be set here";

  const std::string events = test::read_text_or_empty(dir.file("zorv_events.log"));
  ASSERT_EQ(phase.load(), Phase::kDone)
      << "stuck before phase " << static_cast<int>(phase.load()) << "\n"
      << events.substr(events.size() > 6000 ? events.size() - 6000 : 0) << run.err;
  // Sent in the kill switch's usual time though nothing could be written.
  EXPECT_LT(stopped_at - pulled_at, std::chrono::seconds(90 * test::kSlowBuildFactor));
  EXPECT_EQ(venue->rentals(), c.rentals) << "nothing new while the log failed";
  EXPECT_EQ(rentals_at_stop, c.rentals);
  // The intent stood in the pending file, or (a full disk) in memory alone.
  const std::string intent_line = std::string(R"("action":")") + c.action + '"';
  if (c.memory_only)
    EXPECT_EQ(pending_at_stop.find(intent_line), std::string::npos) << pending_at_stop;
  else
    EXPECT_NE(pending_at_stop.find(intent_line), std::string::npos) << pending_at_stop;

  const std::optional<std::pair<Json, Json>> stop = late_stop(audit, c);
  ASSERT_TRUE(stop);
  EXPECT_LT(stop->first["seq"].get<uint64_t>(), stop->second["seq"].get<uint64_t>());
  EXPECT_FALSE(test::audit_records(audit, "AUDIT_RESUMED").empty());
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_EQ(events.find("did not confirm"), std::string::npos) << events;
  EXPECT_NE(events.find("ZORV's audit log is failing ("), std::string::npos) << events;
  EXPECT_NE(events.find(c.memory_only ? "waits in ZORV's memory" : "waits in zorv_audit.pending"),
            std::string::npos)
      << events;
  const test::RunResult verified = test::run_zorv({"--verify-audit"}, folder);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Venues, AuditFailingStops, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           return std::string(info.param.name) +
                                  (info.param.memory_only ? "_FullDisk" : "_PendingFile");
                         });

}  // namespace
}  // namespace zorv

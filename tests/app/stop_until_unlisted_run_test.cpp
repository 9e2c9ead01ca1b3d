// The built zorv on Clore and Braiins with the kill switch pulled, against stand-ins that end a
// rental later than they say: a create the venue made but lists late (its answer unclear), and
// stops the venue acknowledges but does not carry out, or refuses in the bid's grace period. The
// rental ends, one create in all; a stop taken but not carried out goes again once a minute, one
// refused in the grace period every pass; the status says a stop waits until the venue's list no
// longer shows the rental, and its end is said once. One table over the venues and the cases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/braiins_standin.hpp"
#include "support/clore_standin.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/trading_run.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1'767'225'600;

enum class Case {
  kLateListed,     // made, answered unclearly, listed after three reads; the switch pulled then
  kAckedNotEnded,  // the first three stops acknowledged, the rental still listed
  kGraceRefused,   // the first three stops refused in the bid's grace period (Braiins)
};

// A live run with the dashboard's snapshot and the venue's keys. The GPU task's turns take real
// time (the pauses between Clore's requests): at a second a cycle one spans about a minute of
// the program's clock or less. The engine's Braiins tick keeps to the clock at any pace.
std::map<std::string, std::string> live_env(const test::MarketRelay& relay, const char* pace_ms,
                                            std::map<std::string, std::string> keys) {
  keys.insert({{"DRY_RUN", "0"},
               {"ZORV_PELKAT", "1"},
               {"ZORV_PELKAT_PORT", "0"},
               {"ZORV_SIM_PACE_MS", pace_ms},
               {"ZORV_AUTO_CREATE", "0"}});
  return test::trading_run_env(relay.base_url(), kT0, 3000, std::move(keys));
}

// One venue's side of a run.
class StopRig {
 public:
  virtual ~StopRig() = default;
  virtual std::map<std::string, std::string> env() = 0;
  // The rental runs and the program guards it: the kill switch is pulled now.
  virtual bool rented(const Json& snapshot) = 0;
  virtual size_t creates() = 0;
  virtual bool ended() = 0;  // nothing runs at the stand-in, nothing made waits to be listed
  virtual const char* venue() = 0;
  virtual std::string done_text() = 0;  // the event said once the rental ended
  virtual std::string waiting() = 0;    // what the status says while the stop waits
  std::atomic<bool> pulled = false;     // the kill switch is pulled
};

class CloreRig : public StopRig {
 public:
  CloreRig(const test::TempDir& dir, Case c) : dir_(dir) {
    test::serve_rentable_servers(relay_, clore_, dir.path(),
                                 Json::array({test::clore_free_server(1, 5)}));
    if (c == Case::kLateListed) {
      clore_.set_create({test::CloreStandin::IdForm::None, 3, 9001, 500, false});
    } else {
      clore_.set_create({test::CloreStandin::IdForm::OrderId, 1, 9001, 200, false});
      for (int i = 0; i < 3; ++i) clore_.script("/v1/cancel_order", {200, R"({"code":0})"});
    }
    clore_.on_request([this, c](const std::string& path) {
      if (path == "/v1/create_order") {
        created_ = true;
        if (c == Case::kLateListed) {
          test::pull_kill_switch(dir_);
          pulled = true;
        }
      }
      if (path == "/v1/my_orders" && created_) ++reads_after_create_;
    });
  }
  std::map<std::string, std::string> env() override {
    return live_env(relay_, "1000",
                    {{"ZORV_CLORE_KEY", "clore-key-94"},
                     {"ZORV_CLORE_AUTORENT", "1"},
                     {"ZORV_HIVE_RIG_ID", "4242"},
                     {"ZORV_HIVE_RIG_PASSWORD", "rigSecret94"},
                     {"ZORV_HIVE_FARM_HASH", "farmhash9"}});
  }
  bool rented(const Json&) override { return reads_after_create_ >= 3 && !clore_.orders().empty(); }
  size_t creates() override { return clore_.requests(relay_, "/v1/create_order").size(); }
  bool ended() override {
    return created_ && clore_.orders().empty() && clore_.made_unlisted() == 0;
  }
  const char* venue() override { return "clore"; }
  std::string done_text() override {
    return "Clore #9001 STOPPED by ZORV: the kill switch tripped";
  }
  std::string waiting() override { return "stop sent, waiting for Clore to end it"; }

 private:
  const test::TempDir& dir_;
  test::MarketRelay relay_;
  test::CloreStandin clore_{relay_};
  std::atomic<bool> created_ = false;
  std::atomic<int> reads_after_create_ = 0;
};

class BraiinsRig : public StopRig {
 public:
  BraiinsRig(const test::TempDir& dir, Case c) : dir_(dir), case_(c) {
    test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"live"})");
    test::braiins_rich_network(relay_);
    auto held = braiins_.lock();
    if (c == Case::kLateListed) {
      braiins_.late.reads = 3;
      braiins_.after_place = [this](const Json&) -> test::BraiinsStandin::Reply {
        test::pull_kill_switch(dir_);
        pulled = true;
        return test::ScriptedServer::Response{503, R"({"message":"try later"})"};
      };
      return;
    }
    if (c == Case::kGraceRefused)
      braiins_.spot_settings["bid_grace_period_s"] = int64_t{4294967295};
    braiins_.on_cancel = [this](const Json&) -> test::BraiinsStandin::Reply {
      if (++cancels_ > 3) return std::nullopt;
      if (case_ == Case::kGraceRefused)
        return test::braiins_refusal(400, "bid cannot be canceled during its grace period");
      const std::string id = braiins_.bids.empty() ? "" : braiins_.bids[0].id;
      return test::ScriptedServer::Response{
          200, write_json(Json{{"affected_ids", Json{{"id", Json::array({id})}}}})};
    };
  }
  std::map<std::string, std::string> env() override {
    return live_env(relay_, "300",
                    {{"ZORV_BRAIINS_KEY", "braiins-key-94"},
                     {"ZORV_BRAIINS_BUDGET_SAT", "50000"},
                     {"ZORV_BRAIINS_DAILY_CAP_SAT", "100000"},
                     {"ZORV_BRAIINS_POOL_URL", "stratum+tcp://pool.example:3333"},
                     {"ZORV_BRAIINS_WORKER", "acct.BraiinsWorker1"}});
  }
  bool rented(const Json& s) override {
    const Json::json_pointer at("/braiins/trading/bid/id");
    if (!s.contains(at) || !s.at(at).is_string()) return false;
    if (case_ == Case::kGraceRefused) {
      // Placed just now by the program's clock: the cancel falls in the grace period.
      const std::vector<Json> bids =
          test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT", "braiins");
      if (bids.empty()) return false;
      auto held = braiins_.lock();
      for (auto& b : braiins_.bids)
        b.created = parse_rfc3339_seconds(bids[0].value("ts", "")).value_or(0);
    }
    return true;
  }
  size_t creates() override { return braiins_.count("POST", "/v1/spot/bid"); }
  bool ended() override {
    auto held = braiins_.lock();
    return braiins_.bids.size() == 1 && test::BraiinsStandin::finished(braiins_.bids[0]) &&
           !braiins_.late.hidden(braiins_.bids[0].id);
  }
  const char* venue() override { return "braiins"; }
  std::string done_text() override {
    return "Braiins bid B1001 CANCELLED by ZORV: kill switch tripped.";
  }
  std::string waiting() override {
    return case_ == Case::kGraceRefused ? "within its grace period of 600 s after the placement"
                                        : "stop sent, waiting for Braiins to end it";
  }
  std::vector<test::BraiinsStandin::Sent> cancels() { return braiins_.writes("DELETE"); }

 private:
  const test::TempDir& dir_;
  Case case_;
  test::MarketRelay relay_;
  test::BraiinsStandin braiins_{relay_};
  int cancels_ = 0;  // under the stand-in's lock
};

struct Row {
  const char* name;
  Case c;
  std::function<std::unique_ptr<StopRig>(const test::TempDir&, Case)> make;
  size_t least_stops;  // stop requests in all
  size_t most_stops;
  // The least and the most seconds of the program's clock between two stops in a row.
  int64_t least_gap;
  int64_t most_gap;
};

template <class Rig>
std::function<std::unique_ptr<StopRig>(const test::TempDir&, Case)> rig() {
  return [](const test::TempDir& dir, Case c) { return std::make_unique<Rig>(dir, c); };
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void stop_run(const Row& row) {
  test::TempDir dir;
  std::unique_ptr<StopRig> rig = row.make(dir, row.c);
  std::atomic<bool> saw_waiting = false;
  const std::string events_file = dir.file("zorv_events.log");
  const test::RunUntil run = test::run_zorv_until(
      dir.path(), rig->env(), dir.file("zorv_pelkat_snapshot.json"),
      [&](const Json& s) {
        if (!rig->pulled && rig->rented(s)) {
          test::pull_kill_switch(dir);
          rig->pulled = true;
        }
        if (write_json(s).find(rig->waiting()) != std::string::npos) saw_waiting = true;
        return rig->pulled && rig->ended() &&
               test::read_text_or_empty(events_file).find(rig->done_text()) != std::string::npos;
      },
      std::chrono::seconds(420 * test::kSlowBuildFactor));
  const std::string events = test::read_text_or_empty(events_file);
  ASSERT_TRUE(rig->ended()) << events.substr(events.size() > 6000 ? events.size() - 6000 : 0)
                            << run.result.err;
  EXPECT_EQ(rig->creates(), 1u);
  EXPECT_EQ(count_of(events, rig->done_text()), 1u) << events;
  if (row.c != Case::kLateListed) EXPECT_TRUE(saw_waiting.load()) << events;

  const std::string audit = dir.file("zorv_audit.jsonl");
  std::vector<int64_t> sent;
  for (const Json& intent : test::audit_records(audit, "ORDER_INTENT", rig->venue()))
    if (intent.value("action", "") == "cancel")
      sent.push_back(parse_rfc3339_seconds(intent.value("ts", "")).value_or(0));
  EXPECT_GE(sent.size(), row.least_stops) << events;
  EXPECT_LE(sent.size(), row.most_stops) << events;
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i] - sent[i - 1], row.least_gap) << i;
    EXPECT_LE(sent[i] - sent[i - 1], row.most_gap) << i;
  }
  if (auto* braiins = dynamic_cast<BraiinsRig*>(rig.get())) {
    // An unclear placement is cancelled at once by its client id; a listed bid by its id.
    const std::vector<test::BraiinsStandin::Sent> cancels = braiins->cancels();
    ASSERT_FALSE(cancels.empty());
    if (row.c == Case::kLateListed) {
      EXPECT_EQ(cancels[0].body.size(), 1u) << cancels[0].body;
      EXPECT_TRUE(cancels[0].body.contains("cl_order_id")) << cancels[0].body;
    } else {
      EXPECT_EQ(cancels[0].body, (Json{{"order_id", "B1001"}}));
    }
  }
  const test::RunResult verified = test::run_zorv({"--verify-audit"}, dir.path());
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
}

TEST(StopUntilUnlisted, TheKillSwitchEndsTheRentalWhateverTheVenueSaysOrLists) {
  const Row rows[] = {
      {"Clore, made and listed late", Case::kLateListed, rig<CloreRig>(), 1, 1, 0, 0},
      {"Clore, stops acknowledged but not carried out", Case::kAckedNotEnded, rig<CloreRig>(), 4, 4,
       60, 300},
      // Sent at once by its client id, and again a minute on while Braiins does not list it.
      {"Braiins, placed and listed late", Case::kLateListed, rig<BraiinsRig>(), 1, 3, 60, 300},
      {"Braiins, cancels acknowledged but not carried out", Case::kAckedNotEnded, rig<BraiinsRig>(),
       4, 4, 60, 300},
      // Every pass, not once the venue's grace value is over.
      {"Braiins, cancels refused in the grace period", Case::kGraceRefused, rig<BraiinsRig>(), 4, 4,
       1, 59},
  };
  test::run_side_by_side(rows, [](const Row& row) {
    SCOPED_TRACE(row.name);
    stop_run(row);
  });
}

}  // namespace
}  // namespace zorv

// The MiningRigRentals block inside engine cycles run in this process on the simulated clock,
// against a loopback MRR stand-in that refuses a wrong signature: the rig lists, the rental
// agent's gates and its rental, the hostile answers to a rental (garbled, late, refused), the
// day books across midnight and the Kryptex worker check.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "support/engine_cycle.hpp"
#include "support/mrr_standin.hpp"
#include "support/records.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;
using Response = ScriptedServer::Response;

const std::vector<std::string> kMrrNames = {"ZORV_MRR_KEY",          "ZORV_MRR_SECRET",
                                            "ZORV_MRR_AUTORENT",     "ZORV_MRR_MAX_SATS_RENTAL",
                                            "ZORV_MRR_MAX_SATS_DAY", "ZORV_MRR_MAX_RENTALS",
                                            "ZORV_MRR_PROFILE",      "ZORV_POOL_HOST",
                                            "ZORV_POOL_USER"};

class MrrAgentCycle : public test::EngineCycle {
 protected:
  void SetUp() override {
    EngineCycle::SetUp();
    for (const std::string& n : kMrrNames) env_unset(n);
    env_set("ZORV_MRR_KEY", "key");
    env_set("ZORV_MRR_SECRET", "secret");
    env_set("ZORV_MRR_AUTORENT", "1");
    state_.start_watch_only = false;
    write_modes(R"({"nicehash":"watch","mrr":"live"})");
  }
  void TearDown() override {
    EngineCycle::TearDown();
    for (const std::string& n : kMrrNames) env_unset(n);
    rebuild_trading_limits_for_test();
  }

  void write_modes(const std::string& text) {
    static int64_t stamp = 1700000000;
    test::write_text(dir_.file("zorv_markets.json"), text);
    ++stamp;
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("zorv_markets.json").c_str(), times, 0), 0);
  }

  std::vector<ScriptedServer::Request> mrr_requests(std::string_view method,
                                                    std::string_view path) const {
    std::vector<ScriptedServer::Request> out;
    for (const auto& r : relay_.requests())
      if (r.method == method && r.path == test::kMrrApi + std::string(path)) out.push_back(r);
    return out;
  }
  size_t puts() const { return mrr_requests("PUT", "/rental").size(); }
  std::vector<Json> mrr_events() const {
    std::vector<Json> out;
    for (const Json& e : test::audit_records(dir_.file("zorv_audit.jsonl"), "EVENT"))
      if (e.value("key", "").starts_with("mrr-")) out.push_back(e);
    return out;
  }
  std::vector<Json> mrr_events_starting(std::string_view text) const {
    std::vector<Json> out;
    for (const Json& e : mrr_events())
      if (e.value("message", "").starts_with(text)) out.push_back(e);
    return out;
  }
  std::vector<Json> records(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& r : test::audit_records(dir_.file("zorv_audit.jsonl"), type))
      if (r.value("venue", "") == "mrr") out.push_back(r);
    return out;
  }
  const std::string& status() const { return state_.mrr.agent.status; }
  // The list read at 0 s gives the first AUTO reading, the one at 120 s arms it and rents.
  void arm_and_rent(int64_t base = 0) {
    cycle_at(base);
    cycle_at(base + 120);
  }

  test::MrrStandin mrr_{relay_};
  test::EnvGuard mrr_env_{kMrrNames};
};

TEST_F(MrrAgentCycle, LiveAutoRentTakesAProfitableRigOnceAndCoolsDown) {
  cycle_at(0);
  EXPECT_EQ(puts(), 0u);
  EXPECT_TRUE(status().starts_with("AUTO: waiting")) << status();
  ASSERT_EQ(state_.mrr.rigs.size(), 1u);
  EXPECT_TRUE(state_.mrr.rigs[0].worth) << state_.mrr.rigs[0].verdict.text;
  cycle_at(120);
  ASSERT_EQ(puts(), 1u) << status();
  EXPECT_EQ(status(), "rented rig 123 just now");
  const Json body = parse_json(mrr_requests("PUT", "/rental")[0].body).value();
  const Json expected{{"currency", "BTC"},
                      {"length", 24.0},
                      {"profile", 42},
                      {"rate", {{"price", 0.00000001 * 1.0001}, {"type", "th"}}},
                      {"rig", 123}};
  EXPECT_EQ(write_json(body), write_json(expected));
  EXPECT_EQ(mrr_.bad_signatures, 0);

  const std::vector<Json> rented = mrr_events_starting("ZORV RENTED MRR rig 123 (Asicboost): ");
  ASSERT_EQ(rented.size(), 1u);
  EXPECT_EQ(rented[0]["level"], "URGENT");
  EXPECT_EQ(rented[0]["message"],
            "ZORV RENTED MRR rig 123 (Asicboost): 10.0 PH/s for 24 h, paid 10000 sats up front, "
            "expected +" +
                fmt::format("{:.0f}", 100 * state_.mrr.rigs[0].verdict.margin) +
                "% net (measured delivery 95%). Rental #9001. Check the 'mrr' worker on Kryptex "
                "within 15 min.");
  const std::vector<Json> created = records("ORDER_CREATE");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["rig"], "123");
  EXPECT_EQ(created[0]["rental"], 9001);
  EXPECT_EQ(created[0]["paid_sats"], 10000);
  EXPECT_EQ(created[0]["hours"], 24);
  EXPECT_EQ(created[0]["confirmed"], true);

  // The listing never shows the rental: nothing more within 600 s of the attempt.
  for (int64_t t : {122, 200, 400, 600, 718}) cycle_at(t);
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(status(), "armed · cooling down after the last rental");
  EXPECT_GE(mrr_requests("GET", "/rental").size(), 3u);
  cycle_at(722);
  EXPECT_EQ(puts(), 2u) << status();
}

TEST_F(MrrAgentCycle, NothingMoreIsRentedWhileTheRentalRunsAndItIsChargedOnce) {
  cycle_at(0);
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.put = [this](const ScriptedServer::Request&) {
      // From now on the listing shows the rental, twice in the same answer.
      std::lock_guard put_lock(mrr_.mutex);
      mrr_.rentals = Json::array({test::mrr_rental(9001, kT0 + 120, kT0 + 120 + 86400),
                                  test::mrr_rental(9001, kT0 + 120, kT0 + 120 + 86400)});
      return test::mrr_json_answer(
          Json{{"success", true}, {"data", {{"id", 9001}, {"price", {{"paid", "0.0001"}}}}}});
    };
  }
  cycle_at(120);
  ASSERT_EQ(puts(), 1u);
  for (int64_t t : {122, 200, 900, 2000}) cycle_at(t);
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(status(), "armed · 1 of 1 rental(s) running");
  EXPECT_DOUBLE_EQ(state_.mrr.agent.charged, 0.0001);
  EXPECT_EQ(state_.mrr.agent.rentals_today, 1u);
  EXPECT_TRUE(state_.mrr.auto_status.acting);
  const Json snapshot = parse_json(state_.snapshot->get()).value();
  ASSERT_EQ(snapshot["mrr"]["rentals"].size(), 1u);
  EXPECT_EQ(snapshot["mrr"]["books"]["paid_sats"], 10000) << snapshot["mrr"]["books"];
  EXPECT_EQ(snapshot["mrr"]["auto"]["state"], "acting") << snapshot["mrr"]["auto"];
}

TEST_F(MrrAgentCycle, ARentalWithoutAClearAnswerIsNeverSentAgain) {
  struct Case {
    const char* name;
    std::function<Response(const ScriptedServer::Request&)> put;
  };
  const Case cases[] = {
      {"html",
       [](const auto&) {
         return Response{200, "<html>oops</html>", "text/html"};
       }},
      {"5xx with a refusal",
       [](const auto&) {
         return test::mrr_json_answer(Json{{"success", false}, {"message", "gateway"}}, 502);
       }},
      {"no success member",
       [](const auto&) {
         return test::mrr_json_answer(Json{{"data", {{"id", 5}}}});
       }},
      {"success without a rental id",
       [](const auto&) {
         return test::mrr_json_answer(
             Json{{"success", true}, {"data", {{"price", {{"paid", "0.0001"}}}}}});
       }},
      {"500 with a code",
       [](const auto&) {
         return test::mrr_json_answer(Json{{"success", true}, {"code", 5}, {"data", {{"id", 7}}}},
                                      500);
       }},
  };
  int64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.mrr = mrr::MrrMarket{};
    state_.venues_carry.mrr_watermark = 0;
    remove_file(dir_.file(mrr::kMrrStateFile));
    {
      std::lock_guard lock(mrr_.mutex);
      mrr_.put = c.put;
    }
    const size_t before = puts();
    const size_t orders = records("ORDER_CREATE").size();
    const size_t lost =
        mrr_events_starting("MRR gave no clear answer to the rental of rig 123.").size();
    arm_and_rent(base);
    ASSERT_EQ(puts(), before + 1);
    EXPECT_EQ(status(),
              "armed · no clear answer from MRR on rig 123 - checking your rentals before renting "
              "again");
    const std::vector<Json> notices =
        mrr_events_starting("MRR gave no clear answer to the rental of rig 123.");
    ASSERT_EQ(notices.size(), lost + 1);
    EXPECT_EQ(notices.back()["level"], "URGENT");
    EXPECT_EQ(notices.back()["message"],
              "MRR gave no clear answer to the rental of rig 123. It may have gone through: ZORV "
              "re-reads your rentals and waits for MRR to list it, for the rental's 24 h at "
              "most, before renting again. Check My Rentals on www.miningrigrentals.com.");
    const std::vector<Json> created = records("ORDER_CREATE");
    ASSERT_EQ(created.size(), orders + 1);
    EXPECT_EQ(created.back()["confirmed"], false);
    EXPECT_EQ(created.back()["rental"], nullptr);
    EXPECT_EQ(created.back()["paid_sats"], 10000);
    // Named in the chain before it was sent.
    const std::vector<Json> intents = records("ORDER_INTENT");
    ASSERT_FALSE(intents.empty());
    EXPECT_EQ(intents.back()["action"], "rent");
    EXPECT_EQ(intents.back()["id"], "123");
    EXPECT_EQ(intents.back()["amount_sats"], 10000);
    // Counted as an attempt in the state file before anything else.
    const Json saved =
        parse_json(read_file(dir_.file(mrr::kMrrStateFile), zorv::kRecordFileMaxBytes).value())
            .value();
    EXPECT_EQ(saved["starts"], Json::array({kT0 + base + 120}));
    const size_t reads = mrr_requests("GET", "/rental").size();
    for (int64_t t : {122, 400, 800, 1500}) cycle_at(base + t);
    EXPECT_EQ(puts(), before + 1);
    EXPECT_GT(mrr_requests("GET", "/rental").size(), reads);
    base += 3000;
  }
}

TEST_F(MrrAgentCycle, ALateRentalAnswerCountsAsNoClearAnswer) {
  // A client that gives up sooner than its 15 s, so the late answer is waited out in seconds.
  constexpr std::chrono::milliseconds kGivesUpAfter{3000};
  auto client = HttpClient::create(HttpClientOptions{.timeout = kGivesUpAfter});
  ASSERT_TRUE(client.has_value());
  state_.http = *client;
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.put = [kGivesUpAfter](const ScriptedServer::Request&) {
      // Past the client's time-out.
      std::this_thread::sleep_for(kGivesUpAfter + std::chrono::milliseconds(1000));
      return test::mrr_json_answer(Json{{"success", true}, {"data", {{"id", 9001}}}});
    };
  }
  arm_and_rent();
  ASSERT_EQ(puts(), 1u);
  EXPECT_EQ(status(),
            "armed · no clear answer from MRR on rig 123 - checking your rentals before renting "
            "again");
  EXPECT_EQ(records("ORDER_CREATE").at(0)["confirmed"], false);
  cycle_at(800);
  EXPECT_EQ(puts(), 1u);
}

TEST_F(MrrAgentCycle, ARefusalIsNoticedAndTheRigSkipped) {
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.put = [](const ScriptedServer::Request&) {
      return test::mrr_json_answer(Json{{"success", false}});
    };
  }
  arm_and_rent();
  ASSERT_EQ(puts(), 1u);
  EXPECT_EQ(status(), "armed · MRR refused rig 123 (no reason given)");
  const auto refused = mrr_events_starting("MRR refused the rental of rig 123 (no reason given).");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["level"], "INFO");
  EXPECT_TRUE(records("ORDER_CREATE").empty());
  EXPECT_TRUE(state_.mrr.agent.starts.empty());
  cycle_at(400);
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(status(), "armed · no proven rig clears your margin and caps right now");
}

TEST_F(MrrAgentCycle, TheBalanceMustCoverTheCostAndAPercent) {
  cycle_at(0);
  const double cost = state_.mrr.rigs.at(0).verdict.cost_btc;
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.balance = cost * 1.01 - 0.00000001;
  }
  cycle_at(120);
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(status(), fmt::format("armed · MRR balance {:.0f} sats is below the {:.0f} sats the "
                                  "best rig costs - top up to rent",
                                  (cost * 1.01 - 0.00000001) * 1e8, cost * 1e8));
  for (int64_t t : {122, 1000, 3000}) cycle_at(t);
  const auto funds = mrr_events_starting("FUNDS NEEDED · MRR: rig 123 (10.0 PH/s, delivers 95%)");
  ASSERT_EQ(funds.size(), 1u);
  EXPECT_EQ(funds[0]["level"], "URGENT");
  cycle_at(3720);
  EXPECT_EQ(mrr_events_starting("FUNDS NEEDED").size(), 2u);
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.balance = cost * 1.01;
  }
  cycle_at(3722);
  EXPECT_EQ(puts(), 1u) << status();
}

TEST_F(MrrAgentCycle, ARigRepricedAtTheLastCheckIsSkippedForSixHours) {
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.recheck = [this](const ScriptedServer::Request&) {
      Json rig = mrr_.rigs.at(0);
      rig["price"]["BTC"]["price"] = 0.00000001 * 1.0002;
      return test::mrr_json_answer(Json{{"success", true}, {"data", Json::array({rig})}});
    };
  }
  arm_and_rent();
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(status(), "armed · rig 123 changed (taken or repriced) at the last check - skipped");
  EXPECT_EQ(mrr_requests("GET", "/rig/123").size(), 1u);
  cycle_at(1000);
  EXPECT_EQ(status(), "armed · no proven rig clears your margin and caps right now");
  EXPECT_EQ(mrr_requests("GET", "/rig/123").size(), 1u);
  {
    std::lock_guard lock(mrr_.mutex);
    mrr_.recheck = nullptr;
  }
  cycle_at(120 + 21600);
  EXPECT_EQ(puts(), 1u) << status();
}

TEST_F(MrrAgentCycle, GatesBeforeARental) {
  struct Case {
    const char* name;
    std::function<void(int64_t)> set;
    const char* status;
  };
  const Case cases[] = {
      {"rental cap", [](int64_t) { env_set("ZORV_MRR_MAX_SATS_RENTAL", "9999"); },
       "armed · no proven rig clears your margin and caps right now"},
      {"day cap", [](int64_t) { env_set("ZORV_MRR_MAX_SATS_DAY", "9999"); },
       "armed · no proven rig clears your margin and caps right now"},
      {"three starts in 24 h",
       [this](int64_t now) {
         test::write_text(
             dir_.file(mrr::kMrrStateFile),
             fmt::format(R"({{"starts":[{},{},{}]}})", now - 86000, now - 5000, now - 1000));
       },
       "armed · daily limit reached (3 rentals in 24 h)"},
      {"an unreadable rental",
       [this](int64_t) {
         std::lock_guard lock(mrr_.mutex);
         mrr_.rentals = Json::array({Json{{"rig", {{"id", 5}}}}});
       },
       "armed · 1 of your MRR rentals could not be read - no new rentals until they can"},
      {"rentals not readable",
       [this](int64_t) {
         std::lock_guard lock(mrr_.mutex);
         mrr_.rentals_answer = [](const auto&) {
           return Response{503, "<html>down</html>", "text/html"};
         };
       },
       "armed · your MRR rentals could not be read - no new rentals until they can"},
      {"two allowed, one running",
       [this](int64_t now) {
         env_set("ZORV_MRR_MAX_RENTALS", "2");
         std::lock_guard lock(mrr_.mutex);
         mrr_.rentals = Json::array({test::mrr_rental(5, now - 3600, now + 3600)});
       },
       "armed · cooling down after the last rental"},
  };
  int64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.mrr = mrr::MrrMarket{};
    remove_file(dir_.file(mrr::kMrrStateFile));
    env_unset("ZORV_MRR_MAX_SATS_RENTAL");
    env_unset("ZORV_MRR_MAX_SATS_DAY");
    env_unset("ZORV_MRR_MAX_RENTALS");
    {
      std::lock_guard lock(mrr_.mutex);
      mrr_.rentals = Json::array();
      mrr_.rentals_answer = nullptr;
    }
    c.set(kT0 + base + 120);
    arm_and_rent(base);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(puts(), 0u);
    base += 2000;
  }
}

TEST_F(MrrAgentCycle, TheBooksCloseAcrossMidnightAndAtANextDayStartWithMrrOff) {
  write_modes(R"({"nicehash":"watch"})");
  const int64_t day = kT0 / 86400;
  test::write_text(
      dir_.file(mrr::kMrrStateFile),
      fmt::format(R"({{"day":{},"charged":0.0002,"credited":0.0001,"rentals":1}})", day - 1));
  cycle_at(0);
  std::vector<Json> days = records("LEDGER_DAY");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]["date"], "2025-12-31");
  EXPECT_EQ(days[0]["billed_sats"], 20000);
  EXPECT_EQ(days[0]["verified_btc"], "-0.00010000");
  const auto closed = mrr_events_starting(
      "MRR books closed for 2025-12-31: paid 20000 sats · "
      "Kryptex credited 10000 sats · verified -10000 sats "
      "(1 rental(s)).");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["level"], "INFO");
  for (const auto& r : relay_.requests())
    EXPECT_FALSE(r.path.starts_with(test::kMrrApi)) << r.target;

  // Across midnight in one run.
  state_.mrr.agent.charged = 0.0003;
  cycle_at(86398);
  EXPECT_EQ(records("LEDGER_DAY").size(), 1u);
  cycle_at(86400);
  days = records("LEDGER_DAY");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[1]["date"], "2026-01-01");
  EXPECT_EQ(days[1]["billed_sats"], 30000);
  EXPECT_EQ(mrr_events_starting("MRR books closed for 2026-01-01").size(), 1u);
}

TEST_F(MrrAgentCycle, TheKryptexWorkerIsCreditedAndCountsInTheLossCap) {
  write_modes(R"({"nicehash":"watch","mrr":"watch"})");
  env_set("ZORV_POOL_HOST", "btc.kryptex.network");
  env_set("ZORV_POOL_USER", "acct.rig1");
  rebuild_trading_limits_for_test();
  std::atomic<int> worker_reads{0};
  relay_.route(
      "GET", "/pool.kryptex.com/btc/api/v3/miner/workers/acct",
      [&](const ScriptedServer::Request&) {
        ++worker_reads;
        return test::mrr_json_answer(
            Json{{"results",
                  Json::array({{{"worker", "MRR"}, {"avg_hashrate_30m", "9500000000000000"}}})}});
      });
  {
    std::lock_guard lock(mrr_.mutex);
    // Started 50 min ago, delivering 45 %.
    mrr_.rentals = Json::array({test::mrr_rental(77, kT0 - 3000, kT0 + 20000, 4.5)});
  }
  cycle_at(0);
  EXPECT_EQ(status(), "watching (switch the MRR venue to live to rent: zorv --market mrr live)");
  EXPECT_TRUE(state_.mrr.agent.worker_seen);
  EXPECT_DOUBLE_EQ(*state_.mrr.agent.worker_hashrate, 9.5e15);
  EXPECT_EQ(state_.mrr.agent.credited, 0);  // no time has passed yet
  cycle_at(120);
  cycle_at(240);
  const double credited = state_.mrr.agent.credited;
  EXPECT_GT(credited, 0);
  const mrr::MrrAgentSettings& a = state_.mrr.agent;
  EXPECT_DOUBLE_EQ(mrr_loss_cap_day(state_, kT0 + 240), a.credited - a.used);
  EXPECT_GT(a.used, 0);
  const Json saved =
      parse_json(read_file(dir_.file(mrr::kMrrStateFile), zorv::kRecordFileMaxBytes).value())
          .value();
  EXPECT_EQ(saved["worker_seen"], true);
  const Json snapshot = parse_json(state_.snapshot->get()).value();
  EXPECT_EQ(snapshot["mrr"]["worker"], "mrr");
  EXPECT_DOUBLE_EQ(snapshot["mrr"]["kx_phs"].get<double>(), 9.5);

  const auto weak = mrr_events_starting(
      "MRR rental #77 on rig 123 is delivering only 45% of the "
      "10.0 PH/s you paid for.");
  ASSERT_EQ(weak.size(), 1u);
  EXPECT_EQ(weak[0]["level"], "URGENT");
  EXPECT_EQ(state_.mrr.agent.skip.count("123"), 1u);
  EXPECT_GE(worker_reads.load(), 3);
}

}  // namespace
}  // namespace zorv

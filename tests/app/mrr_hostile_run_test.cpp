// The built zorv renting on a hostile stand-in MiningRigRentals: a rental that MRR carried out
// but answered with a 500 (with and without a code), a 503, a 200 without a rental id, or never
// answered, stays one rental that the program finds in its list and rents nothing beside; a
// kill -9 while the rental is in flight leaves its ORDER_INTENT in the chain. MRR rentals cannot
// be cancelled, so the kill switch's part is that nothing more is rented.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/market_relay.hpp"
#include "support/mrr_standin.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z, the runs' simulated start

std::map<std::string, std::string> mrr_env(const test::MarketRelay& relay, int cycles,
                                           int64_t start) {
  return test::run_env(relay, cycles,
                       {{"ZORV_SIM_START_MS", std::to_string(start * 1000)},
                        {"DRY_RUN", "0"},
                        {"ZORV_MRR_KEY", "key"},
                        {"ZORV_MRR_SECRET", "secret"},
                        {"ZORV_MRR_AUTORENT", "1"}});
}

// A folder with MRR live, and the stand-in on a relay of its own.
struct MrrRun {
  MrrRun() {
    test::write_text(dir.file("zorv_markets.json"), R"({"nicehash":"watch","mrr":"live"})");
  }
  test::TempDir dir;
  test::MarketRelay relay;
  test::MrrStandin mrr{relay};
};

std::vector<Json> mrr_records(const std::string& folder, std::string_view type) {
  return test::audit_records(folder + "/zorv_audit.jsonl", type, "mrr");
}

TEST(MrrHostileRun, ARentalWithoutAClearAnswerIsOneRentalAndNothingIsRentedBesideIt) {
  struct Case {
    const char* name;
    ScriptedServer::Response answer;  // after MRR made the rental
    bool kill_in_flight;
  };
  const Case cases[] = {
      {"500 with a code", {500, R"({"success":true,"code":5,"data":{"id":9001}})"}, false},
      {"500 without a code", {500, "{}"}, false},
      {"503", {503, "<html>busy</html>", "text/html"}, false},
      {"200 without a rental id", {200, R"({"success":true,"data":{}})"}, false},
      {"never answered", {.close_without_answer = true}, false},
      {"kill -9 in flight", {.close_without_answer = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MrrRun run;
    test::TempDir& dir = run.dir;
    test::MarketRelay& relay = run.relay;
    test::MrrStandin& mrr = run.mrr;
    const std::string folder = dir.path();
    int rents = 0;
    {
      std::lock_guard lock(mrr.mutex);
      mrr.put = [&, c](const ScriptedServer::Request&) {
        {
          std::lock_guard held(mrr.mutex);
          ++rents;
          mrr.rentals.push_back(test::mrr_rental(9001, kT0 + 100, kT0 + 100 + 86400));
        }
        if (c.kill_in_flight) test::kill_running_in(folder);
        return c.answer;
      };
    }
    // Lists at 0 s and 120 s arm AUTO and rent.
    const test::RunResult first = test::run_zorv({}, folder, mrr_env(relay, 70, kT0));
    ASSERT_EQ(rents, 1) << first.out << first.err;
    const std::vector<Json> intents = mrr_records(folder, "ORDER_INTENT");
    ASSERT_EQ(intents.size(), 1u);
    EXPECT_EQ(intents[0]["action"], "rent");
    EXPECT_EQ(intents[0]["id"], "123");
    if (!c.kill_in_flight) {
      EXPECT_EQ(first.exit_code, 0) << first.err;
      const std::vector<Json> created = mrr_records(folder, "ORDER_CREATE");
      ASSERT_EQ(created.size(), 1u);
      EXPECT_EQ(created[0]["confirmed"], false);
    }
    // A restart past the cooldown finds the rental in the list and rents nothing beside it.
    const test::RunResult second = test::run_zorv({}, folder, mrr_env(relay, 100, kT0 + 1000));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(rents, 1) << second.out;
    EXPECT_NE(second.out.find("1 of 1 rental(s) running"), std::string::npos) << second.out;
    EXPECT_EQ(mrr.bad_signatures, 0);
  }
}

// MRR made the rental but answered it unclearly and leaves it off GET /rental for longer than
// the old ten-minute wait: it counts as the one rental allowed, also across a restart, and no
// second rig is rented before or after it shows up.
TEST(MrrHostileRun, AnUnclearRentalMrrListsLateIsTheOneRentalAllowed) {
  struct Case {
    const char* name;
    ScriptedServer::Response answer;  // after MRR made the rental
    bool restart;                     // a new run while it is still unlisted
  };
  const Case cases[] = {
      {"500", {500, R"({"success":true,"data":{"id":9001}})"}, false},
      {"200 without a rental id", {200, R"({"success":true,"data":{}})"}, false},
      {"503, then a restart", {503, "<html>busy</html>", "text/html"}, true},
      {"never answered, then a restart", {.close_without_answer = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MrrRun run;
    test::TempDir& dir = run.dir;
    test::MarketRelay& relay = run.relay;
    test::MrrStandin& mrr = run.mrr;
    const std::string folder = dir.path();
    std::vector<int64_t> rented;  // rig ids, in order
    {
      std::lock_guard lock(mrr.mutex);
      mrr.rigs = Json::array({test::mrr_listed_rig(12345), test::mrr_listed_rig(12346)});
      mrr.late.reads = 20;  // one read a minute: listed some 20 min after it was made
      mrr.put = [&, c](const ScriptedServer::Request& r) {
        std::lock_guard held(mrr.mutex);
        const int64_t rig = parse_json(r.body).value_or(Json::object()).value("rig", int64_t{0});
        rented.push_back(rig);
        const int64_t id = 9000 + static_cast<int64_t>(rented.size());
        mrr.rentals.push_back(test::mrr_rental(id, kT0 + 120, kT0 + 120 + 86400, 10, rig));
        mrr.late.made(std::to_string(id));
        return c.answer;
      };
    }
    const std::string waiting =
        "1 of 1 rental(s) running · counting the rental of rig 12345 that got no clear answer";
    // Two-second cycles: the rental goes out at 120 s.
    const int first_cycles = c.restart ? 300 : 1000;
    const test::RunResult first = test::run_zorv({}, folder, mrr_env(relay, first_cycles, kT0));
    EXPECT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(rented, std::vector<int64_t>{12345}) << first.out;
    EXPECT_NE(first.out.find(waiting), std::string::npos) << first.out;
    // The notice names the real wait: the rental's hours.
    const std::vector<Json> intents = mrr_records(folder, "ORDER_INTENT");
    ASSERT_EQ(intents.size(), 1u);
    const std::string events = test::read_text_or_empty(dir.file("zorv_events.log"));
    EXPECT_NE(events.find("MRR gave no clear answer to the rental of rig 12345. It may have gone "
                          "through: ZORV re-reads your rentals and waits for MRR to list it, for "
                          "the rental's " +
                          std::to_string(intents[0]["hours"].get<int64_t>()) +
                          " h at most, before renting again. Check My Rentals on "),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("cooldown"), std::string::npos) << events;
    if (c.restart) {
      const Json saved = parse_json(test::read_text(dir.file("zorv_mrr_state.json"))).value();
      ASSERT_EQ(saved["unlisted"].size(), 1u) << saved;
      EXPECT_EQ(saved["unlisted"][0]["rig"], "12345");
      const test::RunResult second = test::run_zorv({}, folder, mrr_env(relay, 700, kT0 + 700));
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_NE(second.out.find(waiting), std::string::npos) << second.out;
    }
    {
      std::lock_guard lock(mrr.mutex);
      EXPECT_EQ(mrr.late.left("9001"), 0) << "the rental was never listed in the runs";
    }
    EXPECT_EQ(rented, std::vector<int64_t>{12345});
    const Json saved = parse_json(test::read_text(dir.file("zorv_mrr_state.json"))).value();
    EXPECT_FALSE(saved.contains("unlisted")) << saved;
    EXPECT_EQ(saved["booked"], Json::array({9001}));
    EXPECT_EQ(mrr.bad_signatures, 0);
  }
}

}  // namespace
}  // namespace zorv

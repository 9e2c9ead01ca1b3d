// The built zorv renting on Clore by itself, killed and started again through a simulated day:
// whatever each start finds (a create cut off in flight, a rental it must adopt, a rental Clore
// ended), what it has rented never passes the daily budget nor the day's create limit, no server
// is rented twice at once, and every create was in the audit chain before it left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/clore_standin.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kT0 = 1'767'225'600;  // 2026-01-01T00:00:00Z, the day's simulated start
constexpr double kSat = 1e-8;

// At this pace a watch cycle's real pauses (some 8 s) pass well within the 120 s a marketplace
// read stays fresh, so a start arms after two reads of its own.
std::map<std::string, std::string> clore_env(const test::MarketRelay& relay, int64_t start,
                                             const std::map<std::string, std::string>& limits) {
  std::map<std::string, std::string> extra = limits;
  extra.insert({{"ZORV_SIM_START_MS", std::to_string(start * 1000)},
                {"ZORV_SIM_PACE_MS", "150"},
                {"DRY_RUN", "0"},
                {"NH_API_KEY", "key"},
                {"NH_API_SECRET", "secret"},
                {"NH_ORG_ID", "org"},
                {"ZORV_AUTO_CREATE", "0"},
                {"ZORV_CLORE_KEY", "clore-restart-key"},
                {"ZORV_CLORE_AUTORENT", "1"},
                {"ZORV_HIVE_RIG_ID", "4242"},
                {"ZORV_HIVE_RIG_PASSWORD", "rigSecret77"},
                {"ZORV_HIVE_FARM_HASH", "farmhash9"}});
  return test::gpu_venue_run_env(relay, 3000, std::move(extra));
}

std::string rent_status(const Json& s) {
  return s.contains("clore") ? s["clore"].value("rent_status", std::string()) : std::string();
}

using Answer = test::CloreStandin::CreateAnswer;
using IdForm = test::CloreStandin::IdForm;

// One start of the day, ended by a kill -9 when the Clore status line shows `until`, or, with
// `until` empty, by the create hook while the create is in flight.
struct Start {
  int64_t at;                  // seconds after kT0
  std::vector<int64_t> ended;  // orders Clore ends before this start
  const char* until;
};

struct Day {
  const char* name;
  int64_t servers;  // each at 5,000 sats a day
  int64_t budget_sats_day;
  size_t creates_day;
  Answer answer;  // how Clore answers each create, after making the order
  std::vector<Start> starts;
  size_t rentals;  // creates sent in the whole day
};

void PrintTo(const Day& day, std::ostream* os) { *os << day.name; }

// Each create is checked as it arrives: no server already rented, the rentals listed plus this
// one within the daily budget, no more than the day's creates, and an ORDER_INTENT of its own at
// its price already in the chain.
void run_day(const Day& day) {
  SCOPED_TRACE(day.name);
  test::TempDir dir;
  test::MarketRelay relay;
  test::CloreStandin clore(relay);
  const std::string folder = dir.path();
  const std::string audit = dir.file("zorv_audit.jsonl");
  Json servers = Json::array();
  for (int64_t id = 1; id <= day.servers; ++id) servers.push_back(test::clore_free_server(id, 5));
  test::serve_rentable_servers(relay, clore, folder, std::move(servers));
  // Vast watches by default; its offer sweep would hold each watch cycle for some 20 s.
  test::write_text(dir.file("zorv_markets.json"), R"({"clore":"live","vast":"off"})");
  const std::map<std::string, std::string> limits{
      {"ZORV_CLORE_MAX_RENTALS", "2"},
      {"ZORV_CLORE_BUDGET_SATS_DAY", std::to_string(day.budget_sats_day)},
      {"ZORV_CLORE_MAX_CREATES_DAY", std::to_string(day.creates_day)}};
  std::mutex m;
  std::vector<std::string> faults;
  size_t creates = 0;
  std::map<int64_t, size_t> per_server;
  bool kill_in_flight = false;
  clore.on_create([&](const Json& body, const std::vector<Json>& listed) {
    std::lock_guard held(m);
    ++creates;
    const int64_t server = body.value("renting_server", int64_t{0});
    double committed = body.value("spotprice", 0.0);
    for (const Json& o : listed) {
      committed += o.value("price", 0.0);
      if (o.value("si", int64_t{0}) == server)
        faults.push_back(fmt::format("create {}: server #{} is already rented", creates, server));
    }
    if (committed / kSat > static_cast<double>(day.budget_sats_day) + 0.5)
      faults.push_back(
          fmt::format("create {}: {:.0} sats a day committed", creates, committed / kSat));
    if (creates > day.creates_day)
      faults.push_back(fmt::format("create {}: over the day's {}", creates, day.creates_day));
    size_t intents = 0;
    for (const Json& i : test::audit_records(audit, "ORDER_INTENT"))
      intents += i.value("action", "") == "create" && i.value("server", int64_t{0}) == server &&
                 i.value("price_sats_day", int64_t{-1}) ==
                     std::llround(body.value("spotprice", 0.0) / kSat);
    if (intents < ++per_server[server])
      faults.push_back(fmt::format("create {} left before its intent", creates));
    if (kill_in_flight) test::kill_running_in(folder);
  });
  clore.set_create(day.answer);
  for (const Start& start : day.starts) {
    SCOPED_TRACE(start.at);
    for (const int64_t order : start.ended) clore.end_order(order);
    {
      std::lock_guard held(m);
      kill_in_flight = *start.until == '\0';
    }
    const std::string snapshot = dir.file("zorv_pelkat_snapshot.json");
    std::filesystem::remove(snapshot);
    const test::RunUntil run = test::run_zorv_until(
        folder, clore_env(relay, kT0 + start.at, limits), snapshot,
        [&](const Json& s) {
          return *start.until && rent_status(s).find(start.until) != std::string::npos;
        },
        std::chrono::seconds(90 * test::kSlowBuildFactor));
    ASSERT_FALSE(run.result.timed_out) << rent_status(run.snapshot);
  }
  std::lock_guard held(m);
  EXPECT_EQ(faults, std::vector<std::string>());
  EXPECT_EQ(creates, day.rentals);
  size_t create_intents = 0;
  for (const Json& i : test::audit_records(audit, "ORDER_INTENT"))
    create_intents += i.value("action", "") == "create";
  EXPECT_EQ(create_intents, day.rentals);
}

// Each day is a chain of starts in a folder of its own. A start arms only after two fresh
// marketplace reads of its own (some 20 s of real time), so each chain holds two starts.
class CloreRestartRun : public ::testing::TestWithParam<Day> {};

TEST_P(CloreRestartRun, RestartsThroughADayNeverPassTheBudgetNorTheDaysCreates) {
  run_day(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Days, CloreRestartRun,
    ::testing::Values(
        // The create is cut off by a kill -9; the next start adopts the order Clore made, and
        // the other server would pass the budget.
        Day{"budget",
            2,
            9000,
            4,
            {IdForm::OrderId, 0, 9001, 200, false},
            {{0, {}, ""}, {700, {}, "it would exceed your daily budget"}},
            1},
        // The create is made but answered 500 with a code, and the run ends before Clore lists
        // it; once Clore ended the order, a start at the day's end still waits for it, within
        // its day, and rents nothing.
        Day{"creates",
            1,
            500'000,
            1,
            {IdForm::None, 0, 9001, 500, false, R"({"code":1,"error":"internal error"})"},
            {{0, {}, "unclear answer from Clore"},
             {86'000, {9001}, "waiting for Clore to list it: server #1 requested 14"}},
            1},
        // Accepted without an id and not listed yet: the next start past the cool-down still
        // waits for it and rents nothing beside it, on neither server.
        Day{"listed_late",
            2,
            500'000,
            4,
            {IdForm::None, 1000, 9001, 200, false},
            {{0, {}, "waiting for Clore to list the order"},
             {700, {}, "waiting for Clore to list it: server #1"}},
            1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv

// The built zorv against venues that make a rental or bid but answer its create
// unclearly (a 5xx, an answer without an id, none at all, one after the time-out)
// and leave it off their list for several reads, longer than the waits the
// program once gave up after: it rents nothing beside it, also across a restart,
// its status names the rental it waits for, once the venue lists it the rental
// is guarded as any other, and the audit chain verifies. One table over the
// venues and the answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/braiins_standin.hpp"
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

using test::gpu_live_run_env;
using test::pearl_card_rows;
using test::snapshot_status;

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z, gpu_venue_run_env's start

struct Row {
  const char* answer;
  test::StandinFault fault;                   // the create's answer, after the venue made it
  bool restart = false;                       // killed and started again while it waits
  const char* only = nullptr;                 // the one venue this answer is asked of (none: all)
  std::chrono::milliseconds answer_after{0};  // how long the answer is held back
};

// The minutes the status counts before " min ago", when it does.
std::optional<int64_t> minutes_ago(const std::string& status) {
  const size_t end = status.find(" min ago");
  if (end == std::string::npos) return std::nullopt;
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(status[start - 1]))) --start;
  if (start == end) return std::nullopt;
  return std::stoll(status.substr(start, end - start));
}

// The minutes of the seconds the status counts in "(N s)", when it does.
std::optional<int64_t> seconds_waited_min(const std::string& status) {
  const size_t end = status.find(" s)");
  if (end == std::string::npos) return std::nullopt;
  size_t start = end;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(status[start - 1]))) --start;
  if (start == end || start == 0 || status[start - 1] != '(') return std::nullopt;
  return std::stoll(status.substr(start, end - start)) / 60;
}

// What a venue lends the run: its status in a snapshot, the creates its
// stand-in was sent, the list reads left before the made rental shows, and the
// texts of the status while it waits and once the rental is listed.
struct LateVenue {
  const char* venue;  // as the audit records name it
  std::function<std::string(const Json&)> status;
  std::function<size_t()> creates;
  std::function<int()> left;
  std::function<void()> hide_again;  // the made rental stays off the list as many reads again
  std::string waiting;
  std::string listed;
  const char* memory_file;
  const char* memory_holds;  // what that file holds while it waits
  int64_t old_wait_min = 0;  // the wait after which the program once took it as not made
  // How long the waiting status says it has waited, in whole minutes.
  std::function<std::optional<int64_t>(const std::string&)> waited_min = minutes_ago;
  // What the waiting status names besides, once the create went out (its own client id).
  std::function<std::string()> names;
  // The venue's own checks of the run's end, given its last snapshot.
  std::function<void(const Json&)> checks;
};

void late_run(const Row& row, const LateVenue& v, const test::TempDir& dir,
              std::map<std::string, std::string> env) {
  const auto timeout = std::chrono::seconds(240 * test::kSlowBuildFactor);
  const std::string snapshot = dir.file("zorv_pelkat_snapshot.json");
  const auto waits = [&](const std::string& status) {
    return status.find(v.waiting) != std::string::npos &&
           (!v.names || status.find(v.names()) != std::string::npos);
  };
  if (row.restart) {
    // Ends as a crash would once it says it waits, before the rental shows.
    const test::RunUntil first = test::run_zorv_until(
        dir.path(), env, snapshot, [&](const Json& s) { return waits(v.status(s)); }, timeout);
    ASSERT_EQ(v.creates(), 1u) << first.result.out << first.result.err;
    ASSERT_GT(v.left(), 0) << v.status(first.snapshot);
    const std::string memory = test::read_text_or_empty(dir.file(v.memory_file));
    EXPECT_NE(memory.find(v.memory_holds), std::string::npos) << memory;
    // A start reads its list some times before it may rent at all, so the venue keeps the
    // rental off it as long again as it did before the restart.
    v.hide_again();
    // Two hours on: well past the first run's clock, whatever the machine's load.
    env["ZORV_SIM_START_MS"] = std::to_string((kT0 + 7200) * 1000);
  }
  bool waited = false;
  int64_t longest = 0;  // minutes it was seen waiting
  const test::RunUntil run = test::run_zorv_until(
      dir.path(), env, snapshot,
      [&](const Json& s) {
        const std::string status = v.status(s);
        if (waits(status)) {
          waited = true;
          longest = std::max(longest, v.waited_min(status).value_or(0));
        }
        return waited && v.left() == 0 && status.find(v.listed) != std::string::npos;
      },
      timeout);
  EXPECT_TRUE(waited) << v.status(run.snapshot) << run.result.out << run.result.err;
  EXPECT_GT(longest, v.old_wait_min) << "it was listed before the old wait was over";
  EXPECT_EQ(v.left(), 0) << v.status(run.snapshot);
  EXPECT_NE(v.status(run.snapshot).find(v.listed), std::string::npos) << v.status(run.snapshot);
  EXPECT_EQ(v.creates(), 1u);
  const std::vector<Json> intents =
      test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_INTENT", v.venue);
  EXPECT_EQ(intents.size(), 1u);
  const test::RunResult verified = test::run_zorv({"--verify-audit"}, dir.path());
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  if (v.checks) v.checks(run.snapshot);
}

// Two nodes; OctaSpace lists the session of n-1 after eight reads, at least 30
// s of the simulated clock apart (its old wait was two minutes).
void octa_row(const Row& row) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::OctaStandin octa{relay};
  {
    auto guard = octa.lock();
    octa.late.reads = 8;
    octa.fault = [fault = row.fault](const test::OctaStandin::Sent& s) {
      if (s.method != "POST" || s.path != "/services/compute")
        return std::optional<test::StandinFault>();
      return std::optional<test::StandinFault>(fault);
    };
    octa.nodes = {test::OctaStandin::node("n-1", {"RTX 4090"}, 0.2),
                  test::OctaStandin::node("n-2", {"RTX 4090"}, 0.21)};
    octa.card_rows[*gpu_model_slug("RTX 4090")] = pearl_card_rows();
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"octa":"live"})");
  const LateVenue v{.venue = "octa",
                    .status = [](const Json& s) { return snapshot_status(s, "octa"); },
                    .creates = [&] { return octa.count("POST", "/services/compute"); },
                    .left =
                        [&] {
                          auto guard = octa.lock();
                          return octa.late.left("os-1");
                        },
                    .hide_again =
                        [&] {
                          auto guard = octa.lock();
                          octa.late.made("os-1");
                        },
                    .waiting =
                        "waiting for OctaSpace to list the rental of machine n-1 "
                        "(unclear answer",
                    .listed = "1 machine(s): ",
                    .memory_file = "zorv_octa_state.json",
                    .memory_holds = R"("unclear":[["n-1",)",
                    .old_wait_min = 2};
  late_run(row, v, dir,
           gpu_live_run_env(relay, {{"ZORV_OCTA_KEY", "octa-key"},
                                    {"ZORV_OCTA_AUTORENT", "1"},
                                    {"ZORV_OCTA_MAX_RENTALS", "1"}}));
}

// Two offers on two machines; Vast lists the rental of offer 555 after nine
// reads, each a turn of the GPU task some minutes of the simulated clock apart
// (its old wait was ten minutes), the later ones after Vast AUTO armed again on
// a restart.
void vast_row(const Row& row) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::VastStandin vast{relay};
  {
    auto guard = vast.lock();
    vast.late.reads = 9;
    for (const int64_t id : {555, 556}) {
      vast.offers.push_back(Json{{"id", id},
                                 {"machine_id", id + 1000},
                                 {"host_id", id - 540},
                                 {"gpu_name", "RTX 4090"},
                                 {"num_gpus", 1},
                                 {"dph_base", id == 555 ? 0.05 : 0.051},
                                 {"dph_total", id == 555 ? 0.05 : 0.051},
                                 {"min_bid", id == 555 ? 0.05 : 0.051},
                                 {"reliability2", 0.995},
                                 {"verification", "verified"},
                                 {"dlperf", 10},
                                 {"geolocation", "Austin, US"}});
      vast.asks[id] = test::VastStandin::instance(0, "", "running", "RTX 4090", id + 1000);
    }
    vast.workers = {{"p555", 1e12}, {"v555", 1e12}};
    vast.card_rows[*gpu_model_slug("RTX 4090")] = pearl_card_rows();
    vast.fault = [fault = row.fault](const test::VastStandin::Sent& s) {
      if (s.method != "PUT" || !s.path.starts_with("/api/v0/asks/"))
        return std::optional<test::StandinFault>();
      return std::optional<test::StandinFault>(fault);
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"vast":"live"})");
  const LateVenue v{.venue = "vast",
                    .status = [](const Json& s) { return snapshot_status(s, "vast", "live"); },
                    .creates = [&] { return vast.count("PUT", "/api/v0/asks/"); },
                    .left =
                        [&] {
                          auto guard = vast.lock();
                          return vast.late.left("90000");
                        },
                    .hide_again =
                        [&] {
                          auto guard = vast.lock();
                          vast.late.made("90000");
                        },
                    .waiting = "waiting for Vast to list the rental of offer 555 (unclear answer",
                    .listed = "1 rental(s): ",
                    .memory_file = "zorv_vast_state.json",
                    .memory_holds = R"("unclear":[{"at":)",
                    .old_wait_min = 10};
  late_run(row, v, dir,
           gpu_live_run_env(relay, {{"ZORV_VAST_KEY", "vast-key"},
                                    {"ZORV_VAST_AUTORENT", "1"},
                                    {"ZORV_VAST_MIN_RENTAL_THS", "0"},
                                    {"ZORV_VAST_MIN_STAY_PCT", "0"},
                                    // A turn of the GPU task some minutes of the simulated clock.
                                    {"ZORV_SIM_PACE_MS", "40"}}));
}

// Salad lists the group after forty reads, which come every turn while it
// waits: past the two minutes after which the program tells that the group
// never showed.
void salad_row(const Row& row) {
  test::TempDir dir;
  test::MarketRelay relay;
  test::SaladStandin salad{relay};
  std::string group;
  {
    auto guard = salad.lock();
    salad.late.reads = 40;
    salad.card_rows[*gpu_model_slug("RTX 4090")] = pearl_card_rows();
    salad.fault = [&, fault = row.fault](
                      const test::SaladStandin::Sent& s) -> std::optional<test::StandinFault> {
      const std::string name = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method != "POST" || s.path != test::kSaladProject || !name.starts_with("zorv-"))
        return std::nullopt;
      if (group.empty()) group = name;
      salad.prl_workers[name.substr(5)] = 1e12;
      return fault;
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"salad":"live"})");
  const LateVenue v{.venue = "salad",
                    .status = [](const Json& s) { return snapshot_status(s, "salad"); },
                    .creates = [&] { return salad.creates().size(); },
                    .left =
                        [&] {
                          auto guard = salad.lock();
                          return group.empty() ? 1 : salad.late.left(group);
                        },
                    .hide_again =
                        [&] {
                          auto guard = salad.lock();
                          salad.late.made(group);
                        },
                    .waiting = "never showed among ZORV's groups",
                    .listed = "1 group(s): ",
                    .memory_file = "zorv_salad_state.json",
                    .memory_holds = R"("pending":[["zorv-)",
                    .old_wait_min = 1};
  late_run(row, v, dir,
           gpu_live_run_env(relay, {{"SALAD_API_KEY", "salad-key"},
                                    {"SALAD_ORGANIZATION", "acme"},
                                    {"SALAD_PROJECT", "farm"},
                                    {"SALAD_AUTORENT", "1"},
                                    {"SALAD_MAX_RENTALS", "1"}}));
}

// Braiins leaves the bid off its lists for a hundred reads, one a tick of 20 s
// of the simulated clock: past the half hour after which the program halts new
// bids. The day's cap has room for a second bid: only the unclear one holds it.
void braiins_row(const Row& row) {
  using test::BraiinsStandin;
  test::TempDir dir;
  test::MarketRelay relay;
  test::braiins_rich_network(relay);
  BraiinsStandin braiins{relay};
  bool intent_first = false;  // the chain held the bid's intent when its placement came (lock)
  {
    auto guard = braiins.lock();
    braiins.late.reads = 100;
    braiins.place_answer_delay = row.answer_after;
    // Every row's answer comes after Braiins placed the bid.
    braiins.after_place = [&, fault = row.fault](const Json& body) -> BraiinsStandin::Reply {
      for (const Json& intent :
           test::audit_records(dir.file("zorv_audit.jsonl"), "ORDER_INTENT", "braiins"))
        if (intent.value("action", "") == "bid" &&
            intent.value("id", "") == body.value("cl_order_id", ""))
          intent_first = true;
      return fault.response;
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"braiins":"live"})");
  const auto client = [&] {
    const std::vector<BraiinsStandin::Sent> posts = braiins.writes("POST");
    return posts.empty() ? std::string() : posts[0].body.value("cl_order_id", "");
  };
  const auto trading = [](const Json& s) {
    const Json* t = s.contains("braiins") ? json_get(s["braiins"], "trading") : nullptr;
    return t && t->is_object() ? *t : Json::object();
  };
  const LateVenue v{
      .venue = "braiins",
      .status = [&](const Json& s) { return trading(s).value("last", std::string()); },
      .creates = [&] { return braiins.count("POST", "/v1/spot/bid"); },
      .left =
          [&] {
            auto guard = braiins.lock();
            return braiins.late.left("B1001");
          },
      .hide_again =
          [&] {
            auto guard = braiins.lock();
            braiins.late.made("B1001");
          },
      .waiting = "waiting for Braiins to ",
      .listed = "bid at target",
      .memory_file = "zorv_braiins_state.json",
      .memory_holds = R"("pending":{"body":{"amount_sat":50000,"cl_order_id":")",
      .old_wait_min = 30,
      .waited_min = seconds_waited_min,
      .names =
          [&] {
            const std::string id = client();
            return id.empty() ? std::string("(nothing placed yet)") : "client id " + id;
          },
      .checks =
          [&](const Json& snapshot) {
            const Json t = trading(snapshot);
            EXPECT_EQ(t["bid"].is_object() ? t["bid"].value("id", "") : "", "B1001") << t;
            EXPECT_TRUE(t["halted"].is_null()) << t;
            {
              auto guard = braiins.lock();
              EXPECT_TRUE(intent_first) << "the placement went out before its ORDER_INTENT";
              ASSERT_EQ(braiins.bids.size(), 1u);
              EXPECT_EQ(braiins.bids[0].state, "BID_STATUS_ACTIVE");
            }
            const std::string audit = dir.file("zorv_audit.jsonl");
            // The half hour passed while Braiins did not list it.
            const std::vector<Json> unknown =
                test::audit_records(audit, "ORDER_UNKNOWN", "braiins");
            ASSERT_EQ(unknown.size(), 1u);
            EXPECT_EQ(unknown[0]["cl_order_id"], client());
            const std::vector<Json> creates = test::audit_records(audit, "ORDER_CREATE", "braiins");
            ASSERT_FALSE(creates.empty());
            EXPECT_EQ(creates.back()["bid"], "B1001") << creates.back();
            EXPECT_EQ(creates.back()["cl_order_id"], client());
            const Json state =
                parse_json(test::read_text_or_empty(dir.file("zorv_braiins_state.json")))
                    .value_or(Json());
            EXPECT_FALSE(state.contains("pending")) << state;
          }};
  late_run(row, v, dir,
           gpu_live_run_env(relay, {{"ZORV_BRAIINS_KEY", "zbk-late-listing-key"},
                                    {"ZORV_BRAIINS_BUDGET_SAT", "50000"},
                                    {"ZORV_BRAIINS_DAILY_CAP_SAT", "100000"},
                                    {"ZORV_BRAIINS_POOL_URL", "stratum+tcp://pool.example:3333"},
                                    {"ZORV_BRAIINS_WORKER", "acct.BraiinsWorker1"},
                                    // Its hundred ticks take some 1,000 cycles.
                                    {"ZORV_SIM_PACE_MS", "20"}}));
}

struct Venue {
  const char* name;
  void (*run)(const Row&);
};

// Every answer of the one table that the venues are asked, all side by side.
void run_late_rows(std::initializer_list<Venue> venues) {
  using F = test::StandinFault;
  const Row rows[] = {
      {"503", F{{503, R"({"message":"try later"})"}, true}},
      {"2xx without an id", F{{201, R"({"ok":true})"}, true}},
      {"never answered, then a restart", F{test::standin_no_answer(), true}, true},
      // Braiins' refusal form, a reason in grpc-message, on a 500: no refusal all the same.
      {"500 with a reason", F{test::braiins_refusal(500, "internal error"), true}, false,
       "Braiins"},
      // Past the client's 15-s time-out.
      {"answered after the time-out", F{{200, R"({"id":"B1001"})"}, true}, false, "Braiins",
       std::chrono::seconds(17)},
  };
  std::vector<std::pair<const Venue*, const Row*>> cases;
  for (const Venue& v : venues)
    for (const Row& r : rows)
      if (!r.only || std::string_view(r.only) == v.name) cases.emplace_back(&v, &r);
  test::run_side_by_side(cases, [](const std::pair<const Venue*, const Row*>& c) {
    SCOPED_TRACE(std::string(c.first->name) + ", " + c.second->answer);
    c.first->run(*c.second);
  });
}

TEST(LateListing, AnUnclearCreateTheVenueListsLateIsTheOnlyRental) {
  run_late_rows({{"OctaSpace", octa_row}, {"Vast", vast_row}, {"Salad", salad_row}});
}

TEST(LateListing, AnUnclearBidBraiinsListsLateIsTheOnlyBid) {
  run_late_rows({{"Braiins", braiins_row}});
}

}  // namespace
}  // namespace zorv

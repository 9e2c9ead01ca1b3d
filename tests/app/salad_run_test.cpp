// The built zorv against the loopback Salad stand-in beside the stand-in NiceHash market: on
// watch without settings it sends Salad nothing; watch-only with an account and a profitable
// class it creates nothing; a live run creates one group and the kill switch stops it, both in
// the audit chain.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/salad_standin.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::snapshot_status;

const std::string kSaladKey = "salad-distinctive-key-8830";

class SaladRun : public ::testing::Test {
 protected:
  // Runs zorv until done(snapshot) holds; markets empty leaves every venue on its default.
  void run(const char* markets, std::map<std::string, std::string> extra,
           std::function<bool(const Json&)> done, int cycles = 400) {
    if (*markets) test::write_text(dir_.file("zorv_markets.json"), markets);
    const auto env = test::gpu_venue_run_env(relay_, cycles, std::move(extra));
    run_ = test::run_zorv_until(dir_.path(), env, dir_.file("zorv_pelkat_snapshot.json"),
                                std::move(done));
    ASSERT_TRUE(run_.snapshot.is_object()) << run_.result.out << run_.result.err;
  }
  static std::string status(const Json& s) { return snapshot_status(s, "salad"); }
  // An account, auto-rent and one RTX 4090 class the pool values far above its price.
  std::map<std::string, std::string> account() {
    auto guard = salad_.lock();
    salad_.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows();
    return {{"SALAD_API_KEY", kSaladKey},
            {"SALAD_ORGANIZATION", "acme"},
            {"SALAD_PROJECT", "farm"},
            {"SALAD_AUTORENT", "1"},
            {"ZORV_CLORE_COIN", "PRL"}};
  }
  void expect_key_kept_out() {
    for (const std::string& text : {run_.result.out, run_.result.err})
      EXPECT_EQ(text.find(kSaladKey), std::string::npos);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file()) {
        EXPECT_EQ(test::read_text(entry.path().string()).find(kSaladKey), std::string::npos)
            << entry.path();
      }
    for (const auto& r : relay_.requests())
      if (r.path.starts_with(test::kSaladApi)) {
        EXPECT_EQ(r.header("salad-api-key"), kSaladKey) << r.path;
      }
  }

  test::TempDir dir_;
  test::MarketRelay relay_;
  test::SaladStandin salad_{relay_};
  test::RunUntil run_;
};

TEST_F(SaladRun, WatchWithoutSettingsSendsSaladNothing) {
  run("", {}, [](const Json& s) {
    const std::string text = status(s);
    return !text.empty() && text != "never read";
  });
  const Json& salad = run_.snapshot["salad"];
  EXPECT_EQ(salad["status"],
            "not set up · add SALAD_API_KEY, SALAD_ORGANIZATION and SALAD_PROJECT to zorv.env to "
            "see Salad's GPU prices")
      << salad;
  EXPECT_EQ(salad["mode"], "watch");
  EXPECT_EQ(salad["has_key"], false);
  EXPECT_EQ(salad["offers"], Json::array());
  EXPECT_EQ(salad["machines"], Json::array());
  auto guard = salad_.lock();
  EXPECT_TRUE(salad_.sent.empty());
}

TEST_F(SaladRun, WatchOnlyWithAnAccountAndAProfitableClassCreatesNothing) {
  auto env = account();
  env.emplace("DRY_RUN", "1");
  run(R"({"salad":"live"})", std::move(env), [](const Json& s) {
    return status(s).ends_with("paused: watch-only (DRY_RUN=1) - no new rentals");
  });
  const Json& salad = run_.snapshot["salad"];
  EXPECT_TRUE(status(run_.snapshot).ends_with("paused: watch-only (DRY_RUN=1) - no new rentals"))
      << salad;
  EXPECT_EQ(salad["has_key"], true);
  EXPECT_EQ(salad["mode"], "live");
  ASSERT_EQ(salad["offers"].size(), 1u) << salad;
  EXPECT_EQ(salad["offers"][0]["model"], "RTX 4090 (24 GB)");
  EXPECT_GT(salad["offers"][0]["margin_pct"].get<double>(), 100);
  EXPECT_EQ(salad["machines"], Json::array());
  EXPECT_GE(salad_.count("GET", test::kSaladProject), 1u);
  EXPECT_TRUE(salad_.creates().empty());
  EXPECT_TRUE(salad_.stops().empty());
  expect_key_kept_out();
}

TEST_F(SaladRun, ALiveRunCreatesOneGroupAndTheKillSwitchStopsIt) {
  {
    auto guard = salad_.lock();
    // The created group's worker mines at once, so no pay or hash guard stops it first.
    salad_.fault =
        [this](const test::SaladStandin::Sent& s) -> std::optional<test::SaladStandin::Fault> {
      const std::string name = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method == "POST" && s.path == test::kSaladProject && name.starts_with("zorv-"))
        salad_.prl_workers[name.substr(5)] = 1e12;
      return std::nullopt;
    };
  }
  auto env = account();
  env.insert({{"DRY_RUN", "0"},
              {"NH_API_KEY", "key"},
              {"NH_API_SECRET", "secret"},
              {"NH_ORG_ID", "org"},
              {"SALAD_MAX_RENTALS", "1"}});
  test::add_miner_digests(env);
  const std::string audit = dir_.file("zorv_audit.jsonl");
  bool pulled = false;
  run(R"({"salad":"live"})", std::move(env),
      [&](const Json& s) {
        if (!pulled) {
          // Guarded and counted: the group mines and fills the one slot.
          if (status(s).find("1 group(s): 1 mining") == std::string::npos ||
              !status(s).ends_with("all 1 group slots in use"))
            return false;
          test::pull_kill_switch(dir_);
          pulled = true;
          return false;
        }
        return !salad_.stops().empty() &&
               test::read_text_or_empty(audit).find("STOPPED by ZORV: the kill switch tripped") !=
                   std::string::npos;
      },
      3000);
  ASSERT_TRUE(pulled) << run_.snapshot["salad"] << run_.result.out << run_.result.err;
  const std::vector<Json> creates = salad_.creates();
  ASSERT_EQ(creates.size(), 1u);
  const std::string name = creates[0].value("name", "");
  EXPECT_EQ(salad_.stops(), std::vector<std::string>{name});
  bool rented = false, stopped = false;
  for (const Json& e : test::audit_records(audit, "EVENT")) {
    const std::string message = e.value("message", "");
    rented |= message.find("ZORV RENTED on Salad: group " + name +
                           " · 1x RTX 4090 at batch priority") != std::string::npos;
    stopped |= message.find("Salad group " + name + " STOPPED by ZORV: the kill switch tripped") !=
               std::string::npos;
  }
  EXPECT_TRUE(rented) << test::read_text_or_empty(audit);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(test::run_zorv({"--verify-audit"}, dir_.path()).exit_code, 0);
  expect_key_kept_out();
}

// ---- creates whose answer is unclear ----

// A live run whose one create Salad carries out but answers with `fault`: the group is found by
// its name, guarded and stopped by the kill switch, with one create and one stop sent, each
// after its ORDER_INTENT. With kill9 the program ends while the create is in flight, and the
// chain names the create.
void unclear_create_run(const char* name, test::SaladStandin::Fault fault, bool kill9) {
  SCOPED_TRACE(name);
  test::TempDir dir;
  test::MarketRelay relay;
  test::SaladStandin salad{relay};
  const std::string folder = dir.path();
  {
    auto guard = salad.lock();
    salad.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows();
    salad.fault = [&salad, fault, kill9,
                   folder](const test::SaladStandin::Sent& s) -> std::optional<test::StandinFault> {
      const std::string group = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method != "POST" || s.path != test::kSaladProject || !group.starts_with("zorv-"))
        return std::nullopt;
      // The created group's worker mines at once, so no pay or hash guard stops it first.
      salad.prl_workers[group.substr(5)] = 1e12;
      if (kill9) test::kill_running_in(folder);
      return fault;
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"salad":"live"})");
  std::map<std::string, std::string> extra{
      {"SALAD_API_KEY", kSaladKey}, {"SALAD_ORGANIZATION", "acme"}, {"SALAD_PROJECT", "farm"},
      {"SALAD_AUTORENT", "1"},      {"ZORV_CLORE_COIN", "PRL"},     {"DRY_RUN", "0"},
      {"NH_API_KEY", "key"},        {"NH_API_SECRET", "secret"},    {"NH_ORG_ID", "org"},
      {"SALAD_MAX_RENTALS", "1"}};
  test::add_miner_digests(extra);
  const auto env = test::gpu_venue_run_env(relay, 3000, std::move(extra));
  const std::string audit = dir.file("zorv_audit.jsonl");
  bool pulled = false;
  const test::RunUntil run = test::run_zorv_until(
      folder, env, dir.file("zorv_pelkat_snapshot.json"),
      [&](const Json& s) {
        const std::string status = snapshot_status(s, "salad");
        if (!pulled) {
          if (status.find("1 group(s): 1 mining") == std::string::npos ||
              !status.ends_with("all 1 group slots in use"))
            return false;
          test::pull_kill_switch(dir);
          pulled = true;
          return false;
        }
        return !salad.stops().empty() &&
               test::read_text_or_empty(audit).find("STOPPED by ZORV: the kill switch tripped") !=
                   std::string::npos;
      },
      std::chrono::seconds(240 * test::kSlowBuildFactor));
  const std::vector<Json> creates = salad.creates();
  ASSERT_EQ(creates.size(), 1u) << run.result.out << run.result.err;
  const std::string group = creates[0].value("name", "");
  const std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT");
  ASSERT_FALSE(intents.empty());
  EXPECT_EQ(intents[0]["venue"], "salad");
  EXPECT_EQ(intents[0]["action"], "create");
  EXPECT_EQ(intents[0]["id"], group);
  if (kill9) {
    EXPECT_EQ(intents.size(), 1u);
    for (const Json& e : test::audit_records(audit, "EVENT"))
      for (const char* word : {"RENTED on Salad", "unclear answer"})
        EXPECT_EQ(e.value("message", "").find(word), std::string::npos) << e;
    return;
  }
  ASSERT_TRUE(pulled) << run.snapshot["salad"] << run.result.out << run.result.err;
  EXPECT_EQ(salad.stops(), std::vector<std::string>{group});
  ASSERT_GE(intents.size(), 2u);
  EXPECT_EQ(intents[1]["action"], "stop");
  EXPECT_EQ(intents[1]["id"], group);
  bool unclear = false, stopped = false, refused = false;
  for (const Json& e : test::audit_records(audit, "EVENT")) {
    const std::string message = e.value("message", "");
    unclear |=
        message.find("Salad rental of group " + group + " (1x RTX 4090") != std::string::npos &&
        message.find("unclear answer") != std::string::npos;
    stopped |= message.find("Salad group " + group + " STOPPED by ZORV: the kill switch tripped") !=
               std::string::npos;
    refused |= message.find("refused") != std::string::npos;
  }
  EXPECT_TRUE(unclear) << test::read_text_or_empty(audit);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(refused);
}

// Each case is a run of its own; they run side by side, so the table costs about one run.
TEST(SaladUnclearCreates, AGroupSaladMadeIsGuardedStoppedAndNeverCreatedTwice) {
  using F = test::SaladStandin::Fault;
  struct Case {
    const char* name;
    F fault;
    bool kill9 = false;
  };
  const Case cases[] = {
      {"500 with a code", F{{500, R"({"code":5,"detail":"internal"})"}, true}},
      {"500 without a code", F{{500, R"({"detail":"internal"})"}, true}},
      {"503", F{{503, ""}, true}},
      {"200 without a name", F{{200, R"({"ok":true})"}, true}},
      {"never answered", F{test::SaladStandin::no_answer(), true}},
      {"kill -9 in flight", F{test::SaladStandin::no_answer(), true}, true},
  };
  test::run_side_by_side(cases,
                         [](const Case& c) { unclear_create_run(c.name, c.fault, c.kill9); });
}

// ---- restarts through a day ----

// A day of restarts on Salad: the class's price, the limits set, and the starts.
struct SaladDay {
  const char* name;
  double usd_hour;
  size_t day_rentals;  // SALAD_MAX_RENTALS_DAY
  double cap_usd;      // SALAD_MAX_USD_DAY
  std::vector<test::DayStart> starts;
  size_t stops;  // the stops sent over the day
  // The groups created in the starts before this time show in the list only from it on.
  int64_t listed_from = 0;
};

// The built program killed and started again through the day, the stand-in's groups mining
// between the starts. At every create the stand-in checks what the day then holds: no more
// creates in 24 h than the limit, what the groups ran up today and what the running ones and the
// new one cost in an hour within the cap, no name created twice, and the create's ORDER_INTENT
// already in the chain.
void salad_restart_day(const SaladDay& day) {
  constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z
  test::TempDir dir;
  test::MarketRelay relay;
  test::SaladStandin salad{relay};
  const std::string audit = dir.file("zorv_audit.jsonl");
  std::vector<int64_t> created_at;  // the start of the run that created each
  std::vector<std::string> faults;  // what a create broke
  int64_t run_start = 0;
  bool kill_in_flight = false;
  double charged_today = 0;
  std::vector<test::SaladStandin::Group> late;  // groups Salad runs but does not list yet
  const auto running = [&salad] {
    return static_cast<size_t>(std::count_if(salad.groups.begin(), salad.groups.end(),
                                             [](const auto& g) { return g.running; }));
  };
  {
    auto guard = salad.lock();
    salad.classes = Json::array(
        {test::SaladStandin::klass(test::kSaladClassId, "RTX 4090 (24 GB)", day.usd_hour)});
    salad.card_rows[*gpu_model_slug("RTX 4090")] = test::pearl_card_rows(48);
    salad.fault = [&](const test::SaladStandin::Sent& s) -> std::optional<test::StandinFault> {
      const std::string name = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method != "POST" || s.path != test::kSaladProject || !name.starts_with("zorv-"))
        return std::nullopt;
      for (const std::vector<test::SaladStandin::Group>* list : {&salad.groups, &late})
        for (const auto& g : *list)
          if (g.item.value("name", "") == name) faults.push_back("a second create of " + name);
      const double committed = charged_today + static_cast<double>(running() + 1) * day.usd_hour;
      if (committed > day.cap_usd + 1e-9)
        faults.push_back(fmt::format("${:.2f} committed at {}", committed, run_start));
      const size_t in_day =
          1 + static_cast<size_t>(std::count_if(created_at.begin(), created_at.end(),
                                                [&](int64_t t) { return run_start - t < 86'400; }));
      if (in_day > day.day_rentals) faults.push_back(fmt::format("{} creates in 24 h", in_day));
      const std::vector<Json> intents = test::audit_records(audit, "ORDER_INTENT", "salad");
      if (std::count_if(intents.begin(), intents.end(),
                        [](const Json& i) { return i["action"] == "create"; }) !=
              static_cast<std::ptrdiff_t>(created_at.size() + 1) ||
          intents.back()["id"] != name)
        faults.push_back(name + " created without its ORDER_INTENT");
      created_at.push_back(run_start);
      // The group's worker mines at once, so no pay or hash guard stops it.
      salad.prl_workers[name.substr(5)] = 1e12;
      if (run_start < day.listed_from) {
        // Salad creates it but lists it late.
        Json item = s.body;
        item["current_state"] = Json{{"status", "running"}};
        item["create_time"] = "2027-01-15T08:00:00Z";
        late.push_back(test::SaladStandin::Group{item, true});
        return test::StandinFault{{200, write_json(item)}, false};
      }
      if (!kill_in_flight) return std::nullopt;
      test::kill_running_in(dir.path());
      return test::StandinFault{test::SaladStandin::no_answer(), true};
    };
  }
  test::write_text(dir.file("zorv_markets.json"), R"({"salad":"live"})");
  const std::map<std::string, std::string> env{
      {"SALAD_API_KEY", kSaladKey},
      {"SALAD_ORGANIZATION", "acme"},
      {"SALAD_PROJECT", "farm"},
      {"SALAD_AUTORENT", "1"},
      {"SALAD_LEARN_DAYS", "0"},
      {"SALAD_MAX_RENTALS_DAY", std::to_string(day.day_rentals)},
      {"SALAD_MAX_USD_DAY", fmt::format("{}", day.cap_usd)},
      {"ZORV_CLORE_COIN", "PRL"},
      {"NH_API_KEY", "key"},
      {"NH_API_SECRET", "secret"},
      {"NH_ORG_ID", "org"}};
  test::run_restart_day(relay, dir, env, kT0, day.starts,
                        {.rentals = [&] { return salad.creates().size(); },
                         .status = [](const Json& s) { return snapshot_status(s, "salad"); },
                         .until =
                             [&](const test::DayStart& start) {
                               // Till this start the running groups mine and Salad bills them.
                               auto guard = salad.lock();
                               if (start.at >= day.listed_from) {
                                 salad.groups.insert(salad.groups.end(), late.begin(), late.end());
                                 late.clear();
                               }
                               if (run_start / 86'400 != start.at / 86'400) charged_today = 0;
                               charged_today += static_cast<double>(running()) * day.usd_hour *
                                                static_cast<double>(start.at - run_start) / 3600;
                               run_start = start.at;
                               kill_in_flight = start.kill_in_flight;
                             }});
  EXPECT_EQ(salad.stops().size(), day.stops);
  auto guard = salad.lock();
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
}

// Each day is a folder of its own; they run side by side, so the table costs about one day.
TEST(SaladRestarts, ThroughADayNeverCommitMoreThanTheDailyCaps) {
  const SaladDay days[] = {
      {"restarts minutes apart",
       0.2,
       2,
       30,
       {{0}, {180, nullptr, true}, {360, "daily limit reached (2 new rentals in 24 h)"}},
       0},
      // The create of 00:02 still counts at 23:55 and has left the 24 h by 00:06.
      {"a day apart",
       0.2,
       1,
       30,
       {{0}, {86'100, "daily limit reached (1 new rentals in 24 h)"}, {86'760}},
       0},
      // A second group would pass the cap within the hour; by 02:00 the day's charges reach the
      // cap, which stops the first.
      {"the dollar cap",
       0.6,
       20,
       1,
       {{0},
        {180,
         "best class (RTX 4090, $0.600/h) would pass your $1.00 daily cap within "
         "the hour"},
        {7200, "reached your $1.00 daily cap"}},
       1},
      // The group of the first start shows only from the third: the second knows it asked for
      // a group that never showed and creates nothing beside it.
      {"listed late", 0.2, 20, 30, {{0}, {180, "never showed among ZORV's groups"}, {360}}, 0, 360},
  };
  test::run_side_by_side(days, [](const SaladDay& day) {
    SCOPED_TRACE(day.name);
    salad_restart_day(day);
  });
}

}  // namespace
}  // namespace zorv

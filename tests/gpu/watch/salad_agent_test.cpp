#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "core/sim.hpp"
#include "gpu/salad/salad_client.hpp"
#include "gpu/salad/salad_readers.hpp"
#include "gpu/salad/salad_start.hpp"
#include "gpu/salad/salad_state.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/rental_standin.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// ---- settings and memory file ----

const std::vector<std::string> kSaladSettings = {
    "SALAD_API_KEY",       "SALAD_ORGANIZATION",         "SALAD_PROJECT",
    "SALAD_AUTORENT",      "SALAD_MAX_RENTALS",          "SALAD_MIN_MARGIN_PCT",
    "SALAD_PAY_FLOOR_PCT", "SALAD_LEARN_MIN_MARGIN_PCT", "SALAD_LEARN_PAY_FLOOR_PCT",
    "SALAD_PAUSED"};

class SaladStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : kSaladSettings) env_unset(name);
  }
  SaladState load() {
    SaladState s;
    s.file = dir_.file("zorv_salad_state.json");
    load_salad_settings(s, kNow);
    return s;
  }
  void account(std::string key, std::string org, std::string project) {
    env_set("SALAD_API_KEY", key);
    env_set("SALAD_ORGANIZATION", org);
    env_set("SALAD_PROJECT", project);
  }
  test::EnvGuard env_{kSaladSettings};
  test::TempDir dir_;
};

TEST_F(SaladStateTest, NumberSettingsAndFloors) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    uint64_t max_rentals;
    double min_margin, pay_floor, learn_pay_floor;
    bool autorent;
  };
  const Case cases[] = {
      {{}, 5, 0.10, 0.03, 0.01, false},
      {{{"SALAD_MAX_RENTALS", "50"}}, 20, 0.10, 0.03, 0.01, false},
      {{{"SALAD_MAX_RENTALS", "2.9"}}, 2, 0.10, 0.03, 0.01, false},
      {{{"SALAD_MAX_RENTALS", "abc"}}, 5, 0.10, 0.03, 0.01, false},
      {{{"SALAD_MAX_RENTALS", "1_0"}}, 10, 0.10, 0.03, 0.01, false},
      {{{"SALAD_MIN_MARGIN_PCT", "1"}}, 5, 0.03, 0.025, 0.01, false},
      {{{"SALAD_PAY_FLOOR_PCT", "9"}, {"SALAD_MIN_MARGIN_PCT", "5"}}, 5, 0.05, 0.045, 0.01, false},
      {{{"SALAD_LEARN_MIN_MARGIN_PCT", "0.5"}, {"SALAD_LEARN_PAY_FLOOR_PCT", "1"}},
       5,
       0.10,
       0.03,
       0.0,
       false},
      {{{"SALAD_AUTORENT", " 1 "}}, 5, 0.10, 0.03, 0.01, true},
      {{{"SALAD_AUTORENT", "true"}}, 5, 0.10, 0.03, 0.01, false},
      {{{"SALAD_AUTORENT", "yes"}}, 5, 0.10, 0.03, 0.01, false},
      {{{"SALAD_AUTORENT", "01"}}, 5, 0.10, 0.03, 0.01, false},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& [name, value] : c.set) env_set(name, value);
    const SaladState s = load();
    const std::string label = c.set.empty() ? "defaults" : c.set[0].first + "=" + c.set[0].second;
    EXPECT_EQ(s.max_rentals, c.max_rentals) << label;
    EXPECT_DOUBLE_EQ(s.min_margin, c.min_margin) << label;
    EXPECT_NEAR(s.pay_floor, c.pay_floor, 1e-12) << label;
    EXPECT_NEAR(s.learn_pay_floor, c.learn_pay_floor, 1e-12) << label;
    EXPECT_EQ(s.autorent, c.autorent) << label;
    EXPECT_TRUE(s.loaded);
  }
}

TEST_F(SaladStateTest, AccountSettings) {
  struct Case {
    std::string key, org, project;
    std::optional<std::string> problem;  // none: all three stored
  };
  const std::string bad_name =
      " is not a Salad name (lower-case letters, digits and dashes, as in your Salad portal "
      "address)";
  const Case cases[] = {
      {"k-1", "acme", "farm", std::nullopt},
      {"dpapi:00ff", "acme", "farm", std::string(kSaladNotSetUp)},
      {"cred:x", "acme", "farm", std::string(kSaladNotSetUp)},
      {"k-1", "", "farm", std::string(kSaladNotSetUp)},
      {"k 1", "acme", "farm",
       "not set up · SALAD_API_KEY has spaces or odd characters in it - copy the key again from "
       "the Salad portal"},
      {"k-é", "acme", "farm",
       "not set up · SALAD_API_KEY has spaces or odd characters in it - copy the key again from "
       "the Salad portal"},
      {"k-1", "Acme", "farm", "not set up · SALAD_ORGANIZATION" + bad_name},
      {"k-1", "acme-", "farm", "not set up · SALAD_ORGANIZATION" + bad_name},
      {"k-1", "acme", "f", "not set up · SALAD_PROJECT" + bad_name},
  };
  for (const Case& c : cases) {
    account(c.key, c.org, c.project);
    const SaladState s = load();
    EXPECT_EQ(s.setup_problem, c.problem) << c.key << " " << c.org << " " << c.project;
    EXPECT_EQ(s.api_key.has_value(), !c.problem) << c.key;
    EXPECT_EQ(s.organization.has_value(), !c.problem) << c.key;
    EXPECT_EQ(s.project.has_value(), !c.problem) << c.key;
  }
}

TEST_F(SaladStateTest, MemoryFileReadsEntryByEntry) {
  const std::string id = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11";
  test::write_text(
      dir_.file("zorv_salad_state.json"),
      R"({"blocked":[["abc",5],[")" + id +
          R"(",7]],)"
          R"("books":{"at":-4,"cap_stop_day":20000,"cost_usd":"-3","credit_usd":" 2.5 ","day":20833},)"
          R"("creates":[1,2.5,18446744073709551615,3],)"
          R"("learning":{"end_noted":true,"start":9000000000},)"
          R"("marks":[["z",1,true],["zorv-ab12",10,false]],)"
          R"("pending":[["zorv-cd34",1799990000],["zorv-ef56",1700000000],["z",1]]})");
  const SaladState s = load();
  EXPECT_EQ(s.learning_start, kNow);
  EXPECT_TRUE(s.learning_end_noted);
  EXPECT_EQ(s.creates, (std::vector<int64_t>{1, 3}));
  ASSERT_EQ(s.blocked.size(), 1u);
  EXPECT_EQ(s.blocked.at(id), 7);
  ASSERT_EQ(s.marks.size(), 1u);
  EXPECT_EQ(s.marks.at("zorv-ab12"), (SaladMark{10, false}));
  EXPECT_EQ(s.books, (VenueDayBooks{20833, 0, 2.5, 0, 20000}));
  // A create asked for within the day is still pending; an older one is let go.
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].name, "zorv-cd34");
  EXPECT_EQ(s.pending[0].asked_at, 1799990000);

  // Saved back in key order; a plain round trip keeps every member.
  save_salad_state(s);
  EXPECT_EQ(
      test::read_text_or_empty(s.file),
      R"({"blocked":[[")" + id +
          R"(",7]],"books":{"at":0,"cap_stop_day":20000,)"
          R"("cost_usd":0.0,"credit_usd":2.5,"day":20833},"creates":[1,3],)"
          R"("learning":{"end_noted":true,"start":1800000000},"marks":[["zorv-ab12",10,false]],)"
          R"("pending":[["zorv-cd34",1799990000]]})");
  EXPECT_FALSE(std::ifstream(s.file + ".tmp").good());
}

TEST_F(SaladStateTest, AnArrayFileEmptiesTheListsAndKeepsLearningAndBooks) {
  const test::ScopedChdir cd(dir_.path());
  SaladState s;
  s.file = dir_.file("zorv_salad_state.json");
  s.creates = {1};
  s.marks["zorv-ab12"] = {1, true};
  s.learning_start = 5;
  s.books.cost_usd = 4;
  // With an audit chain of an earlier run to rebuild from, the lists are the chain's (none
  // here); learning and books stay as they were.
  reset_audit_state_for_tests();
  ASSERT_TRUE(append_audit_record("START", Json::object(), false));
  reset_audit_state_for_tests();
  test::write_text(s.file, "[]");
  load_salad_settings(s, kNow);
  EXPECT_FALSE(s.memory_hold.has_value());
  EXPECT_TRUE(s.creates.empty());
  EXPECT_TRUE(s.marks.empty());
  EXPECT_EQ(s.learning_start, 5);
  EXPECT_EQ(s.books.cost_usd, 4);
  // Not JSON at all either: kept aside, rebuilt from the chain the same way.
  s.creates = {9};
  test::write_text(s.file, "{broken");
  load_salad_settings(s, kNow);
  EXPECT_TRUE(s.creates.empty());
  EXPECT_EQ(s.learning_start, 5);
  EXPECT_EQ(test::read_text(test::newest_damaged_copy(s.file)), "{broken");
  // Without a chain nothing is rebuilt: the hold stays and the day is not taken as empty.
  std::filesystem::remove("zorv_audit.jsonl");
  std::filesystem::remove("zorv_audit.anchor.json");
  s.creates = {9};
  test::write_text(s.file, "{broken again");
  load_salad_settings(s, kNow);
  EXPECT_TRUE(s.memory_hold.has_value());
  EXPECT_EQ(s.creates, std::vector<int64_t>{9});
}

TEST_F(SaladStateTest, PausedAndEventLists) {
  env_set("SALAD_PAUSED", " 1 ");
  EXPECT_TRUE(salad_paused());
  env_set("SALAD_PAUSED", "yes");
  EXPECT_FALSE(salad_paused());
  SaladState s;
  for (int i = 1; i <= 41; ++i) salad_note_event(s, i, "e" + std::to_string(i), i % 2 == 0);
  ASSERT_EQ(s.events.recent.size(), 40u);
  EXPECT_EQ(s.events.recent.front().text, "e2");
  EXPECT_EQ(s.events.recent.back().stamp, 41u);
  ASSERT_EQ(s.events.timed.size(), 20u);
  EXPECT_EQ(s.events.timed.front().text, "e22");
}

TEST(VenueBooks, RollOverKeepsTheCapDay) {
  VenueDayBooks b{.day = 20832, .cost_usd = 3, .credit_usd = 2, .at = 5, .cap_stop_day = 20832};
  roll_venue_books(b, kNow);
  EXPECT_EQ(b, (VenueDayBooks{kNow / 86400, 0, 0, kNow, 20832}));
  b.cost_usd = 1;
  roll_venue_books(b, kNow + 10);
  EXPECT_EQ(b.cost_usd, 1);
}

// ---- readers ----

Json own_item(std::string tag, Json extra = Json::object()) {
  Json item{{"name", "zorv-" + tag},
            {"container", {{"environment_variables", {{"ZORV_RENTAL", "zorv-salad-" + tag}}}}}};
  for (auto& [k, v] : extra.items()) item[k] = v;
  return item;
}

TEST(SaladReaders, OwnGroupMatrix) {
  struct Case {
    std::string name, rental;
    bool own;
  };
  const Case cases[] = {
      {"zorv-ab12", "zorv-salad-ab12", true},
      {"zorv-ab12", "zorv-salad-ab13", false},
      {"zorv-a", "zorv-salad-a", false},
      {"zorv-ab-12", "zorv-salad-ab-12", false},
      {"myjob", "zorv-salad-myjob", false},
      {"Zorv-ab12", "zorv-salad-ab12", false},
      {"zorv-" + std::string(40, 'a'), "zorv-salad-" + std::string(40, 'a'), true},
      {"zorv-" + std::string(41, 'a'), "zorv-salad-" + std::string(41, 'a'), false},
  };
  for (const Case& c : cases) {
    Json item{{"name", c.name},
              {"container", {{"environment_variables", {{"ZORV_RENTAL", c.rental}}}}}};
    auto list = read_salad_groups(Json{{"items", Json::array({item})}});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->groups.size(), c.own ? 1u : 0u) << c.name << " " << c.rental;
  }
  EXPECT_FALSE(read_salad_groups(Json::array()));
  EXPECT_FALSE(read_salad_groups(Json{{"items", 5}}));
}

TEST(SaladReaders, FirstHundredItemsAndEndedGroups) {
  Json items = Json::array();
  for (int i = 0; i < 150; ++i) items.push_back(own_item(fmt::format("g{:03}", i)));
  items[3]["current_state"] = {{"status", "stopped"}};
  auto list = read_salad_groups(Json{{"items", items}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->groups.size(), 99u);
  EXPECT_EQ(list->ended, std::vector<std::string>{"zorv-g003"});
  EXPECT_EQ(list->groups.back().name, "zorv-g099");
}

TEST(SaladReaders, GroupMembers) {
  const std::string id = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11";
  struct Case {
    Json extra;                   // top-level members
    Json env;                     // environment variables besides ZORV_RENTAL
    Json container;               // container members besides the environment
    std::string field, expected;  // what the reader made of it
  };
  auto group_field = [](const SaladGroup& g, const std::string& f) -> std::string {
    if (f == "priority") return g.priority;
    if (f == "class_id") return g.class_id;
    if (f == "miner") return g.miner;
    if (f == "state_word") return g.state_word;
    if (f == "created_at") return std::to_string(g.created_at);
    if (f == "own_usd_hour") return g.own_usd_hour ? double_text(*g.own_usd_hour) : "none";
    return "?";
  };
  const Case cases[] = {
      {Json::object(), Json::object(), {{"priority", "High"}}, "priority", ""},
      {Json::object(), Json::object(), {{"priority", "high"}}, "priority", "high"},
      {{{"priority", "batch"}}, Json::object(), {{"priority", "high"}}, "priority", "batch"},
      {{{"priority", nullptr}}, Json::object(), {{"priority", "low"}}, "priority", "low"},
      {Json::object(),
       Json::object(),
       {{"resources", {{"gpu_classes", Json::array({id})}}}},
       "class_id",
       id},
      {Json::object(),
       Json::object(),
       {{"resources", {{"gpu_classes", Json::array({id.substr(1)})}}}},
       "class_id",
       ""},
      {Json::object(), {{"ZORV_PRICE_USD_HOUR", "0.5"}}, Json::object(), "own_usd_hour", "0.5"},
      {Json::object(), {{"ZORV_PRICE_USD_HOUR", 150}}, Json::object(), "own_usd_hour", "none"},
      {Json::object(), {{"ZORV_PRICE_USD_HOUR", "0.0001"}}, Json::object(), "own_usd_hour", "none"},
      {Json::object(), {{"ZORV_MINER", "srb_2"}}, Json::object(), "miner", ""},
      {Json::object(), {{"ZORV_MINER", std::string(41, 'a')}}, Json::object(), "miner", ""},
      {Json::object(), {{"ZORV_MINER", "srb 2.9-x"}}, Json::object(), "miner", "srb 2.9-x"},
      {{{"current_state", {{"status", "Running!"}}}},
       Json::object(),
       Json::object(),
       "state_word",
       "unning"},
      {{{"current_state", {{"status", ""}}}},
       Json::object(),
       Json::object(),
       "state_word",
       "unknown"},
      {Json::object(), Json::object(), Json::object(), "state_word", "unknown"},
      {{{"create_time", "2027-01-15T08:00:00+01:00"}},
       Json::object(),
       Json::object(),
       "created_at",
       "1799996400"},
      {{{"create_time", "yesterday"}}, Json::object(), Json::object(), "created_at", "0"},
  };
  for (const Case& c : cases) {
    Json item = own_item("ab12", c.extra);
    for (auto& [k, v] : c.env.items()) item["container"]["environment_variables"][k] = v;
    for (auto& [k, v] : c.container.items()) item["container"][k] = v;
    auto list = read_salad_groups(Json{{"items", Json::array({item})}});
    ASSERT_TRUE(list && list->groups.size() == 1) << write_json(item);
    EXPECT_EQ(group_field(list->groups[0], c.field), c.expected) << write_json(item);
    EXPECT_EQ(list->groups[0].status, "starting");
    EXPECT_EQ(list->groups[0].worker, "ab12");
  }
}

TEST(SaladReaders, RunningInstance) {
  Json instances = Json::array();
  for (int i = 0; i < 1000; ++i) instances.push_back({{"state", "stopped"}});
  instances.push_back({{"state", "running"}, {"machine_id", "m-1"}});
  auto none = read_running_instance(Json{{"instances", instances}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->running);
  auto one = read_running_instance(Json::parse(
      R"({"instances":[{"state":"running","machine_id":"m_1","update_time":"2027-01-15T07:00:00Z"}]})"));
  ASSERT_TRUE(one && one->running);
  EXPECT_EQ(one->machine_id, "");
  EXPECT_EQ(one->updated_at, 1'800'000'000 - 3600);
  EXPECT_FALSE(read_running_instance(Json{{"instances", "x"}}));
}

TEST(SaladReaders, GpuClasses) {
  const std::string id = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11";
  auto one = [&](Json extra) -> std::optional<SaladGpuClass> {
    Json item{{"id", id},
              {"name", "RTX 4090 (24 GB)"},
              {"prices", Json::array({{{"priority", "low"}, {"price", 1.5}}})}};
    for (auto& [k, v] : extra.items()) item[k] = v;
    auto list = read_salad_gpu_classes(Json{{"items", Json::array({item})}});
    if (!list || list->empty()) return std::nullopt;
    return list->front();
  };
  struct Case {
    Json extra;
    std::optional<std::string> priority;  // none: skipped
    double usd_hour;
    uint32_t gpus;
  };
  const Case cases[] = {
      {Json::object(), "low", 1.5, 1},
      {{{"prices",
         Json::parse(R"([{"priority":"high","price":2.0},{"priority":"low","price":1.5}])")}},
       "low",
       1.5,
       1},
      {{{"prices",
         Json::parse(R"([{"priority":"batch","price":0},{"priority":"medium","price":" 0.9 "}])")}},
       "medium",
       0.9,
       1},
      {{{"prices",
         Json::parse(R"([{"priority":"low","price":0},{"priority":"low","price":0.4}])")}},
       "low",
       0.4,
       1},
      {{{"prices", Json::parse(R"([{"priority":"batch","price":0}])")}}, std::nullopt, 0, 0},
      {{{"gpu_count", 2.5}}, std::nullopt, 0, 0},
      {{{"gpu_count", 0}}, std::nullopt, 0, 0},
      {{{"gpu_count", "4"}}, "low", 1.5, 4},
      {{{"gpu_count", nullptr}}, "low", 1.5, 1},
      {{{"id", id.substr(1)}}, std::nullopt, 0, 0},
      {{{"name", "  "}}, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    auto got = one(c.extra);
    ASSERT_EQ(got.has_value(), c.priority.has_value()) << write_json(c.extra);
    if (!got) continue;
    EXPECT_EQ(got->priority, *c.priority) << write_json(c.extra);
    EXPECT_DOUBLE_EQ(got->usd_hour, c.usd_hour) << write_json(c.extra);
    EXPECT_EQ(got->gpus, c.gpus) << write_json(c.extra);
  }
  auto named = one(Json::object());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->model, "RTX 4090");
  EXPECT_EQ(named->name, "RTX 4090 (24 GB)");
  EXPECT_FALSE(read_salad_gpu_classes(Json{{"data", Json::array()}}));
}

TEST(SaladReaders, MergeCarriesWhatThePassLearned) {
  SaladGroup held;
  held.name = "zorv-ab12";
  held.status = "ready";
  held.machine_id = "m-1";
  held.billing_since = 100;
  held.charged_usd = 1.5;
  held.note = "old";
  struct Case {
    bool instances_read;
    std::string fresh_status, fresh_machine;
    std::string status;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {true, "starting", "", "starting", "Salad interrupted it: its machine stopped running it"},
      {true, "ready", "m-2", "ready", "Salad moved it to another machine (interrupted)"},
      {true, "ready", "m-1", "ready", "old"},
      {false, "starting", "", "ready", "old"},
  };
  for (const Case& c : cases) {
    SaladGroup fresh;
    fresh.name = "zorv-ab12";
    fresh.instances_read = c.instances_read;
    fresh.status = c.fresh_status;
    fresh.machine_id = c.fresh_machine;
    auto merged = merge_group_lists({fresh}, {held});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].status, c.status) << c.fresh_status << c.instances_read;
    EXPECT_EQ(merged[0].note, c.note) << c.fresh_status << c.instances_read;
    EXPECT_EQ(merged[0].charged_usd, 1.5);
    if (!c.instances_read) {
      EXPECT_EQ(merged[0].machine_id, "m-1");
      EXPECT_EQ(merged[0].billing_since, 100);
    }
  }
}

// ---- start command ----

TEST(SaladStart, PiecesAndCommand) {
  // Padded base64 is always a multiple of 4 characters: 720 bytes give exactly 960, and the
  // nearest form past 960 is 964 (723 bytes), whose second piece holds the 4 left over.
  struct Case {
    size_t bytes;
    std::optional<size_t> pieces;
    size_t last_piece;
  };
  const Case cases[] = {{720, 1, 960},        {723, 2, 4},
                        {11'520, 16, 960},    {11'521, std::nullopt, 0},
                        {0, std::nullopt, 0}, {1, 1, 4}};
  for (const Case& c : cases) {
    auto got = salad_start_command(std::string(c.bytes, 's'));
    ASSERT_EQ(got ? std::optional(got->environment.size()) : std::nullopt, c.pieces) << c.bytes;
    if (got) EXPECT_EQ(got->environment.back().second.size(), c.last_piece) << c.bytes;
  }
}

TEST(SaladStart, PiecesDecodeToTheScript) {
  std::string script = "#!/bin/bash\nset -e\n";
  for (int i = 0; i < 3000; ++i) script += static_cast<char>(i % 256);
  auto got = salad_start_command(script);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->environment.size(), 5u);
  std::string joined;
  for (size_t i = 0; i < got->environment.size(); ++i) {
    EXPECT_EQ(got->environment[i].first, "ZORV_SCRIPT_" + std::to_string(i));
    joined += got->environment[i].second;
  }
  EXPECT_EQ(base64_decode(joined), script);
  ASSERT_EQ(got->command.size(), 3u);
  EXPECT_EQ(got->command[0], "bash");
  EXPECT_EQ(got->command[1], "-c");
  auto three = salad_start_command(std::string(2000, 'x'));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->command[2],
            "printf '%s' \"$ZORV_SCRIPT_0\" \"$ZORV_SCRIPT_1\" \"$ZORV_SCRIPT_2\" | base64 -d > "
            "/root/zorv.sh && bash /root/zorv.sh; sleep infinity");
}

TEST(SaladStart, NamesAndDisplayNames) {
  const std::pair<std::string, std::string> display[] = {
      {"RTX 4090|s0a1b2c3d01", "ZORV RTX 4090 s0a1b2c3d01"},
      {"RTX 4090 (24/GB) é|t1", "ZORV RTX 4090 24GB  t1"},
      {std::string(80, 'A') + "|t", "ZORV " + std::string(58, 'A')},
  };
  for (const auto& [in, out] : display) {
    const size_t bar = in.find('|');
    EXPECT_EQ(salad_display_name(in.substr(0, bar), in.substr(bar + 1)), out) << in;
  }
  const std::pair<std::string, bool> names[] = {{"z", false},      {"1zorv", false},
                                                {"zOrv", false},   {"zorv-", false},
                                                {"zorv-s1", true}, {std::string(64, 'a'), false}};
  for (const auto& [name, ok] : names) EXPECT_EQ(is_salad_name(name), ok) << name;
}

// ---- client against the stand-in ----

class SaladClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("ZORV_SIM_API", relay_.base_url());
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
    state_.api_key = "salad-key";
    state_.organization = "acme";
    state_.project = "farm";
    state_.file = dir_.file("zorv_salad_state.json");
    // The stops' records go to the test's own chain.
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  SaladCall call() { return SaladCall{*client_, state_}; }
  SaladAnswer get(std::string suffix) {
    return test::run_task(
        salad_request(call(), "GET", *salad_containers_url(state_, suffix), std::nullopt));
  }
  size_t salad_requests() const {
    size_t n = 0;
    for (const auto& r : relay_.requests())
      n += r.path.starts_with("/" + std::string(kSaladApiHost));
    return n;
  }
  bool stop(std::string name) {
    return test::run_task(salad_stop_group(call(), name, "kill switch", kNow));
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> chdir_;
  test::MarketRelay relay_;
  test::RentalStandin standin_{relay_};
  std::shared_ptr<HttpClient> client_;
  SaladState state_;
};

TEST_F(SaladClientTest, RequestTable) {
  using Mode = test::RentalStandin::Mode;
  struct Case {
    Mode mode;
    size_t size;
    uint16_t status;
    bool null_body;
  };
  const Case cases[] = {
      {Mode::kNormal, 0, 200, false},       {Mode::kSized, 2'000'000, 200, false},
      {Mode::kSized, 2'000'001, 200, true}, {Mode::kPlain500, 0, 500, true},
      {Mode::k400, 0, 400, false},          {Mode::k429, 0, 429, false},
  };
  for (const Case& c : cases) {
    standin_.salad_mode(c.mode, c.size);
    const SaladAnswer got = get("");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, c.status) << c.size;
    EXPECT_EQ(got->body.is_null(), c.null_body) << c.size;
  }
  const auto requests = relay_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("salad-api-key"), "salad-key");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].path, "/" + std::string(kSaladApiHost) + test::kSaladGroupsPath);
}

TEST_F(SaladClientTest, NoKeySendsNothing) {
  state_.api_key.reset();
  const SaladAnswer got = get("");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no SALAD_API_KEY");
  EXPECT_EQ(salad_requests(), 0u);
}

TEST_F(SaladClientTest, ADroppedConnectionNamesNoAddress) {
  const uint16_t port = test::free_loopback_port();
  env_set("ZORV_SIM_API", "http://127.0.0.1:" + std::to_string(port));
  reset_sim_api_base_for_tests();
  const SaladAnswer got = get("");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Salad unreachable: ")) << got.error();
  EXPECT_EQ(got.error().find(std::to_string(port)), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find(kSaladApiHost), std::string::npos) << got.error();
}

TEST_F(SaladClientTest, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"detail":5,"title":"Bad"})", ""},
      {R"({"title":"Bad"})", "Bad"},
      {R"({"detail":")" + std::string(300, 'd') + R"("})", std::string(160, 'd')},
      {R"({"detail":"a\nb"})", "ab"},
      {R"(["detail"])", ""},
  };
  for (const auto& [body, text] : cases)
    EXPECT_EQ(salad_error_text(Json::parse(body)), text) << body;
}

TEST_F(SaladClientTest, StopsOnlyOwnGroups) {
  EXPECT_TRUE(stop("zorv-s1a2b3c4d05"));
  ASSERT_EQ(salad_requests(), 1u);
  const auto sent = relay_.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path,
            "/" + std::string(kSaladApiHost) + test::kSaladGroupsPath + "/zorv-s1a2b3c4d05/stop");
  // Taken: told done once the list no longer shows the group running.
  ASSERT_EQ(state_.events.recent.size(), 1u);
  EXPECT_EQ(state_.events.recent[0].text,
            "Salad group zorv-s1a2b3c4d05: stop sent, waiting for Salad to end it (kill switch)");
  EXPECT_FALSE(state_.events.recent[0].urgent);
  salad_stop_done(state_, "zorv-s1a2b3c4d05", nullptr, state_.stops.sent.at("zorv-s1a2b3c4d05"),
                  kNow);
  ASSERT_EQ(state_.events.recent.size(), 2u);
  EXPECT_EQ(state_.events.recent[1].text,
            "Salad group zorv-s1a2b3c4d05 STOPPED by ZORV: kill switch.");
  EXPECT_TRUE(state_.events.recent[1].urgent);

  for (std::string name : {"myjob", "Zorv-x"}) EXPECT_FALSE(stop(name)) << name;
  state_.project = std::nullopt;
  EXPECT_FALSE(stop("zorv-s1a2b3c4d05"));
  EXPECT_EQ(salad_requests(), 1u);
  EXPECT_EQ(state_.events.recent.size(), 2u);
}

// A create's answer: readable only when it names the group asked for; a refusal is a 4xx (but
// 408 and 429) whose detail or title says why; anything else may have made the group.
TEST(SaladAnswerClass, EveryAnswerToACreateHasOneClass) {
  struct Case {
    const char* what;
    std::optional<uint16_t> status;
    const char* body;
    bool names_it;
    AnswerClass expected;
  } cases[] = {
      {"2xx readable", 200, R"({"name":"zorv-ab12"})", true, AnswerClass::kAnswer},
      {"2xx unreadable", 200, "<html>", false, AnswerClass::kUnclear},
      {"2xx naming another group", 200, R"({"name":"zorv-other"})", false, AnswerClass::kUnclear},
      {"4xx with a reason", 400, R"({"detail":"nope"})", false, AnswerClass::kRefusal},
      {"4xx with a title", 409, R"({"title":"Conflict"})", false, AnswerClass::kRefusal},
      {"4xx without a reason", 400, R"({"other":1})", false, AnswerClass::kUnclear},
      {"4xx with a reason that is no text", 400, R"({"detail":5})", false, AnswerClass::kUnclear},
      {"429 with a reason", 429, R"({"detail":"slow down"})", false, AnswerClass::kUnclear},
      {"500 with a code", 500, R"({"code":5,"detail":"internal"})", false, AnswerClass::kUnclear},
      {"500 naming it", 500, R"({"name":"zorv-ab12"})", true, AnswerClass::kUnclear},
      {"500 without a body", 500, "", false, AnswerClass::kUnclear},
      {"503 with a reason", 503, R"({"detail":"later"})", false, AnswerClass::kUnclear},
      {"no answer", std::nullopt, "", false, AnswerClass::kUnclear},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_class_name(
                  salad_answer_class(c.status, parse_json(c.body).value_or(Json()), c.names_it)),
              answer_class_name(c.expected))
        << c.what;
}

TEST_F(SaladClientTest, AStopGoesOutAfterItsIntentEvenWhileTheChainFails) {
  standin_.gone("zorv-gone1");
  EXPECT_TRUE(stop("zorv-gone1"));
  const std::vector<Json> intents =
      test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["venue"], "salad");
  EXPECT_EQ(intents[0]["action"], "stop");
  EXPECT_EQ(intents[0]["id"], "zorv-gone1");
  EXPECT_EQ(intents[0]["why"], "kill switch");
  reset_audit_state_for_tests();
  std::filesystem::remove(dir_.file("zorv_audit.jsonl"));
  std::filesystem::create_directory(dir_.file("zorv_audit.jsonl"));
  // With the chain unwritable the stop still goes, its intent kept in the pending backlog, and
  // the event says the log is failing.
  const size_t sent = salad_requests();
  standin_.gone("zorv-ab12");
  EXPECT_TRUE(stop("zorv-ab12"));
  EXPECT_EQ(salad_requests(), sent + 1);
  EXPECT_NE(state_.events.recent.back().text.find("ZORV's audit log is failing ("),
            std::string::npos);
  salad_stop_done(state_, "zorv-ab12", nullptr, state_.stops.sent.at("zorv-ab12"), kNow);
  EXPECT_NE(
      state_.events.recent.back().text.find(
          "Salad group zorv-ab12 STOPPED by ZORV: kill switch. ZORV's audit log is failing ("),
      std::string::npos)
      << state_.events.recent.back().text;
  const std::vector<Json> kept = test::json_lines(dir_.file("zorv_audit.pending.jsonl"));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0]["fields"]["id"], "zorv-ab12");
  reset_audit_state_for_tests();
}

TEST_F(SaladClientTest, StopOutcomes) {
  using Mode = test::RentalStandin::Mode;
  standin_.gone("zorv-gone1");
  EXPECT_TRUE(stop("zorv-gone1"));
  EXPECT_EQ(state_.events.recent.back().text,
            "Salad group zorv-gone1: stop sent, waiting for Salad to end it (kill switch)");
  standin_.salad_mode(Mode::k400);
  EXPECT_FALSE(stop("zorv-ab12"));
  EXPECT_EQ(state_.events.recent.back().text,
            "Salad group zorv-ab12: ZORV tried to stop it (kill switch) but Salad answered HTTP "
            "400 bad request - stop it at " +
                std::string(kSaladPortalHost));
}

TEST_F(SaladClientTest, ListedStops) {
  using Mode = test::RentalStandin::Mode;
  SaladGroup g;
  g.name = "zorv-ab12";
  g.model = "RTX 4090";
  g.priority = "batch";
  g.charged_usd = 1.25;
  g.credited_usd = 1;
  SaladGroup other = g;
  other.name = "zorv-cd34";
  other.class_id = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11";

  // A refused stop keeps the group, still marks the list stale and saves.
  standin_.salad_mode(Mode::kPlain500);
  state_.groups = {g, other};
  state_.groups_read_at = state_.read_at = kNow - 1;
  test::run_task(salad_stop_listed_group(call(), 1, "under the pay floor", true, kNow));
  EXPECT_EQ(state_.groups.size(), 2u);
  EXPECT_EQ(state_.groups_read_at, 0);
  EXPECT_EQ(state_.read_at, 0);
  EXPECT_EQ(state_.blocked.at(other.class_id), kNow);
  EXPECT_FALSE(test::read_text_or_empty(state_.file).empty());

  // An empty class id blocks nothing, yet the event says the class is skipped.
  standin_.salad_mode(Mode::kNormal);
  test::run_task(salad_stop_listed_group(call(), 0, "no hash", true, kNow));
  ASSERT_EQ(state_.groups.size(), 2u);
  EXPECT_EQ(state_.blocked.size(), 1u);
  EXPECT_EQ(state_.events.recent.back().text,
            "Salad group zorv-ab12: stop sent, waiting for Salad to end it (no hash)");
  salad_stop_done(state_, "zorv-ab12", &state_.groups[0], state_.stops.sent.at("zorv-ab12"), kNow);
  EXPECT_EQ(state_.events.recent.back().text,
            "Salad group zorv-ab12 STOPPED by ZORV: no hash. RTX 4090 (batch); that GPU class is "
            "skipped for 6 h. ZORV's measure of Salad's charge $1.250 so far; Kryptex credited "
            "about $1.000 (net -0.250).");

  const size_t before = salad_requests();
  test::run_task(salad_stop_listed_group(call(), 5, "no hash", false, kNow));
  EXPECT_EQ(salad_requests(), before);
}

TEST_F(SaladClientTest, PendingStopsKeepTheFailedWithItsTime) {
  state_.pending = {{"zorv-ab12", kNow - 100}, {"zorv-cd34", kNow - 50}};
  standin_.gone("zorv-ab12");
  // The second's stop fails: the stand-in answers 400 to everything but the gone group.
  relay_.route("POST", "/" + std::string(kSaladApiHost) + test::kSaladGroupsPath + "/zorv-cd34",
               [](const test::ScriptedServer::Request&) {
                 return test::ScriptedServer::Response{409, R"({"detail":"busy"})"};
               });
  test::run_task(salad_stop_pending_groups(call(), "daily cap", kNow));
  ASSERT_EQ(state_.pending.size(), 1u);
  EXPECT_EQ(state_.pending[0].name, "zorv-cd34");
  EXPECT_EQ(state_.pending[0].asked_at, kNow - 50);
}

TEST_F(SaladClientTest, Addresses) {
  EXPECT_EQ(salad_org_url(state_, "/gpu-classes"),
            "https://" + std::string(kSaladApiHost) + "/api/public/organizations/acme/gpu-classes");
  state_.organization.reset();
  EXPECT_FALSE(salad_org_url(state_, "/gpu-classes"));
  EXPECT_FALSE(salad_containers_url(state_, ""));
}

TEST_F(SaladClientTest, StandInListsReadAsOwnGroups) {
  const SaladAnswer got = get("");
  ASSERT_TRUE(got);
  auto list = read_salad_groups(got->body);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->groups.size(), 1u);
  EXPECT_EQ(list->groups[0].name, "zorv-s1a2b3c4d05");
  EXPECT_EQ(list->ended, std::vector<std::string>{"zorv-s9e8d7c6b05"});
  const SaladAnswer classes = test::run_task(
      salad_request(call(), "GET", *salad_org_url(state_, "/gpu-classes"), std::nullopt));
  ASSERT_TRUE(classes);
  auto read = read_salad_gpu_classes(classes->body);
  ASSERT_TRUE(read && read->size() == 1);
  EXPECT_EQ((*read)[0].model, "RTX 4090");
  EXPECT_EQ((*read)[0].priority, "batch");
}

// ---- the watch task's loads ----

TEST(RentalLoaders, ThePublishedCopyOnlyLearnsWhetherAKeyIsSet) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  test::EnvGuard env({"SALAD_API_KEY", "SALAD_ORGANIZATION", "SALAD_PROJECT", "ZORV_OCTA_KEY"});
  env_set("SALAD_API_KEY", "dpapi:00ff");
  env_set("SALAD_ORGANIZATION", "acme");
  env_set("SALAD_PROJECT", "farm");
  env_set("ZORV_OCTA_KEY", " octa-key ");
  GpuWatch w;
  load_salad_settings(w);
  load_octa_settings(w);
  EXPECT_FALSE(w.state.salad.has_key);
  EXPECT_TRUE(w.state.salad.loaded);
  EXPECT_EQ(w.salad.setup_problem, kSaladNotSetUp);
  EXPECT_FALSE(salad_settings_set(w));
  EXPECT_TRUE(w.state.octa.has_key);
  EXPECT_TRUE(w.state.octa.loaded);
  EXPECT_EQ(w.state.octa_state.api_key, "octa-key");
}

}  // namespace
}  // namespace zorv

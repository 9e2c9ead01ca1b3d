// The settings schema table and the per-setting state read from zorv.env's text.
#include "core/settings_schema.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/settings.hpp"
#include "platform/env.hpp"

namespace zorv {
namespace {

// Adding or removing a row or group means changing the pinned counts here. One pass over the table
// gathers the safety count, the rows ZORV does not read and the names seen so far.
TEST(SettingsSchemaTable, CountsAndFlags) {
  EXPECT_EQ(SETTINGS_SCHEMA.size(), 152u);
  EXPECT_EQ(SETTING_GROUPS.size(), 15u);
  size_t safety = 0;
  std::vector<std::string_view> not_read;
  std::set<std::string_view> names;
  for (const auto& row : SETTINGS_SCHEMA) {
    safety += row.safety ? 1 : 0;
    if (!row.read_by_zorv) not_read.push_back(row.name);
    EXPECT_TRUE(is_known_setting(row.name)) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << "twice: " << row.name;
    EXPECT_FALSE(row.help.empty()) << row.name;
    EXPECT_FALSE(row.label.empty()) << row.name;
    // Comparing two booleans checks both directions: a flag row must say when it is on, and a row
    // of another kind must leave on_when empty. The options check works the same way for choices.
    EXPECT_EQ(row.kind == SettingKind::flag, !row.on_when.empty()) << row.name;
    EXPECT_EQ(row.kind == SettingKind::choice, !row.options.empty()) << row.name;
  }
  EXPECT_EQ(safety, 80u);
  EXPECT_EQ(not_read, std::vector<std::string_view>{"ZORV_AUDIT_FILE"});
}

TEST(SettingsSchemaTable, RowsKeepTheirGroupsInTableOrder) {
  // The index only moves forward. A row whose group lies behind it sends the loop to the end of
  // SETTING_GROUPS and the assertion fails, while a group without rows is passed over unnoticed.
  size_t group = 0;
  for (const auto& row : SETTINGS_SCHEMA) {
    while (group < SETTING_GROUPS.size() && SETTING_GROUPS[group].id != row.group) ++group;
    ASSERT_LT(group, SETTING_GROUPS.size()) << row.name << " out of group order";
  }
  EXPECT_EQ(SETTINGS_SCHEMA.front().name, "DRY_RUN");
  EXPECT_EQ(SETTINGS_SCHEMA.back().name, "ZORV_OFFLINE_PREVIEW");
  const auto* key = find_schema_setting("ZORV_PELKAT_KEY");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->min_len, 16u);
}

TEST(SettingsSchemaLines, ActiveCommentedAndQuoted) {
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> value;
    size_t active;
    bool commented;
  };
  // With two active lines the first gives the value and both are counted. Quotes, outer spaces and
  // a carriage return are dropped. A bare name without "=" counts as neither active nor commented,
  // a longer name with the same start does not match, and an empty quoted value is "" rather than
  // nullopt.
  const std::vector<Case> cases = {
      {"ZORV_MAX_ORDERS=2\nZORV_MAX_ORDERS=3\n", "ZORV_MAX_ORDERS", "2", 2, false},
      {"#  ZORV_MAX_ORDERS = 4\n", "ZORV_MAX_ORDERS", std::nullopt, 0, true},
      {"  ZORV_POOL_HOST = \"pool.example\" \r\n", "ZORV_POOL_HOST", "pool.example", 1, false},
      {"ZORV_POOL_HOST\n", "ZORV_POOL_HOST", std::nullopt, 0, false},
      {"ZORV_POOL_HOSTX=1\n", "ZORV_POOL_HOST", std::nullopt, 0, false},
      {"X=1\nZORV_POOL_PORT=\"\"", "ZORV_POOL_PORT", "", 1, false},
  };
  for (const auto& c : cases) {
    const auto s = env_file_line_status(c.text, c.name);
    EXPECT_EQ(s.value, c.value) << c.text;
    EXPECT_EQ(s.active_lines, c.active) << c.text;
    EXPECT_EQ(s.commented, c.commented) << c.text;
  }
}

// Returns the "current" part of a setting's JSON for the given env text. The name must have a
// schema row, since the row found is dereferenced.
Json current_of(std::string_view name, const std::string& env_text,
                std::unordered_set<std::string> outside = {}) {
  SchemaContext context;
  context.env_text = env_text;
  context.set_outside = std::move(outside);
  const auto* row = find_schema_setting(name);
  EXPECT_NE(row, nullptr) << name;
  return settings_schema_json(*row, context)["current"];
}

TEST(SettingsSchemaState, ProblemsOfNumberValues) {
  struct Case {
    std::string name;
    std::string value;
    Json problem;
  };
  // Port 70000 is "not a number" because its own parsing refuses it, while 0 parses and then falls
  // below 1. "1,000" reads as 1000, above the highest of 50. Trailing percent signs are dropped
  // from the split, so "50%%" passes as 50. A null problem means the value is accepted.
  const std::vector<Case> cases = {
      {"ZORV_MAX_ORDERS", "0", "below the lowest ZORV accepts"},
      {"ZORV_MAX_ORDERS", "1,000", "above the highest ZORV accepts"},
      {"ZORV_MAX_ORDERS", "3", nullptr},
      {"ZORV_MAX_ORDERS", "many", "not a number"},
      {"ZORV_PELKAT_PORT", "70000", "not a number"},
      {"ZORV_PELKAT_PORT", "0", "below the lowest ZORV accepts"},
      {"ZORV_PELKAT_PORT", "+8080", nullptr},
      {"ZORV_PELKAT_PORT", "80a0", "not a number"},
      {"ZORV_FUNDING_SPLIT", "150%", "above the highest ZORV accepts"},
      {"ZORV_FUNDING_SPLIT", "50%%", nullptr},
      {"ZORV_MRR_PROFILE", "-5", nullptr},
      {"ZORV_MRR_PROFILE", "1.5", "not a number"},
  };
  for (const auto& c : cases) {
    const auto current = current_of(c.name, c.name + "=" + c.value + "\n");
    EXPECT_EQ(current["problem"], c.problem) << c.name << "=" << c.value;
    // The text is reported as typed, even when it has a problem.
    EXPECT_EQ(current["value"], c.value) << c.name << "=" << c.value;
  }
}

TEST(SettingsSchemaState, DuplicateAndCommentedLines) {
  auto twice = current_of("ZORV_MAX_ORDERS", "ZORV_MAX_ORDERS=2\nZORV_MAX_ORDERS=3\n");
  EXPECT_EQ(twice["duplicate_lines"], true);
  EXPECT_EQ(twice["value"], "2");
  EXPECT_EQ(twice["source"], "zorv.env");
  auto commented = current_of("ZORV_MAX_ORDERS", "# ZORV_MAX_ORDERS=2\n");
  EXPECT_EQ(commented["line"], "commented");
  EXPECT_EQ(commented["state"], "not set");
  EXPECT_EQ(commented["value"], nullptr);
  EXPECT_EQ(commented["source"], "default");
}

TEST(SettingsSchemaState, SecretsNeverShowAValue) {
  auto sealed = current_of("NH_API_KEY", "NH_API_KEY=dpapi:0011\n");
  EXPECT_EQ(sealed["state"], "sealed");
  EXPECT_EQ(sealed["value"], nullptr);
  auto plain = current_of("NH_API_KEY", "NH_API_KEY=abc\n");
  EXPECT_EQ(plain["state"], "set");
  EXPECT_EQ(plain["value"], nullptr);
  EXPECT_EQ(plain["problem"], nullptr);

  // The env text is empty from here on, so the state has to come from the process environment. A
  // "cred:" value counts as sealed, just as a "dpapi:" one does.
  env_set("NH_API_KEY", "cred:nh_key");
  auto outside = current_of("NH_API_KEY", "", {"NH_API_KEY"});
  EXPECT_EQ(outside["source"], "environment");
  EXPECT_EQ(outside["set_outside_zorv_env"], true);
  EXPECT_EQ(outside["state"], "sealed");
  EXPECT_EQ(outside["value"], nullptr);
  env_set("NH_API_KEY", "abc");
  EXPECT_EQ(current_of("NH_API_KEY", "", {"NH_API_KEY"})["state"], "set");
  // The process environment outlives the test, so the key is taken out again.
  env_unset("NH_API_KEY");

  // A sealed line hides the value of any setting.
  auto host = current_of("ZORV_POOL_HOST", "ZORV_POOL_HOST=dpapi:00\n");
  EXPECT_EQ(host["state"], "sealed");
  EXPECT_EQ(host["value"], nullptr);
}

TEST(SettingsSchemaState, OtherLines) {
  // None of the names asked for below is matched to an ordinary schema setting. X is reported as
  // secret because its value is sealed, while FOO_BAR with a plain value is not.
  const std::string text = "ZORV_FLEET_SITE_2_KEY=abc\nFOO_BAR=1\nZORV_FLEET=1\nX=dpapi:00\n";
  EXPECT_EQ(settings_status_json("ZORV_FLEET_SITE_2_KEY", text)["kind"], "fleet site key");
  auto foo = settings_status_json("FOO_BAR", text);
  EXPECT_EQ(foo["kind"], "not a setting ZORV knows");
  EXPECT_EQ(foo["secret"], false);
  EXPECT_EQ(foo["state"], "set");
  auto x = settings_status_json("X", text);
  EXPECT_EQ(x["state"], "sealed");
  EXPECT_EQ(x["secret"], true);
  EXPECT_EQ(settings_status_json("MISSING", text)["state"], "not set");
}

TEST(SettingsSchemaRow, ObjectShape) {
  SchemaContext context;
  const auto port = settings_schema_json(*find_schema_setting("ZORV_PELKAT_PORT"), context);
  EXPECT_EQ(port["type"], "number");
  EXPECT_EQ(port["max"], 65535.0);
  EXPECT_EQ(port["limits_from"], "code");
  EXPECT_EQ(port["current"]["line"], "absent");
  // Limits are held as doubles, so a whole number is written with ".0".
  EXPECT_EQ(write_json(port["max"]), "65535.0");
  const auto dry = settings_schema_json(*find_schema_setting("DRY_RUN"), context);
  EXPECT_EQ(dry["on_when"], "not 0");
  EXPECT_EQ(dry["managed_by"], "market-control");
  EXPECT_EQ(dry["default"], "1");
  const auto market = settings_schema_json(*find_schema_setting("NH_MARKET"), context);
  ASSERT_TRUE(market["options"].is_array());
  EXPECT_EQ(market["options"].size(), 3u);
  EXPECT_EQ(market["options"][0]["label"], "Automatic");
  EXPECT_EQ(market["restart"], true);
}

}  // namespace
}  // namespace zorv

/*
 * Checks how settings text from the process environment and zorv.env becomes typed values,
 * warnings and shared records. Plain tests cover the constant tables and the functions that work
 * on text alone; tests on the fixture first put values in the environment and then call a reader,
 * relying on the fixture to restore what was there. A value is trimmed, parsed as a number and
 * held against its bounds, which ends in a warning or a clamped field. The trading limits and
 * tuned parameters are kept for the whole process once built, so a test that changes their source
 * must rebuild them to see the change.
 */
#include "core/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/env.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every name of the settings schema; each must be a known setting.
constexpr std::string_view kSchemaNames[] = {
    "DRY_RUN",
    "ZORV_AUTO_CREATE",
    "NH_ORG_ID",
    "NH_API_KEY",
    "NH_API_SECRET",
    "NH_MARKET",
    "NH_ORDER_IDS",
    "ZORV_POOL_NAME",
    "ZORV_POOL_HOST",
    "ZORV_POOL_PORT",
    "ZORV_POOL_USER",
    "ZORV_POOL_PASS",
    "ZORV_POOL_FEE_PCT",
    "ZORV_POOL_HEALTH_MIN_PCT",
    "ZORV_MAX_ORDERS",
    "ZORV_ORDER_SATS",
    "ZORV_MAX_ORDER_SATS",
    "ZORV_ORDER_LIMIT_THS",
    "ZORV_MAX_LIMIT_THS",
    "ZORV_NH_SPEED_CEILING",
    "ZORV_NH_LOSS_CAP_PCT",
    "ZORV_DRAWDOWN_BRAKE_PCT",
    "ZORV_COMPOUND_ALERT_SATS",
    "ZORV_BUDGET_DAYS",
    "ZORV_FUNDING_SPLIT",
    "ZORV_KRYPTEX_SATS",
    "ZORV_GPU_SATS_PER_DAY",
    "ZORV_MIN_MARGIN_PCT",
    "ZORV_HARD_CEILING",
    "ZORV_MARKET_FLOOR",
    "ZORV_PARK_PRICE",
    "ZORV_MIN_SPEED_THS",
    "ZORV_MIN_MINERS",
    "ZORV_MIN_VOLUME_SATS",
    "ZORV_MAX_DAILY_LOSS_USD",
    "ZORV_MAX_DAILY_LOSS_SATS",
    "ZORV_UPDATE_NOTICE",
    "ZORV_KILL_STOPS_RENTALS",
    "ZORV_BRAIINS_KEY",
    "ZORV_BRAIINS_BUDGET_SAT",
    "ZORV_BRAIINS_DAILY_CAP_SAT",
    "ZORV_BRAIINS_SPEED_PH",
    "ZORV_BRAIINS_POOL_URL",
    "ZORV_BRAIINS_WORKER",
    "ZORV_BRAIINS_FEE_PCT",
    "ZORV_MRR_KEY",
    "ZORV_MRR_SECRET",
    "ZORV_MRR_AUTORENT",
    "ZORV_MRR_MAX_RENTALS",
    "ZORV_MRR_MAX_SATS_RENTAL",
    "ZORV_MRR_MAX_SATS_DAY",
    "ZORV_MRR_MAX_RENTS_DAY",
    "ZORV_MRR_MIN_HOURS",
    "ZORV_MRR_MAX_HOURS",
    "ZORV_MRR_MIN_PHS",
    "ZORV_MRR_BUDGET_SATS",
    "ZORV_MRR_FEE_PCT",
    "ZORV_MRR_WORKER",
    "ZORV_MRR_PROFILE",
    "ZORV_MRR_PROFILE_ALGO",
    "ZORV_CLORE_KEY",
    "ZORV_CLORE_AUTORENT",
    "ZORV_CLORE_AUTOBID",
    "ZORV_CLORE_AUTOSTOP",
    "ZORV_CLORE_MAX_SATS_DAY",
    "ZORV_CLORE_BUDGET_SATS_DAY",
    "ZORV_CLORE_MAX_RENTALS",
    "ZORV_CLORE_MAX_CREATES_DAY",
    "ZORV_CLORE_MAX_GPUS",
    "ZORV_CLORE_MIN_MARGIN_PCT",
    "ZORV_CLORE_MIN_RELIABILITY",
    "ZORV_CLORE_FP8_READY",
    "ZORV_CLORE_HOLD_HOURS",
    "ZORV_CLORE_COIN",
    "ZORV_CLORE_WORKER",
    "ZORV_HIVE_RIG_ID",
    "ZORV_HIVE_RIG_PASSWORD",
    "ZORV_HIVE_FARM_HASH",
    "ZORV_HIVE_IMAGE",
    "ZORV_VAST_KEY",
    "ZORV_VAST_PAUSED",
    "ZORV_VAST_AUTORENT",
    "ZORV_VAST_MAX_GPUS",
    "ZORV_VAST_MAX_RENTALS",
    "ZORV_VAST_MAX_USD_HOUR",
    "ZORV_VAST_MAX_RENTALS_DAY",
    "ZORV_VAST_MIN_CREDIT_USD",
    "ZORV_VAST_RUNWAY_HOURS",
    "ZORV_VAST_VERIFIED_ONLY",
    "ZORV_VAST_MIN_RELIABILITY",
    "ZORV_VAST_MIN_RENTAL_THS",
    "ZORV_GPU_HOST_RATES",
    "ZORV_FARM_WORKERS",
    "ZORV_FARM_BEFORE_SATS",
    "ZORV_VAST_COUNTRIES",
    "ZORV_VAST_SKIP_COUNTRIES",
    "ZORV_VAST_MIN_STAY_PCT",
    "ZORV_VAST_BID_HEADROOM_PCT",
    "ZORV_VAST_ONDEMAND",
    "ZORV_PEARL_FP8_HEIGHT",
    "ZORV_GPU_FORK_READY_ONLY",
    "ZORV_OCTA_KEY",
    "ZORV_OCTA_AUTORENT",
    "ZORV_OCTA_PAUSED",
    "ZORV_RENTAL_CPU_XMR",
    "ZORV_OCTA_MAX_RENTALS",
    "ZORV_OCTA_MAX_GPUS",
    "ZORV_OCTA_MAX_USD_DAY",
    "ZORV_OCTA_MAX_RENTALS_DAY",
    "ZORV_OCTA_MIN_CREDIT_USD",
    "ZORV_OCTA_MIN_MARGIN_PCT",
    "ZORV_OCTA_PAY_FLOOR_PCT",
    "ZORV_PACKET_API_KEY",
    "SALAD_API_KEY",
    "SALAD_ORGANIZATION",
    "SALAD_PROJECT",
    "SALAD_AUTORENT",
    "SALAD_PAUSED",
    "SALAD_MAX_RENTALS",
    "SALAD_MAX_USD_DAY",
    "SALAD_MAX_RENTALS_DAY",
    "SALAD_MIN_MARGIN_PCT",
    "SALAD_PAY_FLOOR_PCT",
    "SALAD_LEARN_DAYS",
    "SALAD_LEARN_MIN_MARGIN_PCT",
    "SALAD_LEARN_PAY_FLOOR_PCT",
    "SALAD_LEARN_MAX_RENTALS",
    "SALAD_LEARN_MAX_USD_DAY",
    "ZORV_NTFY_TOPIC",
    "ZORV_GMAIL_USER",
    "ZORV_GMAIL_APP_PASSWORD",
    "ZORV_ALERT_TO",
    "ZORV_EMAIL_MAX_PER_HOUR",
    "ZORV_WEBHOOK_URL",
    "ZORV_PELKAT",
    "ZORV_PELKAT_KEY",
    "ZORV_PELKAT_PORT",
    "ZORV_PELKAT_BIND",
    "ZORV_PELKAT_SHARED",
    "ZORV_PELKAT_TRUST_TS_HEADERS",
    "ZORV_PELKAT_LOG",
    "ZORV_FLEET",
    "ZORV_FLEET_POLL_SECS",
    "ZORV_FLEET_FOCUS_SECS",
    "ZORV_FLEET_TIMEOUT_SECS",
    "ZORV_FLEET_STALE_SECS",
    "ZORV_FLEET_DOWN_SECS",
    "ZORV_NO_INTRO",
    "ZORV_AUDIT_FILE",
    "ZORV_QUANT_DUMP",
    "NH_DEBUG_RAW",
    "ZORV_OFFLINE_PREVIEW",
};

// Clears every known setting for the test and puts the process environment back afterwards,
// and runs the test inside its own temp folder.
class SettingsTest : public ::testing::Test {
 protected:
  // Each name goes through clear, which saves the old value before unsetting it, so TearDown can
  // put it back.
  void SetUp() override {
    for (std::string_view name : KNOWN_SETTINGS) clear(name);
    // These two are not in KNOWN_SETTINGS, the first being a fleet site key and the second a
    // misspelling, so the loop above misses them.
    for (std::string_view name : {"ZORV_FLEET_SITE2_KEY", "ZORV_MAX_ORDRES"}) clear(name);
    // The events log and zorv_tuned.json are found through the working directory. Without this
    // step the tests would read and write them wherever the test program was started.
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
  }

  void TearDown() override {
    // Leaves the temp folder while dir_ still exists, before the environment is restored.
    chdir_.reset();
    for (const auto& [name, value] : saved_) {
      // A setting that was absent must be unset again. Writing an empty string instead would leave
      // it present, and env_get_raw could then tell the difference.
      if (value) {
        env_set(name, *value);
      } else {
        env_unset(name);
      }
    }
  }

  // Use this and set rather than env_unset and env_set in fixture tests. They save the old value
  // first, and a direct call would leave its change behind for later tests.
  void clear(std::string_view name) {
    remember(name);
    env_unset(name);
  }

  void set(std::string_view name, std::string_view value) {
    remember(name);
    env_set(name, value);
  }

  // Gives "" when no log has been written, so a test can compare contents without checking for the
  // file. Opening the file is just a probe for its existence; it is closed again before read_text
  // reads it.
  std::string events_log() const {
    const std::string path = dir_.file("zorv_events.log");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    std::fclose(f);
    return test::read_text(path);
  }

  // Declared before chdir_, so it is destroyed after it: members go in reverse order, and the
  // folder must outlast the change of directory.
  test::TempDir dir_;

 private:
  void remember(std::string_view name) {
    const std::string key(name);
    // The first call for a name wins. If a test sets ZORV_MAX_ORDERS to 3 and later to 4, the
    // value kept is the one from before the test, not 3.
    if (!saved_.contains(key)) saved_[key] = env_get_raw(name);
  }

  // Old value by name, with nullopt for a setting that was not in the environment.
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<test::ScopedChdir> chdir_;
};

// ---- Tables ----

TEST(SettingsTables, CountsOrderAndCoverage) {
  // The sizes are pinned on purpose to make a changed table show up here. The 152 schema names
  // must also match the size checked in the schema tests.
  EXPECT_EQ(LIMITS.size(), 76u);
  EXPECT_EQ(CODE_BOUNDS.size(), 3u);
  EXPECT_EQ(NUMERIC_SETTINGS.size(), 82u);
  EXPECT_EQ(KNOWN_SETTINGS.size(), 199u);
  EXPECT_EQ(std::size(kSchemaNames), 152u);

  EXPECT_TRUE(std::is_sorted(KNOWN_SETTINGS.begin(), KNOWN_SETTINGS.end()));
  // Looking for equal neighbours finds all duplicates only because the line above has shown that
  // the table is sorted. NUMERIC_SETTINGS is not in byte order, so its duplicates are found
  // through a set instead.
  EXPECT_EQ(std::adjacent_find(KNOWN_SETTINGS.begin(), KNOWN_SETTINGS.end()), KNOWN_SETTINGS.end());
  EXPECT_EQ(std::set<std::string_view>(NUMERIC_SETTINGS.begin(), NUMERIC_SETTINGS.end()).size(),
            NUMERIC_SETTINGS.size());

  std::set<std::string_view> limit_names;
  for (const SettingBound& row : LIMITS) {
    EXPECT_TRUE(limit_names.insert(row.name).second) << row.name;
    EXPECT_NE(std::find(NUMERIC_SETTINGS.begin(), NUMERIC_SETTINGS.end(), row.name),
              NUMERIC_SETTINGS.end())
        << row.name;
    // A bounds row may leave one side open, but a row with neither limit would check nothing.
    EXPECT_TRUE(row.lowest || row.highest) << row.name;
  }
  std::vector<std::string_view> without_row;
  for (std::string_view name : NUMERIC_SETTINGS) {
    EXPECT_TRUE(is_known_setting(name)) << name;
    if (!limit_names.contains(name)) without_row.push_back(name);
  }
  // The numbers fit together: 76 distinct limit names all lie within the 82 numeric settings,
  // which leaves these six without a LIMITS row. They are still checked for being a number. A new
  // numeric setting needs a LIMITS row or a place in this list.
  EXPECT_THAT(without_row, ElementsAre("ZORV_BRAIINS_SPEED_PH", "ZORV_CLORE_FP8_READY",
                                       "ZORV_GPU_FORK_READY_ONLY", "ZORV_GPU_SATS_PER_DAY",
                                       "ZORV_PARK_PRICE", "ZORV_PEARL_FP8_HEIGHT"));
  for (std::string_view name : kSchemaNames) EXPECT_TRUE(is_known_setting(name)) << name;
  for (const SettingBound& row : CODE_BOUNDS) EXPECT_TRUE(is_known_setting(row.name));
  // The split and the port take their bounds from CODE_BOUNDS and have parsing of their own.
  // Listing one of these three in NUMERIC_SETTINGS would put it through the general number check,
  // where a split of "50%" is not a number.
  for (std::string_view name : {"ZORV_FUNDING_SPLIT", "ZORV_PELKAT_PORT", "ZORV_MRR_PROFILE"}) {
    EXPECT_EQ(std::find(NUMERIC_SETTINGS.begin(), NUMERIC_SETTINGS.end(), name),
              NUMERIC_SETTINGS.end())
        << name;
  }
  // The warning order is the listed order, which is not byte order.
  EXPECT_EQ(NUMERIC_SETTINGS.front(), "ZORV_BRAIINS_BUDGET_SAT");
  EXPECT_EQ(NUMERIC_SETTINGS.back(), "SALAD_PAY_FLOOR_PCT");
}

TEST(SettingsTables, BoundsLookup) {
  struct Case {
    std::string_view name;
    std::optional<double> lowest, highest;
    std::optional<std::string_view> source;
  };
  // The source tells which table answered: "LIMITS", "code" for CODE_BOUNDS, or nothing when the
  // setting has no bounds. An open side is nullopt. Names match by exact case, so the lower-case
  // spelling finds nothing.
  const Case cases[] = {
      {"ZORV_MAX_ORDERS", 1, 50, "LIMITS"},
      {"ZORV_MIN_MARGIN_PCT", 0, std::nullopt, "LIMITS"},
      {"ZORV_VAST_MAX_RENTALS_DAY", std::nullopt, 10000, "LIMITS"},
      {"ZORV_ORDER_SATS", 100000, 2.1e15, "LIMITS"},
      {"ZORV_VAST_MAX_USD_HOUR", 0.01, 10, "LIMITS"},
      {"ZORV_PELKAT_PORT", 1, 65535, "code"},
      {"ZORV_FUNDING_SPLIT", 0, 100, "code"},
      {"ZORV_BRAIINS_SPEED_PH", 1, std::nullopt, "code"},
      {"ZORV_PARK_PRICE", std::nullopt, std::nullopt, std::nullopt},
      {"zorv_max_orders", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const SettingBounds b = setting_bounds(c.name);
    EXPECT_EQ(b.lowest, c.lowest) << c.name;
    EXPECT_EQ(b.highest, c.highest) << c.name;
    EXPECT_EQ(b.source, c.source) << c.name;
  }
  // find_limit looks in LIMITS alone. The port has bounds, but they come from the other table, so
  // a caller that wants either must use setting_bounds.
  EXPECT_EQ(find_limit("ZORV_PELKAT_PORT"), nullptr);
}

// ---- Number rule and print rule ----

TEST(SettingsNumberRule, ParseTable) {
  // Outer white space, commas and underscores are dropped before parsing, but a space inside the
  // number is not, so "1 000" fails. The words for infinity and NaN are refused, as is
  // hexadecimal, and a number too large for a double gives nullopt rather than infinity. A percent
  // sign is not accepted here; the funding split deals with its own.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"1000", 1000},
      {" 1,000 ", 1000},
      {"\t1_000\n", 1000},
      {"1,000,000", 1000000},
      {"1_000_000", 1000000},
      {"1e3", 1000},
      {"1E3", 1000},
      {"-5", -5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5},
      {"0.0002", 0.0002},
      {"2.5e-3", 0.0025},
      {"\u00a01000\u3000", 1000},  // no-break and ideographic spaces are white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 000", std::nullopt},
      {"1e", std::nullopt},
      {"e3", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},  // overflows to infinity
      {"5%", std::nullopt},
      {"\u200b5", std::nullopt},  // zero-width space is not white space
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_number_text(text), expected) << "text: " << text;
  }
}

TEST(SettingsNumberRule, FormatTable) {
  // None of these values is printed with an exponent, not even 1e20 or 1e-7, and whole numbers
  // carry no ".0". The warnings depend on this: the upper bound 2.1e15 of ZORV_ORDER_SATS appears
  // there as 2100000000000000.
  const std::pair<double, std::string_view> cases[] = {
      {1000, "1000"},
      {-5, "-5"},
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {0.0002, "0.0002"},
      {0.55, "0.55"},
      {2.1e15, "2100000000000000"},
      {1e15, "1000000000000000"},
      {999999999999999, "999999999999999"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {100000000000, "100000000000"},
      {2.5, "2.5"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_number(value), expected) << value;
  }
}

TEST(SettingsText, TrimWhiteSpaceTable) {
  // Unicode white space is trimmed as well as ASCII, but the zero-width space and the byte order
  // mark are kept because they are not white space. A byte that is not valid UTF-8 also stays and
  // stops the trimming, so the spaces inside the two \xff bytes survive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\x0b", "x"},
      {"\u0085\u00a0\u1680x\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx", "\ufeffx"},
      {"   ", ""},
      {"", ""},
      {"\xff x \xff", "\xff x \xff"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(trim_ws(text), expected) << text;
  }
}

// ---- Start-up checks of number settings ----

TEST_F(SettingsTest, CheckNumberSettingTable) {
  // An absent value means the setting is cleared, which is a different case from an empty string.
  // An absent warning means the check must stay silent.
  struct Case {
    std::string_view name;
    std::optional<std::string_view> value;
    std::optional<std::string_view> warning;
  };
  // Unset, blank, sealed and non-UTF-8 values give no warning. Other text must parse first and is
  // then held against the bounds, which are themselves allowed: 1 and 50 pass for ZORV_MAX_ORDERS,
  // 0 and 51 do not. The warning shows the trimmed text as typed, so " 1,000 " appears as 1,000.
  // It is cut to 24 characters, not bytes: 26 two-byte letters are shown as 24 whole letters.
  const Case cases[] = {
      {"ZORV_MAX_ORDERS", std::nullopt, std::nullopt},
      {"ZORV_MAX_ORDERS", "", std::nullopt},
      {"ZORV_MAX_ORDERS", "   ", std::nullopt},
      {"ZORV_MAX_ORDERS", "0",
       "setting ZORV_MAX_ORDERS=0 is below the lowest ZORV accepts (1) - ZORV is using 1 until "
       "fixed"},
      {"ZORV_MAX_ORDERS", "50", std::nullopt},
      {"ZORV_MAX_ORDERS", "1", std::nullopt},
      {"ZORV_MAX_ORDERS", "51",
       "setting ZORV_MAX_ORDERS=51 is above the highest ZORV accepts (50) - ZORV is using 50 "
       "until fixed"},
      {"ZORV_MAX_ORDERS", " 1,000 ",
       "setting ZORV_MAX_ORDERS=1,000 is above the highest ZORV accepts (50) - ZORV is using 50 "
       "until fixed"},
      {"ZORV_ORDER_SATS", "9e15",
       "setting ZORV_ORDER_SATS=9e15 is above the highest ZORV accepts (2100000000000000) - ZORV "
       "is using 2100000000000000 until fixed"},
      {"ZORV_VAST_MAX_USD_HOUR", "0.001",
       "setting ZORV_VAST_MAX_USD_HOUR=0.001 is below the lowest ZORV accepts (0.01) - ZORV is "
       "using 0.01 until fixed"},
      {"ZORV_MIN_MARGIN_PCT", "999", std::nullopt},
      {"ZORV_VAST_MAX_RENTALS_DAY", "-5", std::nullopt},
      {"ZORV_PARK_PRICE", "abc",
       "setting ZORV_PARK_PRICE=abc is not a number - ZORV stays watch-only (no trading) until it "
       "is fixed"},
      {"ZORV_PARK_PRICE", "-3", std::nullopt},  // no bounds row
      {"ZORV_MAX_ORDERS", "1234567890123456789012345678901234567890x",
       "setting ZORV_MAX_ORDERS=123456789012345678901234 is not a number - ZORV stays watch-only "
       "(no trading) until it is fixed"},
      {"ZORV_MAX_ORDERS",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9",
       "setting ZORV_MAX_ORDERS=\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 is not a "
       "number - ZORV stays watch-only (no trading) until it is fixed"},
      {"ZORV_MAX_ORDERS", "dpapi:00ff", std::nullopt},
      {"ZORV_MAX_ORDERS", "  dpapi:00ff", std::nullopt},
      {"ZORV_MAX_ORDERS", "\xff\xfe", std::nullopt},  // not UTF-8 counts as absent
      // Not in NUMERIC_SETTINGS, but the one-setting check reads whatever it is given.
      {"ZORV_FUNDING_SPLIT", "abc",
       "setting ZORV_FUNDING_SPLIT=abc is not a number - ZORV stays watch-only (no trading) until "
       "it is fixed"},
  };
  for (const Case& c : cases) {
    if (c.value) {
      set(c.name, *c.value);
    } else {
      clear(c.name);
    }
    const auto got = check_number_setting(c.name);
    if (c.warning) {
      EXPECT_EQ(got, std::optional<std::string>(*c.warning))
          << c.name << "=" << c.value.value_or("");
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name << "=" << c.value.value_or("");
    }
    // Leaves the next row a clean start, since several rows use the same name.
    clear(c.name);
  }
}

TEST_F(SettingsTest, NumberSettingWarningsKeepListOrder) {
  set("SALAD_MAX_RENTALS", "0");
  set("ZORV_MAX_ORDERS", "abc");
  set("ZORV_BRAIINS_FEE_PCT", "60");
  set("ZORV_FUNDING_SPLIT", "abc");  // has its own parsing: not checked here
  // The SALAD setting was set first but is reported last, because the warnings follow
  // NUMERIC_SETTINGS and not the order of setting. The two kinds of warning are mixed in that one
  // order; they are not grouped.
  EXPECT_THAT(
      number_setting_warnings(),
      ElementsAre("setting ZORV_BRAIINS_FEE_PCT=60 is above the highest ZORV accepts (50) - ZORV "
                  "is using 50 until fixed",
                  "setting ZORV_MAX_ORDERS=abc is not a number - ZORV stays watch-only (no "
                  "trading) until it is fixed",
                  "setting SALAD_MAX_RENTALS=0 is below the lowest ZORV accepts (1) - ZORV is "
                  "using 1 until fixed"));
}

TEST_F(SettingsTest, NonNumberListAndWatchOnlyText) {
  EXPECT_THAT(list_non_number_settings(), IsEmpty());
  set("ZORV_PARK_PRICE", "abc");
  set("ZORV_FUNDING_SPLIT", "abc");
  set("ZORV_MAX_ORDERS", "dpapi:abcd");
  set("ZORV_ORDER_SATS", "9e15");  // out of bounds is not "not a number"
  set("ZORV_MIN_MINERS", " ");
  // The three answers separate the cases: text that does not parse is reported, while a sealed
  // value and a blank one are not. A sealed value can't be judged from its text, so it must not
  // force watch-only by itself.
  EXPECT_TRUE(is_not_a_number_setting("ZORV_PARK_PRICE"));
  EXPECT_FALSE(is_not_a_number_setting("ZORV_MAX_ORDERS"));
  EXPECT_FALSE(is_not_a_number_setting("ZORV_MIN_MINERS"));
  EXPECT_THAT(list_non_number_settings(), ElementsAre("ZORV_PARK_PRICE"));
  EXPECT_EQ(watch_only_warning(list_non_number_settings()),
            "WATCH-ONLY until fixed: ZORV_PARK_PRICE in zorv.env is not a number. ZORV will not "
            "trade on a guess at a limit - fix zorv.env and restart.");

  set("ZORV_BUDGET_DAYS", "seven");
  // The setting added last comes first in the list, so the order does not depend on when values
  // were set. With two names the message changes from "is not a number" to "are not a number" and
  // joins the names with a comma.
  EXPECT_THAT(list_non_number_settings(), ElementsAre("ZORV_BUDGET_DAYS", "ZORV_PARK_PRICE"));
  EXPECT_EQ(watch_only_warning(list_non_number_settings()),
            "WATCH-ONLY until fixed: ZORV_BUDGET_DAYS, ZORV_PARK_PRICE in zorv.env are not a "
            "number. ZORV will not trade on a guess at a limit - fix zorv.env and restart.");
}

TEST_F(SettingsTest, NonNumberForcesWatchOnlyWithWarningOnlyWhenLive) {
  set("DRY_RUN", "0");
  set("NH_API_KEY", "key");
  set("NH_API_SECRET", "secret");
  set("NH_ORG_ID", "org");
  set("ZORV_PARK_PRICE", "abc");
  // Both names here are known, so the unknown-name scan adds nothing and the output checked below
  // holds number warnings alone.
  const std::string env_text = "DRY_RUN=0\nZORV_PARK_PRICE=abc\n";

  CoreSettings core = read_core_settings();
  // The rest of the test means nothing unless trading starts out live. This needs DRY_RUN to be
  // exactly "0"; the bad park price does not change watch_only while the settings are being read.
  ASSERT_FALSE(core.watch_only);
  ::testing::internal::CaptureStdout();
  show_startup_setting_warnings(env_text);
  // Takes the flag by reference and switches it on, and also returns the names that caused it. The
  // call comes after the start-up warnings, so the console shows the problem first and its
  // consequence second.
  const auto names = force_watch_only_for_non_numbers(core.watch_only);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(core.watch_only);
  EXPECT_THAT(names, ElementsAre("ZORV_PARK_PRICE"));
  const std::string nan_line =
      "setting ZORV_PARK_PRICE=abc is not a number - ZORV stays watch-only (no trading) until it "
      "is fixed";
  const std::string watch_line =
      "WATCH-ONLY until fixed: ZORV_PARK_PRICE in zorv.env is not a number. ZORV will not trade "
      "on a guess at a limit - fix zorv.env and restart.";
  // The whole output is compared, which also proves that nothing is printed twice.
  EXPECT_EQ(out, "WARNING: " + nan_line + "\nWARNING: " + watch_line + "\n");
  const std::string log = events_log();
  // In the log the same text follows the time and one space. The "WARNING: " prefix belongs to the
  // console alone, as the last check on the log confirms.
  EXPECT_NE(log.find(" " + nan_line + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" " + watch_line + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING: "), std::string::npos);

  // Already watch-only: forced silently.
  bool watch_only = true;
  ::testing::internal::CaptureStdout();
  // The names are still returned when the flag was already on, so a caller can show them. Just the
  // message is left out, because nothing has changed for the user.
  EXPECT_THAT(force_watch_only_for_non_numbers(watch_only), ElementsAre("ZORV_PARK_PRICE"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(watch_only);

  // Nothing wrong: nothing changes.
  clear("ZORV_PARK_PRICE");
  watch_only = false;
  // With no bad number the flag keeps the value it came with. The function can switch watch-only
  // on, but here it must leave a live run live.
  EXPECT_THAT(force_watch_only_for_non_numbers(watch_only), IsEmpty());
  EXPECT_FALSE(watch_only);
}

TEST_F(SettingsTest, StartupWarningsNeedReadableEnvFile) {
  set("ZORV_MAX_ORDERS", "0");
  // nullopt stands for an env file that could not be read, and it silences the number checks too,
  // although those read the environment. An empty string is different: it is a file that was read
  // and has no lines.
  EXPECT_THAT(startup_setting_warnings(std::nullopt), IsEmpty());
  // Unknown names are reported before number problems. The misspelled line and the value 0 are
  // separate findings, since the number check looks at the environment and not at this text.
  EXPECT_THAT(startup_setting_warnings("ZORV_MAX_ORDRES=2\n"),
              ElementsAre("setting ZORV_MAX_ORDRES is not one ZORV knows - did you mean "
                          "ZORV_MAX_ORDERS? (it is ignored until fixed)",
                          "setting ZORV_MAX_ORDERS=0 is below the lowest ZORV accepts (1) - ZORV "
                          "is using 1 until fixed"));
}

// ---- Unknown names ----

TEST(SettingsNames, EditDistanceTable) {
  struct Case {
    std::string_view a, b;
    size_t distance;
  };
  // Distance counts inserted, removed and replaced characters. Two swapped letters therefore cost
  // 2, as in ORDRES against ORDERS, and letters that differ in case cost 1 each. Characters are
  // counted rather than bytes, so an accented letter against a plain one is 1 although it takes
  // two bytes.
  const Case cases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"kitten", "sitting", 3},
      {"ZORV_MAX_ORDRES", "ZORV_MAX_ORDERS", 2},
      {"abc", "ABC", 3},
      {"\u00e9", "e", 1},             // one character, two bytes
      {"\u65e5\u672c", "\u65e5", 1},  // three-byte characters
      {"a\U0001F600b", "ab", 1},
      {"flaw", "lawn", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The result must not depend on which name is given first.
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(SettingsNames, ClosestNameTiesGoToByteOrder) {
  // One added letter turns the text into a known name, so the distance is 1.
  const auto [name, distance] = closest_setting_name("SALAD_AP");
  EXPECT_EQ(name, "SALAD_API");
  EXPECT_EQ(distance, 1u);
  // ZORV_SCRIPT_2 is at distance 1 of both ZORV_SCRIPT_0 and ZORV_SCRIPT_1.
  EXPECT_EQ(closest_setting_name("ZORV_SCRIPT_2"),
            (std::pair<std::string_view, size_t>{"ZORV_SCRIPT_0", 1}));
  // A known name is its own nearest name at distance 0. The function does not leave out exact
  // matches.
  EXPECT_EQ(closest_setting_name("DRY_RUN").second, 0u);
}

// The nearest-name search looks only at names of about the same length and rules most out by
// their letters: it must pick what a plain walk over every known name picks.
TEST(SettingsNames, SuggestionIsTheFirstNearestKnownName) {
  // Slow reference version of the suggestion, which the faster search is compared with. The strict
  // comparison keeps the first name found on a tie, and as the table is sorted that is the lowest
  // in byte order.
  const auto plain_walk = [](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> best;
    // Starting at 4 lets through distances up to 3, and a name at distance 4 or more leaves the
    // result empty. It must match the limit used by the scan.
    size_t best_distance = 4;
    for (std::string_view known : KNOWN_SETTINGS)
      if (const size_t d = edit_distance(name, known); d < best_distance) {
        best = std::string(known);
        best_distance = d;
      }
    return best;
  };
  // The edits change the length and the letters in different ways to put both shortcuts of the
  // search to work. Adding four characters goes past the limit of 3 from the original name, though
  // another known name may still be near. The last edit makes three changes at once: one letter
  // added in front, one removed from the middle and one added at the end.
  const std::function<std::string(std::string)> edits[] = {
      [](std::string s) { return s.substr(1); },
      [](std::string s) { return s.substr(0, s.size() - 3); },
      [](std::string s) { return s + "_XY"; },
      [](std::string s) { return s + "_XYZW"; },
      [](std::string s) { return s.replace(s.size() / 2, 2, "QQ"); },
      [](std::string s) { return "Z" + s.replace(s.size() / 2, 1, "") + "_"; },
  };
  size_t suggested = 0;
  // Taking every second name of 199 gives 100 names, and six edits of each make 600 texts. Each of
  // them is compared with the full walk, so the step of 2 halves the work.
  for (size_t i = 0; i < KNOWN_SETTINGS.size(); i += 2)
    for (const auto& edit : edits) {
      const std::string name = edit(std::string(KNOWN_SETTINGS[i]));
      const std::vector<UnknownSetting> found = scan_unknown_settings(name + "=1");
      if (found.empty()) continue;  // the edit made a known name, or no setting name at all
      EXPECT_EQ(found[0].suggestion, plain_walk(name)) << name;
      // Adds 1 when a suggestion was made and 0 when there was none.
      suggested += found[0].suggestion.has_value();
    }
  // Guards against a test that passes for nothing. If the scan stopped finding names, the loop
  // would skip them all, and two empty results also compare equal.
  EXPECT_GT(suggested, 200u);
}

TEST(SettingsNames, FleetSiteKeyPattern) {
  // Between ZORV_FLEET_ and _KEY there must be at least one character, made up of capital letters
  // and digits. A further underscore, a hyphen or a lower-case letter breaks the pattern, which is
  // why SITE2 matches and SITE_2 does not.
  const std::pair<std::string_view, bool> cases[] = {
      {"ZORV_FLEET_SITE2_KEY", true},  {"ZORV_FLEET_A_KEY", true},
      {"ZORV_FLEET_NORTH1_KEY", true}, {"ZORV_FLEET_SITE_2_KEY", false},
      {"ZORV_FLEET__KEY", false},      {"ZORV_FLEET_KEY", false},
      {"ZORV_FLEET_site_KEY", false},  {"ZORV_FLEET_SITE2_KEYS", false},
      {"ZORV_FLEET_S-1_KEY", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_fleet_site_key(name), expected) << name;
}

TEST(SettingsNames, UnknownNameScanTable) {
  struct Case {
    std::string_view env_text;
    std::vector<std::string> warnings;
  };
  // Shared by several rows below, where the same misspelling appears with other spacing, line
  // endings and neighbours.
  const std::string ordres =
      "setting ZORV_MAX_ORDRES is not one ZORV knows - did you mean ZORV_MAX_ORDERS? (it is "
      "ignored until fixed)";
  // A name is reported once, at the place where it first appears, however many lines repeat it.
  // Comments, lines without "=" and names that do not look like settings are passed over. Fleet
  // site keys are accepted by pattern, and ZORV_FLEET_FARM_A_KEY by being a known name, which is
  // why FARM_B gets it as a suggestion. Without a near name the message ends in "(it is ignored)".
  const Case cases[] = {
      {"ZORV_MAX_ORDRES=2\n", {ordres}},
      {"ZORV_MAX_ORDRES=2\r\nZORV_MAX_ORDRES=3\r\n", {ordres}},
      {"  ZORV_MAX_ORDRES  =  2", {ordres}},
      {"ZORV_MAX_ORDERS=2\nDRY_RUN=0\n", {}},
      {"# ZORV_MAX_ORDRES=2\n\n   \n", {}},
      {"ZORV_MAX_ORDRES\n", {}},                 // no "=": not a setting line
      {"zorv_max_ordres=2\nZorv_MAX=1\n", {}},   // lower-case letters
      {"AB_=1\nNOUNDERSCORE=1\nA-B_C=1\n", {}},  // short, no "_", other characters
      {"ZORV_FLEET_SITE2_KEY=abc\nZORV_FLEET_FARM_A_KEY=x\n", {}},
      {"ZORV_FLEET_SITE_2_KEY=abc\n",
       {"setting ZORV_FLEET_SITE_2_KEY is not one ZORV knows (it is ignored)"}},
      {"ZORV_FLEET__KEY=abc\n", {"setting ZORV_FLEET__KEY is not one ZORV knows (it is ignored)"}},
      {"ZORV_FLEET_FARM_B_KEY=abc\n",
       {"setting ZORV_FLEET_FARM_B_KEY is not one ZORV knows - did you mean "
        "ZORV_FLEET_FARM_A_KEY? (it is ignored until fixed)"}},
      {"QQQQ_QQQQQQQQ=1\n", {"setting QQQQ_QQQQQQQQ is not one ZORV knows (it is ignored)"}},
      {"FOO_BAR=1\nZORV_MAX_ORDRES=1\nFOO_BAR=2\n",
       {"setting FOO_BAR is not one ZORV knows (it is ignored)", ordres}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_unknown_settings(c.env_text), c.warnings) << c.env_text;
  }
  // The scan gives the name and the suggestion as separate fields; the warning texts above are
  // built on the same findings.
  EXPECT_EQ(scan_unknown_settings("ZORV_MAX_ORDRES=2"),
            (std::vector<UnknownSetting>{{"ZORV_MAX_ORDRES", "ZORV_MAX_ORDERS"}}));
}

TEST(SettingsNames, SuggestionNeedsDistanceThreeOrLess) {
  // Three edits away from ZORV_MAX_ORDERS: suggested; four: not.
  EXPECT_EQ(scan_unknown_settings("ZORV_MAX_ORDXXX=1")[0].suggestion,
            std::optional<std::string>("ZORV_MAX_ORDERS"));
  const auto far = closest_setting_name("ZORV_MAX_OXXXXX");
  // Confirms the example before it is used: the nearest known name really is past the limit, so
  // the missing suggestion below is due to distance.
  EXPECT_GE(far.second, 4u);
  EXPECT_EQ(scan_unknown_settings("ZORV_MAX_OXXXXX=1")[0].suggestion, std::nullopt);
}

TEST_F(SettingsTest, UnknownNameWarnedOnceOnConsoleAndInEventsLog) {
  // The bad name stands on two lines but must be reported once. The site key fits the fleet
  // pattern and must add no warning of its own.
  const std::string env_text = "ZORV_MAX_ORDRES=2\nZORV_MAX_ORDRES=2\nZORV_FLEET_SITE2_KEY=abc\n";
  ::testing::internal::CaptureStdout();
  show_startup_setting_warnings(env_text);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string text =
      "setting ZORV_MAX_ORDRES is not one ZORV knows - did you mean ZORV_MAX_ORDERS? (it is "
      "ignored until fixed)";
  EXPECT_EQ(out, "WARNING: " + text + "\n");
  const std::string log = events_log();
  // Stops the test if the log does not hold exactly one line, since the checks that follow take
  // the whole log as that line.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // Besides the text the line needs a space and a newline, which is the 2. Anything beyond that is
  // the time in front.
  ASSERT_GT(log.size(), text.size() + 2);
  EXPECT_TRUE(log.ends_with(" " + text + "\n")) << log;
  // The line starts with the RFC 3339 time in UTC.
  EXPECT_NE(log.substr(0, log.find(' ')).find("+00:00"), std::string::npos) << log;
}

TEST_F(SettingsTest, WarningWithLineBreakStaysOneLine) {
  set("ZORV_MAX_ORDERS", "a\nb");
  ::testing::internal::CaptureStdout();
  // An empty env text counts as a file that was read, so the number check runs and the bad value
  // from the environment is reported.
  show_startup_setting_warnings("");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The one line break allowed is the one that ends the message. A value written out unchanged
  // would split the warning in two and let a setting add a line of its own to the log.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const std::string log = events_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(SettingsTest, SettingIsSet) {
  set("ZORV_POOL_HOST", " \t ");
  // White space alone counts as not set, in the same way as a name that is absent.
  EXPECT_FALSE(setting_is_set("ZORV_POOL_HOST"));
  set("ZORV_POOL_HOST", " pool.example ");
  EXPECT_TRUE(setting_is_set("ZORV_POOL_HOST"));
  EXPECT_FALSE(setting_is_set("ZORV_ALERT_TO"));
}

// ---- Texts and flags ----

TEST_F(SettingsTest, TextAndFlagReaders) {
  EXPECT_EQ(read_env_text_or("ZORV_POOL_NAME", "ZORV pool"), "ZORV pool");
  set("ZORV_POOL_NAME", "  \u3000 ");
  // A value made of white space, including the wide ideographic space, falls back just as an unset
  // one does. Other text is returned trimmed.
  EXPECT_EQ(read_env_text_or("ZORV_POOL_NAME", "ZORV pool"), "ZORV pool");
  set("ZORV_POOL_NAME", "  my pool ");
  EXPECT_EQ(read_env_text_or("ZORV_POOL_NAME", "ZORV pool"), "my pool");

  // Expected answers of the three flag readers for one value, in the order env_flag_one,
  // env_flag_not_zero, env_flag_yes.
  struct Case {
    std::optional<std::string_view> value;
    bool one, not_zero, yes;
  };
  // All three readers trim first but treat odd values differently. The first accepts "1" alone.
  // The second is on for anything except "0", which includes unset, empty and "00". The third
  // wants "1" or a word such as yes, true or on in any case. Swapping one reader for another
  // therefore changes what an unset setting means.
  const Case cases[] = {
      {std::nullopt, false, true, false}, {"1", true, true, true},      {" 1 ", true, true, true},
      {"0", false, false, false},         {" 0 ", false, false, false}, {"00", false, true, false},
      {"yes", false, true, true},         {"TRUE", false, true, true},  {"On", false, true, true},
      {"", false, true, false},           {"2", false, true, false},
  };
  for (const Case& c : cases) {
    if (c.value) {
      set("ZORV_NO_INTRO", *c.value);
    } else {
      clear("ZORV_NO_INTRO");
    }
    const std::string label(c.value.value_or("<unset>"));
    EXPECT_EQ(env_flag_one("ZORV_NO_INTRO"), c.one) << label;
    EXPECT_EQ(env_flag_not_zero("ZORV_NO_INTRO"), c.not_zero) << label;
    EXPECT_EQ(env_flag_yes("ZORV_NO_INTRO"), c.yes) << label;
  }
  set("DRY_RUN", " 0");
  // No trimming here, unlike the flag readers: the space in front is enough to make the comparison
  // fail.
  EXPECT_FALSE(env_is_exactly("DRY_RUN", "0"));
  set("DRY_RUN", "0");
  EXPECT_TRUE(env_is_exactly("DRY_RUN", "0"));
}

// ---- CoreSettings ----

TEST_F(SettingsTest, CoreSettingsDefaults) {
  // The fixture has cleared all known settings, so these are the values of an empty environment.
  // It starts in watch-only with no credentials and nothing created automatically. Park price and
  // GPU income are absent rather than 0, so a caller can tell that they were not given.
  const CoreSettings s = read_core_settings();
  EXPECT_EQ(s.park_price, std::nullopt);
  EXPECT_EQ(s.gpu_sats_per_day, std::nullopt);
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.api_secret, "");
  EXPECT_EQ(s.org_id, "");
  EXPECT_THAT(s.order_ids, IsEmpty());
  EXPECT_EQ(s.market, std::nullopt);
  EXPECT_EQ(s.kryptex_sats, 0.0);
  EXPECT_EQ(s.funding_split, 100.0);
  EXPECT_EQ(s.budget_days, 7.0);
  EXPECT_TRUE(s.watch_only);
  EXPECT_FALSE(s.debug_raw);
  EXPECT_FALSE(s.auto_create);
  EXPECT_FALSE(s.credentials_present);
}

TEST_F(SettingsTest, CoreSettingsWatchOnlyOnlyLiveOnExactZero) {
  // Trading goes live for the exact text "0" and nothing else. Unset, empty, padded, "00", "false"
  // and bytes that are not UTF-8 all stay in watch-only, so a typing mistake can't start trading.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, true}, {"0", false}, {" 0", true}, {"0 ", true},   {"", true},
      {"false", true},      {"1", true},  {"00", true}, {"\xff", true},
  };
  for (const auto& [value, watch_only] : cases) {
    if (value) {
      set("DRY_RUN", *value);
    } else {
      clear("DRY_RUN");
    }
    EXPECT_EQ(read_core_settings().watch_only, watch_only) << value.value_or("<unset>");
  }
}

TEST_F(SettingsTest, CoreSettingsValues) {
  set("NH_API_KEY", " key ");
  set("NH_API_SECRET", "secret");
  set("NH_ORG_ID", "\xff\xfe");
  set("NH_ORDER_IDS", " a1 , ,b2,, a1 ,");
  set("NH_MARKET", "EU");
  set("ZORV_KRYPTEX_SATS", "-5");
  set("ZORV_PARK_PRICE", "0.42");
  set("ZORV_GPU_SATS_PER_DAY", "1,500");
  set("NH_DEBUG_RAW", "1");
  set("ZORV_AUTO_CREATE", " 1 ");
  const CoreSettings s = read_core_settings();
  EXPECT_EQ(s.api_key, " key ");  // not trimmed
  EXPECT_EQ(s.api_secret, "secret");
  EXPECT_EQ(s.org_id, "");  // not UTF-8 counts as unset
  // The list is split at commas, the parts are trimmed and the empty ones dropped. The order is
  // kept and the repeated a1 stays, so a caller that needs distinct ids must remove repeats
  // itself.
  EXPECT_THAT(s.order_ids, ElementsAre("a1", "b2", "a1"));
  EXPECT_EQ(s.market, std::optional<std::string>("EU"));
  // The -5 set above is raised to 0 instead of being passed on.
  EXPECT_EQ(s.kryptex_sats, 0.0);
  EXPECT_EQ(s.park_price, std::optional<double>(0.42));
  // Goes through the same number rule as other settings, so the comma in "1,500" is dropped.
  EXPECT_EQ(s.gpu_sats_per_day, std::optional<double>(1500));
  EXPECT_TRUE(s.debug_raw);
  EXPECT_TRUE(s.auto_create);
  // Key and secret are both there, but the organisation id is unreadable and counts as empty. That
  // one missing part is enough to report no credentials.
  EXPECT_FALSE(s.credentials_present);

  set("NH_DEBUG_RAW", " 1");
  set("NH_MARKET", "");
  set("ZORV_AUTO_CREATE", "yes");
  const CoreSettings t = read_core_settings();
  // The raw debug switch wants exactly "1", so the leading space turns it off. ZORV_AUTO_CREATE
  // was accepted with spaces around the 1 above, but "yes" does not switch it on. An empty market
  // reads as no market.
  EXPECT_FALSE(t.debug_raw);
  EXPECT_EQ(t.market, std::nullopt);
  EXPECT_FALSE(t.auto_create);
}

TEST_F(SettingsTest, CoreSettingsNumbersTable) {
  struct Case {
    std::string_view name;
    std::string_view value;
    // Picks the field to compare, so that one loop can serve several settings. Plain doubles are
    // wrapped in an optional to share the type with the fields that may be absent.
    std::function<std::optional<double>(const CoreSettings&)> field;
    std::optional<double> expected;
  };
  const auto park = [](const CoreSettings& s) { return s.park_price; };
  const auto gpu = [](const CoreSettings& s) { return s.gpu_sats_per_day; };
  const auto split = [](const CoreSettings& s) { return std::optional(s.funding_split); };
  const auto days = [](const CoreSettings& s) { return std::optional(s.budget_days); };
  // Three ways of handling a bad value meet here. Park price and GPU income become absent when
  // they are not above 0 or not a number. The split loses its percent signs and is held to 0 to
  // 100, so 150 gives 100, and text without a number falls back to 100. Budget days are held to 1
  // to 10, so 30 gives 10, and "abc" gives the default of 7.
  const Case cases[] = {
      {"ZORV_PARK_PRICE", "0", park, std::nullopt},
      {"ZORV_PARK_PRICE", "-1", park, std::nullopt},
      {"ZORV_PARK_PRICE", "abc", park, std::nullopt},
      {"ZORV_GPU_SATS_PER_DAY", "0", gpu, std::nullopt},
      {"ZORV_FUNDING_SPLIT", "50%", split, 50},
      {"ZORV_FUNDING_SPLIT", " 50%% ", split, 50},
      {"ZORV_FUNDING_SPLIT", "150", split, 100},
      {"ZORV_FUNDING_SPLIT", "-5", split, 0},
      {"ZORV_FUNDING_SPLIT", "abc", split, 100},
      {"ZORV_FUNDING_SPLIT", "", split, 100},
      {"ZORV_FUNDING_SPLIT", "%", split, 100},
      {"ZORV_BUDGET_DAYS", "0.5", days, 1},
      {"ZORV_BUDGET_DAYS", "30", days, 10},
      {"ZORV_BUDGET_DAYS", "3.5", days, 3.5},
      {"ZORV_BUDGET_DAYS", "abc", days, 7},
  };
  for (const Case& c : cases) {
    set(c.name, c.value);
    EXPECT_EQ(c.field(read_core_settings()), c.expected) << c.name << "=" << c.value;
    // Without this the last value would remain set while the next setting is tested.
    clear(c.name);
  }
}

// ---- TradingLimits ----

TEST_F(SettingsTest, TradingLimitsDefaults) {
  // Fields are not in the units of the settings. The fee is a fraction, so 0.03 stands for 3
  // percent, and the daily loss is in bitcoin, where 0.0002 is 20,000 satoshi.
  const TradingLimits t = load_trading_limits();
  EXPECT_EQ(t.pool_name, "ZORV pool");
  EXPECT_EQ(t.pool_host, "");
  EXPECT_EQ(t.pool_user, "");
  EXPECT_EQ(t.pool_pass, "x");
  EXPECT_EQ(t.min_margin_pct, 1.0);
  // Converted values are compared with a small tolerance, because scaling may round the last
  // digit. Fields that are taken over unscaled are compared exactly.
  EXPECT_DOUBLE_EQ(t.pool_fee, 0.03);
  EXPECT_EQ(t.max_orders, 1u);
  EXPECT_DOUBLE_EQ(t.order_limit_ehs, 0.001);
  EXPECT_EQ(t.order_sats, 205000);
  EXPECT_EQ(t.max_order_sats, 1000000);
  EXPECT_DOUBLE_EQ(t.max_limit_ehs, 0.005);
  EXPECT_DOUBLE_EQ(t.max_daily_loss_btc, 0.0002);
  EXPECT_DOUBLE_EQ(t.min_speed_ehs, 0.001);
  EXPECT_EQ(t.min_miners, 5);
  EXPECT_EQ(t.min_volume_sats, 200.0);
  EXPECT_EQ(t.hard_ceiling, 0.55);
  EXPECT_EQ(t.market_floor, 0.4);
  EXPECT_EQ(t.pool_port, 3333u);
}

TEST_F(SettingsTest, TradingLimitsClampTable) {
  struct Case {
    std::string_view name;
    std::string_view value;
    // Integer fields are turned into doubles by the lambdas below, so whole and fractional limits
    // can share one table.
    std::function<double(const TradingLimits&)> field;
    double expected;
  };
  const auto max_orders = [](const TradingLimits& t) { return double(t.max_orders); };
  const auto order_sats = [](const TradingLimits& t) { return double(t.order_sats); };
  const auto max_order_sats = [](const TradingLimits& t) { return double(t.max_order_sats); };
  const auto pool_port = [](const TradingLimits& t) { return double(t.pool_port); };
  const auto pool_fee = [](const TradingLimits& t) { return t.pool_fee; };
  const auto min_miners = [](const TradingLimits& t) { return double(t.min_miners); };
  const auto order_limit = [](const TradingLimits& t) { return t.order_limit_ehs; };
  const auto max_limit = [](const TradingLimits& t) { return t.max_limit_ehs; };
  const auto loss = [](const TradingLimits& t) { return t.max_daily_loss_btc; };
  const auto margin = [](const TradingLimits& t) { return t.min_margin_pct; };
  const auto ceiling = [](const TradingLimits& t) { return t.hard_ceiling; };
  // Whole-number settings drop their fraction, so 2.9 orders become 2 and port 4444.9 becomes
  // 4444. Values past a bound are moved to it: 99 orders become 50, and port 70000 becomes 65535.
  // Fees and speeds are held to their range and then scaled, so a fee of 80 gives 0.5 and 2000
  // TH/s gives 0.002 EH/s. 1e300 miners stop at the largest 64-bit integer instead of overflowing.
  const Case cases[] = {
      {"ZORV_MAX_ORDERS", "2.9", max_orders, 2},
      {"ZORV_MAX_ORDERS", "0", max_orders, 1},
      {"ZORV_MAX_ORDERS", "99", max_orders, 50},
      {"ZORV_MAX_ORDERS", "abc", max_orders, 1},
      {"ZORV_ORDER_SATS", "50000", order_sats, 100000},
      {"ZORV_ORDER_SATS", "250000.7", order_sats, 250000},
      {"ZORV_ORDER_SATS", "9e15", order_sats, 2.1e15},
      {"ZORV_MAX_ORDER_SATS", "2,000,000", max_order_sats, 2000000},
      {"ZORV_POOL_PORT", "70000", pool_port, 65535},
      {"ZORV_POOL_PORT", "0", pool_port, 1},
      {"ZORV_POOL_PORT", "4444.9", pool_port, 4444},
      {"ZORV_POOL_FEE_PCT", "80", pool_fee, 0.5},
      {"ZORV_POOL_FEE_PCT", "2", pool_fee, 0.02},
      {"ZORV_MIN_MINERS", "-3", min_miners, 0},
      {"ZORV_MIN_MINERS", "7.8", min_miners, 7},
      {"ZORV_MIN_MINERS", "1e300", min_miners, 9223372036854775807.0},
      {"ZORV_ORDER_LIMIT_THS", "500", order_limit, 0.001},
      {"ZORV_ORDER_LIMIT_THS", "2000", order_limit, 0.002},
      {"ZORV_MAX_LIMIT_THS", "10000", max_limit, 0.01},
      {"ZORV_MAX_DAILY_LOSS_SATS", "0", loss, 0},
      {"ZORV_MAX_DAILY_LOSS_SATS", "-1", loss, 0},
      {"ZORV_MAX_DAILY_LOSS_SATS", "50000", loss, 0.0005},
      {"ZORV_MIN_MARGIN_PCT", "999", margin, 999},
      {"ZORV_MIN_MARGIN_PCT", "-2", margin, 0},
      {"ZORV_HARD_CEILING", "0.6", ceiling, 0.6},
  };
  for (const Case& c : cases) {
    set(c.name, c.value);
    // The limits are loaded anew for each row. The shared record would not notice the changed
    // environment.
    EXPECT_DOUBLE_EQ(c.field(load_trading_limits()), c.expected) << c.name << "=" << c.value;
    clear(c.name);
  }
}

TEST_F(SettingsTest, TradingLimitsTexts) {
  set("ZORV_POOL_NAME", "   ");
  set("ZORV_POOL_HOST", " stratum.example.org ");
  set("ZORV_POOL_USER", "acct.worker");
  const TradingLimits t = load_trading_limits();
  // A name made of spaces gives the default, not an empty name.
  EXPECT_EQ(t.pool_name, "ZORV pool");
  EXPECT_EQ(t.pool_host, "stratum.example.org");
  EXPECT_EQ(t.pool_user, "acct.worker");
  EXPECT_EQ(t.pool_pass, "x");
}

TEST_F(SettingsTest, TradingLimitsBuiltOnceAndShared) {
  set("ZORV_MAX_ORDERS", "3");
  // Reads the environment now and makes the result the shared record. The reference is kept for
  // comparing addresses further down.
  const TradingLimits& rebuilt = rebuild_trading_limits_for_test();
  EXPECT_EQ(rebuilt.max_orders, 3u);
  set("ZORV_MAX_ORDERS", "4");
  // Has its full size before a thread starts, so the slots stay in place while the threads hold
  // references to them.
  std::vector<const TradingLimits*> seen(8);
  std::vector<std::thread> readers;
  // Each thread writes to a slot of its own, so the writes need no lock, and joining comes before
  // the slots are read. The slot is captured by reference and belongs to the vector, so it
  // outlives the lambda.
  for (auto& slot : seen) readers.emplace_back([&slot] { slot = &trading_limits(); });
  for (auto& r : readers) r.join();
  // Comparing addresses shows that all eight threads got the one record, not equal copies.
  for (const TradingLimits* p : seen) EXPECT_EQ(p, &rebuilt);
  EXPECT_EQ(trading_limits().max_orders, 3u);  // later changes are not seen

  // Replaces the shared record with one that has the new value. Code that took a reference earlier
  // keeps seeing the old limits until it asks again.
  const TradingLimits& again = rebuild_trading_limits_for_test();
  EXPECT_EQ(again.max_orders, 4u);
  EXPECT_EQ(rebuilt.max_orders, 3u);  // the earlier record stays valid
  clear("ZORV_MAX_ORDERS");
  // Builds the record once more without the setting. It outlives the test, and a later test in the
  // same process would otherwise find 4 orders.
  rebuild_trading_limits_for_test();
}

// ---- TunedParams ----

TEST(SettingsTuned, ParseTable) {
  // The prior is given in hours and stored in seconds: 0.25 becomes 900, 2.5 becomes 9000 and 48
  // becomes 172800. The span must be a whole number from 1 to 12, the prior a number from 0.25 to
  // 48, and by_hour a real boolean. One missing or bad field refuses the whole record, and no text
  // or number is converted to fit. Extra keys are ignored.
  const std::pair<std::string_view, std::optional<TunedParams>> cases[] = {
      {R"({"hour_span":12,"hour_prior_hours":0.25,"by_hour":false})", TunedParams{12, 900, false}},
      {R"({"hour_span":1,"hour_prior_hours":48,"by_hour":true,"hours":100,"wrote":"x"})",
       TunedParams{1, 172800, true}},
      {R"({"hour_span":3,"hour_prior_hours":2.5,"by_hour":true})", TunedParams{3, 9000, true}},
      {R"({"hour_span":13,"hour_prior_hours":3,"by_hour":true})", std::nullopt},
      {R"({"hour_span":0,"hour_prior_hours":3,"by_hour":true})", std::nullopt},
      {R"({"hour_span":2.5,"hour_prior_hours":3,"by_hour":true})", std::nullopt},
      {R"({"hour_span":-1,"hour_prior_hours":3,"by_hour":true})", std::nullopt},
      {R"({"hour_span":"3","hour_prior_hours":3,"by_hour":true})", std::nullopt},
      {R"({"hour_span":3,"hour_prior_hours":3,"by_hour":1})", std::nullopt},
      {R"({"hour_span":3,"hour_prior_hours":0.24,"by_hour":true})", std::nullopt},
      {R"({"hour_span":3,"hour_prior_hours":48.01,"by_hour":true})", std::nullopt},
      {R"({"hour_span":3,"hour_prior_hours":"3","by_hour":true})", std::nullopt},
      {R"({"hour_span":3,"by_hour":true})", std::nullopt},
      {R"([3, 3, true])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_tuned_params(text), expected) << text;
  }
}

TEST_F(SettingsTest, TunedParamsFromFileOrDefaults) {
  EXPECT_EQ(load_tuned_params(), std::nullopt);
  // Without a file the loader gives nothing, and the shared record falls back to its defaults,
  // where 10800 seconds are 3 hours.
  EXPECT_EQ(rebuild_tuned_params_for_test(), (TunedParams{3, 10800, true}));

  // The keys stand in another order than in the parse tests, which must make no difference.
  test::write_text(dir_.file("zorv_tuned.json"),
                   R"({"by_hour":false,"hour_prior_hours":0.25,"hour_span":12})");
  EXPECT_EQ(load_tuned_params(), (TunedParams{12, 900, false}));
  const TunedParams& cell = rebuild_tuned_params_for_test();
  EXPECT_EQ(cell, (TunedParams{12, 900, false}));
  // The reader hands out the same record that the rebuild returned, not a copy.
  EXPECT_EQ(&tuned_params(), &cell);

  test::write_text(dir_.file("zorv_tuned.json"), R"({"hour_span":13})");
  // The loader reads the file on each call and refuses the new contents at once, while the shared
  // record keeps the values from its last build.
  EXPECT_EQ(load_tuned_params(), std::nullopt);
  EXPECT_EQ(tuned_params(), (TunedParams{12, 900, false}));  // built once
  // A refused file gives the full set of defaults, not a mix with earlier values. This also leaves
  // the shared record at its defaults for the tests that follow.
  EXPECT_EQ(rebuild_tuned_params_for_test(), (TunedParams{3, 10800, true}));
}

TEST_F(SettingsTest, ReadEnvNumber) {
  EXPECT_EQ(read_env_number("ZORV_MAX_ORDERS"), std::nullopt);
  set("ZORV_MAX_ORDERS", "");
  EXPECT_EQ(read_env_number("ZORV_MAX_ORDERS"), std::nullopt);
  set("ZORV_MAX_ORDERS", " 1_000 ");
  EXPECT_EQ(read_env_number("ZORV_MAX_ORDERS"), std::optional<double>(1000));
  set("ZORV_MAX_ORDERS", "1\xff");
  // The bad byte makes the whole value count as absent; the 1 before it is not used.
  EXPECT_EQ(read_env_number("ZORV_MAX_ORDERS"), std::nullopt);
  set("ZORV_MAX_ORDERS", "0");
  // The second argument is what to use when there is no number. Here there is one, and 0 is raised
  // to the lowest allowed value of 1.
  EXPECT_EQ(read_bounded_number("ZORV_MAX_ORDERS", 1), 1.0);
  // The park price is unset and has no bounds, so the fallback comes back unchanged, even though
  // it is negative.
  EXPECT_EQ(read_bounded_number("ZORV_PARK_PRICE", -7), -7.0);
}

}  // namespace
}  // namespace zorv

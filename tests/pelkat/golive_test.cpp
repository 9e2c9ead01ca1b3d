// The go-live report: its JSON from given inputs, the dry-run watch start of an audit log, the
// kill switch's reason and the setting-name helpers.
#include "pelkat/golive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "platform/env.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Turns a UTC date and time into Unix seconds: at(1970, 1, 2, 1, 30) is 86400 + 3600 + 1800 =
// 91800. Nothing is range-checked.
int64_t at(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute) {
  return days_from_civil({year, month, day}) * 86400 + hour * 3600 + minute * 60;
}

// Every key of every market set, everything live, not dry-run, no kill switch.
GoLiveInputs all_open() {
  GoLiveInputs in;
  // Answers every name, so no market misses a key. Tests about keys replace this function.
  in.lookup = [](std::string_view) -> std::optional<std::string> { return "set"; };
  for (const auto& row : GO_LIVE_MARKETS) in.modes[std::string(row.market)] = "live";
  in.dry_run = false;
  in.env_found = true;
  in.now = at(2026, 3, 11, 10, 30);
  in.auto_create = in.mrr_autorent = in.clore_autorent = in.vast_autorent = true;
  in.octa_autorent = in.salad_autorent = true;
  in.braiins_budget_sat = 50000;
  return in;
}

// Returns a reference into doc, so the document must outlive it. Where the document is a
// temporary, the caller has to copy the result in the same statement.
const Json& market(const Json& doc, std::string_view name) {
  for (const auto& m : doc["markets"])
    if (m["market"] == name) return m;
  // An unknown name throws, which ends the test as failed instead of handing back a null entry.
  throw std::runtime_error("no market " + std::string(name));
}

TEST(GoLiveStatus, TopLevelKeysAndOrder) {
  // Default inputs: the report must come out complete even when nothing was filled in.
  GoLiveInputs in;
  const Json doc = golive_status_json(in);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The keys come in alphabetical order, and a key added to the report has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"dry_run", "kill_switch_reason", "kill_switch_tripped",
                                            "markets", "set_outside_zorv_env", "version",
                                            "watch_hours", "watch_hours_wanted",
                                            "watch_only_forced", "watch_since", "zorv_env_found"}));
  EXPECT_EQ(doc["version"], "1.10.2");
  EXPECT_TRUE(doc["watch_hours"].is_null());
  EXPECT_TRUE(doc["watch_since"].is_null());
  EXPECT_TRUE(doc["kill_switch_reason"].is_null());
  EXPECT_EQ(doc["kill_switch_tripped"], false);
  // Checked as text because a Json comparison takes 24 and 24.0 as equal, and the report must show
  // the decimal.
  const std::string text = write_json(doc);
  EXPECT_NE(text.find("\"watch_hours_wanted\":24.0"), std::string::npos) << text;
  // An ASSERT, since the loop below indexes seven entries.
  ASSERT_EQ(doc["markets"].size(), 7u);
  const std::vector<std::string> order = {"nicehash", "braiins", "mrr",  "clore",
                                          "vast",     "octa",    "salad"};
  for (size_t i = 0; i < order.size(); ++i) {
    const Json& m = doc["markets"][i];
    EXPECT_EQ(m["market"], order[i]);
    // No lookup: every key is missing, and no modes: every market is off.
    EXPECT_EQ(m["key_present"], false) << order[i];
    EXPECT_EQ(m["mode"], "off") << order[i];
    EXPECT_EQ(m["all_gates_open"], false) << order[i];
    EXPECT_EQ(m["build_allows_live"], true);
    // The first two markets, nicehash and braiins, have no autorent field at all; the other five
    // have one.
    EXPECT_EQ(m.contains("autorent"), i >= 2) << order[i];
  }
  // All the names of a market are listed, not just the first one missing.
  EXPECT_EQ(market(doc, "salad")["keys_missing"],
            Json::array({"SALAD_API_KEY", "SALAD_ORGANIZATION", "SALAD_PROJECT"}));
  EXPECT_EQ(market(doc, "vast")["name"], "Vast.ai");
}

TEST(GoLiveStatus, GatesAndNotes) {
  const std::string nh_note =
      "ZORV_AUTO_CREATE is not 1: live, ZORV manages the NiceHash orders you already have but "
      "starts no new one by itself";
  const std::string braiins_note =
      "ZORV_BRAIINS_BUDGET_SAT is not set: live, ZORV places no Braiins bid until it is";
  const std::string mrr_note = "ZORV_MRR_AUTORENT is not 1: live, ZORV rents no rig by itself";
  const std::string clore_note =
      "ZORV_CLORE_AUTORENT is not 1: live, ZORV raises bids on your Clore rentals but rents no "
      "new server by itself";
  const std::string vast_note =
      "ZORV_VAST_AUTORENT is not 1: live, ZORV rents no Vast.ai machine by itself";
  const std::string octa_note =
      "ZORV_OCTA_AUTORENT is not 1: live, ZORV rents no OctaSpace machine by itself";
  const std::string salad_note = "SALAD_AUTORENT is not 1: live, ZORV rents no Salad GPU by itself";

  // One change to the inputs of all_open() and its effect on one market. A note of nullopt means
  // that the market must have no notes.
  struct Case {
    const char* what;
    std::function<void(GoLiveInputs&)> change;
    std::string market;
    bool open;
    std::optional<std::string> note;
  };
  // The auto settings differ in effect. Without them nicehash, braiins, mrr and clore keep their
  // gates open and only get a note, while vast, octa and salad close and get one too. A gate
  // closed by mode, dry run, forced watch-only, kill switch or key adds no note.
  const std::vector<Case> cases = {
      {"all open", [](GoLiveInputs&) {}, "clore", true, std::nullopt},
      {"nicehash without auto-create", [](GoLiveInputs& in) { in.auto_create = false; }, "nicehash",
       true, nh_note},
      {"braiins budget 0", [](GoLiveInputs& in) { in.braiins_budget_sat = 0; }, "braiins", true,
       braiins_note},
      {"braiins budget negative", [](GoLiveInputs& in) { in.braiins_budget_sat = -1; }, "braiins",
       true, braiins_note},
      {"mrr without auto-rent", [](GoLiveInputs& in) { in.mrr_autorent = false; }, "mrr", true,
       mrr_note},
      {"clore without auto-rent", [](GoLiveInputs& in) { in.clore_autorent = false; }, "clore",
       true, clore_note},
      {"vast without auto-rent", [](GoLiveInputs& in) { in.vast_autorent = false; }, "vast", false,
       vast_note},
      {"octa without auto-rent", [](GoLiveInputs& in) { in.octa_autorent = false; }, "octa", false,
       octa_note},
      {"salad without auto-rent", [](GoLiveInputs& in) { in.salad_autorent = false; }, "salad",
       false, salad_note},
      {"salad in watch", [](GoLiveInputs& in) { in.modes["salad"] = "watch"; }, "salad", false,
       std::nullopt},
      {"salad with no mode", [](GoLiveInputs& in) { in.modes.erase("salad"); }, "salad", false,
       std::nullopt},
      {"dry run", [](GoLiveInputs& in) { in.dry_run = true; }, "nicehash", false, std::nullopt},
      {"forced watch-only", [](GoLiveInputs& in) { in.watch_only_forced = {"ZORV_BUDGET_DAYS"}; },
       "nicehash", false, std::nullopt},
      {"kill switch", [](GoLiveInputs& in) { in.kill_reason = "zorv_KILLED.flag"; }, "mrr", false,
       std::nullopt},
      {"blank key",
       [](GoLiveInputs& in) {
         // Only NH_ORG_ID is blank. A value of nothing but white space must count as a missing
         // key.
         in.lookup = [](std::string_view n) -> std::optional<std::string> {
           if (n == "NH_ORG_ID") return " \t ";
           return "set";
         };
       },
       "nicehash", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case, so that no change leaks into the next one.
    GoLiveInputs in = all_open();
    c.change(in);
    const Json doc = golive_status_json(in);
    const Json& m = market(doc, c.market);
    EXPECT_EQ(m["all_gates_open"], c.open) << c.what;
    // Compares the whole array: exactly this one note and no other.
    if (c.note)
      EXPECT_EQ(m["notes"], Json::array({*c.note})) << c.what;
    else
      EXPECT_TRUE(m["notes"].empty()) << c.what << ": " << write_json(m["notes"]);
  }

  GoLiveInputs in = all_open();
  // The table looked at nicehash only; here one forced setting must close the gates of all
  // markets.
  in.watch_only_forced = {"ZORV_BUDGET_DAYS"};
  const Json forced = golive_status_json(in);
  for (const auto& m : forced["markets"]) EXPECT_EQ(m["all_gates_open"], false) << m["market"];

  in = all_open();
  // Here the name is not set at all, unlike the blank value in the table, and the report must name
  // just that key.
  in.lookup = [](std::string_view n) -> std::optional<std::string> {
    if (n == "NH_API_SECRET") return std::nullopt;
    return "set";
  };
  // A copy, because the document is a temporary that ends with this statement.
  const Json nh = market(golive_status_json(in), "nicehash");
  EXPECT_EQ(nh["key_present"], false);
  EXPECT_EQ(nh["keys_missing"], Json::array({"NH_API_SECRET"}));
}

TEST(GoLiveStatus, WatchHours) {
  // The hours are dereferenced below without a check, so each row needs a value.
  struct Case {
    int64_t watched;
    std::optional<double> hours;
  };
  // Hours are cut, not rounded, to one decimal: 3 h 59 min is 3.98 and gives 3.9, 359 seconds give
  // 0.0 and 360 give 0.1. A start 100 seconds in the future gives 0.0, not a negative number.
  const std::vector<Case> cases = {
      {3 * 3600 + 59 * 60, 3.9}, {30, 0.0},  {0, 0.0},   {-100, 0.0},
      {26 * 3600 + 1800, 26.5},  {359, 0.0}, {360, 0.1}, {24 * 3600, 24.0},
  };
  for (const auto& c : cases) {
    GoLiveInputs in;
    in.now = at(2026, 3, 11, 10, 30);
    in.watch_start = in.now - c.watched;
    const Json doc = golive_status_json(in);
    // get<double>() would convert an integer silently, so the type is checked first: 0 and 24
    // hours must be floats as well.
    ASSERT_TRUE(doc["watch_hours"].is_number_float()) << c.watched;
    EXPECT_DOUBLE_EQ(doc["watch_hours"].get<double>(), *c.hours) << c.watched;
  }
  GoLiveInputs in;
  in.now = at(2026, 3, 11, 10, 30);
  // From 08:00 on the 10th to 10:30 on the 11th is 24 + 2.5 = 26.5 hours.
  in.watch_start = at(2026, 3, 10, 8, 0);
  const Json doc = golive_status_json(in);
  EXPECT_EQ(doc["watch_since"], "2026-03-10T08:00:00+00:00");
  EXPECT_NE(write_json(doc).find("\"watch_hours\":26.5"), std::string::npos);

  // A time that no four-digit year can show.
  in.watch_start = at(10000, 1, 1, 0, 0);
  // Only the text is dropped. The hours are still given, and they are 0.0 because this start lies
  // after now.
  EXPECT_TRUE(golive_status_json(in)["watch_since"].is_null());
  EXPECT_EQ(golive_status_json(in)["watch_hours"], 0.0);
  // The distance between these two values does not fit in int64_t, so a plain subtraction would
  // overflow. The check asks only for a float, not for a certain number.
  in.watch_start = std::numeric_limits<int64_t>::min();
  in.now = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(golive_status_json(in)["watch_since"].is_null());
  EXPECT_TRUE(golive_status_json(in)["watch_hours"].is_number_float());
}

// One audit record as a single line without its newline, which callers add, so that they can also
// test a last line with none. The time is taken as given, which lets cases pass text that is no
// time.
std::string start_line(std::string_view ts, std::string_view mode) {
  return write_json(Json{{"event_type", "START"},
                         {"mode", std::string(mode)},
                         {"seq", 1},
                         {"ts", std::string(ts)},
                         {"version", "1.10.2"}});
}

TEST(GoLiveWatchStart, EarliestDryRunStart) {
  const int64_t eight = at(2026, 3, 10, 8, 0);
  struct Case {
    const char* what;
    std::string text;
    std::optional<int64_t> start;
  };
  // The earliest start wins by time, not by place in the file. 10:00 at +02:00 equals 08:00 UTC. A
  // line that is not JSON is passed over and the next one still counts. START matters only in
  // event_type, and a missing, numeric or unreadable ts gives no start.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"two dry-run starts, later first",
       start_line("2026-03-10T20:00:00+00:00", "dry-run") + "\n" +
           start_line("2026-03-10T08:00:00Z", "dry-run") + "\n",
       eight},
      {"live start only", start_line("2026-03-10T08:00:00+00:00", "live") + "\n", std::nullopt},
      {"offset time", start_line("2026-03-10T10:00:00+02:00", "dry-run"), eight},
      {"not JSON, then a start",
       "{\"event_type\":\"START\",\n" + start_line("2026-03-10T08:00:00+00:00", "dry-run"), eight},
      {"START as another field",
       write_json(Json{{"event_type", "EVENT"},
                       {"kind", "START"},
                       {"mode", "dry-run"},
                       {"ts", "2026-03-01T00:00:00+00:00"}}),
       std::nullopt},
      {"no ts", write_json(Json{{"event_type", "START"}, {"mode", "dry-run"}}), std::nullopt},
      {"ts a number", write_json(Json{{"event_type", "START"}, {"mode", "dry-run"}, {"ts", 5}}),
       std::nullopt},
      {"ts not a time", start_line("yesterday", "dry-run") + "\n" + start_line("", "dry-run"),
       std::nullopt},
      {"CRLF lines", start_line("2026-03-10T08:00:00+00:00", "dry-run") + "\r\n", eight},
  };
  for (const auto& c : cases) EXPECT_EQ(earliest_dry_run_start(c.text), c.start) << c.what;
}

TEST(GoLiveWatchStart, RecordTime) {
  // Fractions go down to the whole second, also before 1970: 60.9 gives 60, and half a second
  // before the epoch gives -1, where cutting towards zero would give 0.
  EXPECT_EQ(record_time_secs(Json{{"ts", "1970-01-01T00:01:00.9+00:00"}}), 60);
  EXPECT_EQ(record_time_secs(Json{{"ts", "1969-12-31T23:59:59.5Z"}}), -1);
  EXPECT_EQ(record_time_secs(Json{{"ts", nullptr}}), std::nullopt);
  EXPECT_EQ(record_time_secs(Json::object()), std::nullopt);
  // A record that is no object must give no time instead of throwing.
  EXPECT_EQ(record_time_secs(Json::array()), std::nullopt);
}

// read_watch_start() and read_kill_reason() take no path, so the tests work inside a directory of
// their own. dir_ comes first because cd_ needs its path.
class GoLiveFiles : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
};

TEST_F(GoLiveFiles, AuditLogRead) {
  // A missing log is no error: it gives no start.
  EXPECT_EQ(read_watch_start(), std::nullopt);
  test::write_text(dir_.file("zorv_audit.jsonl"),
                   start_line("2026-03-10T08:00:00+00:00", "dry-run") + "\n");
  EXPECT_EQ(read_watch_start(), at(2026, 3, 10, 8, 0));
  // Not text as a whole: no watch start.
  test::write_text(dir_.file("zorv_audit.jsonl"),
                   start_line("2026-03-10T08:00:00+00:00", "dry-run") + "\n\xff\n");
  // The first line alone gave a start just above; one byte that is not UTF-8 now discards the
  // whole log.
  EXPECT_EQ(read_watch_start(), std::nullopt);
}

TEST_F(GoLiveFiles, KillReason) {
  // Without the flag file there is no reason, which is how callers see that the switch is not
  // tripped.
  EXPECT_EQ(read_kill_reason(), std::nullopt);
  test::write_text(dir_.file("zorv_KILLED.flag"), " \n ");
  // A blank flag still trips the switch, so the file's name stands in for the reason.
  EXPECT_EQ(read_kill_reason(), "zorv_KILLED.flag");
  test::write_text(dir_.file("zorv_KILLED.flag"), "  daily loss cap at 2026-03-10\n");
  EXPECT_EQ(read_kill_reason(), "daily loss cap at 2026-03-10");
  std::string long_text;
  // The limit counts characters, not bytes. These 100 groups are 300 characters in 400 bytes and
  // must be kept whole, and the 700 x after them are cut. A limit of 300 bytes would keep only 75
  // groups.
  for (int i = 0; i < 100; ++i) long_text += "\u00e9bc";  // 3 characters, 4 bytes
  long_text += std::string(700, 'x');
  test::write_text(dir_.file("zorv_KILLED.flag"), long_text);
  const auto reason = read_kill_reason();
  // The value is dereferenced below, so the test stops here without one.
  ASSERT_TRUE(reason);
  std::string want;
  for (int i = 0; i < 100; ++i) want += "\u00e9bc";
  EXPECT_EQ(*reason, want);
}

TEST_F(GoLiveFiles, AFlagThatCannotBeReadStillTrips) {
  // Mode 0 does not keep root from reading, so root needs another way to make the read fail.
  if (::geteuid() == 0) {
    // Root reads any file: a folder in the flag's place cannot be read as a file either.
    ::mkdir(dir_.file("zorv_KILLED.flag").c_str(), 0700);
  } else {
    test::write_text(dir_.file("zorv_KILLED.flag"), "secret reason");
    ::chmod(dir_.file("zorv_KILLED.flag").c_str(), 0);
  }
  // The result is the file's name, not nullopt: a flag that exists but cannot be read must not
  // look like a switch that never tripped.
  EXPECT_EQ(read_kill_reason(), "zorv_KILLED.flag");
}

TEST(GoLiveSettings, SetAndMissingNames) {
  test::EnvGuard guard({"ZORV_GOLIVE_T1", "ZORV_GOLIVE_T2", "ZORV_GOLIVE_T3"});
  // T1 is set but empty, T2 is not set. The difference matters below: an empty value counts as
  // set.
  env_set("ZORV_GOLIVE_T1", "");
  env_unset("ZORV_GOLIVE_T2");
  env_set("ZORV_GOLIVE_T3", "0");
  constexpr std::string_view names[] = {"ZORV_GOLIVE_T3", "ZORV_GOLIVE_T2", "ZORV_GOLIVE_T1"};
  // The names come back in the order of the list given, not sorted.
  EXPECT_EQ(set_setting_names(names),
            (std::vector<std::string>{"ZORV_GOLIVE_T3", "ZORV_GOLIVE_T1"}));
  // A value that is not UTF-8 drops its name from the result, so only T1 is left.
  env_set("ZORV_GOLIVE_T3", "\xff");
  EXPECT_EQ(set_setting_names(names), (std::vector<std::string>{"ZORV_GOLIVE_T1"}));

  // One name for each kind of answer: A has a value, B only a no-break space and a space, C is
  // empty, and any other name is not set.
  const SettingLookup lookup = [](std::string_view n) -> std::optional<std::string> {
    if (n == "A") return "x";
    if (n == "B") return "\u00a0 ";
    if (n == "C") return "";
    return std::nullopt;
  };
  constexpr std::string_view keys[] = {"D", "C", "B", "A"};
  // Here an empty value counts as missing, the opposite of set_setting_names(). The order of the
  // list is kept.
  EXPECT_EQ(missing_key_names(keys, lookup), (std::vector<std::string>{"D", "C", "B"}));
}

}  // namespace
}  // namespace zorv

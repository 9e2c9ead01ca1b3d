// Black-box runs of --golive-status: one line of JSON from the folder's files and settings,
// nothing written, no secret shown.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::run_zorv;

// Gives UTC seconds since 1970-01-01 as a plain sum with no range check. The time 10:30 adds 10 *
// 3600 + 30 * 60 = 37800 to the day's start. A caller that needs milliseconds multiplies by 1000
// itself.
int64_t at(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute) {
  return days_from_civil({year, month, day}) * 86400 + hour * 3600 + minute * 60;
}

// Counts the direct entries of the folder, subfolders as one each, without going into them. The
// iterator throws when the folder is missing, so a lost folder can't pass as an empty one.
size_t file_count(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Runs the report and checks the line's form: exit 0, one line, our compact key-ordered JSON.
Json golive(const test::TempDir& dir, const std::map<std::string, std::string>& env = {}) {
  const auto r = run_zorv({"--golive-status"}, dir.path(), env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Needed beside the newline check below: for empty output size() - 1 wraps round to npos, which
  // is also what find returns, so that check alone would pass.
  EXPECT_FALSE(r.out.empty());
  // The first newline must be the last character. A second line would put a newline earlier, and a
  // missing one gives npos; both fail.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  auto doc = parse_json(r.out);
  // ASSERT macros need a void function and this one returns a value, so a parse failure is
  // recorded by hand and an empty object goes back to the caller.
  if (!doc) {
    ADD_FAILURE() << "not JSON: " << r.out;
    return Json::object();
  }
  // Writing the parsed document again must give the same bytes, so stray spaces or another key
  // order in the output fail here even though they are valid JSON.
  EXPECT_EQ(write_json(*doc) + "\n", r.out);
  return *doc;
}

// The result is a reference into doc, so doc must outlive it; a temporary doc is good only within
// the same expression. An unknown name throws, which gtest reports as a failure of the test.
const Json& market(const Json& doc, std::string_view name) {
  for (const auto& m : doc["markets"])
    if (m["market"] == name) return m;
  throw std::runtime_error("no market " + std::string(name));
}

TEST(GoLiveRun, FreshFolder) {
  test::TempDir dir;
  const Json doc = golive(dir);
  EXPECT_EQ(doc["zorv_env_found"], false);
  EXPECT_EQ(doc["dry_run"], true);
  // With no dry-run start on record the hours are null, not 0, so "never watched" stays distinct
  // from "just started".
  EXPECT_TRUE(doc["watch_hours"].is_null());
  EXPECT_TRUE(doc["watch_since"].is_null());
  EXPECT_EQ(doc["watch_hours_wanted"], 24.0);
  EXPECT_EQ(doc["kill_switch_tripped"], false);
  EXPECT_TRUE(doc["kill_switch_reason"].is_null());
  EXPECT_EQ(doc["set_outside_zorv_env"], Json::array());
  EXPECT_EQ(doc["watch_only_forced"], Json::array());
  // Fatal on purpose: over an empty list the loop below would check nothing and pass.
  ASSERT_EQ(doc["markets"].size(), 7u);
  for (const auto& m : doc["markets"]) {
    EXPECT_EQ(m["all_gates_open"], false) << m["market"];
    EXPECT_EQ(m["key_present"], false) << m["market"];
    EXPECT_FALSE(m["keys_missing"].empty()) << m["market"];
  }
  // The list holds the names of the settings, in this order, and not their values.
  EXPECT_EQ(market(doc, "nicehash")["keys_missing"],
            Json::array({"NH_API_KEY", "NH_API_SECRET", "NH_ORG_ID"}));
  // The default modes.
  EXPECT_EQ(market(doc, "nicehash")["mode"], "live");
  EXPECT_EQ(market(doc, "salad")["mode"], "watch");
  EXPECT_EQ(market(doc, "braiins")["mode"], "off");
  // Nothing is written, not even the events log or a lock.
  EXPECT_EQ(file_count(dir.path()), 0u);
}

TEST(GoLiveRun, DryRunSetOutsideTheEnvFile) {
  test::TempDir dir;
  const std::string env =
      "DRY_RUN=0\nZORV_VAST_AUTORENT=1\nNH_API_KEY=nh-plain-key-4711\nNH_API_SECRET=nh-plain-"
      "secret-4711\nNH_ORG_ID=org-4711\n";
  test::write_text(dir.file("zorv.env"), env);
  const Json doc = golive(dir, {{"DRY_RUN", "0"}});
  // DRY_RUN is 0 in both places and is still listed: what counts is that it is set outside, not
  // that the two values differ.
  EXPECT_EQ(doc["set_outside_zorv_env"], Json::array({"DRY_RUN"}));
  EXPECT_EQ(doc["dry_run"], false);
  EXPECT_EQ(doc["zorv_env_found"], true);
  // Only DRY_RUN was given outside, so this true can only come from the env file's
  // ZORV_VAST_AUTORENT=1.
  EXPECT_EQ(market(doc, "vast")["autorent"], true);
  EXPECT_EQ(market(doc, "nicehash")["key_present"], true);
  // NiceHash is live by default: open, with the auto-create note.
  EXPECT_EQ(market(doc, "nicehash")["all_gates_open"], true);
  EXPECT_EQ(market(doc, "nicehash")["notes"].size(), 1u);
  // Sealing is off here: the env file stays as it was.
  EXPECT_EQ(test::read_text(dir.file("zorv.env")), env);

  // Both outside values now differ from the file, which says DRY_RUN=0 and auto-rent 1. That tells
  // which source wins, something the first run can't show.
  const Json both = golive(dir, {{"DRY_RUN", "1"}, {"ZORV_VAST_AUTORENT", ""}});
  EXPECT_EQ(both["set_outside_zorv_env"], Json::array({"DRY_RUN", "ZORV_VAST_AUTORENT"}));
  // The outside values win over the env file.
  EXPECT_EQ(both["dry_run"], true);
  EXPECT_EQ(market(both, "vast")["autorent"], false);
}

TEST(GoLiveRun, VastAutoRentComesFromTheVastLoaderAndNothingIsWritten) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_vast_state.json"), "{not json");
  // Spaces around the 1 are ignored, while the word "yes" in the next run does not switch
  // auto-rent on. Both runs meet the damaged memory file and must still report and exit with 0.
  EXPECT_EQ(market(golive(dir, {{"ZORV_VAST_AUTORENT", " 1 "}}), "vast")["autorent"], true);
  EXPECT_EQ(market(golive(dir, {{"ZORV_VAST_AUTORENT", "yes"}}), "vast")["autorent"], false);
  // The unreadable memory file is read only: no copy, no rewrite.
  EXPECT_EQ(file_count(dir.path()), 1u);
  EXPECT_EQ(test::read_text(dir.file("zorv_vast_state.json")), "{not json");
}

TEST(GoLiveRun, WatchHoursFromTheDryRunStarts) {
  test::TempDir dir;
  // Builds one START line of the audit log. Each record carries the same filler hashes, so the
  // records don't link up as a chain; the watch hours are read from them all the same.
  const auto start = [](std::string_view ts, std::string_view mode, int seq) {
    return write_json(Json{{"event_type", "START"},
                           {"hash", std::string(64, 'a')},
                           {"mode", std::string(mode)},
                           {"prev_hash", std::string(64, '0')},
                           {"seq", seq},
                           {"ts", std::string(ts)},
                           {"version", "1.10.2"}}) +
           "\n";
  };
  // Each line rules out a wrong reading. The live start is the oldest and must not count; the two
  // dry-run starts stand out of time order, so the earliest time must win and not the first line;
  // the broken last line must not spoil the rest.
  test::write_text(dir.file("zorv_audit.jsonl"),
                   start("2026-03-09T07:00:00+00:00", "live", 1) +
                       start("2026-03-10T20:00:00+00:00", "dry-run", 2) +
                       start("2026-03-10T08:00:00+00:00", "dry-run", 3) +
                       "{\"event_type\":\"START\" broken\n");
  // Pins the report's "now", so the hours don't depend on the real clock.
  const int64_t now_ms = at(2026, 3, 11, 10, 30) * 1000;
  const Json doc = golive(dir, {{"ZORV_SIM_START_MS", std::to_string(now_ms)}});
  // From 10 March 08:00 to 11 March 10:30 is 24 + 2.5 = 26.5 hours. Counting from the live start
  // would give 51.5, and from the dry-run start at 20:00 only 14.5.
  EXPECT_EQ(doc["watch_hours"], 26.5);
  EXPECT_EQ(doc["watch_since"], "2026-03-10T08:00:00+00:00");

  // Only a live START: no dry-run watch.
  test::write_text(dir.file("zorv_audit.jsonl"), start("2026-03-10T08:00:00+00:00", "live", 1));
  const Json live = golive(dir, {{"ZORV_SIM_START_MS", std::to_string(now_ms)}});
  EXPECT_TRUE(live["watch_hours"].is_null());
  EXPECT_TRUE(live["watch_since"].is_null());
}

// Salad and Clore live with their keys, not dry-run, no kill switch, no auto-rent switch.
TEST(GoLiveRun, AutoRentGatesOfSaladAndClore) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_markets.json"),
                   "{\"clore\": \"live\", \"salad\": \"live\", \"vast\": \"off\"}");
  test::write_text(dir.file("zorv.env"),
                   "SALAD_API_KEY=salad-secret-key-0815\nSALAD_ORGANIZATION=org\n"
                   "SALAD_PROJECT=proj\nZORV_CLORE_KEY=clore-secret-key-0815\n");
  // DRY_RUN=0 has to be given, as dry-run is the default and would keep the gates closed whatever
  // the keys and modes say.
  const Json doc = golive(dir, {{"DRY_RUN", "0"}});
  const Json& salad = market(doc, "salad");
  EXPECT_EQ(salad["mode"], "live");
  EXPECT_EQ(salad["key_present"], true);
  EXPECT_EQ(salad["autorent"], false);
  // The auto-rent switch is the one thing Salad lacks here: without it the gate stays closed.
  // Clore below lacks its switch too, yet counts as open with a note, because live it still raises
  // bids on existing rentals.
  EXPECT_EQ(salad["all_gates_open"], false);
  EXPECT_EQ(salad["notes"],
            Json::array({"SALAD_AUTORENT is not 1: live, ZORV rents no Salad GPU by itself"}));
  const Json& clore = market(doc, "clore");
  EXPECT_EQ(clore["mode"], "live");
  EXPECT_EQ(clore["autorent"], false);
  EXPECT_EQ(clore["all_gates_open"], true);
  EXPECT_EQ(clore["notes"],
            Json::array({"ZORV_CLORE_AUTORENT is not 1: live, ZORV raises bids on your Clore "
                         "rentals but rents no new server by itself"}));

  // Only Salad's switch is added, so the opened gate and the vanished note are both down to it.
  const Json on = golive(dir, {{"DRY_RUN", "0"}, {"SALAD_AUTORENT", " 1 "}});
  EXPECT_EQ(market(on, "salad")["all_gates_open"], true);
  EXPECT_EQ(market(on, "salad")["autorent"], true);
  EXPECT_TRUE(market(on, "salad")["notes"].empty());
}

TEST(GoLiveRun, NonNumberSettingClosesEveryGate) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_markets.json"), "{\"clore\": \"live\"}");
  test::write_text(dir.file("zorv.env"),
                   "ZORV_BUDGET_DAYS=abc\nZORV_CLORE_KEY=k\nNH_API_KEY=a\nNH_API_SECRET=b\n"
                   "NH_ORG_ID=c\n");
  const Json doc = golive(dir, {{"DRY_RUN", "0"}});
  EXPECT_EQ(doc["watch_only_forced"], Json::array({"ZORV_BUDGET_DAYS"}));
  // Clore and NiceHash are the telling ones: both are live with their keys and not in dry-run, so
  // only the bad number can close them. The second half shows them open once it is gone.
  for (const auto& m : doc["markets"]) EXPECT_EQ(m["all_gates_open"], false) << m["market"];

  // A sealed value is no number either, but it is not listed.
  test::write_text(dir.file("zorv.env"),
                   "ZORV_CLORE_KEY=k\nNH_API_KEY=a\nNH_API_SECRET=b\n"
                   "NH_ORG_ID=c\n");
  // The env file was rewritten without ZORV_BUDGET_DAYS, so the sealed outside value is the only
  // one in play.
  const Json sealed = golive(dir, {{"DRY_RUN", "0"}, {"ZORV_BUDGET_DAYS", "dpapi:00ff"}});
  EXPECT_EQ(sealed["watch_only_forced"], Json::array());
  EXPECT_EQ(market(sealed, "clore")["all_gates_open"], true);
  EXPECT_EQ(market(sealed, "nicehash")["all_gates_open"], true);
}

TEST(GoLiveRun, KillSwitchAndVenueSwitches) {
  test::TempDir dir;
  test::write_text(dir.file("zorv_KILLED.flag"), "");
  // The odd spellings are deliberate: digits grouped with an underscore plus a fraction, and
  // spaces around the 1. Both must be accepted, which shows below as no Braiins note and MRR
  // auto-rent on.
  test::write_text(dir.file("zorv.env"),
                   "ZORV_BRAIINS_BUDGET_SAT=25_000.9\nZORV_MRR_AUTORENT= 1 \nZORV_AUTO_CREATE=1\n"
                   "NH_API_KEY=a\nNH_API_SECRET=b\nNH_ORG_ID=c\n");
  const Json doc = golive(dir, {{"DRY_RUN", "0"}});
  EXPECT_EQ(doc["kill_switch_tripped"], true);
  EXPECT_EQ(doc["kill_switch_reason"], "zorv_KILLED.flag");
  // NiceHash has its keys, is live by default and not in dry-run, so the kill switch alone closes
  // it.
  EXPECT_EQ(market(doc, "nicehash")["all_gates_open"], false);
  EXPECT_TRUE(market(doc, "nicehash")["notes"].empty());
  EXPECT_TRUE(market(doc, "braiins")["notes"].empty());
  EXPECT_EQ(market(doc, "mrr")["autorent"], true);
  EXPECT_TRUE(market(doc, "mrr")["notes"].empty());

  // A reason of 1000 characters is reported cut to 300, so a huge flag file can't swell the status
  // line.
  test::write_text(dir.file("zorv_KILLED.flag"), std::string(1000, 'r'));
  const Json long_reason = golive(dir);
  EXPECT_EQ(long_reason["kill_switch_reason"], std::string(300, 'r'));

  // The counterpart of the first file: a negative budget brings the Braiins note back, and "yes"
  // leaves MRR auto-rent off.
  test::write_text(dir.file("zorv.env"), "ZORV_BRAIINS_BUDGET_SAT=-5\nZORV_MRR_AUTORENT=yes\n");
  const Json off = golive(dir);
  EXPECT_EQ(market(off, "braiins")["notes"].size(), 1u);
  EXPECT_EQ(market(off, "mrr")["autorent"], false);
}

TEST(GoLiveRun, NoSecretInTheOutput) {
  test::TempDir dir;
  // Each value has its own prefix, so a failure tells which setting leaked.
  const std::vector<std::string> secrets = {"nh-key-Qz9wLm2P", "nh-secret-Qz9wLm2P",
                                            "braiins-Qz9wLm2P", "mrr-secret-Qz9wLm2P",
                                            "salad-Qz9wLm2P"};
  test::write_text(dir.file("zorv.env"), "NH_API_KEY=" + secrets[0] + "\nNH_API_SECRET=" +
                                             secrets[1] + "\nZORV_BRAIINS_KEY=" + secrets[2] +
                                             "\nZORV_MRR_SECRET=" + secrets[3] + "\n");
  // Calls run_zorv directly because the error stream must be searched too. One secret comes from
  // the environment and the others from the env file, to cover both sources.
  const auto r = run_zorv({"--golive-status"}, dir.path(), {{"SALAD_API_KEY", secrets[4]}});
  // Without this a run that died silently would pass the search below, having printed nothing.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const auto& s : secrets) {
    EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    EXPECT_EQ(r.err.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace zorv

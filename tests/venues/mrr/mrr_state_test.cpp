/*
 * Drives the loaders of the agent and market settings, the state file they restore from, the daily
 * closing of the books and the notice list. Each test runs in its own temporary working directory
 * with the listed variables unset, because the state file and the audit ledger are found by
 * relative name. State goes in as environment text or as a hand-written file, is loaded into
 * MrrAgentSettings, changed by closing or saving, and is then read back from disk. The audit
 * module keeps process-wide state, so a test resets it wherever it needs to stand for a new run.
 */
#include "venues/mrr/mrr_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "market/order_intent.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace zorv::mrr {
namespace {

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z
// kT0 is an exact midnight in UTC: 20454 x 86400 = 1767225600. So the division leaves no
// remainder, and kT0 + 86399 is still the same day.
constexpr int64_t kDay = kT0 / 86400;

// Serves both the guard and SetUp. A variable that a test sets has to be listed here, or a value
// from the developer's shell could change the defaults under test.
const std::vector<std::string> kNames = {
    "ZORV_MRR_KEY",         "ZORV_MRR_SECRET",         "ZORV_MRR_AUTORENT",
    "ZORV_MRR_MAX_RENTALS", "ZORV_MRR_FEE_PCT",        "ZORV_MRR_MIN_PHS",
    "ZORV_MRR_PROFILE",     "ZORV_MRR_MAX_SATS_DAY",   "ZORV_MRR_MAX_RENTS_DAY",
    "ZORV_MRR_WORKER",      "ZORV_MRR_MIN_HOURS",      "ZORV_MRR_MAX_HOURS",
    "ZORV_MRR_BUDGET_SATS", "ZORV_MRR_MAX_SATS_RENTAL"};

class MrrSettingsTest : public ::testing::Test {
 protected:
  // The directory change comes first, so that whatever the test writes by relative name lands in
  // dir_.
  void SetUp() override {
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    for (const std::string& n : kNames) env_unset(n);
  }
  void TearDown() override {
    // Leaves the directory before dir_ is destroyed. The member order gives the same sequence,
    // since cwd_ is declared after dir_ and so is destroyed before it.
    cwd_.reset();
    reset_audit_state_for_tests();
  }
  // Reads the ledger through its full path in dir_. It finds what close_mrr_books wrote because
  // the working directory is that same dir_.
  std::vector<Json> ledger_days() const {
    return test::audit_records(dir_.file("zorv_audit.jsonl"), "LEDGER_DAY");
  }
  test::EnvGuard env_{kNames};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(MrrSettingsTest, DefaultsAndBounds) {
  const MrrAgentSettings d = load_mrr_agent_settings();
  EXPECT_FALSE(d.credentials);
  EXPECT_FALSE(d.autorent);
  EXPECT_EQ(d.max_rentals, 1u);
  EXPECT_EQ(d.max_sats_rental, 100000);
  EXPECT_EQ(d.max_sats_day, 300000);
  EXPECT_EQ(d.max_rents_day, 3u);
  EXPECT_EQ(d.worker, "mrr");
  EXPECT_FALSE(d.profile);
  EXPECT_FALSE(d.loaded);
  const MrrMarketSettings m = read_mrr_market_settings();
  EXPECT_EQ(m.fee, 0);
  EXPECT_EQ(m.min_ths, 7000);
  EXPECT_EQ(m.min_hours, 3);
  EXPECT_EQ(m.max_hours, 24);
  // 0.002 BTC is 200,000 sats; the variable is given in sats, the field in BTC.
  EXPECT_DOUBLE_EQ(m.budget_btc, 0.002);

  struct Case {
    const char* name;
    const char* value;
    std::function<void(const MrrAgentSettings&, const MrrMarketSettings&)> check;
  };
  // One row sets one variable. Numbers out of range are pulled to the nearest bound: a fee of 80
  // percent becomes the fraction 0.5 and 0 rentals become 1. Text that is no number gives the
  // default, as "x" does with 3. Fractions of a rental are cut, so 2.9 gives 2. The twenty-digit
  // profile does not fit int64_t and counts as unset.
  const Case cases[] = {
      {"ZORV_MRR_AUTORENT", "yes", [](const auto& a, const auto&) { EXPECT_FALSE(a.autorent); }},
      {"ZORV_MRR_AUTORENT", "true", [](const auto& a, const auto&) { EXPECT_FALSE(a.autorent); }},
      {"ZORV_MRR_AUTORENT", " 1 ", [](const auto& a, const auto&) { EXPECT_TRUE(a.autorent); }},
      {"ZORV_MRR_MAX_RENTALS", "0",
       [](const auto& a, const auto&) { EXPECT_EQ(a.max_rentals, 1u); }},
      {"ZORV_MRR_MAX_RENTALS", "2.9",
       [](const auto& a, const auto&) { EXPECT_EQ(a.max_rentals, 2u); }},
      {"ZORV_MRR_MAX_RENTS_DAY", "x",
       [](const auto& a, const auto&) { EXPECT_EQ(a.max_rents_day, 3u); }},
      {"ZORV_MRR_FEE_PCT", "80", [](const auto&, const auto& m) { EXPECT_EQ(m.fee, 0.5); }},
      {"ZORV_MRR_FEE_PCT", "-3", [](const auto&, const auto& m) { EXPECT_EQ(m.fee, 0); }},
      {"ZORV_MRR_MIN_PHS", "2.5", [](const auto&, const auto& m) { EXPECT_EQ(m.min_ths, 2500); }},
      {"ZORV_MRR_MIN_HOURS", "0.5", [](const auto&, const auto& m) { EXPECT_EQ(m.min_hours, 1); }},
      {"ZORV_MRR_BUDGET_SATS", "1_000_000",
       [](const auto&, const auto& m) { EXPECT_DOUBLE_EQ(m.budget_btc, 0.01); }},
      {"ZORV_MRR_PROFILE", "12a", [](const auto& a, const auto&) { EXPECT_FALSE(a.profile); }},
      {"ZORV_MRR_PROFILE", "+42", [](const auto& a, const auto&) { EXPECT_EQ(a.profile, 42); }},
      {"ZORV_MRR_PROFILE", "-7", [](const auto& a, const auto&) { EXPECT_EQ(a.profile, -7); }},
      {"ZORV_MRR_PROFILE", "99999999999999999999",
       [](const auto& a, const auto&) { EXPECT_FALSE(a.profile); }},
      {"ZORV_MRR_WORKER", "  ", [](const auto& a, const auto&) { EXPECT_EQ(a.worker, "mrr"); }},
      {"ZORV_MRR_KEY", "k",
       [](const auto& a, const auto&) {
         // A key without its secret gives no credentials, but key_set still tells that half of the
         // pair is there.
         EXPECT_FALSE(a.credentials);
         EXPECT_TRUE(a.key_set);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    env_set(c.name, c.value);
    c.check(load_mrr_agent_settings(), read_mrr_market_settings());
    // Without this the row's value would stay set for the rows after it, and for the credentials
    // check below.
    env_unset(c.name);
  }
  // The blanks around the key are cut, so " k " loads as "k".
  env_set("ZORV_MRR_KEY", " k ");
  env_set("ZORV_MRR_SECRET", "s");
  const MrrAgentSettings keyed = load_mrr_agent_settings();
  ASSERT_TRUE(keyed.credentials);
  EXPECT_EQ(keyed.credentials->key, "k");
  EXPECT_EQ(keyed.credentials->secret, "s");
}

TEST_F(MrrSettingsTest, StateFileTable) {
  // Each field carries a different kind of bad value. Negative counts and amounts load as 0, and
  // an amount may be text ("0.5") if it reads as a number. The lists are stricter: 1.5, "9" and
  // "2" are dropped while their integer neighbours stay.
  test::write_text(dir_.file(kMrrStateFile),
                   R"({"day":)" + std::to_string(kDay) +
                       R"(,"rentals":-3,"used":-1,"charged":"0.5","credited":"x",)"
                       R"("booked":[5,-7,1.5,"9"],"starts":[1,"2",3],"worker_seen":true,)"
                       R"("last_nonce":1767225600123})");
  const MrrAgentSettings a = load_mrr_agent_settings();
  EXPECT_EQ(a.day, kDay);
  EXPECT_EQ(a.rentals_today, 0u);
  EXPECT_EQ(a.used, 0);
  EXPECT_EQ(a.charged, 0.5);
  EXPECT_EQ(a.credited, 0);
  EXPECT_EQ(a.booked, (std::set<int64_t>{-7, 5}));
  EXPECT_EQ(a.starts, (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(a.worker_seen);
  EXPECT_EQ(a.last_nonce, 1767225600123);

  ASSERT_TRUE(save_mrr_state(a));
  // Compared byte for byte, so key order and number format are part of the check. Keys are in
  // alphabetical order, amounts keep a decimal (0.0), booked comes out sorted from its set, and an
  // empty unlisted list is not written at all.
  EXPECT_EQ(read_file(dir_.file(kMrrStateFile), zorv::kRecordFileMaxBytes).value(),
            R"({"booked":[-7,5],"charged":0.5,"credited":0.0,"day":20454,)"
            R"("last_nonce":1767225600123,"rentals":0,"starts":[1,3],"used":0.0,)"
            R"("worker_seen":true})");
  EXPECT_FALSE(file_exists(dir_.file(std::string(kMrrStateFile) + ".tmp")));

  // Kept aside and rebuilt from the audit chain (of an earlier run), here without a record of
  // MRR.
  reset_audit_state_for_tests();
  ASSERT_TRUE(append_audit_record("START", Json::object(), false));
  reset_audit_state_for_tests();
  test::write_text(dir_.file(kMrrStateFile), "not json");
  const MrrAgentSettings fresh = load_mrr_agent_settings();
  // No hold means that the rebuild counted as complete, even though the chain had nothing about
  // rentals.
  EXPECT_FALSE(fresh.memory_hold.has_value());
  EXPECT_EQ(fresh.rentals_today, 0u);
  EXPECT_TRUE(fresh.booked.empty());
  EXPECT_TRUE(fresh.starts.empty());
  // The unreadable file is moved or copied aside with its text intact, so its content is not lost
  // when a new state is saved.
  EXPECT_EQ(test::read_text(test::newest_damaged_copy(dir_.file(std::string(kMrrStateFile)))),
            "not json");
}

// A rental MRR may have made and not listed is kept whole; an entry that does not read whole
// still holds, for a day, with the rig unknown.
TEST_F(MrrSettingsTest, UnlistedRentalsAreKeptAndReadBack) {
  // The first entry is whole. The second has a rig that is not text, negative hours and no start
  // time.
  test::write_text(dir_.file(kMrrStateFile),
                   R"({"starts":[1767225700],"unlisted":[{"at":1767225700,"cost_sats":75000,)"
                   R"("hours":6,"rental":0,"rig":"12345"},{"rig":5,"hours":-1}]})");
  const MrrAgentSettings a = load_mrr_agent_settings();
  ASSERT_EQ(a.unlisted.size(), 2u);
  EXPECT_EQ(a.unlisted[0].rig, "12345");
  // Six hours after its start: 1767225700 + 21600 = 1767247300.
  EXPECT_EQ(a.unlisted[0].until(), 1767225700 + 6 * 3600);
  // 75,000 sats / 100,000,000 = 0.00075 BTC.
  EXPECT_DOUBLE_EQ(a.unlisted[0].cost, 0.00075);
  EXPECT_EQ(a.unlisted[1].rig, "?");
  EXPECT_EQ(a.unlisted[1].hours, 24);
  ASSERT_TRUE(save_mrr_state(a));
  const std::string saved = test::read_text(dir_.file(kMrrStateFile));
  // The comma that ends the expected text matters: it shows that another entry follows, so the
  // incomplete one was saved too.
  EXPECT_NE(saved.find(R"("unlisted":[{"at":1767225700,"cost_sats":75000,"hours":6,"rental":0,)"
                       R"("rig":"12345"},)"),
            std::string::npos)
      << saved;

  // Rebuilt from the chain, a rental without a clear answer is still unlisted.
  ASSERT_TRUE(append_order_intent("mrr", "rent", "12346",
                                  Json{{"price", 1e-8}, {"hours", 6}, {"amount_sats", 75000}}));
  ASSERT_TRUE(append_audit_record(
      "ORDER_CREATE",
      Json{{"venue", "mrr"}, {"rig", "12346"}, {"rental", nullptr}, {"confirmed", false}}, true));
  reset_audit_state_for_tests();  // a restart: the chain is one of an earlier run
  test::write_text(dir_.file(kMrrStateFile), "not json");
  const MrrAgentSettings rebuilt = load_mrr_agent_settings();
  // One, not three: the two entries above stood in the state file alone, and the chain knows just
  // rig 12346.
  ASSERT_EQ(rebuilt.unlisted.size(), 1u);
  EXPECT_EQ(rebuilt.unlisted[0].rig, "12346");
  // The hours come from the order intent, as the ORDER_CREATE record carries none. The rebuild has
  // to join the two records by rig.
  EXPECT_EQ(rebuilt.unlisted[0].hours, 6);
  // The unanswered rental also counts as a start.
  EXPECT_EQ(rebuilt.starts.size(), 1u);
}

TEST_F(MrrSettingsTest, ADayClosesIntoTheLedgerWithItsSatsTexts) {
  MrrAgentSettings a;
  a.day = kDay;
  a.charged = 0.00012345;
  a.credited = 0.0001;
  a.rentals_today = 1;
  a.used = 0.0001;
  // The last second of the day closes nothing; the next call, one second later, does.
  close_mrr_books(a, kT0 + 86399);
  EXPECT_TRUE(ledger_days().empty());
  close_mrr_books(a, kT0 + 86400);
  const std::vector<Json> days = ledger_days();
  ASSERT_EQ(days.size(), 1u);
  const Json& d = days[0];
  EXPECT_EQ(d["venue"], "mrr");
  EXPECT_EQ(d["date"], "2026-01-01");
  EXPECT_EQ(d["billed_sats"], 12345);
  EXPECT_EQ(d["credited_sats"], 10000);
  // Credited minus billed: 10000 - 12345 = -2345, so a loss is negative.
  EXPECT_EQ(d["verified_sats"], -2345);
  EXPECT_EQ(d["billed_btc"], "0.00012345");
  EXPECT_EQ(d["credited_btc"], "0.00010000");
  EXPECT_EQ(d["verified_btc"], "-0.00002345");
  EXPECT_EQ(d["rentals"], 1);
  EXPECT_EQ(d["worker"], "mrr");
  ASSERT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.notices[0].text,
            "MRR books closed for 2026-01-01: paid 12345 sats · Kryptex credited 10000 sats · "
            "verified -2345 sats (1 rental(s)). Written to the audit ledger. MRR is paid up "
            "front, so a rental's cost lands on its start day.");
  EXPECT_FALSE(a.notices[0].urgent);
  EXPECT_EQ(a.day, kDay + 1);
  EXPECT_EQ(a.charged, 0);
  EXPECT_EQ(a.used, 0);
  EXPECT_EQ(a.rentals_today, 0u);
  const Json saved =
      parse_json(read_file(dir_.file(kMrrStateFile), zorv::kRecordFileMaxBytes).value()).value();
  // The saved state already has the new day, so a restart after closing does not close the same
  // day again.
  EXPECT_EQ(saved["day"], kDay + 1);

  // Nothing charged, credited or rented: no record, no notice, but reset and saved.
  remove_file(dir_.file(kMrrStateFile));
  // An amount in used does not make a day worth a record by itself. The state file was removed
  // first, so finding it again proves that this call saved.
  a.used = 0.5;
  close_mrr_books(a, kT0 + 2 * 86400);
  EXPECT_EQ(ledger_days().size(), 1u);
  EXPECT_EQ(a.notices.size(), 1u);
  EXPECT_EQ(a.used, 0);
  EXPECT_TRUE(file_exists(dir_.file(kMrrStateFile)));

  // A record that was never set takes today.
  MrrAgentSettings unset;
  close_mrr_books(unset, kT0);
  EXPECT_EQ(unset.day, kDay);
}

TEST_F(MrrSettingsTest, AnEarlierDaysStateFileKeepsItsDayAndClosesAsThatDay) {
  // Three days before kDay is 2025-12-29. The amounts belong to that day, so loading must not move
  // them to today.
  test::write_text(dir_.file(kMrrStateFile),
                   R"({"day":)" + std::to_string(kDay - 3) + R"(,"charged":0.001,"rentals":2})");
  MrrAgentSettings a = load_mrr_agent_settings();
  EXPECT_EQ(a.day, kDay - 3);
  close_mrr_books(a, kT0 + 10);
  const std::vector<Json> days = ledger_days();
  // One record for the stored day; the days skipped in between get none.
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0]["date"], "2025-12-29");
  EXPECT_EQ(days[0]["billed_sats"], 100000);
  EXPECT_EQ(days[0]["rentals"], 2);
}

TEST_F(MrrSettingsTest, NoticesKeepTheNewestFifty) {
  MrrAgentSettings a;
  // Stamps start at 1, so 51 pushes give 1 to 51 and the oldest, stamp 1, falls out. notice_seq
  // counts pushes, not kept notices, so stamps stay unique after the cut.
  for (int i = 0; i < 51; ++i) push_mrr_notice(a, "n" + std::to_string(i), i % 2 == 0);
  ASSERT_EQ(a.notices.size(), 50u);
  EXPECT_EQ(a.notices.front().stamp, 2u);
  EXPECT_EQ(a.notices.back().stamp, 51u);
  EXPECT_EQ(a.notice_seq, 51u);
}

}  // namespace
}  // namespace zorv::mrr

// The fleet table: its timing settings, the state rule, the rows view and the merge.
#include "fleet/fleet_table.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"

namespace zorv {
namespace {

// The test clears these names before each case. A timing setting missing from this list could
// carry over from one case into the next.
const std::vector<std::string> kTimingNames = {"ZORV_FLEET_POLL_SECS", "ZORV_FLEET_FOCUS_SECS",
                                               "ZORV_FLEET_TIMEOUT_SECS", "ZORV_FLEET_STALE_SECS",
                                               "ZORV_FLEET_DOWN_SECS"};

// Settings not listed in `set` are unset for the case. The timeout is expected in milliseconds,
// the other values in seconds.
struct TimingCase {
  std::vector<std::pair<std::string, std::string>> set;
  int64_t poll, focus, stale, down, timeout_ms;
};

TEST(FleetTiming, SettingsTable) {
  test::EnvGuard guard(kTimingNames);
  // The timeout is held to one second less than the poll interval, taken before that interval is
  // rounded: 5.4 gives a poll of 5 but a timeout of 4400 ms, and 7.5 gives 8 and 6500 ms. Text
  // that is no number falls back to the default of 15, 1000 is cut to 300, and a focus of 2 is
  // raised to 3. Down may not be shorter than stale, so 60 becomes 300.
  const std::vector<TimingCase> cases = {
      {{}, 15, 5, 90, 600, 8000},
      {{{"ZORV_FLEET_POLL_SECS", "5"}, {"ZORV_FLEET_TIMEOUT_SECS", "10"}}, 5, 5, 90, 600, 4000},
      {{{"ZORV_FLEET_POLL_SECS", "5.4"}}, 5, 5, 90, 600, 4400},
      {{{"ZORV_FLEET_POLL_SECS", "abc"}}, 15, 5, 90, 600, 8000},
      {{{"ZORV_FLEET_POLL_SECS", "1000"}}, 300, 5, 90, 600, 8000},
      {{{"ZORV_FLEET_POLL_SECS", "7.5"}}, 8, 5, 90, 600, 6500},
      {{{"ZORV_FLEET_FOCUS_SECS", "2"}}, 15, 3, 90, 600, 8000},
      {{{"ZORV_FLEET_STALE_SECS", "300"}, {"ZORV_FLEET_DOWN_SECS", "60"}}, 15, 5, 300, 300, 8000},
  };
  for (const auto& c : cases) {
    // Clears what the previous case set, so that a case with an empty list really tests the
    // defaults.
    for (const auto& n : kTimingNames) env_unset(n);
    for (const auto& [n, v] : c.set) env_set(n, v);
    const FleetTiming t = read_fleet_timing();
    EXPECT_EQ(t.poll_secs, c.poll) << c.set.size();
    EXPECT_EQ(t.focus_secs, c.focus);
    EXPECT_EQ(t.stale_secs, c.stale);
    EXPECT_EQ(t.down_secs, c.down);
    EXPECT_EQ(t.timeout.count(), c.timeout_ms) << (c.set.empty() ? "" : c.set[0].second);
  }
}

// Builds a row that has been polled at least once; has_result must be true, or the rule would
// answer "starting" whatever the other fields hold. An empty ok_at stands for a site that has not
// yet given a good answer.
FleetSiteRow row_with(std::optional<int64_t> ok_at, std::optional<PollFailure> failure,
                      bool frozen = false) {
  FleetSiteRow row;
  row.site.id = "n1";
  row.has_result = true;
  row.last_ok_at = ok_at;
  row.failure = std::move(failure);
  row.frozen = frozen;
  return row;
}

TEST(FleetState, Rule) {
  const FleetTiming t;  // stale 90, down 600
  const int64_t now = 10000;
  const PollFailure timeout{"timeout", SiteState::kUnreachable};
  const PollFailure shape{"wrong shape", SiteState::kError};
  const PollFailure rejected{"key rejected", SiteState::kKeyRejected};
  struct Case {
    FleetSiteRow row;
    SiteState state;
    std::optional<std::string> reason;
  };
  // Left with its default fields, so has_result is unset and the state is "starting", with no
  // reason.
  FleetSiteRow never;
  // Both age limits are inclusive: 90 s is still ok and 91 stale, 600 still stale and 601
  // unreachable. A timeout does not change the state by itself: with a good answer 30 s old the
  // site stays ok, and later the timeout merely supplies the reason. A wrong shape, a rejected key
  // or a frozen site takes effect at once, even one second after a good answer.
  const std::vector<Case> cases = {
      {never, SiteState::kStarting, std::nullopt},
      {row_with(now - 90, std::nullopt), SiteState::kOk, std::nullopt},
      {row_with(now - 91, std::nullopt), SiteState::kStale, std::nullopt},
      {row_with(now - 600, std::nullopt), SiteState::kStale, std::nullopt},
      {row_with(now - 601, std::nullopt), SiteState::kUnreachable,
       "no good answer for a long time"},
      {row_with(std::nullopt, std::nullopt), SiteState::kUnreachable, "no answer yet"},
      {row_with(now - 30, timeout), SiteState::kOk, std::nullopt},
      {row_with(now - 120, timeout), SiteState::kStale, "timeout"},
      {row_with(std::nullopt, timeout), SiteState::kUnreachable, "timeout"},
      {row_with(now - 601, timeout), SiteState::kUnreachable, "timeout"},
      {row_with(now - 1, shape), SiteState::kError, "wrong shape"},
      {row_with(now - 1, rejected), SiteState::kKeyRejected, "key rejected"},
      {row_with(now - 1, std::nullopt, true), SiteState::kSiteFrozen,
       "ZORV on this PC is not updating"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [state, reason] = site_state_of_row(cases[i].row, now, t);
    EXPECT_EQ(site_state_word(state), site_state_word(cases[i].state)) << "case " << i;
    EXPECT_EQ(reason, cases[i].reason) << "case " << i;
  }
}

// The message "m" is there so that the merge test can tell whether the old messages were replaced.
FleetFile sites_of(std::vector<FleetSite> sites) { return FleetFile{std::move(sites), {"m"}}; }

// An empty name or url is filled in from the id, so a test states just what matters to it.
FleetSite remote_site(std::string id, std::string name = "", std::string url = "") {
  FleetSite s;
  s.name = name.empty() ? id : name;
  s.url = url.empty() ? "https://" + id + ".x.ts.net" : url;
  // Subtracting 32 turns an ASCII lower-case letter into its capital, so "a" gives
  // ZORV_FLEET_A_KEY. The id must therefore be non-empty and start with a to z.
  s.key_setting = "ZORV_FLEET_" + std::string(1, static_cast<char>(id[0] - 32)) + "_KEY";
  // Moved last, because the name, url and key setting above are all built from id.
  s.id = std::move(id);
  return s;
}

TEST(FleetView, SnapshotsAgesAndViewers) {
  auto table = fleet_timing(sites_of({remote_site("a"), remote_site("b"), remote_site("c")}));
  const auto doc = std::make_shared<const Json>(Json{{"ts", 1}});
  {
    // Held while the rows are written and released at the end of this block, before the views are
    // built.
    std::unique_lock lock(table->mutex);
    auto& a = table->rows[0];
    a.has_result = true;
    a.last_ok_at = 900;
    // Ahead of the time 1000 used below, so the site's age comes out as 1000 - 1100 = -100; the
    // view passes it on without raising it to zero.
    a.site_ts = 1100;
    a.snapshot = doc;
    a.failure = PollFailure{"wrong shape", SiteState::kError};
    auto& b = table->rows[1];
    b.has_result = true;
    b.last_ok_at = 990;
    b.site_ts = 990;
    b.snapshot = doc;
  }
  KeyIdentity everyone;
  auto view = fleet_rows_view(*table, everyone, 1000);
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[0].state, SiteState::kError);
  EXPECT_EQ(view.rows[0].snapshot, nullptr);  // kept in the row, hidden while in error
  EXPECT_EQ(view.rows[0].site_age, -100);
  // Compares pointers: the view shares the row's document and does not copy it.
  EXPECT_EQ(view.rows[1].snapshot, doc);
  EXPECT_EQ(view.rows[1].last_ok_age, 10);
  EXPECT_EQ(view.rows[2].state, SiteState::kStarting);
  EXPECT_EQ(view.rows[2].last_ok_age, std::nullopt);
  EXPECT_EQ(view.timing.poll_secs, 15);

  // An identity whose sites are not set, like `everyone` above, sees all rows, and so does "*". An
  // empty list is different from an unset one and shows nothing.
  KeyIdentity star;
  star.sites = std::vector<std::string>{"*"};
  KeyIdentity none;
  none.sites = std::vector<std::string>{};
  KeyIdentity only_b;
  // Two entries that differ just in case must still yield a single row for b.
  only_b.sites = std::vector<std::string>{"b", "B"};
  EXPECT_EQ(fleet_rows_view(*table, star, 1000).rows.size(), 3u);
  EXPECT_EQ(fleet_rows_view(*table, none, 1000).rows.size(), 0u);
  const auto b_view = fleet_rows_view(*table, only_b, 1000);
  ASSERT_EQ(b_view.rows.size(), 1u);
  EXPECT_EQ(b_view.rows[0].id, "b");
}

// The view cuts 70 sites to 64, even for an identity that may see all of them.
TEST(FleetView, AtMostSixtyFourRows) {
  std::vector<FleetSite> sites;
  for (int i = 0; i < 70; ++i) sites.push_back(remote_site("s" + std::to_string(i)));
  auto table = fleet_timing(sites_of(sites));
  EXPECT_EQ(fleet_rows_view(*table, KeyIdentity{}, 0).rows.size(), 64u);
}

TEST(FleetMerge, KeepsStateOnlyForTheSamePlace) {
  auto table = fleet_timing(sites_of({remote_site("a"), remote_site("b"), remote_site("c")}));
  // Marks each row as polled, so that a row which kept its state can be told from one that was
  // made anew.
  for (auto& row : table->rows) {
    row.has_result = true;
    row.last_ok_at = 5;
  }
  // Same id and address with another name: the poll state must survive while the name is updated.
  FleetSite renamed = remote_site("a", "Alpha");
  FleetSite moved = remote_site("b", "", "https://b2.x.ts.net");
  FleetSite fresh = remote_site("d");
  // The rows take the order of the new list, d, b, a, and c disappears because the list no longer
  // has it. Messages are replaced, not appended.
  merge_site_list(*table, FleetFile{{fresh, moved, renamed}, {"new message"}});
  ASSERT_EQ(table->rows.size(), 3u);
  EXPECT_EQ(table->rows[0].site.id, "d");
  EXPECT_FALSE(table->rows[0].has_result);
  EXPECT_EQ(table->rows[1].site.id, "b");
  EXPECT_FALSE(table->rows[1].has_result);  // another address starts afresh
  EXPECT_EQ(table->rows[2].site.name, "Alpha");
  EXPECT_TRUE(table->rows[2].has_result);
  EXPECT_EQ(table->messages, std::vector<std::string>{"new message"});
  // An empty file is a valid list of no sites, so it clears the table instead of leaving the old
  // rows in place.
  merge_site_list(*table, FleetFile{});
  EXPECT_TRUE(table->rows.empty());
}

}  // namespace
}  // namespace zorv

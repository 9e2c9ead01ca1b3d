// One site's summary: modes, kill switch, freeze, money figures, markets, rigs and alarms.
#include "fleet/fleet_summary.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

// Passed as the current time, so the ages in the expected alarm texts don't depend on the real
// clock.
constexpr int64_t kNow = 1'767'225'600;

// The default state "ok" adds no alarm of its own, so a test that leaves it out sees just the
// alarms its snapshot causes.
Json summary_of(const std::string& snapshot, std::string_view state = "ok") {
  return summarize_site(parse_json(snapshot).value(), state, kNow);
}

// Gives an empty string when there are no alarms, which lets a table row write "" for "no alarm"
// and avoids indexing an empty array.
std::string first_alarm(const Json& s) {
  return s["alarms"].empty() ? std::string() : s["alarms"][0]["text"].get<std::string>();
}

TEST(FleetSummary, StateAlarmTable) {
  // The age is in whole minutes, rounded down: 600 s gives 10 and 59 s gives 0. A time 500 s ahead
  // gives 0, not a negative age, and a missing or non-numeric ts gives "?". The site_frozen text
  // does not use the age.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"({"ts":)" + std::to_string(kNow - 600) + "}", "stale", "Last update 10 min ago"},
      {R"({"ts":)" + std::to_string(kNow - 59) + "}", "stale", "Last update 0 min ago"},
      {R"({"ts":)" + std::to_string(kNow + 500) + "}", "stale", "Last update 0 min ago"},
      {R"({"ts":"x"})", "stale", "Last update ? min ago"},
      {R"({})", "stale", "Last update ? min ago"},
      {R"({"ts":1})", "site_frozen", "ZORV on this PC is not updating"},
      {R"({"ts":1})", "ok", ""},
  };
  for (const auto& [snap, state, want] : cases) {
    const Json s = summary_of(snap, state);
    EXPECT_EQ(first_alarm(s), want) << snap << " " << state;
    // Checked just for rows that expect an alarm, since the "ok" row has no element 0 to look at.
    if (!want.empty()) EXPECT_EQ(s["alarms"][0]["kind"], "site_state");
    EXPECT_EQ(s["state"], state);
  }
}

TEST(FleetSummary, ModeMarketsAndMoney) {
  Json s = summary_of(R"({"mode":"LIVE","orders":[1,2],"version":" 1.10.2\u0007 "})");
  EXPECT_EQ(s["mode"], "live");
  EXPECT_EQ(write_json(s["markets"][0]), R"({"key":"nicehash","mode":"live","orders":2})");
  EXPECT_EQ(s["version"], "1.10.2");
  s = summary_of(R"({"mode":"live"})");
  EXPECT_TRUE(s["mode"].is_null());
  EXPECT_TRUE(s["markets"].empty());
  // 2.5 becomes 3, so the count is neither truncated nor rounded half to even, which would both
  // give 2. A negative count becomes null, yet the market stays listed.
  EXPECT_EQ(summary_of(R"({"mode":"DRY RUN","orders_count":2.5})")["markets"][0]["orders"], 3);
  EXPECT_TRUE(
      summary_of(R"({"mode":"DRY RUN","orders_count":-1})")["markets"][0]["orders"].is_null());
  // A trading block whose bid is null means zero orders, while no trading block at all means the
  // count is unknown, hence null two lines below.
  EXPECT_EQ(summary_of(R"({"braiins":{"trading":{"bid":null}}})")["markets"][0]["orders"], 0);
  EXPECT_TRUE(summary_of(R"({"braiins":{"mode":"watch"}})")["markets"][0]["orders"].is_null());
  EXPECT_EQ(summary_of(R"({"braiins":{"mode":"watch"}})")["markets"][0]["mode"], "watch");
  // The keys come in an order of the summary's own, neither that of this input nor alphabetical.
  // The indexes below rely on it: 2 is vast, whose rentals come from live.zorv_instances, and 3 is
  // octa, whose mode "x" is not accepted and becomes null.
  s = summary_of(
      R"({"salad":{"machines":[1]},"mrr":{"rentals":[1,2]},"vast":{"live":{"zorv_instances":4}},)"
      R"("clore":{"orders":[]},"octa":{"mode":"x"}})");
  std::string keys;
  for (const auto& m : s["markets"]) keys += m["key"].get<std::string>() + " ";
  EXPECT_EQ(keys, "mrr clore vast octa salad ");
  EXPECT_EQ(s["markets"][2]["rentals"], 4);
  EXPECT_TRUE(s["markets"][3]["mode"].is_null());

  // whole_sats is verified plus the farm total, 1000 + 500 = 1500; today's -2.5 is not part of it.
  // With the farm off, the next check wants null, not the bare 1000.
  s = summary_of(
      R"({"pnl":{"verified":1000,"today_pnl":-2.5},"farm":{"on":true,"total_sats":500}})");
  EXPECT_EQ(write_json(s["pnl"]),
            R"({"today_sats":-2.5,"verified_sats":1000.0,"whole_sats":1500.0})");
  EXPECT_TRUE(
      summary_of(
          R"({"pnl":{"verified":1000},"farm":{"on":false,"total_sats":500}})")["pnl"]["whole_sats"]
          .is_null());
  // A figure as large as 1e16 is dropped as null, while a pnl that is no object makes the entire
  // pnl entry null.
  EXPECT_TRUE(summary_of(R"({"pnl":{"verified":1e16}})")["pnl"]["verified_sats"].is_null());
  EXPECT_TRUE(summary_of(R"({"pnl":5})")["pnl"].is_null());
}

TEST(FleetSummary, AlarmsInTheirOrder) {
  // The kill reason has its line break and surrounding spaces folded into single spaces. The mrr
  // error holds blanks alone and so raises no alarm, which is why two venue errors are expected
  // from three venues.
  const Json s = summary_of(
      R"({"safety":{"kill":" daily loss\n cap ","frozen":true},"pnl":{"audit":{"ok":false}},)"
      R"("braiins":{"error":"down"},"mrr":{"error":"   "},"clore":{"error":"late"}})");
  std::vector<std::string> got;
  for (const auto& a : s["alarms"])
    got.push_back(a["kind"].get<std::string>() + ": " + a["text"].get<std::string>());
  const std::vector<std::string> want = {"kill: Kill switch: daily loss cap",
                                         "frozen: Trading is paused by a safety freeze",
                                         "audit_broken: The audit log does not check out",
                                         "venue_error: Braiins: down", "venue_error: Clore: late"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s["kill"], "daily loss cap");
  // A blank reason counts as no kill switch: the field is null and no alarm appears.
  EXPECT_TRUE(summary_of(R"({"safety":{"kill":"   "}})")["kill"].is_null());
  EXPECT_TRUE(summary_of(R"({"safety":{"kill":"   "}})")["alarms"].empty());
  // The audit alarm needs an explicit false; an audit block without "ok" stays quiet.
  EXPECT_TRUE(summary_of(R"({"pnl":{"audit":{}}})")["alarms"].empty());
}

TEST(FleetSummary, RigsAndTheirAlarms) {
  const std::string long_name(45, 'r');
  // The first rig is exactly at its limit, which already raises an alarm, and its 45-character
  // name is cut to 40. The second has no name and shows as "a rig", with 84.5 printed as 84. The
  // third is at 90 but has a max_temp of 0, which counts as no limit. The rig data is 91 s old,
  // one second too old.
  Json s = summary_of(R"({"ts":)" + std::to_string(kNow) + R"(,"travoska":{"ts":)" +
                      std::to_string(kNow - 91) + R"(,"online":3,"rig_count":5,"rigs":[{"name":")" +
                      long_name +
                      R"(","temp":85,"max_temp":85},{"temp":84.5,"max_temp":84.5},)"
                      R"({"name":"cold","temp":90,"max_temp":0}]}})");
  EXPECT_EQ(write_json(s["rigs"]), R"({"online":3,"total":5})");
  std::vector<std::string> got;
  for (const auto& a : s["alarms"]) got.push_back(a["text"].get<std::string>());
  const std::vector<std::string> want = {std::string(40, 'r') + ": 85\u00b0 (limit 85\u00b0)",
                                         "a rig: 84\u00b0 (limit 84\u00b0)",
                                         "2 of 5 rigs not mining", "TRAVOSKA is not reporting"};
  EXPECT_EQ(got, want);
  // At 90 s the rig data still counts as fresh. Without rig_count the total is the length of the
  // rigs array, 4, and without an online figure no "not mining" alarm can be worked out.
  s = summary_of(R"({"ts":)" + std::to_string(kNow) + R"(,"travoska":{"ts":)" +
                 std::to_string(kNow - 90) + R"(,"rigs":[{},{},{},{}]}})");
  EXPECT_EQ(write_json(s["rigs"]), R"({"online":null,"total":4})");
  EXPECT_TRUE(s["alarms"].empty());
}

TEST(FleetSummary, SixtyHotRigsKeepFiftyAlarms) {
  std::string rigs;
  // The comma goes before each rig but the first, which keeps the array valid JSON.
  for (int i = 0; i < 60; ++i)
    rigs += (i ? "," : "") + std::string(R"({"name":"r)") + std::to_string(i) +
            R"(","temp":99,"max_temp":80})";
  // This input would give 62 alarms: the site state, the kill switch and 60 hot rigs. The cap of
  // 50 cuts from the end, so the two general alarms survive and 48 rigs, r0 to r47, fill indexes 2
  // to 49.
  const Json s =
      summary_of(R"({"safety":{"kill":"k"},"travoska":{"rigs":[)" + rigs + "]}}", "site_frozen");
  ASSERT_EQ(s["alarms"].size(), 50u);
  EXPECT_EQ(s["alarms"][0]["kind"], "site_state");
  EXPECT_EQ(s["alarms"][1]["kind"], "kill");
  EXPECT_EQ(s["alarms"][49]["text"], "r47: 99\u00b0 (limit 80\u00b0)");
}

}  // namespace
}  // namespace zorv

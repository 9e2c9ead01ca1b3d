// The fleet answers: order, states, totals, role filter, and the one-site answer and refusals.
#include "fleet/fleet_answer.hpp"

#include <gtest/gtest.h>

#include "fleet/fleet_answer_check.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;

FleetSiteRow row(std::string id, std::string name, std::optional<std::string> snapshot,
                 int64_t ok_age = 0) {
  FleetSiteRow r;
  r.site.id = std::move(id);
  r.site.name = std::move(name);
  r.site.url = "https://" + r.site.id + ".tailnet-name.ts.net";
  r.has_result = true;
  r.last_ok_at = kNow - ok_age;
  r.site_ts = kNow - ok_age;
  if (snapshot) r.snapshot = std::make_shared<const Json>(parse_json(*snapshot).value());
  return r;
}

std::shared_ptr<FleetTable> table_of(std::vector<FleetSiteRow> rows) {
  auto t = std::make_shared<FleetTable>();
  t->rows = std::move(rows);
  return t;
}

KeyIdentity viewer(std::optional<std::vector<std::string>> sites = std::nullopt,
                   DashboardRole role = DashboardRole::kFull) {
  KeyIdentity k = owner_key_identity();
  k.sites = std::move(sites);
  k.role = role;
  return k;
}

Json answer_of(const FleetTable& t, const KeyIdentity& k = viewer()) {
  return parse_json(fleet_json(t, k, kNow)).value();
}

TEST(FleetAnswer, ViewerWhoSeesNoSite) {
  auto t = table_of({row("s1", "a", "{}")});
  const std::string text = fleet_json(*t, viewer(std::vector<std::string>{"zz"}), kNow);
  const Json a = parse_json(text).value();
  EXPECT_EQ(a["schema"], "pelkat.fleet/1");
  EXPECT_EQ(a["ts"], kNow);
  EXPECT_EQ(write_json(a["host"]), R"({"poll_secs":15,"stale_secs":90,"version":"1.10.2"})");
  EXPECT_EQ(write_json(a["totals"]),
            R"({"alarms":0,"orders":null,"partial":false,"pnl_today_sats":null,"rentals":null,)"
            R"("rigs":{"online":null,"total":null},"sites":{"error":0,"key_rejected":0,"killed":0,)"
            R"("live":0,"ok":0,"site_frozen":0,"stale":0,"starting":0,"total":0,"unreachable":0,)"
            R"("watch":0},"verified_sats":null,"whole_sats":null})");
  EXPECT_TRUE(a["sites"].empty());
  EXPECT_EQ(a["viewer"]["role"], "full");
}

TEST(FleetAnswer, OrderStatesAndTotals) {
  const std::string ts = std::to_string(kNow);
  auto t = table_of({
      row("s2", "beta",
          R"({"ts":)" + ts +
              R"(,"mode":"LIVE","orders":[1],"pnl":{"today_pnl":2.5,"verified":50},)"
              R"("farm":{"on":true,"total_sats":50.4},"travoska":{"online":2,"rig_count":3}})"),
      row("s9", "Alpha",
          R"({"ts":)" + ts +
              R"(,"mode":"DRY RUN","pnl":{"today_pnl":0,"verified":20},)"
              R"("safety":{"kill":"pulled"},"mrr":{"rentals":[1,2]}})"),
      row("s1", "alpha",
          R"({"ts":)" + std::to_string(kNow - 100) +
              R"(,"mode":"LIVE","orders":[1,2,3],"pnl":{"today_pnl":1000}})",
          100),
  });
  FleetSiteRow rejected = row("s4", "gamma", std::nullopt);
  rejected.failure = poll_failure("key rejected");
  t->rows.push_back(rejected);
  FleetSiteRow starting;
  starting.site.id = "s5";
  starting.site.name = "delta";
  t->rows.push_back(starting);

  const Json a = answer_of(*t);
  std::string order;
  for (const auto& s : a["sites"])
    order += s["id"].get<std::string>() + ":" + s["state"].get<std::string>() + " ";
  EXPECT_EQ(order, "s1:stale s9:ok s2:ok s5:starting s4:key_rejected ");
  const Json& totals = a["totals"];
  EXPECT_EQ(totals["partial"], true);
  EXPECT_EQ(totals["pnl_today_sats"], 3);  // 2.5 + 0; the stale site counts nowhere
  EXPECT_EQ(totals["verified_sats"], 70);
  EXPECT_EQ(totals["whole_sats"], 120);  // 100.4 and, without a whole figure, 20
  EXPECT_EQ(totals["orders"], 1);
  EXPECT_EQ(totals["rentals"], 2);
  EXPECT_EQ(write_json(totals["rigs"]), R"({"online":2,"total":3})");
  EXPECT_EQ(totals["sites"]["live"], 1);
  EXPECT_EQ(totals["sites"]["watch"], 1);
  EXPECT_EQ(totals["sites"]["killed"], 1);
  EXPECT_EQ(totals["sites"]["stale"], 1);
  EXPECT_EQ(totals["sites"]["total"], 5);
  // stale, kill, rigs not mining, and one state alarm for each site without a snapshot
  EXPECT_EQ(totals["alarms"], 5);

  const Json& stale = a["sites"][0];
  EXPECT_EQ(stale["alarms"][0]["text"], "Last update 1 min ago");
  EXPECT_EQ(stale["site_age"], 100);
  EXPECT_EQ(stale["last_ok_age"], 100);
  EXPECT_FALSE(stale.contains("reason"));
  const Json& none = a["sites"][3];
  EXPECT_EQ(write_json(none), R"({"alarms":[{"kind":"site_state","text":"starting"}],"id":"s5",)"
                              R"("last_ok_age":null,"name":"delta","reason":"starting",)"
                              R"("state":"starting"})");
  EXPECT_EQ(a["sites"][4]["reason"], "key rejected");
  EXPECT_EQ(a["sites"][4]["alarms"][0]["text"], "key rejected");
}

TEST(FleetAnswer, NamesSortedByFullLowerCase) {
  auto t =
      table_of({row("s7", "\u00d6d\u00f6n", std::nullopt), row("s8", "\u00f6a", std::nullopt)});
  const Json a = answer_of(*t);
  EXPECT_EQ(a["sites"][0]["id"], "s8");
  EXPECT_EQ(a["sites"][1]["id"], "s7");
}

TEST(FleetAnswer, NegativeHalfRoundsAwayAndRoleFiltersMoney) {
  auto t = table_of(
      {row("s1", "a",
           R"({"ts":)" + std::to_string(kNow) + R"(,"pnl":{"today_pnl":-2.5,"verified":5}})")});
  EXPECT_EQ(answer_of(*t)["totals"]["pnl_today_sats"], -3);
  const Json rigs = answer_of(*t, viewer(std::nullopt, DashboardRole::kRigs));
  EXPECT_EQ(rigs["viewer"]["role"], "rigs");
  EXPECT_TRUE(rigs["totals"]["pnl_today_sats"].is_null());
  EXPECT_TRUE(rigs["totals"]["verified_sats"].is_null());
}

TEST(FleetAnswer, OneSiteAnswerAndRefusals) {
  const std::string snap = R"({"ts":)" + std::to_string(kNow) + R"(,"mode":"LIVE"})";
  auto t = table_of({row("s1", "Farm", snap, 5), row("s2", "Two", std::nullopt)});
  t->rows[1].failure = poll_failure("key rejected");
  auto answers = fleet_answers(t);
  const KeyIdentity all = viewer();
  for (const std::string id : {"", "zz"}) {
    auto r = answers->fleet_site(all, id, kNow);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().body, R"({"error":"no such site"})");
  }
  auto hidden = answers->fleet_site(viewer(std::vector<std::string>{"s2"}), "s1", kNow);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().body, R"({"error":"no such site"})");
  EXPECT_EQ(t->rows[0].focus_until, 0);

  auto refused = answers->fleet_site(all, "s2", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503);
  EXPECT_EQ(refused.error().body, R"({"error":"site not reachable","state":"key_rejected"})");
  EXPECT_EQ(t->rows[1].focus_until, kNow + 60);

  auto good = answers->fleet_site(all, "s1", kNow);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, R"({"fleet":{"last_ok_age":5,"name":"Farm","site":"s1","state":"ok"},)"
                   R"("mode":"LIVE","ts":)" +
                       std::to_string(kNow) + "}");
}

}  // namespace
}  // namespace zorv

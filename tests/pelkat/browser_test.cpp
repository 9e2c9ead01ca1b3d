// The dashboard pages in a real headless Chromium against the in-process server.
#include <gtest/gtest.h>

#include <ctime>

#include "pelkat_server_fixture.hpp"
#include "support/scripted_server.hpp"
#include "support/webdriver.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::Browser;
using test::ServerRig;

// There is no slash at the end; callers add the path, and the checks on addresses add "/" so that
// a longer port number can't match as a prefix.
std::string base(const ServerRig& rig) { return "http://127.0.0.1:" + std::to_string(rig.port); }

// Builds a status document that is ts_age seconds old; only the outer ts ages, the one inside
// travoska stays current. The extra text is pasted in before the closing brace, so it must be
// empty or start with a comma, as in ",\"events\":[]".
std::string snapshot(int64_t ts_age = 0, const std::string& extra = "") {
  return "{\"ts\":" + std::to_string(std::time(nullptr) - ts_age) +
         ",\"ui\":1,\"version\":\"1.10.2\",\"mode\":\"LIVE\",\"wallet_sats\":5000,"
         "\"orders\":[{\"id\":\"o-1\",\"price\":0.45,\"receiving_ths\":2.5}],"
         "\"safety\":{\"kill\":false,\"frozen\":false},"
         "\"pnl\":{\"credited\":1200,\"charged\":1000},"
         "\"travoska\":{\"ts\":" +
         std::to_string(std::time(nullptr)) +
         ",\"rigs\":[{\"name\":\"rig-a\",\"state\":\"ok\",\"temp\":60,\"max_temp\":80}]}" + extra +
         "}";
}

// This has to be a macro: the skip and the failed assertion return from the test itself, and
// browser must stay declared in the test's scope. For the same reason the body is not wrapped in a
// block. The caller's semicolon ends the last statement.
#define NEED_BROWSER()                                                    \
  if (!Browser::available()) GTEST_SKIP() << "chromium is not installed"; \
  Browser browser;                                                        \
  ASSERT_TRUE(browser.ok()) << browser.error()

TEST(PelkatBrowser, KeyFromTheAddressReadsEveryThreeSecondsWithoutErrors) {
  NEED_BROWSER();
  ServerRig rig;
  rig.snapshot->set(snapshot());
  browser.go(base(rig) + "/?k=" + rig.keys->owner);
  // The page has taken the key out of the address by now, so it no longer shows in the address
  // bar; the next lines find it in localStorage.
  EXPECT_EQ(browser.url(), base(rig) + "/");
  ASSERT_TRUE(browser.wait_for("localStorage.getItem('pelkat_k')"));
  EXPECT_EQ(browser.run("return localStorage.getItem('pelkat_k')"), rig.keys->owner);
  // Reads one at a time, about every 3 s, each with the key in its header, not its address:
  // eight within 30 s.
  const auto status_times = [&] {
    const auto all_times = rig.log->times();
    const auto entries = rig.log->entries();
    std::vector<std::chrono::steady_clock::time_point> times;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].view == "status") times.push_back(all_times[i]);
    return times;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Eight reads have seven gaps, about 21 s at one read every 3 s, which leaves some 9 s for a
  // slow start. The loop ends as soon as the eighth is logged.
  while (status_times().size() < 8 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  const auto times = status_times();
  ASSERT_GE(times.size(), 8u);
  // The wait stops at eight, so a count above twelve means that reads came in a burst.
  ASSERT_LE(times.size(), 12u);
  // The period is 3 s; 200 ms are allowed for timers and for delay between the page and the
  // server's log.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 2800ms) << i;
  // The browser's own resource list holds the full address of what the page fetched, so it shows
  // both a request to another origin and a key left in a query.
  const Json names = browser.run(
      "return performance.getEntriesByType('resource').map(function (e) { return e.name; })");
  ASSERT_TRUE(names.is_array());
  for (const auto& n : names) {
    const std::string name = n.get<std::string>();
    EXPECT_TRUE(name.starts_with(base(rig) + "/")) << name << " left the page's origin";
    EXPECT_EQ(name.find("k="), std::string::npos) << name;
  }
  for (const auto& e : browser.console())
    EXPECT_NE(e.value("level", ""), "SEVERE") << write_json(e);
  EXPECT_EQ(browser.run("return document.getElementById('modepill').textContent"), "LIVE");
  EXPECT_EQ(browser.run("return window.ZORV_SANDBOX"), true);
}

// A page of another site, open beside the dashboard, names the dashboard's addresses with
// guessed keys in image tags: the shared loopback record blocks, the dashboard reads on.
TEST(PelkatBrowser, GuessingImagesOfAnotherSiteLeaveTheDashboardLive) {
  NEED_BROWSER();
  ServerRig rig;
  rig.snapshot->set(snapshot());
  browser.go(base(rig) + "/?k=" + rig.keys->owner);
  ASSERT_TRUE(browser.wait_for("document.getElementById('modepill').textContent === 'LIVE'"));
  // The handle is kept so that the test can come back to this window after opening the second one.
  const std::string dashboard = browser.window();

  std::string page = "<!doctype html><title>cats</title>";
  // Even numbers ask for the page and odd ones for the status, 60 of each. With the 120 export
  // addresses of the next loop the page holds 240 images, the number the wait below expects.
  for (int i = 0; i < 120; ++i)
    page += "<img src=\"" + base(rig) + (i % 2 ? "/api/status" : "/") + "?k=guess" +
            std::to_string(i) + "\">";
  for (int i = 0; i < 120; ++i)
    page += "<img src=\"" + base(rig) + "/api/export/audit.csv?k=guess" + std::to_string(i) + "\">";
  test::ScriptedServer other;
  // The handler refers to page instead of copying it. That holds because page is complete before
  // the route is set and, being declared earlier, is destroyed after the server.
  other.route("GET", "/", [&](const test::ScriptedServer::Request&) {
    return test::ScriptedServer::Response{200, page, "text/html; charset=utf-8", {}};
  });
  const std::string attacker = browser.new_window();
  ASSERT_FALSE(attacker.empty());
  browser.switch_to(attacker);
  browser.go("http://localhost:" + std::to_string(other.port()) + "/");
  // An image counts as complete when it failed to load too, so this waits until the 240 requests
  // have been settled, whatever the answer was.
  ASSERT_TRUE(browser.wait_for(
      "document.images.length === 240 && "
      "Array.prototype.every.call(document.images, function (i) { return i.complete; })",
      60s));
  const auto attack_end = std::chrono::steady_clock::now();
  // A precondition for the rest: if nothing had been blocked, a dashboard that reads on would
  // prove nothing.
  ASSERT_GE(rig.log->count("rate_limited"), 1u) << "the loopback record never blocked";

  browser.switch_to(dashboard);
  // Looks for a status view logged after the images were done. The test on ev leaves out other log
  // entries, such as refusals, so only an answered read counts.
  const auto answered_after = [&] {
    const auto times = rig.log->times();
    const auto entries = rig.log->entries();
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].ev == "view" && entries[i].view == "status" && times[i] > attack_end)
        return true;
    return false;
  };
  // Up to 100 waits of 100 ms give 10 s, room for about three reads of the dashboard.
  for (int i = 0; i < 100 && !answered_after(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(answered_after());
  EXPECT_EQ(browser.run("return document.getElementById('gate').classList.contains('hidden')"),
            true);
  EXPECT_EQ(browser.run("return localStorage.getItem('pelkat_k')"), rig.keys->owner);
  EXPECT_EQ(browser.run("return document.getElementById('modepill').textContent"), "LIVE");
  const auto told = rig.notices->take();
  // The many refused requests must lead to a single notice, not one for each.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, "pelkat-blocked-loopback");
}

TEST(PelkatBrowser, ARejectedKeyIsForgotten) {
  NEED_BROWSER();
  ServerRig rig;
  browser.go(base(rig) + "/?k=not-the-key");
  // The gate starts out hidden or not depending on the page's state, so its message is read only
  // after it is shown.
  ASSERT_TRUE(browser.wait_for("!document.getElementById('gate').classList.contains('hidden')"));
  EXPECT_EQ(browser.run("return document.getElementById('gatemsg').textContent"),
            "That access key was rejected (ZORV may have a new one). Open PELKAT once from the "
            "link setup gave you (it contains your private key), then add it to your home "
            "screen.");
  // getItem gives null for an entry that isn't there, which arrives here as a JSON null. A key
  // that stayed stored would be sent again on the next visit.
  EXPECT_EQ(browser.run("return localStorage.getItem('pelkat_k')"), nullptr);
}

TEST(PelkatBrowser, RolesShowTheirViews) {
  NEED_BROWSER();
  ServerRig rig;
  rig.keys->add("rigs-key", "rigs000000", DashboardRole::kRigs);
  rig.keys->add("fin-key", "fin0000000", DashboardRole::kFinance);
  rig.snapshot->set(snapshot());
  // Gives the view names of the navigation buttons in page order; the comparisons below are with
  // arrays, so a changed order fails as well as a missing tab.
  const std::string tabs =
      "return Array.prototype.map.call(document.querySelectorAll('#nav button'), "
      "function (b) { return b.dataset.view; })";
  browser.go(base(rig) + "/?k=rigs-key");
  ASSERT_TRUE(browser.wait_for("document.getElementById('rolechip').textContent === 'Technician'"));
  EXPECT_EQ(browser.run(tabs), Json::array({"farm"}));
  // With a single view there is nothing to choose, so the navigation is hidden and the farm view
  // is shown directly.
  EXPECT_EQ(browser.run("return document.getElementById('nav').classList.contains('hidden')"),
            true);
  EXPECT_EQ(browser.run("return document.getElementById('v-farm').classList.contains('hidden')"),
            false);
  // The stored key of the previous role is removed first, so that what follows can only come from
  // the key in the next address.
  browser.run("localStorage.clear(); return 1");
  browser.go(base(rig) + "/?k=fin-key");
  ASSERT_TRUE(browser.wait_for("document.getElementById('rolechip').textContent === 'Finance'"));
  EXPECT_EQ(browser.run(tabs), Json::array({"zorv", "braiins", "mrr", "clore", "vast", "farm"}));
  // Finance has the zorv tab, but the view states that its content, or part of it, is not shared.
  // Having a tab is therefore not the same as seeing the data behind it.
  EXPECT_EQ(browser.run("return document.getElementById('v-zorv').textContent.indexOf('Not "
                        "shared with your access (Finance)') >= 0"),
            true);
  browser.run("localStorage.clear(); return 1");
  browser.go(base(rig) + "/?k=" + rig.keys->owner);
  ASSERT_TRUE(browser.wait_for("document.getElementById('rolechip').textContent === 'Owner'"));
  EXPECT_EQ(browser.run(tabs).size(), 9u);
}

TEST(PelkatBrowser, AnOldSnapshotIsStaleAndHostileTextsStayText) {
  NEED_BROWSER();
  ServerRig rig;
  // The escaping has two layers: C++ turns \\\" into \", which JSON then reads as a plain quote.
  // Both the image and the script would set window.__pwned if the page took the text for markup.
  const std::string evil =
      "<img src=x onerror=\\\"window.__pwned=1\\\"><script>window.__pwned=2</script>";
  // The snapshot is 50 s old, enough for the stale banner although the server answers normally.
  // The same text goes in by two routes, an event and a venue error.
  rig.snapshot->set(snapshot(50, ",\"events\":[{\"text\":\"" + evil +
                                     "\"}],\"braiins\":{\"mode\":\"watch\",\"error\":\"" + evil +
                                     "\"}"));
  browser.go(base(rig) + "/?k=" + rig.keys->owner);
  ASSERT_TRUE(
      browser.wait_for("!document.getElementById('stalebanner').classList.contains('hidden')"));
  EXPECT_EQ(browser.run("return window.__pwned === undefined"), true);
  // Checks the elements as well as the flag, since markup could be inserted without its script
  // having run yet.
  EXPECT_EQ(browser.run("return document.querySelectorAll('#views img, #views script').length"), 0);
  // The text must also be visible word for word; otherwise a page that dropped it would pass the
  // two checks above.
  EXPECT_EQ(browser.run("return document.getElementById('v-zorv').textContent.indexOf('<img "
                        "src=x onerror=') >= 0"),
            true);
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::Browser;
using test::ServerRig;

// Stands in for the fleet behind the server and answers regardless of key and time. body is read
// without a lock, so the tests fill it before they build the ServerRig that may call in from its
// own thread.
class FixtureFleet : public FleetAnswers {
 public:
  std::string fleet_json(const KeyIdentity&, int64_t) const override { return body; }
  std::expected<std::string, FleetSiteError> fleet_site(const KeyIdentity&, const std::string& id,
                                                        int64_t) const override {
    // Only north exists, with a fresh snapshot in mode LIVE; another id gets the 404 below.
    if (id == "north") return snapshot(0, ",\"fleet\":{\"site\":\"north\",\"state\":\"ok\"}");
    return std::unexpected(FleetSiteError{404, "{\"error\":\"no such site\"}"});
  }
  std::string body;
};

TEST(PelkatBrowser, FleetPageSortsTilesAndLabelsAlarms) {
  NEED_BROWSER();
  auto fleet = std::make_shared<FixtureFleet>();
  const std::string evil = "<img src=x onerror=\\\"window.__pwned=1\\\">";
  // The sites are listed out of display order on purpose of the sorting check: calm, warm, new,
  // old, dead, north. warm has three alarms, one more than its tile shows, and the name of dead is
  // markup that must stay text.
  fleet->body =
      "{\"schema\":\"pelkat.fleet/1\",\"sites\":["
      "{\"id\":\"calm\",\"name\":\"Calm\",\"state\":\"ok\",\"alarms\":[]},"
      "{\"id\":\"warm\",\"name\":\"Warm\",\"state\":\"ok\",\"alarms\":[{\"kind\":\"rig_hot\","
      "\"text\":\"rig 3 at 84 C\"},{\"kind\":\"venue_error\",\"text\":\"braiins down\"},{\"kind\":"
      "\"audit_broken\",\"text\":\"third\"}]},"
      "{\"id\":\"new\",\"name\":\"New\",\"state\":\"starting\"},"
      "{\"id\":\"old\",\"name\":\"Old\",\"state\":\"stale\"},"
      "{\"id\":\"dead\",\"name\":\"" +
      evil +
      "\",\"state\":\"unreachable\"},"
      "{\"id\":\"north\",\"name\":\"North\",\"state\":\"ok\",\"alarms\":[{\"kind\":\"kill\","
      "\"text\":\"loss cap\"}]}]}";
  ServerRig rig({}, "127.0.0.1", true, 0, 10s, std::nullopt, new_fleet_cell(fleet));
  browser.go(base(rig) + "/fleet?k=" + rig.keys->owner);
  EXPECT_EQ(browser.url(), base(rig) + "/fleet");
  ASSERT_TRUE(browser.wait_for("document.querySelectorAll('.tile').length === 6"));
  // The expected order is by urgency, not by the order received: unreachable, then the kill alarm,
  // then stale, then other alarms, then calm, and last the site that is still starting. north
  // comes before old although its state is ok, because its alarm counts.
  EXPECT_EQ(browser.run("return Array.prototype.map.call(document.querySelectorAll('.tile'), "
                        "function (t) { return t.getAttribute('href'); })"),
            Json::array({"/?site=dead", "/?site=north", "/?site=old", "/?site=warm", "/?site=calm",
                         "/?site=new"}));
  EXPECT_EQ(browser.run("return document.querySelector('a[href=\"/?site=warm\"]')"
                        ".querySelectorAll('.alarm').length"),
            2);
  // querySelector takes the first match, so this is the label of rig_hot, the first alarm in the
  // list.
  EXPECT_EQ(browser.run("return document.querySelector('a[href=\"/?site=warm\"] .alarm b')"
                        ".textContent"),
            "RIG HOT");
  // The label is not just the kind in capitals: kill is shown as KILL SWITCH.
  EXPECT_EQ(browser.run("return document.querySelector('a[href=\"/?site=north\"] .alarm b')"
                        ".textContent"),
            "KILL SWITCH");
  EXPECT_EQ(browser.run("return window.__pwned === undefined && "
                        "document.querySelectorAll('.tile img').length === 0"),
            true);
  // The fleet key has its own storage entry, apart from the pelkat_k that the single dashboard
  // uses.
  EXPECT_EQ(browser.run("return localStorage.getItem('pelkat_fleet_k')"), rig.keys->owner);
  // A site page in fleet mode reads through the fleet with the fleet key.
  browser.go(base(rig) + "/?site=north");
  // This test sets no snapshot on the rig; the LIVE shown here is the mode in the answer of
  // fleet_site for north.
  ASSERT_TRUE(browser.wait_for("document.getElementById('modepill').textContent === 'LIVE'"));
  EXPECT_NE(browser.run("return document.getElementById('fleetbar').textContent")
                .get<std::string>()
                .find("via fleet"),
            std::string::npos);
}

TEST(PelkatBrowser, FleetPageForgetsARefusedKey) {
  NEED_BROWSER();
  auto fleet = std::make_shared<FixtureFleet>();
  // The list is empty but valid, so the message below comes from the refused key and not from an
  // unreadable answer.
  fleet->body = "{\"schema\":\"pelkat.fleet/1\",\"sites\":[]}";
  ServerRig hub({}, "127.0.0.1", true, 0, 10s, std::nullopt, new_fleet_cell(fleet));
  browser.go(base(hub) + "/fleet?k=wrong");
  // Waits for some text first, because the comparison that follows reads the message just once.
  ASSERT_TRUE(browser.wait_for("document.getElementById('gatemsg').textContent.length > 0"));
  EXPECT_EQ(browser.run("return document.getElementById('gatemsg').textContent"),
            "That fleet key was not accepted (it may have been revoked or replaced). Open PELKAT "
            "Fleet once from the link you were given (it contains your private key), then add it "
            "to your home screen.");
}

TEST(PelkatBrowser, OfflineAfterTheServerStopsWithTheWorkerInstalled) {
  NEED_BROWSER();
  // Held by pointer so that the server can be destroyed in the middle of the test while the
  // browser stays open.
  auto rig = std::make_unique<ServerRig>();
  rig->snapshot->set(snapshot());
  // The address is copied now, since base needs the rig and the test still uses it after the rig
  // is gone.
  const std::string origin = base(*rig);
  browser.go(origin + "/?k=" + rig->keys->owner);
  ASSERT_TRUE(browser.wait_for("localStorage.getItem('pelkat_k')"));
  // The worker takes over; a reload then goes through it and fills its cache.
  ASSERT_TRUE(browser.wait_for("navigator.serviceWorker.controller !== null", 15s));
  browser.go(origin + "/");
  ASSERT_TRUE(browser.wait_for("document.getElementById('modepill').textContent === 'LIVE'"));
  // From here on nothing answers on that port, so the open page has to notice by itself.
  rig.reset();
  // 20 s without a good answer: stale, with the age.
  ASSERT_TRUE(browser.wait_for(
      "!document.getElementById('stalebanner').classList.contains('hidden')", 30s));
  EXPECT_NE(browser.run("return document.getElementById('stalebanner').textContent")
                .get<std::string>()
                .find("old"),
            std::string::npos);
  // A new visit with the server gone: the text that appears can only come from the installed
  // worker.
  browser.go(origin + "/");
  ASSERT_TRUE(browser.wait_for("document.body.textContent.indexOf('Can\\'t reach') >= 0", 15s));
  const std::string text = browser.run("return document.body.textContent").get<std::string>();
  EXPECT_NE(text.find("Can't reach your mining PC right now."), std::string::npos);
  EXPECT_NE(text.find("Check that the PC is on, ZORV is running and this phone is online, then "
                      "try again."),
            std::string::npos);
  // WebDriver passes its callback as the last argument. The script walks through the caches by
  // name and returns the addresses stored in them, or null on an error, which the array check then
  // reports.
  const Json stored = browser.run_async(
      "var done = arguments[arguments.length - 1];"
      "caches.keys().then(function (names) { return Promise.all(names.map(function (n) {"
      "  return caches.open(n).then(function (c) { return c.keys(); }); })); })"
      ".then(function (lists) { var out = []; lists.forEach(function (l) { l.forEach(function (r)"
      " { out.push(r.url); }); }); done(out); }).catch(function () { done(null); });");
  ASSERT_TRUE(stored.is_array());
  // An empty list would let the loop below pass without checking anything.
  EXPECT_FALSE(stored.empty());
  for (const auto& u : stored) EXPECT_EQ(u.get<std::string>().find("k="), std::string::npos) << u;
}

TEST(PelkatBrowser, ANewPageVersionReloadsTheOwnPage) {
  NEED_BROWSER();
  ServerRig rig;
  rig.snapshot->set(snapshot());
  browser.go(base(rig) + "/?k=" + rig.keys->owner);
  ASSERT_TRUE(browser.wait_for("document.getElementById('modepill').textContent === 'LIVE'"));
  // A variable on window lasts only as long as the loaded page, so its disappearance shows that a
  // real reload took place.
  browser.run("window.__before_reload = 1; return 1");
  std::string next = snapshot();
  // The text "ui":1 is six characters long, quotes included, so exactly that pair is replaced.
  // find must succeed here, so a change to the wording in snapshot has to be made in this line
  // too.
  next.replace(next.find("\"ui\":1"), 6, "\"ui\":2");
  rig.snapshot->set(next);
  // 10 s cover about three status reads; the page learns of the new number only through such a
  // read.
  EXPECT_TRUE(browser.wait_for("window.__before_reload === undefined", 10s));
}

}  // namespace
}  // namespace zorv

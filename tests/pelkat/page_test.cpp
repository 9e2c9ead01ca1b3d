// The main page in a real headless Chromium against the in-process server, one browser session
// over every fixture snapshot: each part drawn for the roles it names, hidden parts labelled,
// no raw value on the page, hostile texts kept as text, and screenshots at phone and PC width.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "page_fixtures.hpp"
#include "pelkat_server_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::Browser;
using test::ServerRig;

std::string base(const ServerRig& rig) { return "http://127.0.0.1:" + std::to_string(rig.port); }
// The page opens at the written snapshot's own time (its clock is set so at every open).
int64_t now_s() { return test::written_at(); }
int64_t real_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::string shot_dir() { return std::string(ZORV_BIN_DIR) + "/../page-shots"; }

// Which parts each role may see (the rest read "Not shared with your access (...)").
const std::vector<std::pair<std::string, std::vector<std::string>>> kPartRoles = {
    {"hot", {"full"}},
    {"stage", {"full", "finance"}},
    {"hero", {"full", "finance"}},
    {"nicehash", {"full", "finance"}},
    {"profit", {"full"}},
    {"audit", {"full", "finance"}},
    {"export", {"full", "finance"}},
    {"braiins", {"full", "finance"}},
    {"mrr", {"full", "finance"}},
    {"clore", {"full", "finance"}},
    {"vast", {"full", "finance"}},
    {"radar", {"full", "finance"}},
    {"octa", {"full"}},
    {"salad", {"full"}},
    {"outbound", {"full"}},
    {"farm", {"full", "rigs", "finance"}},
};

const std::map<std::string, std::string> kRoleLabel = {
    {"full", "Owner"}, {"rigs", "Technician"}, {"finance", "Finance"}};

// Every text node of the page (scripts and styles left out) that reads as a raw value.
const char* kBadTexts =
    "var bad = [], w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
    "for (var n = w.nextNode(); n; n = w.nextNode()) {"
    "  var p = n.parentNode.nodeName; if (p === 'SCRIPT' || p === 'STYLE') continue;"
    "  var t = n.nodeValue;"
    "  if (/\\bundefined\\b|\\bnull\\b|\\bNaN\\b|\\[object Object\\]|\\d\\.\\d{5,}/.test(t)) "
    "bad.push(t.slice(0, 120)); }"
    "return bad;";

struct PageCase {
  std::string name;
  std::string role;
  // Applied to the written snapshot; the page opens at its time, so no case turns stale on its
  // own however long the cases before it took.
  std::function<void(Json&, int64_t now)> change;
};

class MainPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Browser::available()) return;
    // The exports read the working folder: an empty one of the test's own.
    dir_ = new test::TempDir();
    cd_ = new test::ScopedChdir(dir_->path());
    env_ = new test::EnvGuard({"NH_API_SECRET", "ZORV_PELKAT_KEY"});
    browser_ = new Browser();
    browser_->cdp("Browser.setDownloadBehavior",
                  {{"behavior", "allow"}, {"downloadPath", dir_->path() + "/downloads"}});
    rig_ = new ServerRig();
    rig_->keys->add("rigs-key", "rigs000000", DashboardRole::kRigs);
    rig_->keys->add("fin-key", "fin0000000", DashboardRole::kFinance);
  }
  static void TearDownTestSuite() {
    delete browser_;
    clock_script_.clear();
    delete rig_;
    delete env_;
    delete cd_;
    delete dir_;
    browser_ = nullptr;
    rig_ = nullptr;
    env_ = nullptr;
    cd_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!browser_) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(browser_->ok()) << browser_->error();
  }
  static std::string key_for(const std::string& role) {
    return role == "rigs" ? "rigs-key" : role == "finance" ? "fin-key" : rig_->keys->owner;
  }
  // Sets the clock of every page opened from here on to read at_s now and run on from there.
  static void set_page_clock(int64_t at_s) {
    if (!clock_script_.empty())
      browser_->cdp("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", clock_script_}});
    const std::string source =
        "(function (off) { var D = Date; window.__addClock = function (ms) { off += ms; };"
        " class PageDate extends D { constructor(...a) {"
        " if (a.length) super(...a); else super(D.now() + off); }"
        " static now() { return D.now() + off; } } window.Date = PageDate; })(" +
        std::to_string(at_s * 1000 - real_ms()) + ");";
    clock_script_ = browser_->cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", source}})
                        .value("identifier", "");
  }
  // Opens the page with the role's key over the snapshot, at the written snapshot's time, and
  // waits for its first drawing.
  void open(const std::string& role, const Json& snapshot) {
    set_page_clock(now_s());
    rig_->snapshot->set(write_json(snapshot));
    browser_->go(base(*rig_) + "/?k=" + key_for(role));
    ASSERT_TRUE(browser_->wait_for("document.getElementById('rolechip').textContent === '" +
                                   kRoleLabel.at(role) +
                                   "' && document.getElementById('p-farm').dataset.state"))
        << role;
    ASSERT_TRUE(
        browser_->wait_for("document.getElementById('launch').classList.contains('hidden')"));
  }
  void close_tour() {
    browser_->run("var b = document.querySelector('#brief .stop'); if (b) b.click(); return 1");
  }
  // 390: a phone, emulated as a device (innerWidth is 390); 1280: a PC window.
  static void at_width(int w) {
    if (w < 600) {
      browser_->cdp("Emulation.setDeviceMetricsOverride",
                    {{"width", w}, {"height", 844}, {"deviceScaleFactor", 2}, {"mobile", true}});
    } else {
      browser_->cdp("Emulation.clearDeviceMetricsOverride");
      browser_->resize(w, 900);
    }
  }
  static const char* width_label(int w) { return w < 600 ? "phone" : "pc"; }
  void shot(const std::string& name, int w) {
    browser_->run("window.scrollTo(0, 0); return 1");
    EXPECT_TRUE(browser_->screenshot(shot_dir() + "/" + name + "-" + width_label(w) + ".png"))
        << name;
  }
  void shots(const std::string& name) {
    for (const int w : kWidths) {
      at_width(w);
      shot(name, w);
    }
    at_width(1280);
  }
  static constexpr int kWidths[] = {390, 1280};
  // Clicks the button under the selector whose text is label.
  void click(const std::string& selector, const std::string& label) {
    browser_->run(
        "var label = arguments[1];"
        "Array.prototype.filter.call(document.querySelectorAll(arguments[0]), function "
        "(b) { return b.textContent === label; })[0].click(); return 1",
        Json::array({selector, label}));
  }
  std::string text(const std::string& id) {
    return browser_
        ->run("return document.getElementById(arguments[0]).textContent", Json::array({id}))
        .get<std::string>();
  }
  bool hidden(const std::string& id) {
    return browser_->run("return document.getElementById('" + id +
                         "').classList.contains('hidden')") == true;
  }
  static test::TempDir* dir_;
  static test::ScopedChdir* cd_;
  static test::EnvGuard* env_;
  static Browser* browser_;
  static ServerRig* rig_;
  static std::string clock_script_;
};
std::string MainPage::clock_script_;
test::TempDir* MainPage::dir_ = nullptr;
test::ScopedChdir* MainPage::cd_ = nullptr;
test::EnvGuard* MainPage::env_ = nullptr;
Browser* MainPage::browser_ = nullptr;
ServerRig* MainPage::rig_ = nullptr;

Json with(Json s, const std::string& pointer, Json value) {
  s[Json::json_pointer(pointer)] = std::move(value);
  return s;
}

TEST_F(MainPage, EveryFixtureDrawsThePartsItsRoleMaySee) {
  const auto as_is = [](Json&, int64_t) {};
  const std::vector<PageCase> cases = {
      {"full", "full", as_is},
      {"rigs", "rigs", as_is},
      {"finance", "finance", as_is},
      {"stale", "full", [](Json& s, int64_t now) { s = test::stale_snapshot(s, now); }},
      {"kill", "full",
       [](Json& s, int64_t) { s = test::killed_snapshot(s, "daily loss cap reached"); }},
      {"audit-broken", "full", [](Json& s, int64_t) { s = test::audit_broken_snapshot(s); }},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t now = now_s();
    Json snapshot = test::written_page_snapshot();
    c.change(snapshot, now);
    open(c.role, snapshot);
    close_tour();
    browser_->console();  // only what this case logs from here on
    for (const auto& [part, roles] : kPartRoles) {
      const bool allowed = std::find(roles.begin(), roles.end(), c.role) != roles.end();
      const Json state =
          browser_->run("return document.getElementById('p-" + part + "').dataset.state || ''");
      const std::string text =
          browser_->run("return document.getElementById('p-" + part + "').textContent")
              .get<std::string>();
      if (allowed) {
        EXPECT_EQ(state, "drawn") << part;
        // Finance sees a venue's money card, with the rest of it labelled as withheld.
        if (c.role != "finance")
          EXPECT_EQ(text.find("Not shared"), std::string::npos) << part << ": " << text;
        EXPECT_GT(text.size(), 20u) << part;
        EXPECT_EQ(text.find("never read"), std::string::npos) << part << ": " << text;
      } else {
        EXPECT_EQ(state, "notshared") << part;
        EXPECT_EQ(text, "Not shared with your access (" + kRoleLabel.at(c.role) + ")") << part;
        EXPECT_TRUE(hidden("p-" + part)) << part;
      }
    }
    EXPECT_EQ(browser_->run(kBadTexts), Json::array());
    EXPECT_TRUE(browser_->wait_for(std::string("document.title === '") +
                                   (c.name == "stale"  ? "PELKAT \u00b7 stale"
                                    : c.name == "kill" ? "PELKAT \u00b7 KILL"
                                                       : "PELKAT") +
                                   "'"));
    if (c.role == "finance" || c.role == "full") {
      EXPECT_EQ(
          browser_->run("return Array.prototype.map.call(document.querySelectorAll('#p-export "
                        "a'), function (a) { return a.dataset.export; })"),
          c.role == "full" ? Json::array({"ledger", "rentals", "payouts", "audit"})
                           : Json::array({"ledger", "rentals", "payouts"}));
    }
    if (c.role == "finance") {
      EXPECT_EQ(browser_->run("return document.getElementById('p-audit').textContent.indexOf("
                              "'refilled') < 0"),
                true);
    }
    if (c.name == "stale") {
      EXPECT_TRUE(browser_->wait_for(
          "!document.getElementById('stalebanner').classList.contains('hidden')"));
    }
    if (c.name == "kill") {
      EXPECT_EQ(browser_->run("return document.getElementById('modepill').textContent"),
                "KILL SWITCH TRIPPED");
      EXPECT_NE(text("killbanner").find("daily loss cap reached"), std::string::npos);
      EXPECT_EQ(browser_->run("return document.querySelector('#nav button').dataset.tone"), "kill");
      EXPECT_EQ(browser_->run("return document.querySelector('#nav "
                              "button[data-view=braiins]').dataset.tone"),
                "kill");
    }
    if (c.name == "audit-broken") {
      EXPECT_NE(text("p-audit").find("AUDIT CHAIN BROKEN"), std::string::npos);
    }
    if (c.name == "full") {
      // The order ids as written, the limit and the paid column from the snapshot's own keys.
      const std::string orders = text("p-nicehash");
      for (const char* want :
           {"abcdef12", "1.00 PH/s", "0.50 PH/s", "1,010,000 sats", "0.4050 BTC/EH/day"})
        EXPECT_NE(orders.find(want), std::string::npos) << want << "\n" << orders;
      EXPECT_EQ(browser_->run("return document.querySelectorAll('#p-hot .hotrow').length"), 4);
      EXPECT_EQ(browser_->run("return document.getElementById('btc').textContent"),
                "BTC $93,001 +3.3 %");
      EXPECT_EQ(browser_->run("return document.querySelector('#p-hero .big').textContent"),
                "+20,000 sats");
      // The owner reads what each audit record did (Finance does not).
      EXPECT_NE(text("p-audit").find("refilled abcdef12"), std::string::npos) << text("p-audit");
      EXPECT_EQ(browser_->run("return Array.prototype.map.call(document.querySelectorAll('#nav "
                              "button'), function (b) { return b.dataset.tone || ''; })"),
                Json::array({"mine", "mine", "mine", "mine", "mine", "mine", "idle", "", ""}));
      // The hot rig is red, the rig 5 degrees under its limit amber, the silent agent said.
      EXPECT_EQ(browser_->run("return document.querySelectorAll('#p-farm td.hot').length >= 1 && "
                              "document.querySelectorAll('#p-farm td.warm').length >= 1"),
                true);
      EXPECT_EQ(browser_->run("return document.querySelector('#p-farm tr:nth-child(2) "
                              "td').textContent.indexOf('rig-hot') === 0"),
                true);
      EXPECT_NE(text("p-farm").find("The rig agent is not running"), std::string::npos);
      EXPECT_EQ(browser_->run("return document.getElementById('support').classList.contains("
                              "'urgent')"),
                true);
      // Braiins prices are BTC per EH per day, as NiceHash's beside them.
      for (const char* want :
           {"Clearing0.3900 BTC/EH/day (NiceHash 0.4111 BTC/EH/day)", "Price0.3850 BTC/EH/day"})
        EXPECT_NE(text("p-braiins").find(want), std::string::npos) << want << "\n"
                                                                   << text("p-braiins");
      // This build's writer fills no update slot: no update notice.
      EXPECT_TRUE(hidden("update"));
      // Every view of the full fixture at both widths.
      for (const char* v :
           {"zorv", "braiins", "mrr", "clore", "vast", "octa", "salad", "farm", "sell"}) {
        browser_->run(std::string("document.querySelector('#nav button[data-view=") + v +
                      "]').click(); return 1");
        EXPECT_EQ(browser_->run(kBadTexts), Json::array()) << v;
        shots(std::string("full-") + v);
      }
      browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
    } else {
      shots(c.name);
    }
    for (const auto& e : browser_->console())
      EXPECT_NE(e.value("level", ""), "SEVERE") << write_json(e);
  }
  // Nothing but the named keys was stored on the device or in the tab.
  EXPECT_EQ(browser_->run(
                "var ok = {pelkat_k:1, pelkat_fleet_k:1, pelkat_tab:1, pelkat_briefed:1, "
                "pelkat_install_no:1, pelkat_ios_hint:1, pelkat_tier:1, pelkat_kind:1, bmView:1,"
                " pelkat_launch:1, pelkat_fx:1, pelkat_hero_day:1};"
                "return Object.keys(localStorage).concat(Object.keys(sessionStorage))"
                ".filter(function (k) { return !ok[k]; })"),
            Json::array());
}

TEST_F(MainPage, HostileTextsShowAsTheirCharactersAndRunNothing) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  Json s = test::written_page_snapshot();
  s["braiins"]["error"] = evil;
  s["events"][0] = evil;
  s["mrr"]["top"][0]["name"] = evil;
  s["clore"]["offers"][0]["why"] = evil;
  s["vast"]["live"]["events"][0]["msg"] = evil;
  s["octa"]["events"][0]["msg"] = evil;
  s["travoska"]["rigs"][0]["name"] = evil;
  s["last_action"] = evil;
  open("full", s);
  close_tour();
  EXPECT_EQ(browser_->run("return document.querySelectorAll('#app img, #app script').length"), 0);
  for (const char* part : {"nicehash", "braiins", "mrr", "clore", "vast", "octa", "farm"}) {
    EXPECT_EQ(browser_->run(std::string("return document.getElementById('p-") + part +
                            "').textContent.indexOf('" + evil + "') >= 0"),
              true)
        << part;
  }
  // A script of the page would have opened an alert, which fails every later command.
  EXPECT_EQ(browser_->run("return 1 + 1"), 2);
}

// The celebration and AUTO-tone rules over sequences of snapshots, in the page itself.
TEST_F(MainPage, CelebrationAndToneRules) {
  const int64_t now = now_s();
  Json base_snap = test::written_page_snapshot();
  open("full", base_snap);
  close_tour();
  struct Case {
    std::string name;
    Json prev;
    Json next;
    Json ctx;
    Json kinds;  // the moments that must play; every other one must not
  };
  const Json p = base_snap;
  const Json later = with(p, "/ts", now + 3);
  const double credit = p["pnl"]["credited"].get<double>();
  const Json credited = with(later, "/pnl/credited", credit + 5000);
  // The written orders all receive: the same snapshot with none receiving, then one at 0.9.
  Json idle = p;
  for (Json& o : idle["orders"]) o["receiving_ths"] = 0.0;
  const Json buying = with(with(idle, "/ts", now + 3), "/orders/1/receiving_ths", 0.9);
  Json started = later;
  started["vast"]["live"]["insts"].push_back(
      {{"id", 7002}, {"status", "running"}, {"miner", "SRBMiner-MULTI 3.9.0"}});
  Json slow = p;
  slow["vast"]["live"]["insts"][0]["miner"] = "SRBMiner-MULTI 3.9.0";
  const Json calm = Json::object();
  const std::vector<Case> cases = {
      {"first snapshot", nullptr, credited, calm, Json::array()},
      {"pool credit up", p, credited, calm, Json::array({"credit"})},
      {"pool credit down", credited, with(with(credited, "/ts", now + 6), "/pnl/credited", 10.0),
       calm, Json::array()},
      {"order passes 0.5 TH/s", idle, buying, calm, Json::array({"buy"})},
      {"order already above", buying, with(buying, "/ts", now + 6), calm, Json::array()},
      {"vast rental starts", p, started, calm, Json::array({"rent"})},
      {"vast moves to the faster miner", slow, with(p, "/ts", now + 3), calm,
       Json::array({"rent"})},
      {"watch-only: no buys, credit still", idle,
       with(with(buying, "/mode", "DRY RUN"), "/pnl/credited", credit + 5000), calm,
       Json::array({"credit"})},
      // The pool credits a few sats at every reading: no moment for those.
      {"a credit of one sat", p, with(later, "/pnl/credited", credit + 1), calm, Json::array()},
      {"a credit of 999 sats", p, with(later, "/pnl/credited", credit + 999), calm, Json::array()},
      {"a credit of 1,000 sats", p, with(later, "/pnl/credited", credit + 1000), calm,
       Json::array({"credit"})},
      {"kill switch", p, with(credited, "/safety/kill", "daily loss cap"), calm, Json::array()},
      {"stale data", p, credited, {{"stale", true}}, Json::array()},
      {"hidden page", p, credited, {{"hidden", true}}, Json::array()},
      {"a jump of ten minutes", p, with(credited, "/ts", now + 600), calm, Json::array()},
      {"time going back", p, with(credited, "/ts", now - 30), calm, Json::array()},
  };
  for (const Case& c : cases) {
    const Json got = browser_->run(
        "return window.pelkatRules.celebrations(arguments[0], arguments[1], arguments[2])"
        ".map(function (x) { return x.kind; })",
        Json::array({c.prev, c.next, c.ctx}));
    EXPECT_EQ(got, c.kinds) << c.name;
  }
  // At most four a minute.
  EXPECT_EQ(
      browser_->run("var r = window.pelkatRules; return [r.admit([], 60000), r.admit([1, 2, 3], "
                    "60000), r.admit([1, 2, 3, 4], 60000), r.admit([1, 2, 3, 4], 60005)]"),
      Json::array({true, true, false, true}));

  struct ToneCase {
    std::string name;
    std::string view;
    Json snap;
    std::string tone;
  };
  // The written Salad has no key (not set up); set up, its AUTO gives the tone.
  Json keyed = with(p, "/salad/has_key", true);
  Json near = keyed;
  near["salad"]["auto"]["best_margin"] = 9.5;  // needs 12: 2.5 points short
  Json hunt = keyed;
  hunt["salad"]["auto"]["best_margin"] = 0.0;  // 12 points short
  Json locked = keyed;
  locked["salad"]["auto"]["armed"] = true;
  Json hunting_mrr = with(p, "/mrr/rentals", Json::array());
  hunting_mrr["mrr"]["hot_mins"] = 5;
  hunting_mrr["mrr"]["auto"]["best_margin"] = nullptr;
  hunting_mrr["mrr"]["auto"]["armed"] = false;
  const std::vector<ToneCase> tones = {
      {"kill over everything", "braiins", with(p, "/safety/kill", "x"), "kill"},
      {"off", "braiins", with(p, "/braiins/mode", "off"), "off"},
      {"buying", "braiins", p, "mine"},
      {"armed", "salad", locked, "lock"},
      {"within 3 points", "salad", near, "near"},
      {"within 15 points", "salad", hunt, "hunt"},
      {"far off", "salad", with(keyed, "/salad/auto/best_margin", -20.0), "idle"},
      {"no margin known, holding", "salad", with(keyed, "/salad/auto/best_margin", nullptr),
       "idle"},
      {"not set up", "salad", with(hunt, "/salad/has_key", false), "idle"},
      {"hunting without a margin", "mrr", hunting_mrr, "hunt"},
  };
  for (const ToneCase& t : tones) {
    const Json got = browser_->run(
        "var r = window.pelkatRules, v = arguments[1];"
        "return r.tone(arguments[0], r.markets(arguments[0]).filter(function (x) { return x.view "
        "=== v; })[0])",
        Json::array({t.snap, t.view}));
    EXPECT_EQ(got, t.tone) << t.name;
  }

  // Through the page: the first snapshot plays nothing; a higher pool credit does, once.
  EXPECT_EQ(
      browser_->run("return document.getElementById('celebrate').classList.contains('hidden')"),
      true);
  // A fresh snapshot first (the table above may have taken long on a loaded machine), then the
  // same with a higher pool credit.
  Json fresh = test::written_page_snapshot();
  fresh["last_action"] = "the fresh one";
  rig_->snapshot->set(write_json(fresh));
  ASSERT_TRUE(browser_->wait_for(
      "document.getElementById('p-nicehash').textContent.indexOf('the fresh one') >= 0", 10s));
  fresh["ts"] = fresh["ts"].get<int64_t>() + 1;
  fresh["pnl"]["credited"] = fresh["pnl"]["credited"].get<double>() + 5000;
  rig_->snapshot->set(write_json(fresh));
  EXPECT_TRUE(
      browser_->wait_for("document.getElementById('celebrate').dataset.kind === 'credit' && "
                         "!document.getElementById('celebrate').classList.contains('hidden')",
                         8s));
}

TEST_F(MainPage, AnimationsShareOneBudget) {
  open("full", test::written_page_snapshot());
  close_tour();
  const Json stats = browser_->run_async(
      "var done = arguments[arguments.length - 1], fx = window.pelkatRules.fx, ended = 0, most = 0;"
      "for (var i = 0; i < 10; i++) { var t0 = 0; fx.add({ step: function (now) {"
      "  var s = fx.stats(); most = Math.max(most, s.running); var t = performance.now();"
      "  while (performance.now() - t < 2) {} return ended < 10 && (this.t0 = this.t0 || now) > "
      "now - 300; },"
      "  end: function () { ended++; if (ended === 10) done({most: most, peak: fx.stats().peak}); "
      "} }); }");
  ASSERT_TRUE(stats.is_object()) << write_json(stats);
  EXPECT_LE(stats["most"].get<int>(), 6);
  EXPECT_EQ(stats["peak"].get<int>(), 6);
}

TEST_F(MainPage, TheTourShowsOncePerDeviceAndReplays) {
  browser_->run("localStorage.removeItem('pelkat_briefed'); return 1");
  open("full", test::written_page_snapshot());
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('brief').classList.contains('hidden')"));
  EXPECT_EQ(browser_->run("return localStorage.getItem('pelkat_briefed')"), "1");
  browser_->run("document.querySelector('#brief .next').click(); return 1");
  EXPECT_NE(text("brief").find("2 of"), std::string::npos);
  close_tour();
  EXPECT_EQ(browser_->run("return document.getElementById('brief').classList.contains('hidden')"),
            true);
  open("full", test::written_page_snapshot());
  EXPECT_EQ(browser_->run("return document.getElementById('brief').classList.contains('hidden')"),
            true);
  browser_->run("document.getElementById('replay').click(); return 1");
  EXPECT_EQ(browser_->run("return document.getElementById('brief').classList.contains('hidden')"),
            false);
  close_tour();
}

TEST_F(MainPage, AnExportShowsItsChecksumAfterTheDownload) {
  open("full", test::written_page_snapshot());
  close_tour();
  browser_->run("document.querySelector('#p-export a[data-export=ledger]').click(); return 1");
  ASSERT_TRUE(browser_->wait_for(
      "document.getElementById('exporthash').textContent.indexOf('matches the file') > 0"));
  const std::string note = text("exporthash");
  EXPECT_NE(note.find("zorv-ledger-"), std::string::npos) << note;
  // The note outlives the next drawing of the part.
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(browser_->run("return document.getElementById('exporthash').textContent"), note);
}

TEST_F(MainPage, TheLaunchAnimationEndsAfterTheFirstReadOrOnATap) {
  rig_->snapshot->set(write_json(test::written_page_snapshot()));
  set_page_clock(now_s());
  for (const bool tap : {false, true}) {
    SCOPED_TRACE(tap ? "tap" : "wait");
    browser_->run("try { sessionStorage.removeItem('pelkat_launch'); } catch (e) {} return 1");
    const int64_t before_ms = now_s() * 1000 - 1000;
    browser_->go(base(*rig_) + "/?k=" + rig_->keys->owner);
    const Json started = browser_->run("return Number(sessionStorage.getItem('pelkat_launch'))");
    ASSERT_TRUE(started.is_number());
    EXPECT_GE(started.get<double>(), static_cast<double>(before_ms));
    if (tap) {
      // A tap starts the fade at once.
      EXPECT_EQ(browser_->run("var l = document.getElementById('launch'); l.click(); "
                              "return l.classList.contains('fade') || "
                              "l.classList.contains('hidden')"),
                true);
    }
    // The page ends it at 1600 ms at the latest; the wait is loose for a loaded machine.
    EXPECT_TRUE(
        browser_->wait_for("document.getElementById('launch').classList.contains('hidden')", 5s));
    close_tour();
  }
  // Within 30 minutes of the last one, a new page of the tab starts without it.
  browser_->go(base(*rig_) + "/?k=" + rig_->keys->owner);
  EXPECT_TRUE(hidden("launch"));
}

TEST_F(MainPage, ReducedMotionStillsEveryEffect) {
  open("full", test::written_page_snapshot());
  close_tour();
  browser_->cdp(
      "Emulation.setEmulatedMedia",
      {{"features", Json::array({{{"name", "prefers-reduced-motion"}, {"value", "reduce"}}})}});
  EXPECT_TRUE(
      browser_->wait_for("window.pelkatRules.fx.add({step: function () { return true; }, end: "
                         "function () {}}) === false"));
  browser_->cdp("Emulation.setEmulatedMedia", {{"features", Json::array()}});
  EXPECT_TRUE(
      browser_->wait_for("window.pelkatRules.fx.add({step: function () { return false; }, end: "
                         "function () {}}) === true"));
}

TEST_F(MainPage, TheKeyScreenNamesTheMissingKeyAndTheInstallOfferIsDismissedOnce) {
  browser_->run("try { localStorage.clear(); } catch (e) {} return 1");
  browser_->go(base(*rig_) + "/?k=not-a-key");
  ASSERT_TRUE(browser_->wait_for("!document.getElementById('gate').classList.contains('hidden')"));
  EXPECT_EQ(browser_->run("return document.getElementById('rolechip').textContent"), "No key");
  EXPECT_TRUE(hidden("brief"));
  // A browser that offers installing: the chip once the program answered, gone for good when
  // closed.
  const std::string offer =
      "var e = new Event('beforeinstallprompt'); e.prompt = function () {}; "
      "window.dispatchEvent(e); return 1";
  open("full", test::written_page_snapshot());
  close_tour();
  browser_->run(offer);
  ASSERT_TRUE(
      browser_->wait_for("document.getElementById('pwa').textContent.indexOf('Install "
                         "PELKAT') >= 0 && !document.getElementById('pwa').classList."
                         "contains('hidden')"));
  browser_->run(
      "var b = document.querySelectorAll('#pwa button'); b[b.length - 1].click(); return 1");
  EXPECT_TRUE(hidden("pwa"));
  EXPECT_EQ(browser_->run("return localStorage.getItem('pelkat_install_no')"), "1");
  open("full", test::written_page_snapshot());
  browser_->run(offer);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hidden("pwa"));
}

TEST_F(MainPage, ViewChoicesAreKeptOnTheDevice) {
  open("full", test::written_page_snapshot());
  close_tour();
  browser_->run("document.querySelector('#nav button[data-view=braiins]').click(); return 1");
  click("#p-braiins .panes button", "Tape");
  EXPECT_EQ(browser_->run("return localStorage.getItem('bmView')"), "tape");
  EXPECT_NE(text("p-braiins").find("0.4801 BTC/EH/day"), std::string::npos) << text("p-braiins");
  browser_->run("document.querySelector('#nav button[data-view=sell]').click(); return 1");
  click("#p-outbound button", "Tier 2");
  EXPECT_EQ(browser_->run("return localStorage.getItem('pelkat_tier')"), "Tier 2");
  EXPECT_NE(text("p-outbound").find("Mine to Tier 2"), std::string::npos) << text("p-outbound");
  click("#p-outbound button", "GPU");
  EXPECT_EQ(browser_->run("return localStorage.getItem('pelkat_kind')"), "gpu");
  // The operator's card: the best host market, where, and what mining it earns.
  EXPECT_EQ(browser_->run("var r = Array.prototype.filter.call(document.querySelectorAll("
                          "'#p-outbound tr'), function (tr) { return tr.querySelector('td'); })[0];"
                          " return r ? Array.prototype.map.call(r.querySelectorAll('td'), "
                          "function (td) { return td.textContent; }) : null"),
            Json::array({"RTX 4090", "$6.75/day", "Vast", "$3.20/day"}));
  EXPECT_EQ(browser_->run("return localStorage.getItem('pelkat_tab')"), "sell");
  // A new page opens on the same view and pane.
  open("full", test::written_page_snapshot());
  EXPECT_FALSE(hidden("v-sell"));
  EXPECT_NE(text("p-outbound").find("Host your GPUs"), std::string::npos);
  browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
}

// Every timer of the page runs through these, so a test can play seconds of them at once.
const char* kTimerClock =
    "(function () { var st = window.setTimeout, ct = window.clearTimeout, si = window.setInterval,"
    "  ci = window.clearInterval, pend = {}, vnow = 0;"
    "  window.setTimeout = function (fn, ms) { var id = st(function () { delete pend[id]; fn(); },"
    "    ms); pend[id] = {fn: fn, due: vnow + (ms || 0)}; return id; };"
    "  window.setInterval = function (fn, ms) { var id = si(fn, ms); pend[id] = {fn: fn, due: vnow"
    "    + (ms || 0), every: Math.max(1, ms || 0)}; return id; };"
    "  window.clearTimeout = function (id) { delete pend[id]; ct(id); };"
    "  window.clearInterval = function (id) { delete pend[id]; ci(id); };"
    "  window.__playTimers = function (total) { var end = vnow + total;"
    "    for (var guard = 0; guard < 2000; guard++) { var next = null;"
    "      for (var id in pend) if (next === null || pend[id].due < pend[next].due) next = id;"
    "      if (next === null || pend[next].due > end) break;"
    "      var t = pend[next]; vnow = t.due;"
    "      if (t.every) t.due += t.every; else { delete pend[next]; ct(Number(next)); }"
    "      try { t.fn(); } catch (e) { } }"
    "    vnow = end; return true; }; })();";

TEST_F(MainPage, ForgettingTheDeviceKeepsItsWarningThroughEveryTimer) {
  const Json added =
      browser_->cdp("Page.addScriptToEvaluateOnNewDocument", {{"source", kTimerClock}});
  for (const int w : kWidths) {
    for (const std::string role : {"full", "rigs", "finance"}) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      open(role, test::written_page_snapshot());
      close_tour();
      browser_->run("document.getElementById('forget').click(); return 1");
      const std::string warning =
          "This browser no longer has your access key. If you added PELKAT to your home screen, "
          "remove that icon too (it opens with the key). ";
      EXPECT_EQ(text("gatemsg").rfind(warning, 0), 0u) << text("gatemsg");
      // Ten seconds of every timer the page had armed, the read timer among them.
      EXPECT_EQ(browser_->run("return window.__playTimers(10000)"), true);
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(text("gatemsg").rfind(warning, 0), 0u) << text("gatemsg");
      EXPECT_FALSE(hidden("gate"));
      EXPECT_TRUE(hidden("app"));
      EXPECT_EQ(browser_->run("return localStorage.getItem('pelkat_k')"), nullptr);
      shot("forget-" + role, w);
    }
  }
  browser_->cdp("Page.removeScriptToEvaluateOnNewDocument",
                {{"identifier", added.value("identifier", "")}});
  at_width(1280);
}

TEST_F(MainPage, ThePartsARoleDoesNotGetTakeNoRoom) {
  for (const int w : kWidths) {
    for (const std::string role : {"rigs", "finance"}) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      Json snapshot = test::written_page_snapshot();
      if (role == "rigs") snapshot["hot"] = Json::array();
      open(role, snapshot);
      close_tour();
      // No card on screen is only a "Not shared" label, and none is untitled.
      EXPECT_EQ(browser_->run("return Array.prototype.filter.call(document.querySelectorAll("
                              "'#app section'), function (c) { return c.offsetParent !== null && "
                              "(!c.querySelector('h2') || c.textContent.indexOf('Not shared') "
                              "=== 0); }).map(function (c) { return c.id; })"),
                Json::array());
      if (role == "rigs") {
        // The technician's phone opens on the farm, right under the bar and the banners.
        EXPECT_EQ(browser_->run("return Array.prototype.filter.call(document.querySelectorAll("
                                "'#app section'), function (c) { return c.offsetParent !== null; "
                                "})[0].id"),
                  "p-farm");
        EXPECT_TRUE(hidden("p-hot"));
      }
      shot("parts-" + role, w);
    }
  }
  at_width(1280);
}

// The visible banners from the top, by id.
const char* kBannerOrder =
    "return Array.prototype.filter.call(document.querySelectorAll('.banner'), function (b) {"
    "  return b.offsetParent !== null; }).sort(function (a, b) {"
    "  return a.getBoundingClientRect().top - b.getBoundingClientRect().top; })"
    ".map(function (b) { return b.id; })";

TEST_F(MainPage, AlertsStandInOrderOfHarmAndReachTheStage) {
  struct Case {
    std::string name;
    std::string role;
    std::function<void(Json&, int64_t)> change;
    Json banners;       // the visible banners, top first
    std::string stage;  // the start of the stage's alert line ("" for a role without it)
  };
  const auto kill = [](Json& s, int64_t) {
    s = test::killed_snapshot(s, "daily loss 0.00000100 BTC passed the 0.00000100 cap");
  };
  const auto broken = [](Json& s, int64_t) { s = test::audit_broken_snapshot(s); };
  const auto stale = [](Json& s, int64_t now) { s = test::stale_snapshot(s, now); };
  const auto everything = [&](Json& s, int64_t now) {
    kill(s, now);
    broken(s, now);
    stale(s, now);
  };
  const auto as_is = [](Json&, int64_t) {};
  const std::vector<Case> cases = {
      {"all-owner", "full", everything,
       Json::array({"killbanner", "auditbanner", "stalebanner", "rigbanner", "update"}),
       "Kill switch tripped"},
      {"all-finance", "finance", everything,
       Json::array({"killbanner", "auditbanner", "stalebanner", "rigbanner", "update"}),
       "Kill switch tripped"},
      {"all-rigs", "rigs", everything,
       Json::array({"killbanner", "stalebanner", "rigbanner", "update"}), ""},
      {"audit-owner", "full", broken, Json::array({"auditbanner", "rigbanner", "update"}),
       "Audit chain broken"},
      {"stale-owner", "full", stale, Json::array({"stalebanner", "rigbanner", "update"}),
       "Data is stale"},
      {"rigs-owner", "full", as_is, Json::array({"rigbanner", "update"}), "Rigs need someone"},
  };
  for (const int w : kWidths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " at " + std::to_string(w));
      at_width(w);
      const int64_t now = now_s();
      Json snapshot = test::update_offered_snapshot(test::written_page_snapshot(), now);
      c.change(snapshot, now);
      open(c.role, snapshot);
      close_tour();
      ASSERT_TRUE(browser_->wait_for(std::string(kBannerOrder).substr(7) + ".join() === '" +
                                     [&] {
                                       std::string j;
                                       for (const auto& b : c.banners)
                                         j += (j.empty() ? "" : ",") + b.get<std::string>();
                                       return j;
                                     }() +
                                     "'"))
          << write_json(browser_->run(kBannerOrder));
      if (!c.stage.empty()) {
        const std::string alert =
            browser_->run("return document.querySelector('#p-stage .alert').textContent");
        EXPECT_EQ(alert.rfind(c.stage, 0), 0u) << alert;
      }
      const std::string kb = text("killbanner");
      if (c.name.rfind("all-", 0) == 0) {
        // The owner reads the reason in sats; the others read no doubled word.
        if (c.role == "full") {
          EXPECT_NE(kb.find("daily loss 100 sats reached the 100 sats cap"), std::string::npos)
              << kb;
          EXPECT_EQ(text("p-nicehash").find("BTC passed"), std::string::npos);
        } else
          EXPECT_EQ(kb.rfind("KILL SWITCH TRIPPED \u2014 ZORV starts nothing new", 0), 0u) << kb;
        EXPECT_EQ(kb.find("tripped \u2014"), std::string::npos) << kb;
      }
      if (c.role != "rigs" && (c.name == "audit-owner" || c.name.rfind("all-", 0) == 0)) {
        // The hero's figure is grey and says it is not verified.
        EXPECT_EQ(browser_->run("var b = document.querySelector('#p-hero .big'); return "
                                "b.classList.contains('unverified') && !b.classList.contains("
                                "'pos') && b.textContent.indexOf('not verified') > 0"),
                  true);
      }
      if (c.name == "stale-owner")
        EXPECT_EQ(browser_->run("return document.getElementById('modepill').textContent"),
                  "STALE DATA");
      shot("alerts-" + c.name, w);
    }
  }
  at_width(1280);
}

TEST_F(MainPage, FinanceCountsOnlyTheMarketsItCanSee) {
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("full", test::written_page_snapshot());
    close_tour();
    EXPECT_EQ(browser_->run("return document.querySelectorAll('#p-stage .node.buying').length"), 6);
    open("finance", test::written_page_snapshot());
    close_tour();
    // Finance sees each market's state where it sees its money: NiceHash's orders out, the mode
    // of the four markets whose books it reads; OctaSpace and Salad are not shared.
    EXPECT_EQ(browser_->run("return ['buying', 'hunting', 'holding', 'unknown', 'modeonly', "
                            "'notshared'].map(function (c) { return document.querySelectorAll("
                            "'#p-stage .node.' + c).length; })"),
              Json::array({0, 1, 0, 0, 4, 2}));
    EXPECT_EQ(browser_->run("return Array.prototype.map.call(document.querySelectorAll('#p-stage "
                            ".node[data-market=zorv] text.s'), function (t) { return "
                            "t.textContent; }).join(' ')"),
              "3 orders");
    const std::string stage = text("p-stage");
    for (const char* wrong : {"0 markets buying", "Hunting on", "holding", "unknown"})
      EXPECT_EQ(stage.find(wrong), std::string::npos) << wrong << ": " << stage;
    EXPECT_NE(stage.find("NiceHash: 3 orders out"), std::string::npos) << stage;
    EXPECT_NE(stage.find("not shared with your access (Finance)"), std::string::npos) << stage;
    // The venue tabs carry no tone the role cannot know.
    EXPECT_EQ(browser_->run("return document.querySelectorAll('#nav button[data-tone]').length"),
              0);
    shot("finance-stage", w);
  }
  // A market the role is told is off stays off; a shared order count of 0 holds.
  Json fin = {
      {"role", "finance"}, {"hidden", Json::array({"orders"})}, {"orders_count", 0},
      {"mode", "LIVE"},    {"braiins", {{"mode", "off"}}},      {"mrr", {{"mode", "live"}}}};
  EXPECT_EQ(browser_->run("return window.pelkatRules.markets(arguments[0]).map(function (m) { "
                          "return m.state; })",
                          Json::array({fin})),
            Json::array({"holding", "off", "modeonly", "notshared", "notshared", "notshared",
                         "notshared"}));
  at_width(1280);
}

TEST_F(MainPage, TheStaleAgeFollowsThePagesOwnClock) {
  open("full", test::written_page_snapshot());
  close_tour();
  struct Case {
    std::string name;
    Json prev;   // {ts, at} or null
    double ts;   // the snapshot's time, s
    double now;  // the page's clock, ms
    Json want;
  };
  const double t0 = 1.8e9;
  const std::vector<Case> cases = {
      {"first, 50 s old by this clock",
       nullptr,
       t0 - 50,
       t0 * 1000,
       {{"ts", t0 - 50}, {"at", t0 * 1000 - 50000}}},
      {"first, ahead of this clock",
       nullptr,
       t0 + 3600,
       t0 * 1000,
       {{"ts", t0 + 3600}, {"at", t0 * 1000}}},
      {"the same time again: no newer",
       {{"ts", t0}, {"at", 5000.0}},
       t0,
       t0 * 1000 + 35000,
       {{"ts", t0}, {"at", 5000.0}}},
      {"a newer time is new now, whatever this clock says",
       {{"ts", t0 - 7200}, {"at", 5000.0}},
       t0 - 7197,
       90000.0,
       {{"ts", t0 - 7197}, {"at", 90000.0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_->run("return window.pelkatRules.freshness(arguments[0], arguments[1], "
                            "arguments[2])",
                            Json::array({c.prev, c.ts, c.now})),
              c.want)
        << c.name;
  }
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    // Market time an hour ahead of this device's clock (as in the demo): live, not stale.
    Json ahead = test::written_page_snapshot();
    ahead["ts"] = now_s() + 3600;
    open("full", ahead);
    close_tour();
    EXPECT_TRUE(hidden("stalebanner"));
    EXPECT_EQ(text("modepill"), "LIVE");
    // A first snapshot 50 s old: stale, with the age on this page's clock, and the pill not live.
    Json old = test::written_page_snapshot();
    old["ts"] = now_s() - 50;
    open("full", old);
    close_tour();
    ASSERT_TRUE(
        browser_->wait_for("!document.getElementById('stalebanner').classList."
                           "contains('hidden')"));
    const std::string banner = text("stalebanner");
    EXPECT_TRUE(banner.find("last good reading 5") != std::string::npos ||
                banner.find("last good reading 49 s") != std::string::npos)
        << banner;
    EXPECT_EQ(text("modepill"), "STALE DATA");
    shot("stale-age", w);
    // The engine moves on: the next answer is new at once, even on a clock an hour off.
    old["ts"] = now_s() - 3600;
    rig_->snapshot->set(write_json(old));
    EXPECT_TRUE(browser_->wait_for(
        "document.getElementById('stalebanner').classList.contains('hidden')", 8s));
    EXPECT_EQ(text("modepill"), "LIVE");
  }
  at_width(1280);
}

// Elements of #app that scroll sideways, and whether the page itself does.
const char* kSideways =
    "var out = [];"
    "if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push('page ' + "
    "document.documentElement.scrollWidth);"
    "document.querySelectorAll('#app *').forEach(function (e) {"
    "  if (e.offsetParent === null || e.closest('svg')) return;"
    "  if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')"
    "    out.push((e.closest('section') || {}).id + ' ' + e.tagName + '.' + e.className + ' ' +"
    "      e.scrollWidth + '>' + e.clientWidth); });"
    "return out;";

// The cells of a table under the selector that lie outside the window or have no width.
const char* kCellsOffScreen =
    "var t = document.querySelector(arguments[0]), out = [];"
    "if (!t) return ['no table'];"
    "t.querySelectorAll('td').forEach(function (td) { var r = td.getBoundingClientRect();"
    "  if (getComputedStyle(td).display === 'none') return;"
    "  if (r.width <= 0 || r.right > window.innerWidth + 0.5 || r.left < -0.5)"
    "    out.push((td.dataset.label || '?') + ': ' + td.textContent); });"
    "return out;";

// The views of each role, in tab order.
const std::map<std::string, std::vector<std::string>> kRoleViews = {
    {"full", {"zorv", "braiins", "mrr", "clore", "vast", "octa", "salad", "farm", "sell"}},
    {"rigs", {"farm"}},
    {"finance", {"zorv", "braiins", "mrr", "clore", "vast", "farm"}}};

TEST_F(MainPage, NoPartNeedsASidewaysScrollAndEveryRowShowsEveryColumn) {
  for (const int w : kWidths) {
    for (const auto& [role, list] : kRoleViews) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      open(role, test::written_page_snapshot());
      close_tour();
      EXPECT_EQ(browser_->run("return window.innerWidth"), w);
      for (const std::string& v : list) {
        if (list.size() > 1)
          browser_->run("document.querySelector('#nav button[data-view=" + v +
                        "]').click(); return 1");
        EXPECT_EQ(browser_->run(kSideways), Json::array()) << v;
        if (v == "zorv" && role == "full") {
          // Every column of every order, whole ids on one line.
          EXPECT_EQ(browser_->run(kCellsOffScreen, Json::array({"#p-nicehash table"})),
                    Json::array());
          EXPECT_EQ(browser_->run(
                        "return Array.prototype.map.call(document.querySelectorAll('#p-nicehash "
                        "table')[0].querySelectorAll('tr:nth-child(2) td'), function (td) { "
                        "return td.dataset.label; })"),
                    Json::array({"Order", "Price", "Limit", "Speed", "Fill", "Cost (every fee)",
                                 "Left", "Hours left"}));
        }
        if (v == "farm") {
          EXPECT_EQ(browser_->run(kCellsOffScreen, Json::array({"#p-farm table"})), Json::array());
        }
        if (w < 600) shot("phone-" + role + "-" + v, w);
      }
      if (list.size() > 1)
        browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
    }
  }
  at_width(1280);
}

// Every key path of a value, arrays as "[]".
void key_paths(const Json& v, const std::string& at, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      out.insert(at + "." + k);
      key_paths(x, at + "." + k, out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) key_paths(x, at + "[]", out);
  }
}

TEST_F(MainPage, TheProfitPartNamesEveryFigureWithItsUnit) {
  // The fixture's ladder holds the keys the snapshot writer writes (its recorded output).
  const Json written = test::written_snapshot("everything");
  ASSERT_TRUE(written.is_object());
  std::set<std::string> want, got;
  key_paths(written["profit"], "", want);
  key_paths(test::written_page_snapshot()["profit"], "", got);
  EXPECT_EQ(got, want);
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("full", test::written_page_snapshot());
    close_tour();
    // No label is a snapshot key: no underscore, no bare short key.
    EXPECT_EQ(browser_->run("return Array.prototype.map.call(document.querySelectorAll('#p-profit "
                            ".kv .k'), function (k) { return k.textContent; }).filter(function "
                            "(t) { return /_|^(phs|z|sig|p1h|p6h|nis|mu|s|x|n|df t|speed ths|"
                            "ceiling phs|run h)$/.test(t); })"),
              Json::array());
    const std::string profit = text("p-profit");
    for (const char* want_text :
         {"Rung now (the order limit it sets)2.50 PH/s", "Speed ceiling16.00 PH/s",
          "Reversion test (t)-3.19", "Change within 1\u00a0h2.1 %", "Distance from mean (z)0.39",
          "RevertsyesDistance", "NiceHash P/L today (estimated, without order fees)-1,230 sats",
          "Half-life0.9 h"})
      EXPECT_NE(profit.find(want_text), std::string::npos) << want_text << "\n" << profit;
    shot("profit", w);
  }
  at_width(1280);
}

TEST_F(MainPage, BookSpeedsTellTheLevelsApart) {
  open("full", test::written_page_snapshot());
  close_tour();
  const std::vector<std::pair<Json, std::string>> cases = {
      {0.0008, "0.80 PH/s"}, {0.0009, "0.90 PH/s"},       {0.0029, "2.90 PH/s"},
      {0.0123, "12.3 PH/s"}, {0.00001234, "0.0123 PH/s"}, {0.000001, "0.0010 PH/s"},
      {0.25, "250 PH/s"},    {0.0, "0.00 PH/s"},          {nullptr, "\u2014"}};
  for (const auto& [v, want] : cases)
    EXPECT_EQ(
        browser_->run("return window.pelkatRules.formats.level(arguments[0])", Json::array({v})),
        want)
        << write_json(v);
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    Json s = test::written_page_snapshot();
    s["book"][0]["speed"] = 0.0008;
    s["book"][1]["speed"] = 0.0009;
    s["lock"]["speed"] = 0.0029;
    open("full", s);
    close_tour();
    const Json speeds = browser_->run(
        "return Array.prototype.map.call(document.querySelectorAll('#p-nicehash table')[1]"
        ".querySelectorAll('td[data-label=Speed]'), function (td) { return td.textContent; })");
    ASSERT_GE(speeds.size(), 2u);
    // One unit down the whole column, the market's.
    EXPECT_EQ(speeds[0], "0.80 PH/s");
    EXPECT_EQ(speeds[1], "0.90 PH/s");
    for (const auto& sp : speeds)
      EXPECT_NE(sp.get<std::string>().find(" PH/s"), std::string::npos) << sp;
    EXPECT_NE(text("p-nicehash").find("2.90 PH/s"), std::string::npos);
    shot("book-speeds", w);
  }
  at_width(1280);
}

// The floating layers (tour card, install chip, celebration) against every heading, button and
// link outside them, and whether anything is left fixed over the page.
const char* kCovered =
    "var layers = ['brief', 'pwa', 'celebrate'].map(function (id) { return "
    "document.getElementById(id); }).filter(function (e) { return e && e.offsetParent !== null; "
    "}), out = [];"
    "document.querySelectorAll('body *').forEach(function (e) {"
    "  if (e.offsetParent === null && getComputedStyle(e).position !== 'fixed') return;"
    "  if (getComputedStyle(e).position === 'fixed' && e.getBoundingClientRect().width > 0) "
    "out.push('fixed ' + e.id); });"
    "var need = document.querySelectorAll('h2, h3, button, a, #source');"
    "layers.forEach(function (l) { var a = l.getBoundingClientRect();"
    "  need.forEach(function (n) { if (l.contains(n) || n.offsetParent === null) return;"
    "    var b = n.getBoundingClientRect();"
    "    if (b.width && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < "
    "a.bottom) out.push(l.id + ' over ' + (n.id || n.tagName) + ' ' + n.textContent.slice(0, "
    "30)); }); });"
    "return out;";

TEST_F(MainPage, NoFloatingLayerCoversAHeadingOrAButton) {
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    browser_->run(
        "localStorage.removeItem('pelkat_briefed'); localStorage.removeItem('pelkat_install_no');"
        " return 1");
    Json fresh = test::written_page_snapshot();
    open("full", fresh);
    ASSERT_TRUE(
        browser_->wait_for("!document.getElementById('brief').classList.contains("
                           "'hidden')"));
    browser_->run(
        "var e = new Event('beforeinstallprompt'); e.prompt = function () {}; "
        "window.dispatchEvent(e); return 1");
    ASSERT_TRUE(
        browser_->wait_for("!document.getElementById('pwa').classList.contains("
                           "'hidden')"));
    fresh["ts"] = fresh["ts"].get<int64_t>() + 1;
    fresh["pnl"]["credited"] = fresh["pnl"]["credited"].get<double>() + 5000;
    rig_->snapshot->set(write_json(fresh));
    ASSERT_TRUE(browser_->wait_for(
        "!document.getElementById('celebrate').classList.contains('hidden')", 8s));
    for (const char* at : {"0", "document.body.scrollHeight"}) {
      browser_->run(std::string("window.scrollTo(0, ") + at + "); return 1");
      EXPECT_EQ(browser_->run(kCovered), Json::array()) << at;
    }
    shot("layers", w);
    close_tour();
    browser_->run(
        "var b = document.querySelectorAll('#pwa button'); if (b.length) b[b.length - "
        "1].click(); return 1");
  }
  at_width(1280);
}

// Every text of the page whose contrast with what lies behind it is under 4.5:1.
const char* kLowContrast =
    "function rgba(c) { var m = /rgba?\\(([^)]+)\\)/.exec(c); if (!m) return null;"
    "  var p = m[1].split(',').map(parseFloat); return [p[0], p[1], p[2], p.length > 3 ? p[3] "
    ": 1]; }"
    "function lum(c) { var a = [c[0], c[1], c[2]].map(function (v) { v /= 255; return v <= "
    "0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });"
    "  return 0.2126 * a[0] + 0.7152 * a[1] + 0.0722 * a[2]; }"
    "function blend(t, b) { var a = t[3]; return [t[0] * a + b[0] * (1 - a), t[1] * a + b[1] * "
    "(1 - a), t[2] * a + b[2] * (1 - a), 1]; }"
    "function behind(el) { var layers = [];"
    "  for (var e = el; e; e = e.parentElement) { var c = "
    "rgba(getComputedStyle(e).backgroundColor);"
    "    if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; } }"
    "  var out = [10, 12, 13, 1]; for (var i = layers.length - 1; i >= 0; i--) out = "
    "blend(layers[i], out); return out; }"
    "var bad = [], w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
    "for (var n = w.nextNode(); n; n = w.nextNode()) {"
    "  var el = n.parentElement; if (!n.nodeValue.trim() || !el || el.closest('svg, script, "
    "style')) continue;"
    "  if (el.offsetParent === null && getComputedStyle(el).position !== 'fixed') continue;"
    "  var bg = behind(el), fg = blend(rgba(getComputedStyle(el).color), bg);"
    "  var l1 = lum(fg), l2 = lum(bg), r = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + "
    "0.05);"
    "  if (r < 4.5) bad.push(n.nodeValue.trim().slice(0, 40) + ' ' + r.toFixed(2)); }"
    "return bad;";

TEST_F(MainPage, WordsUnitsContrastAndKeyboardReach) {
  struct Case {
    std::string name;
    std::string role;
    std::function<void(Json&, int64_t)> change;
  };
  const std::vector<Case> cases = {
      {"owner", "full", [](Json&, int64_t) {}},
      {"owner-kill", "full",
       [](Json& s, int64_t) {
         s = test::killed_snapshot(s, "daily loss 0.00000100 BTC passed the 0.00000100 cap");
       }},
      {"finance", "finance", [](Json&, int64_t) {}},
      {"rigs", "rigs", [](Json&, int64_t) {}},
  };
  open("full", test::written_page_snapshot());
  close_tour();
  EXPECT_EQ(browser_->run("return [1, 2, -1, 0.6].map(window.pelkatRules.formats.sats)"),
            Json::array({"1 sat", "2 sats", "-1 sat", "1 sat"}));
  for (const int w : kWidths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " at " + std::to_string(w));
      at_width(w);
      browser_->run("sessionStorage.removeItem('pelkat_hero_day'); return 1");
      const int64_t now = now_s();
      Json snapshot = test::written_page_snapshot();
      c.change(snapshot, now);
      open(c.role, snapshot);
      close_tour();
      EXPECT_EQ(browser_->run(kLowContrast), Json::array());
      // A skip link to the figures, tabs that say which one is open, tables the keyboard reaches.
      EXPECT_EQ(browser_->run("var a = document.querySelector('a.skip'); return !!a && "
                              "!!document.getElementById(a.getAttribute('href').slice(1))"),
                true);
      EXPECT_EQ(
          browser_->run("return Array.prototype.every.call(document.querySelectorAll('.scroll'"
                        "), function (d) { return d.tabIndex === 0; })"),
          true);
      if (c.role != "rigs") {
        EXPECT_EQ(
            browser_->run("return Array.prototype.filter.call(document.querySelectorAll('#nav "
                          "[role=tab]'), function (b) { return b.getAttribute('aria-selected') "
                          "=== 'true'; }).length"),
            1);
        // No "today's range" of one figure on the first open.
        EXPECT_EQ(text("p-hero").find("today's range"), std::string::npos) << text("p-hero");
        // Each audit record's hash on a line of its own, under its time.
        EXPECT_EQ(
            browser_->run("return Array.prototype.every.call(document.querySelectorAll('#p-audit "
                          ".link'), function (l) { return l.querySelector('code')."
                          "getBoundingClientRect().top >= l.querySelector('span')."
                          "getBoundingClientRect().bottom - 1; })"),
            true);
      }
      if (c.role == "full") {
        browser_->run("document.querySelector('#nav button[data-view=clore]').click(); return 1");
        const std::string clore = text("p-clore");
        EXPECT_EQ(clore.find("5 of 3"), std::string::npos) << clore;
        EXPECT_NE(clore.find("5 readings in a row (needs 3)"), std::string::npos) << clore;
        EXPECT_EQ(browser_->run(kLowContrast), Json::array());
        browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
      }
      if (c.name == "owner-kill") {
        EXPECT_EQ(text("p-nicehash").find("BTC passed"), std::string::npos);
        EXPECT_NE(text("p-nicehash").find("daily loss 100 sats reached the 100 sats cap"),
                  std::string::npos);
      }
      shot("words-" + c.name, w);
    }
  }
  at_width(1280);
}

// The kill the engine writes: its reason in BTC, in the banner, the last action and the events.
Json engine_killed(Json s, const std::string& reason) {
  s = test::killed_snapshot(std::move(s), reason);
  s["last_action"] = "KILL SWITCH: " + reason;
  s["events"][0] = "KILL SWITCH TRIPPED: " + reason;
  return s;
}

// Every value of a kv row whose label is the given text, in page order.
const char* kValuesOf =
    "var want = arguments[0];"
    "return Array.prototype.filter.call(document.querySelectorAll('.kv .k'), function (k) {"
    "  return k.offsetParent !== null && k.textContent === want; }).map(function (k) {"
    "  return k.nextSibling.textContent; })";

TEST_F(MainPage, OneFigureAnswersHowTodayWentAndEachNamesWhatItCounts) {
  const std::string today = "NiceHash P/L today (estimated, without order fees)";
  struct Case {
    std::string name;
    std::string role;
    std::function<Json()> snap;
    std::string want;  // today's figure wherever it is told
  };
  const std::vector<Case> cases = {
      {"owner", "full", [] { return test::written_page_snapshot(); }, "-1,230 sats"},
      {"finance", "finance", [] { return test::written_page_snapshot(); }, "-1,230 sats"},
      {"owner-kill", "full",
       [] {
         Json s = engine_killed(test::written_page_snapshot(),
                                "daily loss 0.00000301 BTC passed the 0.00000300 cap");
         s["pnl"]["today_pnl"] = -301.0;
         return s;
       },
       "-301 sats"},
      {"finance-kill", "finance",
       [] {
         Json s = engine_killed(test::written_page_snapshot(),
                                "daily loss 0.00000301 BTC passed the 0.00000300 cap");
         s["pnl"]["today_pnl"] = -301.0;
         return s;
       },
       "-301 sats"},
  };
  for (const int w : kWidths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " at " + std::to_string(w));
      at_width(w);
      open(c.role, c.snap());
      close_tour();
      // Every place that tells today's result names it the same and reads the same field.
      const Json values = browser_->run(kValuesOf, Json::array({today}));
      ASSERT_GE(values.size(), 1u);
      for (const auto& v : values) EXPECT_EQ(v.get<std::string>().rfind(c.want, 0), 0u) << v;
      const std::string hero = text("p-hero");
      EXPECT_NE(hero.find(today + " " + c.want), std::string::npos) << hero;
      EXPECT_NE(hero.find("All time: pool credited"), std::string::npos) << hero;
      // No other figure of the page claims to be today's net.
      EXPECT_EQ(browser_->run("return document.body.textContent.indexOf('Net today') < 0 && "
                              "document.body.textContent.indexOf('Today: P/L') < 0"),
                true);
      if (c.name.find("kill") != std::string::npos) {
        // An all-time profit under a tripped kill switch is not drawn as good news.
        EXPECT_EQ(browser_->run("return document.querySelector('#p-hero .big').classList."
                                "contains('pos')"),
                  false);
        EXPECT_NE(text("killbanner")
                      .find(c.role == "full" ? "301 sats passed the 300 sats cap"
                                             : "KILL SWITCH TRIPPED"),
                  std::string::npos)
            << text("killbanner");
      }
      shot("today-" + c.name, w);
    }
  }
  at_width(1280);
}

TEST_F(MainPage, EveryRoleWritesToTheRealSupportAddress) {
  for (const std::string role : {"full", "rigs", "finance"}) {
    SCOPED_TRACE(role);
    open(role, test::written_page_snapshot());
    close_tour();
    for (const char* id : {"support", "contact"})
      EXPECT_EQ(browser_->run(std::string("return document.getElementById('") + id +
                              "').getAttribute('href')"),
                "mailto:support@zorv.app")
          << id;
  }
  // The page holds no address of its own to fall back on.
  EXPECT_EQ(browser_->run("return document.documentElement.outerHTML.indexOf('zorv.example')"), -1);
  Json none = test::written_page_snapshot();
  none["support"]["email"] = "not an address";
  open("full", none);
  close_tour();
  EXPECT_EQ(browser_->run("var a = document.getElementById('contact'); return "
                          "!a.hasAttribute('href') && a.getAttribute('aria-disabled') === 'true'"),
            true);
}

// The live-state words and colours of the page while it is stale.
const char* kLiveLeft =
    "var out = [];"
    "document.querySelectorAll('#p-stage .node').forEach(function (n) {"
    "  var w = Array.prototype.map.call(n.querySelectorAll('text.s'), function (t) {"
    "    return t.textContent; }).join(' ');"
    "  if (/^(buying|hunting|holding)$/.test(w)) out.push('ring word ' + w); });"
    "document.querySelectorAll('#p-stage .node circle').forEach(function (c) {"
    "  if (getComputedStyle(c).stroke === 'rgb(62, 207, 142)') out.push('green ring'); });"
    "document.querySelectorAll('#nav .tone').forEach(function (t) {"
    "  if (getComputedStyle(t).backgroundColor === 'rgb(62, 207, 142)') out.push('green tone'); "
    "});"
    "document.querySelectorAll('#app *').forEach(function (e) {"
    "  if (e.offsetParent !== null && e.children.length === 0 && getComputedStyle(e).color === "
    "'rgb(62, 207, 142)') out.push('green ' + e.textContent.slice(0, 30)); });"
    "var a = document.querySelector('#p-stage .alert').textContent;"
    "if (/^Buying on/.test(a)) out.push('alert ' + a);"
    "if (document.getElementById('modepill').textContent === 'LIVE') out.push('LIVE pill');"
    "return out;";

TEST_F(MainPage, StaleDataGreysEveryLiveStateIntoItsLastKnownForm) {
  browser_->cdp("Network.enable");
  for (const int w : kWidths) {
    for (const std::string how : {"old snapshot", "engine stopped"}) {
      SCOPED_TRACE(how + " at " + std::to_string(w));
      at_width(w);
      Json snap = test::written_page_snapshot();
      if (how == "old snapshot") snap = test::stale_snapshot(snap, now_s());
      open("full", snap);
      close_tour();
      if (how == "engine stopped") {
        // Live first; then no answer comes for more than 20 s on the page's clock.
        ASSERT_TRUE(
            browser_->wait_for("document.getElementById('modepill').textContent === "
                               "'LIVE'"));
        EXPECT_NE(browser_->run(kLiveLeft), Json::array());
        browser_->cdp("Network.setBlockedURLs", {{"urls", Json::array({"*/api/status*"})}});
        browser_->run("window.__addClock(25000); return 1");
      }
      ASSERT_TRUE(browser_->wait_for("document.body.classList.contains('stale')"));
      EXPECT_EQ(browser_->run(kLiveLeft), Json::array());
      const std::string alert =
          browser_->run("return document.querySelector('#p-stage .alert').textContent");
      EXPECT_EQ(alert.rfind("Data is stale: last seen buying on NiceHash", 0), 0u) << alert;
      EXPECT_NE(alert.find(" ago."), std::string::npos) << alert;
      EXPECT_EQ(browser_->run("return document.querySelectorAll('#p-stage .node text.s')[1]"
                              ".textContent"),
                "buying");
      EXPECT_EQ(browser_->run("return document.querySelector('#p-stage .node text.s')"
                              ".textContent"),
                "last seen");
      browser_->run("document.querySelector('#nav button[data-view=braiins]').click(); return 1");
      EXPECT_NE(text("p-braiins").find("last seen buying"), std::string::npos);
      EXPECT_EQ(browser_->run("return document.querySelector('#nav "
                              "button[data-view=braiins]').title"),
                "Braiins: last seen mining");
      shot("stale-" + std::string(how == "old snapshot" ? "old" : "stopped"), w);
      browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
      if (how == "engine stopped") {
        // The program answers again: live, in its live words, announced once.
        browser_->cdp("Network.setBlockedURLs", {{"urls", Json::array()}});
        browser_->run("document.dispatchEvent(new Event('visibilitychange')); return 1");
        ASSERT_TRUE(browser_->wait_for("!document.body.classList.contains('stale')", 15s));
        EXPECT_EQ(text("connsay"), "Data is live again.");
        EXPECT_NE(browser_->run(kLiveLeft), Json::array());
      }
    }
  }
  browser_->cdp("Network.setBlockedURLs", {{"urls", Json::array()}});
  browser_->cdp("Network.disable");
  at_width(1280);
}

TEST_F(MainPage, AStaleFinanceOrTechnicianPageClaimsNoLiveState) {
  for (const int w : kWidths) {
    for (const std::string role : {"finance", "rigs"}) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      open(role, test::stale_snapshot(test::written_page_snapshot(), now_s()));
      close_tour();
      ASSERT_TRUE(browser_->wait_for("document.body.classList.contains('stale')"));
      EXPECT_EQ(text("modepill"), "STALE DATA");
      EXPECT_EQ(browser_->run("var out = []; document.querySelectorAll('#app *').forEach("
                              "function (e) { if (e.offsetParent !== null && e.children.length "
                              "=== 0 && getComputedStyle(e).color === 'rgb(62, 207, 142)') "
                              "out.push(e.textContent.slice(0, 30)); }); return out"),
                Json::array());
      if (role == "finance") {
        const std::string alert =
            browser_->run("return document.querySelector('#p-stage .alert').textContent");
        EXPECT_EQ(alert.rfind("Data is stale: last seen ", 0), 0u) << alert;
        EXPECT_EQ(alert.find("holding"), std::string::npos) << alert;
        EXPECT_EQ(browser_->run("return Array.prototype.map.call(document.querySelectorAll("
                                "'#p-stage .node[data-market=zorv] text.s'), function (t) { "
                                "return t.textContent; }).join(' ')"),
                  "last seen 3 orders");
      }
      shot("stale-" + role, w);
    }
  }
  at_width(1280);
}

TEST_F(MainPage, TheStaleStateIsAnnouncedOnceWhileItsAgeTicksQuietly) {
  open("full", test::stale_snapshot(test::written_page_snapshot(), now_s()));
  close_tour();
  ASSERT_TRUE(browser_->wait_for("document.body.classList.contains('stale')"));
  // Nothing of the banner is a live region; the polite region beside it says the state.
  EXPECT_EQ(browser_->run("var b = document.getElementById('stalebanner'); return "
                          "!b.getAttribute('role') && !b.getAttribute('aria-live') && "
                          "!b.querySelector('[role], [aria-live]')"),
            true);
  EXPECT_EQ(
      browser_->run("var r = document.getElementById('connsay'); return [r.getAttribute("
                    "'role'), r.getAttribute('aria-live'), r.textContent]"),
      Json::array({"status", "polite", "Data is stale: what you see may no longer be true."}));
  browser_->run(
      "window.__said = 0; window.__ticks = 0;"
      "new MutationObserver(function () { window.__said++; }).observe(document.getElementById("
      "'connsay'), {childList: true, characterData: true, subtree: true});"
      "new MutationObserver(function () { window.__ticks++; }).observe(document.getElementById("
      "'staleage'), {childList: true, characterData: true, subtree: true}); return 1");
  // Three ticks of the age, and the next redraws in between: the state is not said again.
  ASSERT_TRUE(browser_->wait_for("window.__ticks >= 3", 10s));
  EXPECT_EQ(browser_->run("return window.__said"), 0);
  EXPECT_EQ(browser_->run("return document.querySelectorAll('[role=alert]:not(.hidden)')."
                          "length"),
            1);  // the rig banner, whose text does not change
}

TEST_F(MainPage, KeyboardFocusAndScrollHoldThroughRedraws) {
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    Json s = test::written_page_snapshot();
    s["last_action"] = "first";
    open("full", s);
    close_tour();
    // A tab has the focus, as after a Tab key walk; then two new snapshots are drawn.
    browser_->run(
        "var b = document.getElementById('tab-braiins'); b.__mine = true; b.focus(); "
        "window.__changes = 0; new MutationObserver(function (l) { window.__changes "
        "+= l.length; }).observe(document.getElementById('app'), {childList: true, "
        "subtree: true, characterData: true, attributes: true}); return 1");
    for (const char* next : {"second", "third"}) {
      s["last_action"] = next;
      s["ts"] = s["ts"].get<int64_t>() + 3;
      rig_->snapshot->set(write_json(s));
      ASSERT_TRUE(browser_->wait_for(std::string("document.getElementById('p-nicehash')."
                                                 "textContent.indexOf('") +
                                     next + "') >= 0"));
      EXPECT_EQ(browser_->run("var a = document.activeElement; return a.id + ' ' + "
                              "(a.__mine === true)"),
                "tab-braiins true")
          << next;
    }
    // Two redraws changed a few nodes, not every part.
    EXPECT_LT(browser_->run("return window.__changes").get<int>(), 60);
    // The arrow keys move along the tabs, the focus with them.
    browser_->run(
        "document.getElementById('tab-braiins').dispatchEvent(new KeyboardEvent("
        "'keydown', {key: 'ArrowRight', bubbles: true})); return 1");
    EXPECT_EQ(browser_->run("return document.activeElement.id"), "tab-mrr");
    EXPECT_FALSE(hidden("v-mrr"));
    // Scrolled down to the rentals: a redraw leaves the page where it is.
    browser_->run("window.scrollTo(0, 400); return 1");
    const Json y = browser_->run("return window.scrollY");
    s["last_action"] = "fourth";
    s["ts"] = s["ts"].get<int64_t>() + 3;
    rig_->snapshot->set(write_json(s));
    ASSERT_TRUE(browser_->wait_for(
        "document.getElementById('p-nicehash').textContent.indexOf('fourth') >= 0"));
    EXPECT_EQ(browser_->run("return window.scrollY"), y);
    browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
  }
  at_width(1280);
}

TEST_F(MainPage, APhoneShowsOwnOrdersAndProtectionFirstAndTheBookAsALadder) {
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("full", test::written_page_snapshot());
    close_tour();
    const Json tops = browser_->run(
        "function top(s) { return document.querySelector('#p-nicehash ' + s)."
        "getBoundingClientRect().top; }"
        "return [top('.sec-orders'), top('.sec-prot'), top('.sec-desk'), top('.sec-book')]");
    if (w < 600) {
      EXPECT_LT(tops[0].get<double>(), tops[1].get<double>());
      EXPECT_LT(tops[1].get<double>(), tops[2].get<double>());
      EXPECT_LT(tops[2].get<double>(), tops[3].get<double>());
      // Each level of the book is one line of price, speed and depth.
      EXPECT_EQ(browser_->run("var t = document.querySelector('#p-nicehash .sec-book table'), "
                              "r = t.rows[1]; return [getComputedStyle(r).display, "
                              "Array.prototype.filter.call(r.cells, function (c) { return "
                              "getComputedStyle(c).display !== 'none'; }).map(function (c) { "
                              "return c.dataset.label; })]"),
                Json::array({"table-row", Json::array({"Price", "Speed", "Depth"})}));
      // The NiceHash part took 7,800 px when every level was a card of six rows.
      const Json tall = browser_->run("return document.getElementById('p-nicehash').offsetHeight");
      EXPECT_LT(tall.get<int>(), 3000) << tall;
    } else {
      EXPECT_LT(tops[2].get<double>(), tops[0].get<double>());
    }
    EXPECT_EQ(browser_->run(kSideways), Json::array());
    shot("phone-order", w);
  }
  at_width(1280);
}

// Today's figures leave out the fee each new order pays, and say so beside them; the all-time
// figures and an order's cost hold every fee; the book's nets say since when they count.
TEST_F(MainPage, TodaysFiguresSayWhatTheyCountAndSinceWhen) {
  const std::string note = "since 00:00 UTC, without order fees";
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    Json s = test::written_page_snapshot();
    ASSERT_EQ(s["pnl"]["order_fee_sats"], Json(1000));
    ASSERT_TRUE(s["pnl"]["today_since"].is_number_integer());
    Json& fly = s["profit"]["ladder"]["flywheel"];
    fly["principal"] = 1000000.0;
    fly["net_week"] = -1099.0;
    fly["net_week_since"] = "2026-12-22";
    fly["net_month"] = -1099.0;
    fly["net_month_since"] = "2026-12-22";
    open("full", s);
    close_tour();
    const std::string hero = text("p-hero");
    EXPECT_NE(hero.find("(every fee included)"), std::string::npos) << hero;
    EXPECT_NE(hero.find("(estimated, without order fees)"), std::string::npos) << hero;
    const Json spent = browser_->run(kValuesOf, Json::array({"Spent today"}));
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_NE(spent[0].get<std::string>().find(note), std::string::npos) << spent;
    const std::string nh = text("p-nicehash");
    EXPECT_NE(nh.find("Cost (every fee)"), std::string::npos) << nh;
    EXPECT_EQ(nh.find("Paid (with fee)"), std::string::npos) << nh;
    const std::string profit = text("p-profit");
    EXPECT_NE(profit.find("Book's net since 22\u00a0Dec (wallet and orders, every fee)-1,099 sats"),
              std::string::npos)
        << profit;
    EXPECT_NE(profit.find("NiceHash P/L today (estimated, without order fees)"), std::string::npos)
        << profit;
    shot("today-figures", w);
    open("finance", s);
    close_tour();
    const Json fin = browser_->run(kValuesOf, Json::array({"Spent today"}));
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_NE(fin[0].get<std::string>().find(note), std::string::npos) << fin;
    shot("today-figures-finance", w);
  }
  at_width(1280);
  // The buying moment reads its speed in the market's unit, as the order's row does.
  Json idle = test::written_page_snapshot();
  for (Json& o : idle["orders"]) o["receiving_ths"] = 0.0;
  Json buying = with(with(idle, "/ts", now_s() + 3), "/orders/0/receiving_ths", 700.0);
  const Json texts = browser_->run(
      "return window.pelkatRules.celebrations(arguments[0], arguments[1], {})"
      ".map(function (x) { return x.text; })",
      Json::array({idle, buying}));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].get<std::string>().find("is buying: 0.70 PH/s"), std::string::npos) << texts;
}

TEST_F(MainPage, EachQuantityReadsInOneUnit) {
  Json s = engine_killed(test::written_page_snapshot(),
                         "daily loss 0.00000301 BTC passed the 0.00000300 cap");
  s["orders"][0]["limit_ths"] = 1500.0;
  s["orders"][0]["receiving_ths"] = 750.0;
  s["pnl"]["pool_ths"] = 3000.0;
  open("full", s);
  close_tour();
  EXPECT_EQ(browser_->run("var r = document.querySelectorAll('#p-nicehash table')[0].rows[1]; "
                          "return [r.cells[2].textContent, r.cells[3].textContent]"),
            Json::array({"1.50 PH/s", "0.75 PH/s"}));
  const std::string nh = text("p-nicehash");
  EXPECT_EQ(nh.find("0.00000"), std::string::npos) << nh;
  EXPECT_NE(nh.find("KILL SWITCH: daily loss 301 sats passed the 300 sats cap"), std::string::npos)
      << nh;
  EXPECT_NE(nh.find("KILL SWITCH TRIPPED: daily loss 301 sats"), std::string::npos) << nh;
  // The sell view prices hash as the NiceHash desk does.
  browser_->run("document.querySelector('#nav button[data-view=sell]').click(); return 1");
  click("#p-outbound button", "ASIC");
  const std::string sell = text("p-outbound");
  EXPECT_EQ(sell.find("sats/PH/day"), std::string::npos) << sell;
  EXPECT_NE(sell.find("NiceHash0.4956 BTC/EH/day"), std::string::npos) << sell;
  browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
  open("finance", s);
  close_tour();
  EXPECT_EQ(browser_->run(kValuesOf, Json::array({"Pool hashrate (30-min average)"})),
            Json::array({"3.00 PH/s"}));
}

TEST_F(MainPage, ACapTripReadsReachedWhereItsFiguresReadTheSame) {
  open("full", test::written_page_snapshot());
  close_tour();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"daily loss 0.00000100 BTC passed the 0.00000100 cap",
       "daily loss 100 sats reached the 100 sats cap"},
      {"daily loss 0.00000301 BTC passed the 0.00000300 cap",
       "daily loss 301 sats passed the 300 sats cap"},
      {"daily spend 0.00200000 BTC passed the 0.00200000 cap",
       "daily spend 200,000 sats reached the 200,000 sats cap"},
      {"daily loss across all markets $5.00 passed your $5.00 dollar cap (ZORV_MAX_DAILY_LOSS_USD; "
       "BTC at $93000)",
       "daily loss across all markets $5.00 reached your $5.00 dollar cap "
       "(ZORV_MAX_DAILY_LOSS_USD; BTC at $93000)"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(
        browser_->run("return window.pelkatRules.moneyWords(arguments[0])", Json::array({in})),
        want);
}

TEST_F(MainPage, TheAuditChainSaysWhenItWasCheckedAndGreysALateVerdict) {
  for (const auto& [mins, want, grey] :
       std::vector<std::tuple<int, std::string, bool>>{{0, "checked under a minute ago", false},
                                                       {7, "checked 7 min ago", false},
                                                       {25, "checked 25 min ago", true}}) {
    SCOPED_TRACE(mins);
    open("finance", with(test::written_page_snapshot(), "/pnl/audit/checked_min", mins));
    close_tour();
    const Json line = browser_->run(
        "var l = Array.prototype.filter.call(document.querySelectorAll("
        "'#p-hero .line'), function (l) { return l.textContent."
        "indexOf('Audit chain') === 0; })[0]; return [l.textContent, "
        "l.classList.contains('muted'), l.classList.contains('good')]");
    EXPECT_NE(line[0].get<std::string>().find(want), std::string::npos) << line;
    EXPECT_EQ(line[1], grey);
    EXPECT_EQ(line[2], !grey);
  }
}

TEST_F(MainPage, WordsAnOperatorReadsAndNothingBeyondOffForAMarketThatIsOff) {
  Json s = test::written_page_snapshot();
  s["braiins"]["mode"] = "off";
  s["mrr"]["rent_status"] = "";
  s["mrr"]["worker"] = "";
  s["pnl"]["audit"]["recent"][0]["type"] = "PELKAT_KEY_ADD";
  s["pnl"]["audit"]["recent"][0]["what"] = "PELKAT_KEY_ADD";
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("full", s);
    close_tour();
    // The book names each level in words.
    EXPECT_EQ(browser_->run("return Array.prototype.filter.call(document.querySelectorAll("
                            "'#p-nicehash th, #p-nicehash td'), function (c) { return "
                            "/^(Tag|fail|pass)$/.test(c.textContent); }).length"),
              0);
    // Audit records in words, their code not repeated.
    const std::string audit = text("p-audit");
    EXPECT_NE(audit.find("#11 PELKAT key add"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("PELKAT_KEY_ADD"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("ORDER_CREATED"), std::string::npos) << audit;
    browser_->run("document.querySelector('#nav button[data-view=braiins]').click(); return 1");
    const std::string braiins = text("p-braiins");
    EXPECT_EQ(braiins, "Braiins HashpowerModeoff");
    browser_->run("document.querySelector('#nav button[data-view=mrr]').click(); return 1");
    // No value starts or ends with a separator, none holds two in a row.
    EXPECT_EQ(browser_->run("return Array.prototype.map.call(document.querySelectorAll('.kv .v'),"
                            " function (v) { return v.textContent; }).filter(function (t) { return "
                            "/^\\s*\\u00b7|\\u00b7\\s*$|\\u00b7\\s*\\u00b7/.test(t); })"),
              Json::array());
    // A label keeps its number and unit on one line.
    browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
    EXPECT_EQ(browser_->run("return Array.prototype.filter.call(document.querySelectorAll("
                            "'#p-profit .kv .k'), function (k) { return /\\d [a-z%]/.test("
                            "k.textContent); }).map(function (k) { return k.textContent; })"),
              Json::array());
    shot("words-off", w);
  }
  at_width(1280);
}

TEST_F(MainPage, TheMarketsCircleReadsEachRolesStateInsideItsRings) {
  for (const int w : kWidths) {
    for (const std::string role : {"full", "finance"}) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      open(role, test::written_page_snapshot());
      close_tour();
      // Every word of a ring stays inside it.
      EXPECT_EQ(browser_->run("var out = []; document.querySelectorAll('#p-stage .node')."
                              "forEach(function (n) { var c = n.querySelector('circle')."
                              "getBoundingClientRect(); n.querySelectorAll('text').forEach("
                              "function (t) { var r = t.getBoundingClientRect(); if (r.left < "
                              "c.left - 0.5 || r.right > c.right + 0.5) out.push(t.textContent); "
                              "}); }); return out"),
                Json::array());
      if (role == "full") {
        // The written Salad has no key: it reads not set up, in no state's colour.
        EXPECT_EQ(browser_->run("var n = document.querySelector('#p-stage "
                                ".node[data-market=salad]'); return [n.getAttribute('class'), "
                                "Array.prototype.map.call(n.querySelectorAll('text.s'), "
                                "function (t) { return t.textContent; }).join(' ')]"),
                  Json::array({"node notsetup", "not set up"}));
      }
    }
  }
  at_width(1280);
}

TEST_F(MainPage, AProgramThatStopsAnsweringIsAskedLessAndLessOften) {
  open("full", test::written_page_snapshot());
  close_tour();
  // Blocked first, so every read counted below fails.
  browser_->cdp("Network.enable");
  browser_->cdp("Network.setBlockedURLs", {{"urls", Json::array({"*/api/status*"})}});
  browser_->run(
      "window.__asked = []; var f = window.fetch; window.fetch = function (u) { if "
      "(String(u).indexOf('/api/status') >= 0) window.__asked.push(performance.now()); "
      "return f.apply(this, arguments); }; return 1");
  // The first failed read waits 6 s for the next, the second 12 s (each 3 s before).
  const bool asked = browser_->wait_for("window.__asked.length >= 3", 40s);
  const Json times = browser_->run("return window.__asked");
  browser_->cdp("Network.setBlockedURLs", {{"urls", Json::array()}});
  browser_->cdp("Network.disable");
  ASSERT_TRUE(asked) << write_json(times);
  EXPECT_GE(times[2].get<double>() - times[1].get<double>(), 11000.0) << write_json(times);
  EXPECT_GE(times[1].get<double>() - times[0].get<double>(), 5500.0) << write_json(times);
}

TEST_F(MainPage, SmallerThingsOfTheHeaderTheKeyScreenAndTheTabs) {
  open("full", test::written_page_snapshot());
  close_tour();
  EXPECT_EQ(browser_->run("return document.querySelectorAll('h1').length"), 1);
  // Each tab names its panel, each panel its tab.
  EXPECT_EQ(browser_->run("return Array.prototype.every.call(document.querySelectorAll('#nav "
                          "[role=tab]'), function (b) { var p = document.getElementById("
                          "b.getAttribute('aria-controls')); return p && p.getAttribute('role') "
                          "=== 'tabpanel' && p.getAttribute('aria-labelledby') === b.id; })"),
            true);
  EXPECT_EQ(browser_->run("return document.querySelectorAll('#nav [role=tab][tabindex=\"0\"]')"
                          ".length"),
            1);
  // The written snapshot's hot rig makes SUPPORT urgent; forgetting the device ends it.
  EXPECT_EQ(browser_->run("return document.getElementById('support').classList.contains("
                          "'urgent')"),
            true);
  browser_->run("document.getElementById('forget').click(); return 1");
  EXPECT_EQ(browser_->run("return [document.getElementById('support').classList.contains("
                          "'urgent'), document.getElementById('light').className]"),
            Json::array({false, "light"}));
  EXPECT_EQ(browser_->run("var l = document.querySelector('label[for=gatekey]'); return !!l && "
                          "l.textContent"),
            "Access key");
  // A program that does not answer is asked less and less often, as a hidden page is.
  EXPECT_EQ(browser_->run("var r = window.pelkatRules; return [0, 1, 2, 3, 4, 9].map(function "
                          "(n) { return r.readDelay(n, true, false); }).concat([r.readDelay(0, "
                          "false, false), r.readDelay(3, false, false), r.readDelay(0, true, "
                          "true), r.readDelay(2, true, true)])"),
            Json::array({3000, 6000, 12000, 24000, 30000, 30000, 30000, 30000, 5000, 20000}));
}

// The folded parts of the open view: its id, whether its body shows, its summary and the
// summary's height in lines.
const char* kFolds =
    "return Array.prototype.filter.call(document.querySelectorAll('#views > div:not(.hidden) "
    "section'), function (s) { return s.offsetParent !== null; }).map(function (s) {"
    "  var b = s.querySelector(':scope > .foldhead button'), body = s.querySelector(':scope > "
    ".foldbody'), fs = b && b.querySelector('.fs');"
    "  var lh = fs ? parseFloat(getComputedStyle(fs).lineHeight) || 20 : 0;"
    "  return {id: s.id, head: !!b && b.offsetParent !== null, open: b ? b.getAttribute("
    "'aria-expanded') : null, body: !body || body.offsetParent !== null, sum: fs ? "
    "fs.textContent : '', lines: fs && fs.offsetParent !== null ? Math.round(fs.offsetHeight / "
    "lh) : 0}; })";

TEST_F(MainPage, APhoneFoldsEveryPartBelowTheFirstToItsSummary) {
  struct Case {
    std::string role;
    std::string view;
    std::vector<std::string> folded;  // on a phone, below the view's first part
  };
  const std::vector<Case> cases = {
      {"full", "zorv", {"p-profit", "p-audit", "p-export"}},
      {"full", "vast", {"p-radar"}},
      {"finance", "zorv", {"p-audit", "p-export"}},
      {"finance", "vast", {"p-radar"}},
      {"rigs", "farm", {}},
  };
  for (const int w : kWidths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.role + " " + c.view + " at " + std::to_string(w));
      at_width(w);
      open(c.role, test::written_page_snapshot());
      close_tour();
      if (c.role != "rigs")
        browser_->run("document.querySelector('#nav button[data-view=" + c.view +
                      "]').click(); return 1");
      const Json folds = browser_->run(kFolds);
      ASSERT_FALSE(folds.empty());
      // The view's first part always reads whole.
      EXPECT_FALSE(folds[0]["head"].get<bool>()) << folds[0];
      EXPECT_TRUE(folds[0]["body"].get<bool>()) << folds[0];
      std::vector<std::string> shut;
      for (const Json& f : folds) {
        if (w < 600 && f["head"].get<bool>()) {
          shut.push_back(f["id"]);
          EXPECT_EQ(f["open"], "false") << f;
          EXPECT_FALSE(f["body"].get<bool>()) << f;
          EXPECT_GT(f["sum"].get<std::string>().size(), 8u) << f;
          EXPECT_EQ(f["lines"], 1) << f;
        } else {
          EXPECT_FALSE(f["head"].get<bool>()) << f;
          EXPECT_TRUE(f["body"].get<bool>()) << f;
        }
      }
      EXPECT_EQ(shut, w < 600 ? c.folded : std::vector<std::string>{});
      if (c.role == "full" && c.view == "zorv" && w < 600) {
        // While trading, the phone's first view fits in about four screens.
        const Json tall = browser_->run("return document.documentElement.scrollHeight");
        EXPECT_LE(tall.get<int>(), 3400) << tall;
        EXPECT_EQ(browser_->run(kSideways), Json::array());
        shot("fold-" + c.role + "-" + c.view, w);
        // A tap opens a part whole, a redraw keeps it open, a second tap folds it again.
        const std::string before = text("p-profit");
        browser_->run("document.querySelector('#p-profit .foldhead button').click(); return 1");
        Json s = test::written_page_snapshot();
        s["last_action"] = "after the tap";
        s["ts"] = s["ts"].get<int64_t>() + 3;
        rig_->snapshot->set(write_json(s));
        ASSERT_TRUE(browser_->wait_for(
            "document.getElementById('p-nicehash').textContent.indexOf('after the tap') >= 0"));
        const Json after = browser_->run(kFolds);
        EXPECT_EQ(after[1]["id"], "p-profit");
        EXPECT_EQ(after[1]["open"], "true");
        EXPECT_TRUE(after[1]["body"].get<bool>());
        EXPECT_EQ(text("p-profit"), before);
        EXPECT_NE(browser_->run("return document.querySelector('#p-profit .foldbody .kv')"
                                ".getBoundingClientRect().height"),
                  0);
        EXPECT_EQ(browser_->run(kSideways), Json::array());
        shot("fold-open-" + c.role + "-" + c.view, w);
        browser_->run("document.querySelector('#p-profit .foldhead button').click(); return 1");
        EXPECT_EQ(browser_->run(kFolds)[1]["body"], false);
      } else {
        shot("fold-" + c.role + "-" + c.view, w);
      }
      browser_->run(
          "var b = document.querySelector('#nav button[data-view=zorv]'); if (b) b.click(); "
          "return 1");
    }
  }
  at_width(1280);
}

// Opens every part and section a phone folded.
const char* kOpenFolds =
    "document.querySelectorAll('.fold.shut > .foldhead button').forEach(function (b) "
    "{ if (b.offsetParent !== null) b.click(); }); return 1";

// Every figure on screen whose number and unit lie on two lines, or could at another width (no
// element around it keeps it on one line).
const char* kSplitFigures =
    "var re = /(?<![\\w:.,])[+\\u2212-]?\\$?\\d[\\d,]*(?:\\.\\d+)? (sats?|BTC\\/EH\\/day|"
    "[kMGTPE]?H\\/s|%|min|h|s|days?|\\u00b0C|W|BTC|GPUs?|rentals?|records)(?!\\w)|\\(loss cap "
    "[^)]*\\)/g, out = [];"
    "function held(el) { for (; el; el = el.parentElement) if (/nowrap|pre/.test(getComputedStyle("
    "el).whiteSpace)) return true; return false; }"
    "function lines(range) { var tops = {}; Array.prototype.forEach.call(range.getClientRects(), "
    "function (r) { if (r.width > 0) tops[Math.round(r.bottom)] = 1; }); return "
    "Object.keys(tops).length; }"
    "var w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);"
    "for (var n = w.nextNode(); n; n = w.nextNode()) {"
    "  var el = n.parentElement; if (!el || el.closest('svg, script, style') || el.offsetParent "
    "=== null) continue;"
    "  var m; re.lastIndex = 0;"
    "  while ((m = re.exec(n.nodeValue))) { var r = document.createRange(); r.setStart(n, "
    "m.index); r.setEnd(n, m.index + m[0].length); if (lines(r) > 1) out.push(m[0]); else if "
    "(!held(el)) "
    "out.push(m[0] + ' (may split)'); } }"
    "return out;";

TEST_F(MainPage, ANumberAndItsUnitNeverSplitOnAPhone) {
  // The three the operator met: the day's spend against its cap, today's result with its loss
  // cap, and the wallet against what a new order needs.
  Json s = test::written_page_snapshot();
  s["pnl"]["today_spent"] = 434.0;
  s["pnl"]["spend_cap"] = 87241.0;
  s["pnl"]["today_pnl"] = 13.0;
  s["pnl"]["loss_cap"] = 100.0;
  for (const int w : kWidths) {
    for (const auto& [role, list] : kRoleViews) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      open(role, engine_killed(s, "daily loss 0.00000301 BTC passed the 0.00000300 cap"));
      close_tour();
      for (const std::string& v : list) {
        if (list.size() > 1)
          browser_->run("document.querySelector('#nav button[data-view=" + v +
                        "]').click(); return 1");
        // Every folded part opened, so its figures are on screen too.
        browser_->run(kOpenFolds);
        EXPECT_EQ(browser_->run(kSplitFigures), Json::array()) << v;
      }
      if (role == "full") {
        browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
        for (const char* want : {"434 sats of 87,241 sats", "+13 sats (loss cap 100 sats)",
                                 "(a new order needs 206,000 sats)"})
          EXPECT_NE(text("p-nicehash").find(want), std::string::npos) << want;
        shot("units-whole-" + role, w);
      }
      if (list.size() > 1)
        browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
    }
  }
  at_width(1280);
}

TEST_F(MainPage, AMarketNotSetUpSaysWhatToSetAndAnOffOneShowsOnlyItsMode) {
  // The written Salad has no key; Clore and Braiins without theirs; MRR, Vast and OctaSpace off
  // with nothing in their books.
  Json s = test::written_page_snapshot();
  s["clore"]["has_key"] = false;
  s["braiins"]["trading"]["key"] = false;
  for (const char* v : {"mrr", "vast", "octa"}) s[v]["mode"] = "off";
  for (const char* k : {"paid_sats", "credited_sats", "verified_sats", "rentals"})
    s["mrr"]["books"][k] = 0;
  s["mrr"]["balance_sats"] = nullptr;
  s["vast"]["live"]["credit"] = nullptr;
  // An order intent as the audit chain writes it: its type with the venue, no text of its own.
  s["pnl"]["audit"]["recent"][0]["type"] = "ORDER_INTENT \u00b7 NICEHASH";
  s["pnl"]["audit"]["recent"][0]["what"] = "ORDER_INTENT";
  struct Want {
    std::string view;
    std::string part;
    std::string text;  // the part's whole text, or its start when it reads more
    bool whole;
  };
  const std::vector<Want> owner = {
      {"salad", "p-salad",
       "SaladCloudWatch-only, not set up: add SALAD_API_KEY, SALAD_ORGANIZATION and "
       "SALAD_PROJECT to zorv.env and restart ZORV to trade here.",
       true},
      {"clore", "p-clore",
       "CloreLive, not set up: add ZORV_CLORE_KEY to zorv.env and restart ZORV to trade here.",
       true},
      {"braiins", "p-braiins",
       "Braiins HashpowerLive, not set up: add ZORV_BRAIINS_KEY to zorv.env and restart ZORV to "
       "trade here.Clearing",
       false},
      {"mrr", "p-mrr", "MiningRigRentalsModeoff", true},
      {"vast", "p-vast", "VastModeoff", true},
      {"octa", "p-octa", "OctaSpaceModeoff", true},
  };
  const std::vector<Want> finance = {
      {"mrr", "p-mrr", "MiningRigRentalsModeoff", true},
      {"vast", "p-vast", "VastModeoff", true},
  };
  for (const int w : kWidths) {
    for (const std::string role : {"full", "finance"}) {
      SCOPED_TRACE(role + " at " + std::to_string(w));
      at_width(w);
      open(role, s);
      close_tour();
      for (const Want& want : role == "full" ? owner : finance) {
        browser_->run("document.querySelector('#nav button[data-view=" + want.view +
                      "]').click(); return 1");
        const std::string got = text(want.part);
        if (want.whole)
          EXPECT_EQ(got, want.text) << want.view;
        else
          EXPECT_EQ(got.rfind(want.text, 0), 0u) << want.view << ": " << got;
        for (const char* empty : {"Limits", "Auto-rent", "AUTO", "Money", "API key", "Budget"})
          EXPECT_EQ(got.find(empty), std::string::npos) << want.view << ": " << empty;
        EXPECT_EQ(
            browser_->run("return document.querySelectorAll('#" + want.part + " svg').length"), 0)
            << want.view;
        if (w < 600) shot("setup-" + role + "-" + want.view, w);
      }
      browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
      // Audit records in words, on the owner's page and the finance page.
      const std::string audit = text("p-audit");
      EXPECT_NE(audit.find("#11 Intent written before sending \u00b7 NiceHash"), std::string::npos)
          << audit;
      EXPECT_EQ(audit.find("ORDER_INTENT"), std::string::npos) << audit;
      EXPECT_EQ(audit.find("NICEHASH"), std::string::npos) << audit;
      EXPECT_EQ(audit.find("ORDER_"), std::string::npos) << audit;
    }
  }
  // An off market that still holds money today shows it.
  Json paid = with(s, "/mrr/books/paid_sats", 1200.0);
  open("finance", paid);
  close_tour();
  browser_->run("document.querySelector('#nav button[data-view=mrr]').click(); return 1");
  EXPECT_NE(text("p-mrr").find("Charged today1,200 sats"), std::string::npos) << text("p-mrr");
  browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
}

TEST_F(MainPage, AStaleFinancePageSaysWhatItLastSawInEveryState) {
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("finance", test::stale_snapshot(test::written_page_snapshot(), now_s()));
    close_tour();
    ASSERT_TRUE(browser_->wait_for("document.body.classList.contains('stale')"));
    const std::string alert =
        browser_->run("return document.querySelector('#p-stage .alert').textContent");
    EXPECT_EQ(alert.rfind("Data is stale: last seen NiceHash with 3 orders out, ", 0), 0u) << alert;
    EXPECT_NE(alert.find(" ago. These states may be out of date."), std::string::npos) << alert;
    const std::string stage = text("p-stage");
    EXPECT_NE(stage.find("NiceHash: last seen 3 orders out."), std::string::npos) << stage;
    EXPECT_EQ(stage.find("NiceHash: 3 orders out"), std::string::npos) << stage;
    EXPECT_NE(text("p-hero").find("Audit chain last seen intact"), std::string::npos);
    EXPECT_EQ(browser_->run(kValuesOf, Json::array({"Orders out"})), Json::array({"last seen 3"}));
    // Each market's mode as it was last seen.
    for (const char* v : {"braiins", "mrr", "clore", "vast"}) {
      browser_->run(std::string("document.querySelector('#nav button[data-view=") + v +
                    "]').click(); return 1");
      EXPECT_EQ(browser_->run(kValuesOf, Json::array({"Mode"})), Json::array({"last seen Live"}))
          << v;
    }
    browser_->run("document.querySelector('#nav button[data-view=farm]').click(); return 1");
    EXPECT_EQ(browser_->run(kValuesOf, Json::array({"Farm"}))[0].get<std::string>().rfind(
                  "last seen mining", 0),
              0u);
    shot("stale-finance-words", w);
    browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
  }
  at_width(1280);
}

TEST_F(MainPage, EventsReadAsAListOfTimeThenText) {
  // NiceHash's events as the notifier writes them, the time first; Vast's as {ts, msg}.
  Json s = test::written_page_snapshot();
  s["events"] = Json::array({"08:00:59 created order abcdef12 at 0.4050 BTC/EH/day",
                             "07:58:10 target lowered to 0.4040 BTC/EH/day", ""});
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("full", s);
    close_tour();
    browser_->run(kOpenFolds);
    const char* rows =
        "return Array.prototype.map.call(document.querySelectorAll(arguments[0] + ' li'), "
        "function (li) { var t = li.children[0], x = li.children[1], c = getComputedStyle(x); "
        "return [t.textContent, x.textContent, c.textAlign, c.fontWeight, "
        "t.getBoundingClientRect().right <= x.getBoundingClientRect().left, "
        "Math.round(t.getBoundingClientRect().top) === "
        "Math.round(x.getBoundingClientRect().top)]; })";
    EXPECT_EQ(browser_->run(rows, Json::array({"#p-nicehash .sec-events"})),
              Json::array({Json::array({"08:00:59", "created order abcdef12 at 0.4050 BTC/EH/day",
                                        "left", "400", true, true}),
                           Json::array({"07:58:10", "target lowered to 0.4040 BTC/EH/day", "left",
                                        "400", true, true})}));
    // No event is a card labelled "Event".
    EXPECT_EQ(browser_->run("return document.querySelectorAll('#app [data-label=Event]').length"),
              0);
    shot("events", w);
    browser_->run("document.querySelector('#nav button[data-view=vast]').click(); return 1");
    const Json vast = browser_->run(rows, Json::array({"#p-vast"}));
    ASSERT_EQ(vast.size(), 1u);
    EXPECT_EQ(vast[0][1], "instance 7001 started mining");
    EXPECT_EQ(vast[0][0].get<std::string>().size(), 5u) << vast;  // HH:MM
    shot("events-vast", w);
    browser_->run("document.querySelector('#nav button[data-view=zorv]').click(); return 1");
  }
  at_width(1280);
}

TEST_F(MainPage, SmallerThingsOfTheNiceHashDesk) {
  open("full", test::written_page_snapshot());
  close_tour();
  // Order ids: whole when short, else as long as it takes to tell them apart.
  const std::vector<std::pair<Json, Json>> ids = {
      {Json::array({{{"id", "sbx-orde"}, {"full_id", "sbx-order-2"}},
                    {{"id", "sbx-orde"}, {"full_id", "sbx-order-3"}}}),
       Json::array({"sbx-order-2", "sbx-order-3"})},
      {Json::array({{{"id", "8f3a2c1d"}, {"full_id", "8f3a2c1d-aaaa-4bbb-8ccc-000000000001"}},
                    {{"id", "8f3a2c1d"}, {"full_id", "8f3a2c1d-abaa-4bbb-8ccc-000000000002"}},
                    {{"id", "11112222"}, {"full_id", "11112222-aaaa-4bbb-8ccc-000000000003"}}}),
       Json::array({"8f3a2c1d-aa\u2026", "8f3a2c1d-ab\u2026", "11112222\u2026"})},
      // A snapshot of a writer without the whole id.
      {Json::array({{{"id", "abcdef12"}}}), Json::array({"abcdef12"})},
  };
  for (const auto& [orders, want] : ids) {
    Json s = test::written_page_snapshot();
    for (size_t i = 0; i < orders.size(); ++i) {
      s["orders"][i].erase("full_id");
      s["orders"][i]["dip"] = false;
      s["orders"][i].update(orders[i]);
    }
    if (orders.size() < s["orders"].size())
      s["orders"].erase(s["orders"].begin() + static_cast<long>(orders.size()), s["orders"].end());
    open("full", s);
    EXPECT_EQ(browser_->run("return Array.prototype.map.call(document.querySelectorAll("
                            "'#p-nicehash .sec-orders td[data-label=Order]'), function (td) { "
                            "return td.textContent; })"),
              want);
  }
  Json s = test::written_page_snapshot();
  s["brain"]["polls"] = 1;
  s["profit"]["margin_now"] = -53.4;
  for (const int w : kWidths) {
    SCOPED_TRACE(w);
    at_width(w);
    open("full", s);
    close_tour();
    const std::string nh = text("p-nicehash");
    EXPECT_NE(nh.find("1 poll \u00b7"), std::string::npos) << nh;
    EXPECT_EQ(nh.find("1 polls"), std::string::npos) << nh;
    // The margin off the gauge's scale is drawn at its end and said to be off it.
    EXPECT_NE(nh.find("-53.4 % is off the scale: below its \u221220 % end."), std::string::npos)
        << nh;
    EXPECT_EQ(browser_->run("return document.querySelectorAll('#p-nicehash .gauge .offmark')"
                            ".length"),
              1);
    // Each price that tells where ZORV stands says which one it is.
    EXPECT_NE(nh.find("Guardon: orders parked at 0.3800 BTC/EH/day until buying pays again"),
              std::string::npos)
        << nh;
    EXPECT_NE(nh.find("Target price0.4123 BTC/EH/day"), std::string::npos) << nh;
    EXPECT_NE(nh.find("Target's book level0.4040 BTC/EH/day"), std::string::npos) << nh;
    EXPECT_NE(nh.find("ZORV's target level"), std::string::npos) << nh;
    EXPECT_NE(text("p-profit").find("Rung now (the order limit it sets)2.50 PH/s"),
              std::string::npos);
    EXPECT_EQ(text("p-profit").find("Speed now"), std::string::npos);
    shot("desk-words", w);
  }
  at_width(1280);
  // Inside the scale: no mark.
  open("full", with(s, "/profit/margin_now", 9.5));
  EXPECT_EQ(browser_->run("return document.querySelectorAll('#p-nicehash .gauge .offmark').length"),
            0);
  EXPECT_EQ(text("p-nicehash").find("off the scale"), std::string::npos);
}

// A fleet host's own page lists the fleet's sites, their names as text.
class TwoSites : public FleetAnswers {
 public:
  std::string fleet_json(const KeyIdentity&, int64_t) const override {
    return R"({"schema":"pelkat.fleet/1","sites":[{"id":"north","name":"North <img src=x onerror=alert(1)>","state":"ok","alarms":[]},)"
           R"({"id":"south","name":"South","state":"stale","alarms":[{"kind":"rig_hot","text":"hot"}]}]})";
  }
  std::expected<std::string, FleetSiteError> fleet_site(const KeyIdentity&, const std::string&,
                                                        int64_t) const override {
    return std::unexpected(FleetSiteError{404, "{\"error\":\"no such site\"}"});
  }
};

TEST_F(MainPage, AFleetHostListsItsSites) {
  ServerRig hub({}, "127.0.0.1", true, 0, 10s, std::nullopt,
                new_fleet_cell(std::make_shared<TwoSites>()));
  hub.snapshot->set(write_json(test::written_page_snapshot()));
  browser_->go(base(hub) + "/?k=" + hub.keys->owner);
  ASSERT_TRUE(
      browser_->wait_for("!document.getElementById('fleetcard').classList.contains('hidden')"));
  EXPECT_EQ(
      browser_->run("return Array.prototype.map.call(document.querySelectorAll('#fleetsites a'),"
                    " function (a) { return a.getAttribute('href'); })"),
      Json::array({"/?site=north", "/?site=south"}));
  EXPECT_NE(text("fleetsites").find("North <img src=x onerror=alert(1)>"), std::string::npos);
  EXPECT_EQ(browser_->run("return document.querySelectorAll('#fleetcard img').length"), 0);
}

}  // namespace
}  // namespace zorv

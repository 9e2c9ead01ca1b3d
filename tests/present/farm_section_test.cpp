// The FARM · TRAVOSKA section and the WHOLE FARM rows built from hand-made inputs.
#include "present/farm_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "present/screen_lines.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1800000000;
// These are the bare colour prefixes. The tests search for a prefix joined directly to the text
// after it, so one match pins both the words and their colour.
const std::string kGreen = "\x1b[38;5;49m";
const std::string kOrange = "\x1b[38;5;214m";
const std::string kRed = "\x1b[38;5;199m";
const std::string kGrey = "\x1b[38;5;240m";

// The default ts gives the status an age of zero, so a test that isn't about age gets a fresh farm
// without asking for it.
Json status_with(Json rigs, int64_t ts = kNow) {
  Json s = Json::object();
  s["ts"] = ts;
  s["rigs"] = std::move(rigs);
  return s;
}

// Splits entries into screen rows, because the first string travoska_lines returns holds both the
// rule and the title. Indexes therefore differ by one between the two forms: the first rig is
// raw[2] but lines[3].
std::vector<std::string> plain(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    size_t start = 0;
    while (true) {
      const size_t nl = line.find('\n', start);
      // On the last piece nl is npos, which leaves a huge count, and substr cuts that down to the
      // end of the string.
      out.push_back(plain_form(line.substr(start, nl - start)));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

// The badge (the title line's last part) of a status.
std::string badge_of(const std::optional<Json>& status) {
  const std::vector<std::string> lines = plain(travoska_lines(status, kNow));
  const std::string& title = lines.at(1);
  // The title's filler dashes run up to the badge, so the last dash marks where it starts. The
  // dash takes three bytes in UTF-8, and the size is taken from the string for that reason.
  return title.substr(title.rfind("─") + std::string("─ ").size());
}

TEST(TravoskaSection, NoFile) {
  const std::vector<std::string> raw = travoska_lines(std::nullopt, kNow);
  const std::vector<std::string> lines = plain(raw);
  ASSERT_EQ(lines.size(), 3u);
  std::string rule;
  // The dash is several bytes long, so the rule is built by appending strings; the
  // std::string(count, char) form can't repeat it.
  for (int i = 0; i < 120; ++i) rule += "─";
  EXPECT_EQ(lines[0], rule);
  EXPECT_TRUE(lines[1].starts_with(" ▌FARM · TRAVOSKA▐ ─")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("● NOT INSTALLED · 0/0 · 0 / 1500 W")) << lines[1];
  // The title is what follows the newline in the first entry, and it spans 116 columns, four fewer
  // than the rule above it.
  EXPECT_EQ(display_width(raw[0].substr(raw[0].find('\n') + 1)), 116u);
  EXPECT_NE(raw[0].find(kGrey + "\x1b[1m ● NOT INSTALLED"), std::string::npos);
  EXPECT_EQ(lines[2], " Travoska isn't writing travoska_status.json here yet - start travoska");
}

// A status is fresh up to and including an age of 90 seconds. The timestamp must also be stored as
// an integer: kNow written as a double is the same moment, yet it reads NO SIGNAL. The two extreme
// values guard the arithmetic, since the largest unsigned number would turn into -1 as an int64_t,
// and kNow - INT64_MIN doesn't fit in one.
TEST(TravoskaSection, FreshUntilNinetyOneSeconds) {
  struct Case {
    Json ts;
    const char* badge;
  };
  const Case cases[] = {
      {Json(kNow - 90), "ONLINE"},
      {Json(kNow - 91), "NO SIGNAL"},
      {Json(kNow + 3600), "ONLINE"},  // a clock ahead of ours stays fresh
      {Json(1700000000.5), "NO SIGNAL"},
      {Json(static_cast<double>(kNow)), "NO SIGNAL"},  // written with a point
      {Json("1800000000"), "NO SIGNAL"},
      {Json(18446744073709551615ull), "NO SIGNAL"},
      {Json(INT64_MIN), "NO SIGNAL"},
  };
  for (const Case& c : cases) {
    Json s = status_with(Json::array());
    s["ts"] = c.ts;
    EXPECT_TRUE(badge_of(s).starts_with(std::string("● ") + c.badge)) << c.ts << " " << badge_of(s);
  }
  // The rig claims to be mining, but a status 91 seconds old overrides that, in the rig's own row
  // as well as in the badge.
  Json stale = status_with(Json::array({Json{{"state", "mining"}}}), kNow - 91);
  const std::vector<std::string> raw = travoska_lines(stale, kNow);
  EXPECT_NE(raw[0].find(kRed + "\x1b[1m ● NO SIGNAL"), std::string::npos);
  EXPECT_NE(plain(raw).at(3).find("✖ NO SIGNAL"), std::string::npos);
}

// Colour follows the capitalised word in the state: ALERT is red, CAUTION is orange and other
// text, lower-case "alert" included, is green. An empty or non-text state falls back to ONLINE. In
// the last case the escape byte becomes the replacement character U+FFFD, so the "[2J" after it
// stays harmless text and doesn't clear the screen.
TEST(TravoskaSection, FarmStateColours) {
  struct Case {
    Json state;
    std::string shown;
    std::string colour;
  };
  const Case cases[] = {
      {Json("ALERT: rig 2 is hot"), "ALERT: rig 2 is hot", kRed},
      {Json("CAUTION"), "CAUTION", kOrange},
      {Json("alert"), "alert", kGreen},
      {Json(""), "ONLINE", kGreen},
      {Json(nullptr), "ONLINE", kGreen},
      {Json(5), "ONLINE", kGreen},
      {Json("OK\x1b[2J"), "OK\xEF\xBF\xBD[2J", kGreen},  // outside text is cleaned
  };
  for (const Case& c : cases) {
    Json s = status_with(Json::array());
    s["farm_state"] = c.state;
    const std::vector<std::string> raw = travoska_lines(s, kNow);
    // The separator after the state makes this a match on the whole state, not just on its
    // beginning.
    EXPECT_NE(raw[0].find(c.colour + "\x1b[1m ● " + c.shown + " · "), std::string::npos) << c.state;
  }
}

TEST(TravoskaSection, BadgeFigures) {
  Json s = status_with(Json::array({1, 2, 3, 4, 5}));
  s["rig_count"] = 3;
  s["online"] = 2;
  s["gpu_watts"] = 700.4;
  s["power_budget"] = 0;
  EXPECT_EQ(badge_of(s), "● ONLINE · 2/3 · 700 W");
  // The five rigs are plain numbers here, and each still takes a row.
  EXPECT_EQ(plain(travoska_lines(s, kNow)).size(), 2u + 1 + 5);  // rule, title, header, 5 rigs
  // Now the defaults apply: no budget means 1500 W, no rig_count means the length of the rigs
  // array (5), and an online count of -1 shows as 0. gpu_watts is still set, so this also shows
  // that total_watts wins over it.
  s.erase("power_budget");
  s["total_watts"] = 1200;
  s["online"] = -1;
  s.erase("rig_count");
  EXPECT_EQ(badge_of(s), "● ONLINE · 0/5 · 1200 / 1500 W");
  // Valid JSON that isn't an object reads NO SIGNAL, not NOT INSTALLED, and its two elements
  // aren't taken for rigs. The hint row is the same as for a missing file.
  EXPECT_EQ(badge_of(Json::array({1, 2})), "● NO SIGNAL · 0/0 · 0 / 1500 W");
  const std::vector<std::string> lines = plain(travoska_lines(Json::array({1, 2}), kNow));
  EXPECT_EQ(lines.back(), " Travoska isn't writing travoska_status.json here yet - start travoska");
}

// State words are matched exactly, so a capital letter or a leading space is enough to land in
// DOWN, the same as a null state.
TEST(TravoskaSection, RigStates) {
  struct Case {
    Json state;
    std::string shown;
    std::string colour;
  };
  const Case cases[] = {
      {Json("mining"), "● ONLINE", kGreen},
      {Json("starting"), "◌ STARTING", kOrange},
      {Json("restarting"), "↻ RESTARTING", kOrange},
      {Json("low"), "▼ LOW HASH", kOrange},
      {Json("stale"), "✖ NO SIGNAL", kRed},
      {Json("needs you"), "✖ NEEDS YOU", kRed},
      {Json("Mining"), "✖ DOWN", kRed},
      {Json(" mining"), "✖ DOWN", kRed},
      {Json(nullptr), "✖ DOWN", kRed},
  };
  for (const Case& c : cases) {
    Json rig = Json::object();
    rig["state"] = c.state;
    const std::vector<std::string> raw = travoska_lines(status_with(Json::array({rig})), kNow);
    // Three entries: the rule with the title, the column header, and the single rig.
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_TRUE(raw[2].starts_with(" " + c.colour + "▌")) << c.state;
    EXPECT_NE(raw[2].find(c.colour + "\x1b[1m" + c.shown), std::string::npos) << c.state;
  }
  // A rig that isn't an object keeps its row and shows as DOWN, so a broken entry remains visible
  // on the screen.
  const std::vector<std::string> raw =
      travoska_lines(status_with(Json::array({"not an object"})), kNow);
  EXPECT_NE(raw[2].find("✖ DOWN"), std::string::npos);
}

// Checks a complete row character by character. The device name is cut to 16 characters, 350.6 W
// rounds to 351, and 990 accepted of 1000 shares gives 99.0%.
TEST(TravoskaSection, RigRowLayout) {
  Json rig = {{"state", "mining"},
              {"callsign", "R1"},
              {"device", "RTX 4090 Founders Ed"},
              {"core_t", 60},
              {"max_temp", 90},
              {"hot_t", 70},
              {"mem_t", 80},
              {"max_mem_temp", 86},
              {"accepted", 990},
              {"rejected", 10},
              {"hashrate_text", "1.2 GH/s"},
              {"power", 350.6},
              {"efficiency", "3.4 MH/W"}};
  Json s = status_with(Json::array({rig}));
  s["events"] = Json::array({"rig R1 restarted", 5});
  const std::vector<std::string> lines = plain(travoska_lines(s, kNow));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2],
            "   UNIT     DEVICE               HASHRATE  POWER  EFFICIENCY  CORE/HOT/VRAM     "
            "SHARES  STATE");
  EXPECT_EQ(
      lines[3],
      " ▌ R1       RTX 4090 Founder     1.2 GH/s  351 W    3.4 MH/W   60°/70° /80°      99.0%  "
      "● ONLINE");
  EXPECT_EQ(lines[4], "   last farm event: rig R1 restarted");
  // The header's columns line up with the row's.
  auto column = [](const std::string& line, std::string_view word) {
    // find returns a byte offset, but the bar and degree signs take more than one byte each, so
    // columns are compared by counting the characters before the word.
    return count_chars(line.substr(0, line.find(word)));
  };
  EXPECT_EQ(column(lines[2], "DEVICE"), column(lines[3], "RTX"));
  // HASHRATE and "1.2 GH/s" are both eight characters long, so adding 8 to each compares their
  // right edges.
  EXPECT_EQ(column(lines[2], "HASHRATE") + 8, column(lines[3], "1.2 GH/s") + 8);
  // The core cell is four columns wide and right-aligned, so the space before 60° belongs to it.
  EXPECT_EQ(column(lines[2], "CORE"), column(lines[3], " 60°"));
  EXPECT_EQ(column(lines[2], "STATE"), column(lines[3], "● ONLINE"));
}

TEST(TravoskaSection, TwentyCharacterDeviceIsCutToSixteen) {
  Json rig = {{"device", "ABCDEFGHIJKLMNOPQRST"}};
  const std::vector<std::string> lines =
      plain(travoska_lines(status_with(Json::array({rig})), kNow));
  EXPECT_NE(lines[3].find(" ABCDEFGHIJKLMNOP "), std::string::npos) << lines[3];
  // Q is the 17th letter, the first one past the cut, and nothing else in the row contains it.
  EXPECT_EQ(lines[3].find("Q"), std::string::npos);
}

// With a limit of 90, a core at 84 is already orange while 83.5 is still green, and reaching the
// limit turns it red. Without a limit even 95 stays green. A reading stored as text counts as
// missing and shows a grey dash.
TEST(TravoskaSection, TemperatureColours) {
  struct Case {
    Json core;
    Json limit;
    std::string text;
    std::string colour;
  };
  const Case cases[] = {
      {Json(84), Json(90), "84°", kOrange},    {Json(90), Json(90), "90°", kRed},
      {Json(83.5), Json(90), "83.5°", kGreen}, {Json(95), Json(nullptr), "95°", kGreen},
      {Json(nullptr), Json(90), "—", kGrey},   {Json("84"), Json(90), "—", kGrey},
  };
  for (const Case& c : cases) {
    Json rig = {{"core_t", c.core}, {"max_temp", c.limit}};
    const std::vector<std::string> raw = travoska_lines(status_with(Json::array({rig})), kNow);
    // The core cell: its colour, then its text right-aligned in four columns.
    const size_t chars = c.text == "—" ? 1 : c.text.size() - 1;
    // The degree sign takes two bytes, so size() - 1 is the character count: "84°" is 3 characters
    // and gets one space, "83.5°" is 5 and gets none. The dash is three bytes for one character,
    // hence its own case.
    const std::string cell = c.colour + std::string(chars < 4 ? 4 - chars : 0, ' ') + c.text;
    EXPECT_NE(raw[2].find(cell), std::string::npos) << c.core;
  }
  // "temp" stands in for "core_t".
  Json rig = {{"temp", 84}, {"max_temp", 90}};
  const std::vector<std::string> raw = travoska_lines(status_with(Json::array({rig})), kNow);
  EXPECT_NE(raw[2].find(kOrange + " 84°"), std::string::npos);
}

// With gpu set to false, the CORE/HOT/VRAM cell shows the package temperature and the load
// instead. Either one shows a dash when it is absent.
TEST(TravoskaSection, CpuRigShowsPackageAndLoad) {
  Json rig = {{"gpu", false}, {"temp", 70}, {"max_temp", 100}, {"load", 87.5}};
  const std::vector<std::string> lines =
      plain(travoska_lines(status_with(Json::array({rig})), kNow));
  EXPECT_NE(lines[3].find(" 70° pkg 87.5%"), std::string::npos) << lines[3];
  Json no_load = {{"gpu", false}};
  const std::vector<std::string> l2 =
      plain(travoska_lines(status_with(Json::array({no_load})), kNow));
  EXPECT_NE(l2[3].find("   — pkg —    "), std::string::npos) << l2[3];
}

// The figure is accepted / (accepted + rejected), with no shares at all counting as 100%. Negative
// counts are taken as zero: -5 and 5 would otherwise add up to zero and read 100.0% like the empty
// case, not 0.0%. 95.0% is still orange, and 94.0% is red.
TEST(TravoskaSection, ShareAcceptance) {
  struct Case {
    Json accepted;
    Json rejected;
    std::string text;
    std::string colour;
  };
  const Case cases[] = {
      {Json(990), Json(10), "99.0%", kGreen},
      {Json(0), Json(0), "100.0%", kGreen},
      {Json(940), Json(60), "94.0%", kRed},
      {Json(950), Json(50), "95.0%", kOrange},
      {Json(nullptr), Json(nullptr), "100.0%", kGreen},
      {Json(5), Json(-3), "100.0%", kGreen},
      {Json(-5), Json(5), "0.0%", kRed},
  };
  for (const Case& c : cases) {
    Json rig = {{"accepted", c.accepted}, {"rejected", c.rejected}};
    const std::vector<std::string> raw = travoska_lines(status_with(Json::array({rig})), kNow);
    // The number is padded to seven columns and the percent sign follows it, so "99.0%" has four
    // characters before the sign and gets three spaces.
    const std::string cell = c.colour + std::string(7 - (c.text.size() - 1), ' ') + c.text;
    EXPECT_NE(raw[2].find(cell), std::string::npos) << c.accepted << "/" << c.rejected;
  }
}

// Only the first event is looked at: when it isn't text, the row is left out and the later text
// isn't used. That leaves the rule, title and header, which are drawn even without rigs.
TEST(TravoskaSection, EventRowOnlyForATextFirst) {
  Json s = status_with(Json::array());
  s["events"] = Json::array({5, "later text"});
  EXPECT_EQ(plain(travoska_lines(s, kNow)).size(), 3u);
  s["events"] = Json::array({"line one\nline two"});
  const std::vector<std::string> lines = plain(travoska_lines(s, kNow));
  // plain() splits at newlines, so a line break kept from the event would show up here as a fifth
  // row.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].find('\n'), std::string::npos);
}

TEST(TravoskaSection, ReadsTheFileEachTime) {
  test::TempDir dir;
  // read_travoska_status takes no path and looks in the working directory, so the test has to move
  // into the temporary one first.
  test::ScopedChdir cd(dir.path());
  EXPECT_FALSE(read_travoska_status());
  test::write_text(dir.file("travoska_status.json"), "{\"ts\":");
  EXPECT_FALSE(read_travoska_status());
  // 0xff can't occur in UTF-8, so this file is refused although its braces and quotes are
  // complete.
  test::write_text(dir.file("travoska_status.json"), "{\"farm_state\":\"\xff\"}");
  EXPECT_FALSE(read_travoska_status());
  // Any complete JSON document is accepted here, an array too. Dealing with a wrong shape is left
  // to travoska_lines.
  test::write_text(dir.file("travoska_status.json"), "[1,2]");
  ASSERT_TRUE(read_travoska_status());
  EXPECT_TRUE(read_travoska_status()->is_array());
}

// The clock stands at noon UTC on day 20000, far enough from midnight that a credit a few minutes
// old falls on the same day. One worker is set because the section stays empty without any.
PresentView farm_view() {
  PresentView v;
  v.now = 20000LL * 86400 + 43200;
  v.farm.workers = {FarmWorker{"btc", "rig-01"}};
  return v;
}

TEST(WholeFarmRows, OnlyWithWorkers) {
  PresentView v;
  EXPECT_TRUE(whole_farm_rows(v, farm_figures(v.farm, v.now, 0, 0)).empty());
}

// 1440 sats a day is one a minute. The last credit is 1000 seconds old, but only 600 seconds
// accrue, which gives 10 sats where the full gap would give about 17.
TEST(WholeFarmRows, AccruesAtMostTheLastTenMinutes) {
  PresentView v = farm_view();
  v.farm.rate_sats_day = 1440;
  v.farm.credit_at = v.now - 1000;
  v.farm.readings = {FarmWorkerReading{1.5e12, "btc", "rig-01", true}};
  const std::vector<std::string> rows =
      plain(whole_farm_rows(v, farm_figures(v.farm, v.now, 0, 0)));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            "   WHOLE FARM   today +10 sats = your rigs mining +10 + ZORV trading +0 (every fee "
            "counted) · rigs last 7 days +10 · 30 days +10");
  EXPECT_EQ(rows[1], std::string(16, ' ') + "rig-01 2 TH/s · earning about 1440 sats/day now");
}

// 86400 sats a day is one a second. The credit is 500 seconds old, within the ten-minute cap, but
// midnight was 100 seconds ago, so today gets 100 sats and not 500.
TEST(WholeFarmRows, NothingFromBeforeMidnight) {
  PresentView v = farm_view();
  v.now = 20000LL * 86400 + 100;
  v.farm.rate_sats_day = 86400;
  v.farm.credit_at = v.now - 500;
  const std::vector<std::string> rows =
      plain(whole_farm_rows(v, farm_figures(v.farm, v.now, 0, 0)));
  EXPECT_NE(rows[0].find("your rigs mining +100 "), std::string::npos) << rows[0];
}

TEST(WholeFarmRows, BucketsTradingAndTheNote) {
  PresentView v = farm_view();
  // The days sit on both sides of each window's edge. Seven days means today and the six before
  // it: 10 + 60 = 70. Thirty days reaches back to 20000 - 29: 10 + 60 + 70 + 300 = 440, and the
  // 1000 from one day earlier is left out.
  v.farm.days = {
      {20000 - 30, 1000}, {20000 - 29, 300}, {20000 - 7, 70}, {20000 - 6, 60}, {20000, 10}};
  v.farm.note = "waiting for a fresh BTC price to value the farm";
  v.farm.readings = {FarmWorkerReading{std::nullopt, "btc", "rig-01", false}};
  // Trading comes in as BTC: -0.000002 is -200 sats, and with the 10 mined today the total is
  // -190, shown in red.
  const std::vector<std::string> raw =
      whole_farm_rows(v, farm_figures(v.farm, v.now, -0.000002, 0));
  const std::vector<std::string> rows = plain(raw);
  EXPECT_EQ(rows[0],
            "   WHOLE FARM   today -190 sats = your rigs mining +10 + ZORV trading -200 (every fee "
            "counted) · rigs last 7 days +70 · 30 days +440");
  EXPECT_NE(raw[0].find("\x1b[31m-190 sats"), std::string::npos);
  EXPECT_EQ(rows[1], std::string(16, ' ') +
                         "rig-01 not seen · waiting for a fresh BTC price to value the farm");
  // The same farm without the trading loss has a positive total, and the colour turns green.
  const std::vector<std::string> green = whole_farm_rows(v, farm_figures(v.farm, v.now, 0, 0));
  EXPECT_NE(green[0].find("\x1b[32m+10 sats"), std::string::npos);
}

}  // namespace
}  // namespace zorv

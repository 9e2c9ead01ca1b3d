#include "nicehash/brain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using zorv::test::lines_of;

BrainState from_text(const std::string& text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  return brain_from_json(json ? *json : Json::object());
}

TEST(BrainLoad, EdgeCasesOfTheReadingRules) {
  struct Case {
    std::string file;
    std::function<void(const BrainState&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"version":1,"depth":{"ewma":3.5,"n":9}})",
       [](const BrainState& b) {
         EXPECT_EQ(b.depth.ewma, 0);
         EXPECT_EQ(b.depth.n, 0);
       }},
      {R"({"version":2,"depth":{"ewma":3.5,"n":9}})",
       [](const BrainState& b) {
         EXPECT_EQ(b.depth.ewma, 3.5);
         EXPECT_EQ(b.depth.n, 9);
       }},
      {R"({"learned_down_step":0.002})",
       [](const BrainState& b) { EXPECT_EQ(b.learned_down_step, 0); }},
      {R"({"learned_down_step":0.002,"down_step_rev":2})",
       [](const BrainState& b) { EXPECT_EQ(b.learned_down_step, 0.002); }},
      {R"({"learned_down_step":-1,"down_step_rev":2})",
       [](const BrainState& b) { EXPECT_EQ(b.learned_down_step, 0); }},
      {R"({"delivery2":{"n":40,"mean":1.3}})",
       [](const BrainState& b) {
         EXPECT_EQ(b.pool_health.n, 40);
         EXPECT_EQ(b.pool_health.mean, 1);
         EXPECT_EQ(b.delivery2.mean, 1.3);
       }},
      {R"({"delivery2":{"n":40,"mean":1.3},"pool_health":{"n":2,"mean":-0.5}})",
       [](const BrainState& b) {
         EXPECT_EQ(b.pool_health.n, 2);
         EXPECT_EQ(b.pool_health.mean, -0.5);
       }},
      {R"({"pool_health":{"n":2,"mean":7}})",
       [](const BrainState& b) { EXPECT_EQ(b.pool_health.mean, 1); }},
      {R"({"polls":-3})", [](const BrainState& b) { EXPECT_EQ(b.polls, 0u); }},
      {R"({"polls":2.5})", [](const BrainState& b) { EXPECT_EQ(b.polls, 0u); }},
      {R"({"polls":18446744073709551615})",
       [](const BrainState& b) { EXPECT_EQ(b.polls, 18446744073709551615u); }},
      {R"({"reserved_btc":-1})", [](const BrainState& b) { EXPECT_EQ(b.reserved_btc, 0); }},
      {R"({"reserved_btc":"0.5"})", [](const BrainState& b) { EXPECT_EQ(b.reserved_btc, 0); }},
      {R"({"fill_sum":[1.5,-2,0,3]})",
       [](const BrainState& b) {
         EXPECT_EQ(b.fill_sum[0], 1.5);
         EXPECT_EQ(b.fill_sum[1], 0);
         EXPECT_EQ(b.fill_sum[3], 3);
       }},
      {R"({"kryptex_base_sats":"  1234.5 "})",
       [](const BrainState& b) { EXPECT_EQ(b.kryptex_base_sats, 1234.5); }},
      {R"({"kryptex_base_sats":1e30})",
       [](const BrainState& b) { EXPECT_EQ(b.kryptex_base_sats, 0); }},
      {R"({"calib_snaps":[[1,2],["10"," 20 ","30"],[1,2,3,4],5]})",
       [](const BrainState& b) {
         ASSERT_EQ(b.calib_snaps.size(), 1u);
         EXPECT_EQ(b.calib_snaps[0][0], 10);
         EXPECT_EQ(b.calib_snaps[0][1], 20);
         EXPECT_EQ(b.calib_snaps[0][2], 30);
       }},
      {R"({"last_deposit_ts":1.5,"regime_start":-7,"kryptex_base_ts":"5"})",
       [](const BrainState& b) {
         EXPECT_EQ(b.last_deposit_ts, 0);
         EXPECT_EQ(b.regime_start, -7);
         EXPECT_EQ(b.kryptex_base_ts, 0);
       }},
      {R"({"hist_down":[1,2,"3"],"hist_up":"x"})",
       [](const BrainState& b) {
         EXPECT_EQ(b.hist_down[1], 2);
         EXPECT_EQ(b.hist_down[2], 0);
         EXPECT_EQ(b.hist_up[0], 0);
       }},
      {R"({"price":{"mean":0.45,"var":1e-6}})",
       [](const BrainState& b) {
         EXPECT_TRUE(b.price_started);
         EXPECT_EQ(b.price.var, 1e-6);
       }},
      {R"({"verified":{"paid":"0.1","earned":0.2,"paid_seen":{"ab":0.05,"cd":"x"}}})",
       [](const BrainState& b) {
         EXPECT_EQ(b.verified.paid, 0.1);
         EXPECT_EQ(b.verified.paid_seen.at("ab"), 0.05);
         EXPECT_EQ(b.verified.paid_seen.at("cd"), 0);
       }},
      {R"({"snipe_id":5,"ledger":{"spent":1,"pnl":-2}})",
       [](const BrainState& b) {
         EXPECT_EQ(b.snipe_id, "");
         EXPECT_EQ(b.ledger.pnl, -2);
       }},
      {R"({"ladder":{"phs":3.0}})",
       [](const BrainState& b) {
         ASSERT_TRUE(b.ladder.phs.has_value());
         EXPECT_EQ(*b.ladder.phs, 3.0);
         EXPECT_EQ(ladder_to_json(b.ladder)["phs"], Json(3.0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    c.check(from_text(c.file));
  }
}

TEST(BrainLoad, HourlyTakesTheFirst24Elements) {
  Json file = Json::object();
  file["hourly"] = Json::array();
  for (int i = 0; i < 30; ++i)
    file["hourly"].push_back(Json{{"n", 300.0 + i}, {"mean", 0.5}, {"m2", 1.0}});
  BrainState b = brain_from_json(file);
  EXPECT_EQ(b.hourly[0].n, 300);
  EXPECT_EQ(b.hourly[23].n, 323);

  file["hourly"] = Json::array();
  for (int i = 0; i < 5; ++i)
    file["hourly"].push_back(Json{{"n", 250.0}, {"mean", 0.5}, {"m2", 1.0}});
  b = brain_from_json(file);
  EXPECT_EQ(b.hourly[4].n, 250);
  EXPECT_EQ(b.hourly[5].n, 0);
  auto lines = lines_of(brain_report(b));
  EXPECT_EQ(lines[14], "    04:00  0.5000  +/- 0.0634   (250 samples)");
  EXPECT_EQ(lines[15], "    05:00  (still learning)");
}

TEST(BrainLoad, MissingOrBrokenFilesGiveDefaults) {
  test::TempDir dir;
  for (std::string text : {"", "not json", "[1,2]", "{\"polls\":", "\xff\xfe{}"}) {
    test::write_text(dir.file("b.json"), text);
    BrainState b = load_brain_from(dir.file("b.json"));
    EXPECT_EQ(b.polls, 0u);
    EXPECT_EQ(pretty_json(brain_to_json(b)), pretty_json(brain_to_json(BrainState{})));
  }
  EXPECT_EQ(load_brain_from(dir.file("missing.json")).polls, 0u);
}

TEST(BrainReport, FreshRecord) {
  auto lines = lines_of(brain_report(BrainState{}));
  ASSERT_EQ(lines.size(), 1u + 9u + 24u + 1u + 12u);
  EXPECT_EQ(lines[0], "ZORV brain (zorv_brain.json)");
  EXPECT_EQ(lines[1], "  polls learned from: 0");
  EXPECT_EQ(lines[2], "  episodes seen: 0 moved-down, 0 moved-up (adapts after 30 each)");
  EXPECT_EQ(lines[3], "  volatility regime: NORMAL (fast 0.000000 / slow 0.000000)");
  EXPECT_EQ(lines[4], "  re-price deadband: 0.0001");
  EXPECT_EQ(lines[5], "  delivery learned: 0% of limit over 0 samples");
  EXPECT_EQ(lines[6], "  running totals: spent 0 sats · estimated P/L +0 sats");
  EXPECT_EQ(lines[7],
            "  VERIFIED: NiceHash charged 0 sats · Kryptex credited 0 sats · P/L +0 sats");
  EXPECT_EQ(lines[8], "  hash seen at profitable prices: 0.0000 EH/s over 0 samples");
  EXPECT_EQ(lines[9], "  typical followed price by UTC hour:");
  EXPECT_EQ(lines[10], "    00:00  (still learning)");
  EXPECT_EQ(lines[33], "    23:00  (still learning)");
  EXPECT_EQ(lines[34], "  how long followed levels lasted (seconds): moved-down / moved-up");
  EXPECT_EQ(lines[35], "            <5       0       0");
  EXPECT_EQ(lines[46], "         >5120       0       0");
  EXPECT_TRUE(brain_report(BrainState{}).ends_with("\n"));
}

TEST(BrainReport, FiguresAndWords) {
  BrainState b;
  b.polls = 1234;
  b.hist_down[0] = 2;
  b.hist_down[11] = 3.5;
  b.hist_up[5] = 7;
  b.moves = {0.003, 0.001};
  b.price.var = 1e-6;
  b.delivery2 = {41, 0.876};
  b.ledger = {0.0012, -0.00005};
  b.verified.paid = 0.001;
  b.verified.earned = 0.0011;
  b.hourly[3] = {199, 0.5, 1};
  b.hourly[4] = {200, 0.51, 199 * 0.0001};
  auto lines = lines_of(brain_report(b));
  EXPECT_EQ(lines[1], "  polls learned from: 1234");
  EXPECT_EQ(lines[2], "  episodes seen: 5.5 moved-down, 7 moved-up (adapts after 30 each)");
  EXPECT_EQ(lines[3], "  volatility regime: CHOPPY (fast 0.003000 / slow 0.001000)");
  EXPECT_EQ(lines[4], "  re-price deadband: 0.0005");
  EXPECT_EQ(lines[5], "  delivery learned: 88% of limit over 41 samples");
  EXPECT_EQ(lines[6], "  running totals: spent 120000 sats · estimated P/L -5000 sats");
  EXPECT_EQ(lines[7],
            "  VERIFIED: NiceHash charged 100000 sats · Kryptex credited 110000 sats · P/L +10000 "
            "sats");
  EXPECT_EQ(lines[13], "    03:00  (still learning)");
  EXPECT_EQ(lines[14], "    04:00  0.5100  +/- 0.0100   (200 samples)");
  EXPECT_EQ(lines[35], "            <5       2       0");
  EXPECT_EQ(lines[40], "        80-160       0       7");
  EXPECT_EQ(lines[46], "         >5120     3.5       0");

  struct Regime {
    double fast, slow;
    std::string word;
  };
  for (const auto& r : std::vector<Regime>{{0.0003, 0.001, "CALM"},
                                           {0.001, 0.001, "NORMAL"},
                                           {5, 0.00000001, "NORMAL"},
                                           {0.0025, 0.001, "NORMAL"}}) {
    b.moves = {r.fast, r.slow};
    EXPECT_NE(brain_report(b).find("volatility regime: " + r.word + " ("), std::string::npos)
        << r.fast;
  }
  struct Band {
    double var;
    std::string text;
  };
  for (const auto& c : std::vector<Band>{{-1, "0.0001"}, {1, "0.0010"}, {0, "0.0001"}}) {
    b.price.var = c.var;
    EXPECT_EQ(lines_of(brain_report(b))[4], "  re-price deadband: " + c.text);
  }
}

TEST(BrainSave, PrettyPrintedSortedAndReadsBack) {
  test::TempDir dir;
  BrainState b;
  b.polls = 12;
  b.hist_down[2] = 4;
  b.depth = {0.25, 3};
  b.verified.paid_seen["zz"] = 1;
  b.verified.paid_seen["aa"] = 0.5;
  b.snipe_id = "abc\"d";
  b.learned_down_step = 0.0001;
  b.regime_start = -5;
  b.calib_snaps.push_back({1700000000, 0.1, 0.2});
  b.price.mean = 0.4;
  const std::string path = dir.file("zorv_brain.json");
  save_brain_to(b, path);
  const std::string text = test::read_text(path);
  EXPECT_FALSE(file_exists(path + ".tmp"));
  EXPECT_TRUE(text.starts_with("{\n  \"calib_snaps\": [\n    [\n      1700000000.0,\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.ends_with("\"version\": 2\n}"));
  EXPECT_NE(text.find("\n  \"down_step_rev\": 2,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"polls\": 12,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"regime_start\": -5,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"ladder\": {\n    \"days\": [],\n    \"down_day\": 0,\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"paid_seen\": {\n      \"aa\": 0.5,\n      \"zz\": 1.0\n    }"),
            std::string::npos);
  EXPECT_NE(text.find("\"snipe_id\": \"abc\\\"d\""), std::string::npos);
  EXPECT_NE(text.find("\"hourly\": [\n    {\n      \"m2\": 0.0,\n      \"mean\": 0.0,\n      "
                      "\"n\": 0.0\n    },"),
            std::string::npos);
  // Top-level keys in byte order.
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("  \"")) keys.push_back(line.substr(3, line.find('"', 3) - 3));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 25u);

  BrainState back = load_brain_from(path);
  EXPECT_EQ(pretty_json(brain_to_json(back)), text);
  EXPECT_TRUE(back.price_started);
}

TEST(BrainSave, OldVersionIsRewrittenAsVersion2WithZeroDepth) {
  test::TempDir dir;
  const std::string path = dir.file("zorv_brain.json");
  test::write_text(path, R"({"version":1,"depth":{"ewma":3.5,"n":9},"polls":4})");
  save_brain_to(load_brain_from(path), path);
  auto json = parse_json(test::read_text(path));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["version"], 2);
  EXPECT_EQ((*json)["depth"]["ewma"], 0.0);
  EXPECT_TRUE((*json)["depth"]["ewma"].is_number_float());
  EXPECT_EQ((*json)["polls"], 4);
}

TEST(BrainSave, FailedSaveKeepsTheOldFile) {
  test::TempDir dir;
  const std::string path = dir.file("sub/zorv_brain.json");
  save_brain_to(BrainState{}, path);  // folder missing: dropped quietly
  EXPECT_FALSE(file_exists(path));
}

TEST(BrainSave, NonFiniteFloatsAreNull) {
  Json v = Json::object();
  v["a"] = std::nan("");
  v["b"] = Json::array();
  v["c"] = Json::array({1, 2.5});
  EXPECT_EQ(pretty_json(v), "{\n  \"a\": null,\n  \"b\": [],\n  \"c\": [\n    1,\n    2.5\n  ]\n}");
}

TEST(BrainCommand, BrainInAFreshFolder) {
  test::TempDir dir;
  auto run = test::run_zorv({"--brain"}, dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 47u) << run.out;
  EXPECT_EQ(lines[0], "ZORV brain (zorv_brain.json)");
  EXPECT_EQ(lines[1], "  polls learned from: 0");
  EXPECT_FALSE(file_exists(dir.file("zorv_brain.json")));
}

// The command only reads: a damaged file is named and left as it is, with no copy made.
TEST(BrainCommand, ADamagedFileIsNamedAndLeftAsItIs) {
  struct Case {
    std::string_view bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {R"({"polls":12)", "not valid JSON"},
      {"[12]", "not a JSON object"},
      {R"({"polls":12,"polls":13})", "holds the key \"polls\" twice"},
      {"\xc3\x28", "not UTF-8 text"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::write_text(dir.file("zorv_brain.json"), c.bytes);
    const auto before = test::folder_listing(dir.path());
    auto run = test::run_zorv({"--brain"}, dir.path());
    EXPECT_EQ(run.exit_code, 0) << c.bytes << "\n" << run.err;
    EXPECT_EQ(run.err, std::string("zorv_brain.json is damaged (") + c.why +
                           "); the figures below leave it out\n")
        << c.bytes;
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[0], "ZORV brain (zorv_brain.json)");
    EXPECT_EQ(lines[1], "  polls learned from: 0");
    EXPECT_EQ(test::folder_listing(dir.path()), before) << c.bytes;
    EXPECT_EQ(test::read_text(dir.file("zorv_brain.json")), c.bytes);
  }
}

}  // namespace
}  // namespace zorv

#include "records/btcwatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

constexpr int64_t kT = 20454LL * 86400;  // 2026-01-01 00:00 UTC

class BtcWatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("zorv_btc_watch.json");

  std::optional<std::string> feed(BtcWatch& w, int64_t now, double usd) {
    return update_btc_watch(w, now, usd, path);
  }
};

TEST_F(BtcWatchTest, UnusablePricesAddNoSample) {
  const std::vector<double> ignored = {999.99,
                                       10'000'000.01,
                                       0.0,
                                       -50000.0,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity()};
  for (const double usd : ignored) {
    BtcWatch w;
    EXPECT_FALSE(feed(w, kT, usd));
    EXPECT_TRUE(w.samples.empty()) << usd;
  }
  EXPECT_FALSE(file_exists(path));
  BtcWatch w;
  feed(w, kT, 1000.0);
  feed(w, kT + 600, 10'000'000.0);
  EXPECT_EQ(w.samples.size(), 2u);
}

TEST_F(BtcWatchTest, SamplesAtLeastTenMinutesApart) {
  BtcWatch w;
  feed(w, kT, 50000);
  feed(w, kT + 599, 51000);
  ASSERT_EQ(w.samples.size(), 1u);
  feed(w, kT + 600, 52000);
  ASSERT_EQ(w.samples.size(), 2u);
  EXPECT_EQ(w.samples[1], (BtcSample{kT + 600, 52000}));
  // A clock that went back takes no sample either.
  feed(w, kT, 53000);
  EXPECT_EQ(w.samples.size(), 2u);
}

TEST_F(BtcWatchTest, ChangeNeedsAReferenceTwentyHoursOld) {
  struct Case {
    int64_t age;
    bool has_change;
  };
  for (const Case c : {Case{71'999, false}, Case{72'000, true}, Case{87'000, true}}) {
    BtcWatch w;
    feed(w, kT, 50000);
    feed(w, kT + c.age, 51000);
    const Json j = btc_watch_json(w, kT + c.age);
    EXPECT_EQ(j["usd"], 51000.0);
    EXPECT_EQ(j["alert_pct"], 8.0);
    if (c.has_change) {
      EXPECT_NEAR(j["change_24h_pct"].get<double>(), 2.0, 1e-9) << c.age;
    } else {
      EXPECT_TRUE(j["change_24h_pct"].is_null()) << c.age;
    }
  }
}

TEST_F(BtcWatchTest, OldSamplesAreNoReferenceAndAreDropped) {
  BtcWatch w;
  w.samples = {{kT, 40000}, {kT + 1'000, 50000}, {kT + 1'001, 60000}};
  feed(w, kT + 87'001, 51000);
  // The oldest is 87,001 s old: the next one, 86,001 s old, is the reference.
  EXPECT_NEAR(*btc_change_24h_pct(w, kT + 87'001), 2.0, 1e-9);
  EXPECT_EQ(w.samples.size(), 4u);

  feed(w, kT + 90'001, 51000);
  ASSERT_EQ(w.samples.size(), 4u);
  EXPECT_EQ(w.samples.front().at, kT + 1'000);
  EXPECT_EQ(btc_watch_text(w).substr(0, 34), R"({"last_alert":0,"samples":[[176722)");
}

TEST_F(BtcWatchTest, EqualTimesTakeTheFirstAsReference) {
  BtcWatch w;
  w.samples = {{kT, 50000}, {kT, 40000}};
  feed(w, kT + 80'000, 55000);
  EXPECT_NEAR(*btc_change_24h_pct(w, kT + 80'000), 10.0, 1e-9);
}

TEST_F(BtcWatchTest, EightPercentRiseAlerts) {
  BtcWatch w;
  feed(w, kT, 50000);
  const auto text = feed(w, kT + 80'000, 54000);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "BTC MOVED +8.0% in 24 hours (now $54000). What it means for ZORV: NiceHash, Braiins "
            "and MRR are paid and earn in BTC, so their margin is unchanged by the price itself; "
            "more miners may join, which makes the next difficulty change harder. Clore, Vast and "
            "OctaSpace cost dollars and earn coins priced in dollars: coins usually rise with BTC, "
            "so more profit windows may open there. Your daily loss cap is in sats, so the same "
            "dollar loss on a GPU market now uses less of it. ZORV keeps buying only where the "
            "margin is real.");
  EXPECT_EQ(w.last_alert, kT + 80'000);
}

TEST_F(BtcWatchTest, FallingPriceChoosesTheFallingParts) {
  BtcWatch w;
  feed(w, kT, 50000);
  EXPECT_FALSE(feed(w, kT + 80'000, 46005));  // -7.99 %
  const auto text = feed(w, kT + 80'600, 45000.4);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "BTC MOVED -10.0% in 24 hours (now $45000). What it means for ZORV: NiceHash, Braiins "
            "and MRR are paid and earn in BTC, so their margin is unchanged by the price itself; "
            "if miners switch off, the next difficulty change gets easier and sellers get cheaper. "
            "Clore, Vast and OctaSpace cost dollars and earn coins priced in dollars: coins "
            "usually fall with BTC, so expect fewer profit windows there. Your daily loss cap is "
            "in sats, so the same dollar loss on a GPU market now uses more of it. ZORV keeps "
            "buying only where the margin is real.");
}

TEST_F(BtcWatchTest, AlertsAtMostEveryTwelveHours) {
  struct Case {
    int64_t since_alert;
    bool alerts;
  };
  const int64_t now = kT + 200'000;
  for (const Case c : {Case{43'199, false}, Case{43'200, true}, Case{-10, false}}) {
    BtcWatch w;
    w.last_alert = now - c.since_alert;
    w.samples = {{now - 80'000, 50000}};
    const auto text = feed(w, now, 60000);
    EXPECT_EQ(text.has_value(), c.alerts) << c.since_alert;
    EXPECT_EQ(w.last_alert, c.alerts ? now : now - c.since_alert);
  }
}

TEST_F(BtcWatchTest, SavesAfterEverySample) {
  BtcWatch w;
  feed(w, kT, 50000);
  EXPECT_EQ(read_text(path), R"({"last_alert":0,"samples":[[1767225600,50000.0]]})");
  EXPECT_FALSE(file_exists(path + ".tmp"));
  feed(w, kT + 80'000, 54000.5);
  EXPECT_EQ(read_text(path),
            R"({"last_alert":1767305600,"samples":[[1767225600,50000.0],[1767305600,54000.5]]})");

  BtcWatch back = load_btc_watch(path);
  EXPECT_EQ(back.samples, w.samples);
  EXPECT_EQ(back.last_alert, w.last_alert);
}

TEST_F(BtcWatchTest, FailedSaveIsIgnored) {
  BtcWatch w;
  w.samples = {{kT, 50000}};
  const auto text =
      update_btc_watch(w, kT + 80'000, 60000, dir.file("missing/zorv_btc_watch.json"));
  EXPECT_TRUE(text);
  EXPECT_EQ(w.samples.size(), 2u);
}

TEST_F(BtcWatchTest, LoadKeepsOnlyUsableSamples) {
  write_text(path,
             R"({"last_alert":1767225600,"samples":[[1767225600,50000],[1767226200,50000.5,"x"],)"
             R"([0,50000],[-5,50000],[1.5,50000],["1767226800",50000],[1767227400,999.99],)"
             R"([1767227400,"50000"],[1767228000],7,[1767228600,10000000]]})");
  BtcWatch w = load_btc_watch(path);
  EXPECT_EQ(w.last_alert, 1767225600);
  EXPECT_EQ(w.samples, (std::vector<BtcSample>{
                           {1767225600, 50000}, {1767226200, 50000.5}, {1767228600, 10000000}}));
}

TEST_F(BtcWatchTest, LastAlertMustBeWhole) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"last_alert":1.5})", 0},
      {R"({"last_alert":1e3})", 0},
      {R"({"last_alert":9223372036854775808})", 0},
      {R"({"last_alert":"5"})", 0},
      {R"({"last_alert":-20})", -20},
      {R"({"last_alert":9223372036854775807})", 9223372036854775807}};
  for (const auto& [text, expected] : cases) {
    write_text(path, text);
    EXPECT_EQ(load_btc_watch(path).last_alert, expected) << text;
  }
}

TEST_F(BtcWatchTest, BadFilesGiveAnEmptyWatch) {
  for (const std::string text : {"", "nope", "[1]", R"({"samples":5})"}) {
    write_text(path, text);
    BtcWatch w = load_btc_watch(path);
    EXPECT_TRUE(w.samples.empty()) << text;
    EXPECT_EQ(w.last_alert, 0);
  }
  EXPECT_TRUE(load_btc_watch(dir.file("absent.json")).samples.empty());
}

TEST_F(BtcWatchTest, SnapshotSectionWithoutSamples) {
  EXPECT_EQ(write_json(btc_watch_json(BtcWatch{}, kT)),
            R"({"alert_pct":8.0,"change_24h_pct":null,"usd":null})");
}

}  // namespace
}  // namespace zorv

#include "records/farm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 20000;
constexpr int64_t kNoon = kDay * 86400 + 43200;

TEST(FarmWorkers, KeepsOnlyWellFormedPairsOnce) {
  const std::vector<FarmWorker> w =
      parse_farm_workers("  BTC:rig-01 ,btc:RIG-01,x:rig2,kas:my rig,ltc:");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].coin, "btc");
  EXPECT_EQ(w[0].worker, "rig-01");
}

TEST(FarmWorkers, Table) {
  struct Case {
    const char* value;
    size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"btc", 0},
      {"btc:", 0},
      {":rig", 0},
      {"abcdefghi:rig", 0},      // coin of nine characters
      {"abcdefgh:rig", 1},       // eight
      {"b-c:rig", 0},            // a coin holds no dash
      {"btc:a.b_c-D9", 1},       // every allowed worker character
      {"btc:rig/1", 0},          // a slash is not
      {"btc:rig:2", 0},          // split at the first colon; the rest holds one
      {"btc:rig1,kas:rig1", 2},  // same worker, other coin
      {"btc:rig1,,btc:rig2,", 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_farm_workers(c.value).size(), c.count) << "value: " << c.value;
  EXPECT_EQ(parse_farm_workers("btc:" + std::string(64, 'a')).size(), 1u);
  EXPECT_EQ(parse_farm_workers("btc:" + std::string(65, 'a')).size(), 0u);
}

TEST(FarmWorkers, AtMostSixtyFour) {
  std::string value;
  for (int i = 0; i < 70; ++i) value += "btc:rig" + std::to_string(i) + ",";
  const std::vector<FarmWorker> w = parse_farm_workers(value);
  ASSERT_EQ(w.size(), 64u);
  EXPECT_EQ(w.back().worker, "rig63");
}

TEST(FarmFile, DaysSkipMalformedAndOutOfOrderEntries) {
  const FarmState s =
      farm_from_text(R"({"credit_at":5,"days":[[20000,5],[19999,7],[20001,-1],[20002,3.5]],)"
                     R"("rate_sats_day":12.5})");
  ASSERT_EQ(s.days.size(), 2u);
  EXPECT_EQ(s.days[0].day, 20000);
  EXPECT_EQ(s.days[0].sats, 5);
  EXPECT_EQ(s.days[1].day, 20002);
  EXPECT_EQ(s.days[1].sats, 3.5);
  EXPECT_EQ(s.credit_at, 5);
  EXPECT_EQ(s.rate_sats_day, 12.5);
}

TEST(FarmFile, FieldsOutOfRangeReadAsNothing) {
  struct Case {
    const char* text;
    int64_t credit_at;
    double rate;
    size_t days;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"not json", 0, 0, 0},
      {"[1,2]", 0, 0, 0},
      {R"({"credit_at":0})", 0, 0, 0},
      {R"({"credit_at":-4})", 0, 0, 0},
      {R"({"credit_at":1.5})", 0, 0, 0},
      {R"({"credit_at":"7"})", 0, 0, 0},
      {R"({"credit_at":18446744073709551615})", 0, 0, 0},
      {R"({"rate_sats_day":-1})", 0, 0, 0},
      {R"({"rate_sats_day":1e9})", 0, 0, 0},
      {R"({"rate_sats_day":999999999})", 0, 999999999, 0},
      {R"({"rate_sats_day":"5"})", 0, 0, 0},
      {R"({"days":[[1.5,2],[2,"3"],[3],5,[4,1e12],[5,999999999999]]})", 0, 0, 1},
  };
  for (const Case& c : cases) {
    const FarmState s = farm_from_text(c.text);
    EXPECT_EQ(s.credit_at, c.credit_at) << c.text;
    EXPECT_EQ(s.rate_sats_day, c.rate) << c.text;
    EXPECT_EQ(s.days.size(), c.days) << c.text;
  }
}

TEST(FarmFile, KeepsTheNewestThirtyOneDays) {
  std::string text = R"({"days":[)";
  for (int d = 0; d < 40; ++d) text += std::string(d ? "," : "") + "[" + std::to_string(d) + ",1]";
  text += "]}";
  const FarmState s = farm_from_text(text);
  ASSERT_EQ(s.days.size(), 31u);
  EXPECT_EQ(s.days.front().day, 9);
  EXPECT_EQ(s.days.back().day, 39);
}

TEST(FarmFile, LoadReadsTheFileAndTheSettings) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  test::EnvGuard env({"ZORV_FARM_WORKERS", "ZORV_FARM_BEFORE_SATS"});
  env_set("ZORV_FARM_WORKERS", "btc:rig-01");
  env_set("ZORV_FARM_BEFORE_SATS", "-50");
  FarmState s = load_farm();
  EXPECT_EQ(s.workers.size(), 1u);
  EXPECT_EQ(s.before_sats, 0);
  EXPECT_TRUE(s.days.empty());

  test::write_text(dir.file("zorv_farm.json"),
                   R"({"credit_at":1700000000,"days":[[20000,5]],"rate_sats_day":100})");
  env_set("ZORV_FARM_BEFORE_SATS", "1,250");
  env_unset("ZORV_FARM_WORKERS");
  s = load_farm();
  EXPECT_TRUE(s.workers.empty());
  EXPECT_EQ(s.before_sats, 1250);
  EXPECT_EQ(s.credit_at, 1700000000);
  EXPECT_EQ(s.rate_sats_day, 100);
  ASSERT_EQ(s.days.size(), 1u);
  EXPECT_EQ(s.read_at, 0);
  EXPECT_TRUE(s.readings.empty());
}

TEST(FarmCredit, BookingTable) {
  struct Case {
    const char* what;
    double rate;
    int64_t credit_at;  // relative to now; 0 means never
    int64_t now;
    std::vector<std::pair<int64_t, double>> days;
  };
  const int64_t midnight = (kDay + 1) * 86400;
  const Case cases[] = {
      {"only the last 600 s count", 86400, -1000, kNoon, {{kDay, 600}}},
      {"100 s back books 100", 86400, -100, kNoon, {{kDay, 100}}},
      {"across midnight", 86400, -120, midnight + 60, {{kDay, 60}, {kDay + 1, 60}}},
      {"never booked", 86400, 0, kNoon, {}},
      {"no rate", 0, -100, kNoon, {}},
      {"booked ahead of now", 86400, 50, kNoon, {}},
  };
  for (const Case& c : cases) {
    FarmState s;
    s.rate_sats_day = c.rate;
    s.credit_at = c.credit_at == 0 ? 0 : c.now + c.credit_at;
    accrue_farm_credit(s, c.now, 10.0);
    ASSERT_EQ(s.days.size(), c.days.size()) << c.what;
    for (size_t i = 0; i < c.days.size(); ++i) {
      EXPECT_EQ(s.days[i].day, c.days[i].first) << c.what;
      EXPECT_NEAR(s.days[i].sats, c.days[i].second, 1e-9) << c.what;
    }
    EXPECT_EQ(s.credit_at, c.now) << c.what;
    EXPECT_EQ(s.read_at, c.now) << c.what;
    EXPECT_EQ(s.rate_sats_day, 10.0) << c.what;
    EXPECT_TRUE(s.dirty) << c.what;
  }
}

TEST(FarmCredit, NoRateGivenMeansTheNextBookingAddsNothing) {
  FarmState s;
  s.rate_sats_day = 86400;
  s.credit_at = kNoon - 100;
  accrue_farm_credit(s, kNoon, std::nullopt);
  EXPECT_EQ(s.rate_sats_day, 0);
  ASSERT_EQ(s.days.size(), 1u);
  accrue_farm_credit(s, kNoon + 300, std::nullopt);
  EXPECT_NEAR(s.days[0].sats, 100, 1e-9);
  for (double bad : {-1.0, 1e9, std::nan(""), HUGE_VAL}) {
    accrue_farm_credit(s, kNoon + 400, bad);
    EXPECT_EQ(s.rate_sats_day, 0) << bad;
  }
  accrue_farm_credit(s, kNoon + 500, 999999999.0);
  EXPECT_EQ(s.rate_sats_day, 999999999.0);
}

TEST(FarmCredit, FortyDaysKeepTheNewestThirtyOne) {
  FarmState s;
  s.rate_sats_day = 8640;
  s.credit_at = kNoon;
  for (int64_t d = 1; d <= 40; ++d) accrue_farm_credit(s, kNoon + d * 86400, 8640.0);
  ASSERT_EQ(s.days.size(), 31u);
  EXPECT_EQ(s.days.front().day, kDay + 10);
  EXPECT_EQ(s.days.back().day, kDay + 40);
  for (const FarmDayCredit& d : s.days) EXPECT_NEAR(d.sats, 60, 1e-9);
}

TEST(FarmCredit, AnOlderDayIsNotBookedBehindANewerBucket) {
  FarmState s;
  s.days = {{kDay + 1, 5}};
  s.rate_sats_day = 86400;
  s.credit_at = kNoon - 100;
  accrue_farm_credit(s, kNoon, 1.0);
  ASSERT_EQ(s.days.size(), 1u);
  EXPECT_EQ(s.days[0].sats, 5);
}

TEST(FarmFile, SaveWritesWhenBookedAndReadsBack) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  FarmState s;
  save_farm(s);
  EXPECT_FALSE(file_exists(dir.file("zorv_farm.json")));
  s.rate_sats_day = 86400;
  s.credit_at = kNoon - 100;
  accrue_farm_credit(s, kNoon, 1440.0);
  save_farm(s);
  EXPECT_FALSE(s.dirty);
  const std::string text = test::read_text(dir.file("zorv_farm.json"));
  EXPECT_EQ(text, R"({"credit_at":1728043200,"days":[[20000,100.0]],"rate_sats_day":1440.0})");
  const FarmState back = farm_from_text(text);
  EXPECT_EQ(back.credit_at, s.credit_at);
  EXPECT_EQ(back.rate_sats_day, 1440);
  ASSERT_EQ(back.days.size(), 1u);
  EXPECT_EQ(back.days[0].sats, 100);
}

TEST(FarmFile, AFailedWriteStaysDirty) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  // A folder in the file's place makes the rename fail.
  std::filesystem::create_directory(dir.file("zorv_farm.json"));
  FarmState s;
  accrue_farm_credit(s, kNoon, 1440.0);
  save_farm(s);
  EXPECT_TRUE(s.dirty);
}

TEST(FarmJson, EmptyBooks) {
  FarmState s;
  s.before_sats = 250;
  const Json j = farm_json(s, kNoon, -5);
  EXPECT_EQ(j["on"], false);
  EXPECT_EQ(j["today_sats"].get<double>(), 0);
  EXPECT_EQ(j["week_sats"].get<double>(), 0);
  EXPECT_EQ(j["month_sats"].get<double>(), 0);
  EXPECT_EQ(j["total_sats"].get<double>(), 250);
  EXPECT_TRUE(j["since_day"].is_null());
  EXPECT_EQ(j["trading_today_sats"].get<double>(), -5);
  EXPECT_EQ(j["whole_today_sats"].get<double>(), -5);
  EXPECT_EQ(j.size(), 13u);
}

TEST(FarmJson, BucketsAndPending) {
  FarmState s;
  s.workers = {FarmWorker{"btc", "rig-01"}};
  s.readings = {FarmWorkerReading{1.5e12, "btc", "rig-01", true},
                FarmWorkerReading{std::nullopt, "btc", "rig-02", false}};
  s.days = {{kDay - 40, 1000}, {kDay - 29, 300}, {kDay - 7, 70}, {kDay - 6, 60}, {kDay, 10}};
  s.rate_sats_day = 1440;
  s.credit_at = kNoon - 1000;
  s.before_sats = 5;
  s.note = "waiting";
  s.read_at = kNoon - 1000;
  const Json j = farm_json(s, kNoon, 100);
  EXPECT_EQ(j["on"], true);
  EXPECT_DOUBLE_EQ(j["today_sats"].get<double>(), 20);  // 10 booked + 10 pending
  EXPECT_DOUBLE_EQ(j["week_sats"].get<double>(), 80);
  EXPECT_DOUBLE_EQ(j["month_sats"].get<double>(), 450);
  EXPECT_DOUBLE_EQ(j["total_sats"].get<double>(), 1455);
  EXPECT_DOUBLE_EQ(j["whole_today_sats"].get<double>(), 120);
  EXPECT_EQ(j["since_day"], kDay - 40);
  EXPECT_EQ(j["note"], "waiting");
  EXPECT_EQ(j["read_at"], kNoon - 1000);
  ASSERT_EQ(j["workers"].size(), 2u);
  EXPECT_EQ(j["workers"][0]["hs"].get<double>(), 1.5e12);
  EXPECT_TRUE(j["workers"][1]["hs"].is_null());
  EXPECT_EQ(j["workers"][1]["valued"], false);
}

TEST(FarmJson, PendingStartsAtMidnight) {
  FarmState s;
  s.rate_sats_day = 86400;
  const int64_t now = kDay * 86400 + 100;
  s.credit_at = now - 500;
  EXPECT_DOUBLE_EQ(farm_pending_sats(s, now), 100);
  s.credit_at = now;
  EXPECT_EQ(farm_pending_sats(s, now), 0);
  s.credit_at = 0;
  EXPECT_EQ(farm_pending_sats(s, now), 0);
}

TEST(FarmText, StatusAndHashrates) {
  FarmState s;
  EXPECT_EQ(farm_status_text(s), "");
  s.readings = {FarmWorkerReading{1.5e12, "btc", "rig-01", true},
                FarmWorkerReading{2345000000.0, "kas", "rig-02", false},
                FarmWorkerReading{std::nullopt, "btc", "rig-03", false}};
  EXPECT_EQ(farm_status_text(s), "rig-01 2 TH/s · rig-02 2.3 GH/s (not valued) · rig-03 not seen");
  struct Case {
    double hs;
    const char* text;
  };
  const Case cases[] = {{1.5e12, "2 TH/s"},
                        {1e12, "1 TH/s"},
                        {2345000000.0, "2.3 GH/s"},
                        {999999999, "1000.0 MH/s"},
                        {1e6, "1.0 MH/s"},
                        {999, "1.0 kH/s"},
                        {0, "0.0 kH/s"}};
  for (const Case& c : cases) EXPECT_EQ(hashrate_text(c.hs), c.text) << c.hs;
}

}  // namespace
}  // namespace zorv

#include "gpu/pool_measured.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr auto kSrb = PearlMiner::SrbMiner;
constexpr auto kBefore = MeasureEra::BeforeFork;

TEST(PoolMeasured, ReadingsPerCard) {
  MeasureList list;
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 8e15, 8, 100);
  ASSERT_EQ(list.records.size(), 1u);
  EXPECT_EQ(list.records[0].samples, std::vector<double>{1e15});
  EXPECT_TRUE(list.dirty);
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 0, 8, 200);
  EXPECT_EQ(list.records[0].zeros, 1u);
  EXPECT_EQ(list.records[0].count, 1u);
  EXPECT_EQ(list.records[0].last_ts, 200);
  for (double bad : {-1.0, std::nan(""), 2e18})
    add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", bad, 8, 300);
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 5, 0, 300);
  EXPECT_EQ(list.records[0].last_ts, 200);
  EXPECT_EQ(list.records[0].samples.size(), 1u);
}

TEST(PoolMeasured, The361stReadingDropsTheFirst) {
  MeasureList list;
  for (int i = 1; i <= 361; ++i)
    add_measure_sample(list, "RTX 4090", kSrb, kBefore, "hashrate", i, 1, i);
  const MeasureRecord& r = list.records[0];
  EXPECT_EQ(r.samples.size(), 360u);
  EXPECT_EQ(r.samples.front(), 2);
  EXPECT_EQ(r.count, 361u);
}

TEST(PoolMeasured, LoadingTheFile) {
  std::string samples;
  for (int i = 1; i <= 400; ++i) samples += (i > 1 ? "," : "") + std::to_string(i);
  const std::string text =
      R"({"records":[)"
      R"({"card":"NVIDIA GeForce RTX 4090","miner":"srbminer","era":"before_fp8","field":"hashrate","samples":[)" +
      samples +
      R"(],"count":3,"first_ts":5000,"last_ts":9999999,"zeros":2},)"
      R"({"card":"RTX 4090","miner":"srbminer","era":"before_fp8","field":"hashrate","samples":[1]},)"
      R"({"card":"GTX 1080","miner":"srbminer","era":"before_fp8","field":"hashrate","samples":[1]},)"
      R"({"card":"H200","miner":"lolminer","era":"before_fp8","field":"hashrate","samples":[1]},)"
      R"({"card":"H200","miner":"peakminer","era":"after_fp8","field":"avg_hashrate_30m","samples":["7e14",-1,"x"],"first_ts":900,"last_ts":800}]})";
  const std::vector<MeasureRecord> got = parse_measure_records(text, 1000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].card, "RTX 4090");
  EXPECT_EQ(got[0].samples.size(), 360u);
  EXPECT_EQ(got[0].samples.front(), 41);
  EXPECT_EQ(got[0].count, 360u);
  EXPECT_EQ(got[0].zeros, 2u);
  EXPECT_EQ(got[0].last_ts, 1000);
  EXPECT_EQ(got[0].first_ts, 1000);
  EXPECT_EQ(got[1].card, "H200");
  EXPECT_EQ(got[1].miner, PearlMiner::PeakMiner);
  EXPECT_EQ(got[1].era, MeasureEra::AfterFork);
  EXPECT_EQ(got[1].samples, std::vector<double>{7e14});
  EXPECT_EQ(got[1].first_ts, 800);
  EXPECT_TRUE(parse_measure_records("not json", 1).empty());
  EXPECT_TRUE(parse_measure_records(R"({"records":{}})", 1).empty());
}

TEST(PoolMeasured, SavesAtMostEvery600SecondsAndLoadsOncePerRun) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  MeasureList list;
  load_measure_file(list, 100);  // missing: empty, not tried again
  EXPECT_TRUE(list.loaded);
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 7.51e14, 1, 1000);
  save_measure_file(list, 1000);
  EXPECT_FALSE(list.dirty);
  const std::string first = read_file("zorv_pool_measured.json", zorv::kRecordFileMaxBytes).value();
  EXPECT_EQ(
      first,
      R"({"records":[{"card":"H100 SXM","count":1,"era":"before_fp8","field":"avg_hashrate_30m","first_ts":1000,"last_ts":1000,"miner":"srbminer","samples":[751000000000000.0],"zeros":0}],"unit_assumed":"H/s","unit_confirmed":false,"version":1})");
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 7e14, 1, 1005);
  save_measure_file(list, 1005);
  save_measure_file(list, 1599);
  EXPECT_EQ(read_file("zorv_pool_measured.json", zorv::kRecordFileMaxBytes).value(), first);
  save_measure_file(list, 1600);
  EXPECT_NE(read_file("zorv_pool_measured.json", zorv::kRecordFileMaxBytes).value(), first);
  EXPECT_FALSE(file_exists("zorv_pool_measured.json.tmp"));

  MeasureList again;
  load_measure_file(again, 2000);
  ASSERT_EQ(again.records.size(), 1u);
  EXPECT_EQ(again.records[0].samples.size(), 2u);
  again.records.clear();
  load_measure_file(again, 2000);
  EXPECT_TRUE(again.records.empty());
}

TEST(PoolMeasured, ReviewLineAndStatusBlock) {
  MeasureList list;
  EXPECT_EQ(measured_review_text(list), std::nullopt);
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "hashrate", 5e14, 1, 10);
  EXPECT_EQ(measured_review_text(list), std::nullopt);
  EXPECT_EQ(
      write_json(measure_source_json(list)),
      R"({"read_at":null,"results":[{"after_fp8":false,"card":"H100 SXM","field":"hashrate","first_ts":10,"hours":0.0,"kept":1,"last_ts":10,"median_per_gpu":500000000000000.0,"miner":"SRBMiner-MULTI 3.9.0","readings":1,"zero_readings":0}],"source":"pool-reported","unit_assumed":"H/s","unit_confirmed":false,"used_for":"display only"})");
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 7.51e14, 1, 0);
  add_measure_sample(list, "H100 SXM", kSrb, kBefore, "avg_hashrate_30m", 7.51e14, 1, 5400);
  add_measure_sample(list, "RTX 5090", PearlMiner::PeakMiner, MeasureEra::AfterFork,
                     "avg_hashrate_30m", 2e13, 2, 7000);
  add_measure_sample(list, "RTX 5090", PearlMiner::PeakMiner, MeasureEra::AfterFork,
                     "avg_hashrate_30m", 3e13, 2, 7000);
  EXPECT_EQ(measured_review_text(list),
            "pool-reported 30-min average, taken as H/s (unit not confirmed by Kryptex), for your "
            "review only: RTX 5090 · PeakMiner 2.21.0 after FP8 1.250e13 per GPU (2 readings "
            "over 0.0 h) · H100 SXM · SRBMiner-MULTI 3.9.0 7.510e14 per GPU (2 readings over "
            "1.5 h)");
  list.read_at = 77;
  EXPECT_EQ(measure_source_json(list)["read_at"], 77);
  EXPECT_EQ(measure_source_json(list)["results"].size(), 3u);
}

TEST(PoolMeasured, ModelEntries) {
  EXPECT_EQ(find_gpu_model_entry("nvidia-geforce-rtx-4090"), "RTX 4090");
  EXPECT_EQ(find_gpu_model_entry("H100 PCIe"), "H100 PCIE");
  EXPECT_EQ(find_gpu_model_entry("RTX 4060"), std::nullopt);
}

}  // namespace
}  // namespace zorv

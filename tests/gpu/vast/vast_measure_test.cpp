#include "gpu/vast/vast_measure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gpu/gpu_common.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kStart = 100000;

VastInstance rental(std::string worker, int64_t running_since, uint32_t gpus = 2,
                    std::string card = "RTX 4090") {
  VastInstance i;
  i.worker = std::move(worker);
  i.gpu_name = std::move(card);
  i.num_gpus = gpus;
  i.actual_status = "running";
  i.running_since = running_since;
  return i;
}

Json workers(const std::vector<std::string>& rows) {
  std::string text = R"({"results":[)";
  for (size_t i = 0; i < rows.size(); ++i) text += (i > 0 ? "," : "") + rows[i];
  return *parse_json(text + "]}");
}

std::string row(std::string_view worker, double avg, std::optional<double> now = {}) {
  if (!now) return fmt::format(R"({{"worker":"{}","avg_hashrate_30m":{}}})", worker, avg);
  return fmt::format(R"({{"worker":"{}","avg_hashrate_30m":{},"hashrate":{}}})", worker, avg, *now);
}

class VastMeasure : public ::testing::Test {
 protected:
  VastMeasure() {
    env_unset("ZORV_PEARL_FP8_HEIGHT");
    state_.rent.coin = "PRL";
  }
  // Starts the era at kStart and measures at the given time.
  void measure_at(const std::vector<VastInstance>& held, const Json& answer, int64_t now) {
    vast_measure_step(state_, held, answer, kStart);
    vast_measure_step(state_, held, answer, now);
  }
  size_t samples() const {
    size_t n = 0;
    for (const MeasureRecord& r : state_.measured.records) n += r.samples.size();
    return n;
  }
  test::EnvGuard env_{{"ZORV_PEARL_FP8_HEIGHT"}};
  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
  GpuCommon state_;
};

TEST_F(VastMeasure, RunningRentalsWithOneWorkerRowAreSampled) {
  const int64_t now = kStart + 2700;
  measure_at({rental("v1", now - 2760), rental("v2", now - 2760)},
             workers({row("V1", 8e15, 7e15), row("v2", 4e15)}), now);
  ASSERT_EQ(samples(), 3u);  // v1's two figures, v2's average only
  const MeasureRecord& avg = state_.measured.records[0];
  EXPECT_EQ(avg.card, "RTX 4090");
  EXPECT_EQ(avg.field, "avg_hashrate_30m");
  EXPECT_EQ(avg.era, MeasureEra::BeforeFork);
  EXPECT_DOUBLE_EQ(avg.samples[0], 4e15);
  EXPECT_EQ(state_.measured.read_at, now);
  EXPECT_TRUE(
      parse_json(read_file(std::string(kMeasureFile), zorv::kRecordFileMaxBytes).value_or("")));
}

TEST_F(VastMeasure, WhatIsNeverSampled) {
  const int64_t now = kStart + 2700;
  struct Case {
    std::string name;
    std::vector<VastInstance> held;
    std::vector<std::string> rows;
  };
  VastInstance waiting = rental("v1", now - 3000);
  waiting.waiting = true;
  VastInstance stopped = rental("v1", now - 3000);
  stopped.actual_status = "stopped";
  const std::vector<Case> cases = {
      {"shared worker", {rental("v1", now - 3000), rental("V1", now - 3000)}, {row("v1", 1e15)}},
      {"worker listed twice", {rental("v1", now - 3000)}, {row("v1", 1e15), row("V1", 1e15)}},
      {"44 minutes running", {rental("v1", now - 2640)}, {row("v1", 1e15)}},
      {"2699 s running", {rental("v1", now - 2699)}, {row("v1", 1e15)}},
      {"waiting", {waiting}, {row("v1", 1e15)}},
      {"not running", {stopped}, {row("v1", 1e15)}},
      {"no GPUs", {rental("v1", now - 3000, 0)}, {row("v1", 1e15)}},
      {"no worker", {rental("", now - 3000)}, {row("", 1e15)}},
      {"unknown card", {rental("v1", now - 3000, 1, "Tesla T4")}, {row("v1", 1e15)}},
  };
  for (const Case& c : cases) {
    state_ = GpuCommon{};
    state_.rent.coin = "PRL";
    measure_at(c.held, workers(c.rows), now);
    EXPECT_EQ(samples(), 0u) << c.name;
  }
  state_ = GpuCommon{};
  state_.rent.coin = "PRL";
  measure_at({rental("v1", now - 2760)}, workers({row("v1", 1e15)}), now);
  EXPECT_EQ(samples(), 1u) << "46 minutes running";
}

TEST_F(VastMeasure, AnErasFirst2700SecondsAddNothing) {
  const std::vector<VastInstance> held = {rental("v1", kStart - 9000)};
  const Json answer = workers({row("v1", 1e15)});
  vast_measure_step(state_, held, answer, kStart);
  vast_measure_step(state_, held, answer, kStart + 2699);
  EXPECT_EQ(samples(), 0u);
  vast_measure_step(state_, held, answer, kStart + 2700);
  EXPECT_EQ(samples(), 1u);
  // The pool height crosses the fork height: a new era starts its own wait.
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000");
  record_pearl_height(state_.fork, 1999, kStart + 2800);
  vast_measure_step(state_, held, answer, kStart + 2900);
  EXPECT_EQ(state_.measured.era_state, MeasureEra::BeforeFork);
  EXPECT_EQ(samples(), 2u);
  state_.fork.pearl_height = PearlHeightReading{kStart + 3000, 2000, kStart + 3000};
  vast_measure_step(state_, held, answer, kStart + 3000);
  EXPECT_EQ(state_.measured.era_state, MeasureEra::AfterFork);
  EXPECT_EQ(state_.measured.era_since, kStart + 3000);
  vast_measure_step(state_, held, answer, kStart + 3000 + 2699);
  EXPECT_EQ(samples(), 2u);
}

TEST_F(VastMeasure, AStaleHeightOrAnotherCoinUnsetsTheEra) {
  const std::vector<VastInstance> held = {rental("v1", kStart - 9000)};
  const Json answer = workers({row("v1", 1e15)});
  vast_measure_step(state_, held, answer, kStart);
  EXPECT_EQ(state_.measured.era_state, MeasureEra::BeforeFork);
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000");
  state_.fork.pearl_height = PearlHeightReading{kStart + 3000 - 1200, 1000, kStart + 1800};
  vast_measure_step(state_, held, answer, kStart + 3000);
  EXPECT_FALSE(state_.measured.era_state);
  EXPECT_EQ(state_.measured.era_since, 0);
  EXPECT_EQ(samples(), 0u);
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  vast_measure_step(state_, held, answer, kStart + 3000);
  state_.rent.coin = "XMR";
  vast_measure_step(state_, held, answer, kStart + 9000);
  EXPECT_FALSE(state_.measured.era_state);
  EXPECT_EQ(samples(), 0u);
}

TEST_F(VastMeasure, OnlyTheFirst2000WorkerRowsAreRead) {
  std::vector<std::string> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back(row(fmt::format("w{}", i), 1e15));
  const int64_t now = kStart + 2700;
  measure_at({rental("w1999", now - 3000), rental("w2000", now - 3000)}, workers(rows), now);
  ASSERT_EQ(samples(), 1u);
}

}  // namespace
}  // namespace zorv

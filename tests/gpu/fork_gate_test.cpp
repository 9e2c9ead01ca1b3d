#include "gpu/fork_gate.hpp"

#include <gtest/gtest.h>

#include "core/sim.hpp"
#include "gpu/gpu_common.hpp"
#include "support/env_guard.hpp"
#include "support/market_relay.hpp"
#include "support/run_task.hpp"

namespace zorv {
namespace {

const std::vector<std::string> kForkEnv = {"ZORV_PEARL_FP8_HEIGHT", "ZORV_GPU_FORK_READY_ONLY",
                                           "ZORV_CLORE_FP8_READY", "ZORV_SIM_API"};

const std::string kPoolInfo = "/" + std::string(kKryptexPoolApiHost) + "/prl/api/v1/pool/info";

GpuCommon state_with_coin(std::string coin) {
  GpuCommon s;
  s.rent.coin = std::move(coin);
  return s;
}

Task<int> poll_once(GpuCommon& s, int64_t now, const HttpClient& client) {
  co_await pearl_fork_height(s, now, client);
  co_return 0;
}

// A relay whose pool-info route answers with the given body, counting the requests.
struct PoolStandIn {
  test::MarketRelay relay;
  std::atomic<int> asked{0};
  std::string body;
  int status = 200;
  std::shared_ptr<const HttpClient> client = *HttpClient::create();

  PoolStandIn() {
    relay.route("GET", kPoolInfo, [this](const test::ScriptedServer::Request&) {
      ++asked;
      return test::ScriptedServer::Response{status, body};
    });
    env_set("ZORV_SIM_API", relay.base_url());
    reset_sim_api_base_for_tests();
  }
  ~PoolStandIn() {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
  }
  void poll(GpuCommon& s, int64_t now) { test::run_task(poll_once(s, now, *client)); }
};

TEST(ForkGate, HeightSettingReadsDigitSeparatorsAndRoundsDown) {
  test::EnvGuard env(kForkEnv);
  for (const auto& [text, want] :
       std::vector<std::pair<std::string, std::optional<double>>>{{"2_000_000", 2e6},
                                                                  {" 2,000,000 ", 2e6},
                                                                  {"2000000.9", 2e6},
                                                                  {"0", 0.0},
                                                                  {"", std::nullopt},
                                                                  {"soon", std::nullopt}}) {
    env_set("ZORV_PEARL_FP8_HEIGHT", text);
    EXPECT_EQ(pearl_fork_height_setting(), want) << text;
  }
}

TEST(ForkGate, PoolHeightReader) {
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::optional<double>>>{
           {R"({"height":2000000})", 2e6},
           {R"({"height":" 2000000 "})", 2e6},
           {R"({"height":2000000.0})", 2e6},
           {R"({"height":1.5})", std::nullopt},
           {R"({"height":0})", std::nullopt},
           {R"({"height":1000000001})", std::nullopt},
           {R"({"height":"tall"})", std::nullopt},
           {R"({"hight":5})", std::nullopt},
           {R"([5])", std::nullopt}}) {
    EXPECT_EQ(parse_pool_height(*parse_json(body)), want) << body;
  }
}

TEST(ForkGate, CardGenerations) {
  for (std::string_view card : {"NVIDIA GeForce RTX 5090", "RTX 5060 Ti", "H100 SXM5 80GB",
                                "H200 NVL", "GH200", "B300", "RTX PRO 6000 Blackwell"})
    EXPECT_TRUE(gpu_has_fp8(card)) << card;
  for (std::string_view card :
       {"RTX 4090", "RTX 6000 Ada Generation", "RTX 5000 Ada", "RTX A6000", "GH20", ""})
    EXPECT_FALSE(gpu_has_fp8(card)) << card;
}

TEST(ForkGate, NoHeightSetMeansNoRequestAndOnlyTheSkipText) {
  test::EnvGuard env(kForkEnv);
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  env_set("ZORV_GPU_FORK_READY_ONLY", "1");
  PoolStandIn pool;
  pool.body = R"({"height":5})";
  GpuCommon s = state_with_coin("PRL");
  pool.poll(s, 1000);
  pool.poll(s, 5000);
  EXPECT_EQ(pool.asked.load(), 0);
  EXPECT_FALSE(pearl_fork_active(s, 5000));
  EXPECT_FALSE(pearl_fork_counts_active(s, 5000));
  EXPECT_EQ(fork_pause_reason(s, 5000), std::nullopt);
  EXPECT_EQ(fork_ready_verdict(s, "RTX 5090", 5000), std::nullopt);
  EXPECT_EQ(fork_ready_verdict(s, " RTX 4090 ", 5000),
            "skipped: RTX 4090 stops mining Pearl at the FP8 fork and you rent only cards that "
            "keep mining after it (ZORV_GPU_FORK_READY_ONLY=1)");
  EXPECT_EQ(fork_skip_text(true, "AUTO", ""),
            "skipped: this card stops mining Pearl at the FP8 fork and you rent only cards that "
            "keep mining after it (ZORV_GPU_FORK_READY_ONLY=1)");
  env_unset("ZORV_GPU_FORK_READY_ONLY");
  EXPECT_EQ(fork_ready_verdict(s, "RTX 4090", 5000), std::nullopt);
}

TEST(ForkGate, HeightAtTheForkConfirmsAsNumberOrText) {
  test::EnvGuard env(kForkEnv);
  env_set("ZORV_PEARL_FP8_HEIGHT", "2,000,000");
  for (std::string body : {R"({"height":2000000})", R"({"height":"2000000"})"}) {
    PoolStandIn pool;
    pool.body = body;
    GpuCommon s = state_with_coin("PRL");
    pool.poll(s, 1000);
    EXPECT_EQ(pool.asked.load(), 1) << body;
    EXPECT_TRUE(s.fork.pearl_fork_confirmed) << body;
    EXPECT_TRUE(pearl_fork_active(s, 99999)) << body;
    pool.poll(s, 2000);  // confirmed: no more polling
    EXPECT_EQ(pool.asked.load(), 1) << body;
  }
}

TEST(ForkGate, TwoPassesMakeOneRequestAndFailuresWait120Seconds) {
  test::EnvGuard env(kForkEnv);
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000000");
  PoolStandIn pool;
  pool.status = 500;
  GpuCommon s = state_with_coin("AUTO");
  pool.poll(s, 1000);
  pool.poll(s, 1000);
  pool.poll(s, 1119);
  EXPECT_EQ(pool.asked.load(), 1);
  EXPECT_FALSE(s.fork.pearl_height);
  pool.status = 200;
  pool.body = R"({"height":1999000})";
  pool.poll(s, 1120);
  EXPECT_EQ(pool.asked.load(), 2);
  ASSERT_TRUE(s.fork.pearl_height);
  EXPECT_FALSE(pearl_fork_counts_active(s, 1120));
  EXPECT_FALSE(pearl_fork_active(s, 1120));
}

TEST(ForkGate, CoinXmrDoesNothing) {
  test::EnvGuard env(kForkEnv);
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000000");
  env_set("ZORV_GPU_FORK_READY_ONLY", "1");
  PoolStandIn pool;
  pool.body = R"({"height":2000000})";
  GpuCommon s = state_with_coin("XMR");
  pool.poll(s, 1000);
  EXPECT_EQ(pool.asked.load(), 0);
  EXPECT_EQ(fork_pause_reason(s, 1000), std::nullopt);
  EXPECT_EQ(fork_ready_verdict(s, "RTX 4090", 1000), std::nullopt);
  EXPECT_EQ(clore_fork_ready_verdict(s, "RTX 4090", 1000), std::nullopt);
}

TEST(ForkGate, ReadingFreshnessAndRise) {
  test::EnvGuard env(kForkEnv);
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000000");
  GpuCommon s = state_with_coin("PRL");
  record_pearl_height(s.fork, 1000, 0);
  record_pearl_height(s.fork, 1000, 1801);  // fetched now, but no rise for 1801 s
  EXPECT_FALSE(pearl_reading_fresh(s.fork, 1801));
  EXPECT_TRUE(pearl_fork_counts_active(s, 1801));
  EXPECT_FALSE(pearl_fork_active(s, 1801));
  record_pearl_height(s.fork, 999, 1802);  // a fall keeps the old rise time
  EXPECT_EQ(s.fork.pearl_height->rose_at, 0);
  record_pearl_height(s.fork, 1001, 1803);
  EXPECT_TRUE(pearl_reading_fresh(s.fork, 1803));
  EXPECT_FALSE(pearl_reading_fresh(s.fork, 1803 + 901));  // answer older than 15 min
  EXPECT_FALSE(pearl_reading_fresh(s.fork, 1802));        // read in the future
}

TEST(ForkGate, VerdictsAndPause) {
  test::EnvGuard env(kForkEnv);
  env_set("ZORV_PEARL_FP8_HEIGHT", "2000000");
  GpuCommon s = state_with_coin("PRL");
  const std::string unreadable =
      "a Pearl FP8 fork height is set and ZORV can't read Pearl's block height from Kryptex "
      "right now, so it counts the fork as active";
  EXPECT_EQ(fork_ready_verdict(s, "RTX 5090", 10), unreadable);
  EXPECT_EQ(fork_pause_reason(s, 10),
            "paused: " + unreadable + " - no new rentals or raised bids (safety stops still run)");

  record_pearl_height(s.fork, 2000001, 100);
  EXPECT_EQ(fork_ready_verdict(s, "H100 SXM", 100),
            "Pearl's FP8 fork is active and no miner ZORV starts has a hashrate measured after "
            "the fork for H100 SXM yet");
  EXPECT_EQ(fork_ready_verdict(s, "RTX 4090 ", 100),
            "Pearl's FP8 fork is active and RTX 4090 can no longer mine Pearl");
  EXPECT_EQ(fork_pause_reason(s, 100),
            "paused: Pearl's FP8 fork is active and no miner ZORV starts has a hashrate measured "
            "after the fork for any card yet - no new rentals or raised bids (safety stops still "
            "run)");
  EXPECT_EQ(clore_fork_ready_verdict(s, "RTX 5090", 100),
            "Pearl's FP8 fork is active and you have not confirmed that your own Hive OS miner "
            "mines Pearl after it (once it does, set ZORV_CLORE_FP8_READY=1 and restart ZORV)");
  env_set("ZORV_CLORE_FP8_READY", "1");
  EXPECT_EQ(clore_fork_ready_verdict(s, "RTX 5090", 100), std::nullopt);
  EXPECT_EQ(clore_fork_ready_verdict(s, "RTX 4090", 100),
            "Pearl's FP8 fork is active and RTX 4090 can no longer mine Pearl");

  // Below the height and fresh: nothing holds.
  GpuCommon before = state_with_coin("PRL");
  record_pearl_height(before.fork, 1999999, 100);
  EXPECT_EQ(fork_pause_reason(before, 100), std::nullopt);
  EXPECT_EQ(fork_ready_verdict(before, "RTX 4090", 100), std::nullopt);
}

TEST(ForkGate, BuiltinRates) {
  EXPECT_EQ(builtin_miner_rate("NVIDIA H100 SXM", PearlMiner::PeakMiner, false), 7.51e14);
  EXPECT_EQ(builtin_miner_rate("H100 SXM", PearlMiner::PeakMiner, true), std::nullopt);
  EXPECT_EQ(builtin_miner_rate("H100 SXM", PearlMiner::SrbMiner, false), std::nullopt);
  EXPECT_EQ(leading_digits("4090TI"), "4090");
  EXPECT_EQ(leading_digits("X1"), "");
}

}  // namespace
}  // namespace zorv

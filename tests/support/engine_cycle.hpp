// Engine cycles run in this process on the simulated clock against the stand-in market, each
// test in its own folder. For the engine's own tests (it needs the engine folder linked).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "engine/engine.hpp"
#include "nicehash/orderbook.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/market_relay.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

class EngineCycle : public ::testing::Test {
 protected:
  static constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

  void SetUp() override {
    chdir_ = std::make_unique<ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", relay_.base_url());
    env_unset("ZORV_KILL_STOPS_RENTALS");
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kT0 * 1000);
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    state_.http = *client;
    state_.safety = new_safety_state(kT0);
    state_.modes = load_market_modes();
    state_.notifier = new_notifier("");
    state_.start_unix = kT0;
    state_.clocks.last_cycle_time = kT0;
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  // Runs one cycle starting at kT0 + offset seconds.
  void cycle_at(int64_t offset) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    run_sync(engine_cycle(state_));
  }
  std::string recording() const { return dir_.file(book_recording_file_name(kT0)); }

  EnvGuard env_{{"ZORV_SIM_API", "ZORV_KILL_STOPS_RENTALS"}};
  MarketRelay relay_;
  TempDir dir_;
  std::unique_ptr<ScopedChdir> chdir_;
  EngineState state_;
};

}  // namespace zorv::test

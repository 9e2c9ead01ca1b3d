// What every OctaSpace pass test starts from, whether it runs the pass alone or as the watch task
// does: the OctaSpace settings, the miner digests, the simulated clock at t0 and the loopback
// stand-in offering one RTX 4090 node, in a folder of its own.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/octa/octa_pass.hpp"
#include "gpu/octa/octa_state.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/gpu_pass_record.hpp"
#include "support/octa_standin.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

class OctaPassSetup : public ::testing::Test {
 protected:
  static constexpr int64_t kPassT0 = 1767225600;  // 2026-01-01T00:00:00Z

  void SetUp() override {
    chdir_ = std::make_unique<ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    env_set("ZORV_SIM_API", server_.base_url());
    env_set("ZORV_POOL_HOST", "btc.kryptex.network");
    env_set("ZORV_POOL_USER", "acct.rig1");
    env_set("ZORV_OCTA_KEY", "octa-key");
    env_set("ZORV_OCTA_AUTORENT", "1");
    env_set("ZORV_RENTAL_CPU_XMR", "0");
    for (const char* name : {"ZORV_OCTA_PAUSED", "ZORV_CLORE_KEY", "ZORV_CLORE_COIN",
                             "ZORV_OCTA_MAX_USD_DAY", "ZORV_OCTA_MIN_CREDIT_USD"})
      env_unset(name);
    set_octa_miner_digests_for_tests(&kPassTestDigests);
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kPassT0 * 1000);
    fresh_watch();
  }
  void TearDown() override {
    set_octa_miner_digests_for_tests(nullptr);
    set_sim_clock_ms(0);
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  // The test's own record, made afresh (it calls fresh_market with its shared part).
  virtual void fresh_watch() = 0;
  // The pool's rows for the RTX 4090, a fresh BTC price, no memory file, and the stand-in with
  // its one node and nothing sent or running.
  void fresh_market(GpuCommon& state) {
    state.card_rates[*gpu_model_slug("RTX 4090")] =
        KryptexCardRates{kPassT0, {KryptexAlgoRow{"PRL", "pearl", 1e12, 300, 400}}};
    state.btc_usd = 95'000;
    state.btc_at = kPassT0;
    std::remove(kOctaStateFile);
    auto guard = standin_.lock();
    standin_.sessions.clear();
    standin_.sent.clear();
    standin_.fault = nullptr;
    standin_.withhold = false;
    standin_.nodes = {OctaStandin::node("AB-cd-12", {"RTX 4090"}, 1.0)};
  }

  EnvGuard env_{{"ZORV_SIM_API", "ZORV_POOL_HOST", "ZORV_POOL_USER", "ZORV_OCTA_KEY",
                 "ZORV_OCTA_AUTORENT", "ZORV_RENTAL_CPU_XMR", "ZORV_OCTA_PAUSED",
                 "ZORV_CLORE_KEY", "ZORV_CLORE_COIN", "ZORV_OCTA_MAX_USD_DAY",
                 "ZORV_OCTA_MIN_CREDIT_USD"}};
  ScriptedServer server_;
  OctaStandin standin_{server_};
  TempDir dir_;
  std::unique_ptr<ScopedChdir> chdir_;
};

}  // namespace zorv::test

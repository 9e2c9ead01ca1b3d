// A live NiceHash account on the stand-in market for tests of the order sections: the program's
// settings with keys, a working folder, the simulated clock and the engine-state records the
// sections borrow.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"
#include "platform/env.hpp"
#include "records/audit.hpp"
#include "records/safety.hpp"
#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

class LiveAccountTest : public ::testing::Test {
 protected:
  explicit LiveAccountTest(int64_t start_unix, demo::test::StandinMarks marks = {})
      : start_unix_(start_unix), rig_(marks) {}

  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    cwd_ = std::make_unique<ScopedChdir>(dir_->path());
    reset_audit_state_for_tests();
    set_sim_clock_ms(start_unix_ * 1000);
    env_set("ZORV_SIM_API", rig_.handle.base_url);
    reset_sim_api_base_for_tests();
    client_ = *HttpClient::create();
    core_.api_key = "key";
    core_.api_secret = "secret";
    core_.org_id = "org";
    core_.watch_only = false;
    core_.auto_create = true;
    limits_.pool_host = std::string(kKryptexStratumHost);
    safety_ = new_safety_state(start_unix_);
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(0);
    reset_audit_state_for_tests();
    cwd_.reset();
    dir_.reset();
  }

  // A program order on the stand-in, known to the placed list.
  std::string place(double amount, double price, double limit) {
    std::string id = rig_.create_order(amount, price, limit);
    safety_.placed.orders.push_back(id);
    return id;
  }
  // The program's orders (and the account's others) as the stand-in lists them now.
  void refresh() {
    demo::test::Reply r = rig_.get(demo::test::nicehash("/main/api/v2/hashpower/myOrders"));
    auto all = parse_my_orders(r.body);
    ASSERT_TRUE(all.has_value()) << r.body;
    auto split = split_own_orders(*all, safety_.placed.orders, worker_prefix(), limits_.pool_host);
    orders_.own = split.own;
    orders_.others = split.others;
  }

  int64_t start_unix_;
  demo::test::StandinRig rig_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedChdir> cwd_;
  std::shared_ptr<HttpClient> client_;
  CoreSettings core_;
  TradingLimits limits_;
  AlgoFactors algo_;
  SafetyState safety_;
  BrainState brain_;
  NiceHashBooks books_;
  OwnOrdersState orders_;
};

}  // namespace zorv::test

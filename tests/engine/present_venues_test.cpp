// What the settings put into the venue records before the venues' passes run.
#include "engine/present_venues.hpp"

#include <gtest/gtest.h>

#include "gpu/watch/gpu_watch.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

TEST(PresentVenues, SettingsFillTheKeysFloorFeeAndCoin) {
  test::EnvGuard guard({"ZORV_BRAIINS_KEY", "ZORV_MRR_KEY", "ZORV_MRR_MIN_PHS", "ZORV_MRR_FEE_PCT",
                        "ZORV_CLORE_KEY", "ZORV_CLORE_COIN", "ZORV_VAST_KEY"});
  for (const char* name :
       {"ZORV_BRAIINS_KEY", "ZORV_MRR_KEY", "ZORV_MRR_MIN_PHS", "ZORV_MRR_FEE_PCT",
        "ZORV_CLORE_KEY", "ZORV_CLORE_COIN", "ZORV_VAST_KEY"})
    env_unset(name);
  // The MRR settings come from the engine's record, as start-up and the first pass load it.
  const auto lend = [](PresentView& view) {
    lend_venue_settings(view);
    mrr::MrrMarket market = mrr::load_mrr_market_settings();
    market.agent = mrr::load_mrr_agent_settings();
    market.agent.loaded = true;
    lend_mrr_record(view, market, false);
  };
  PresentView v;
  lend(v);
  EXPECT_FALSE(v.braiins_trading.has_key);
  EXPECT_FALSE(v.mrr.has_key);
  EXPECT_EQ(v.mrr.min_rig_ths, 7000);
  EXPECT_EQ(v.mrr.fee, 0);
  // The Clore flags come with the GPU-venue state, from the Clore settings.
  EXPECT_FALSE(fresh_gpu_venue_state(load_clore_settings()).clore.has_key);
  EXPECT_EQ(fresh_gpu_venue_state(load_clore_settings()).rent.coin, "PRL");
  EXPECT_FALSE(v.gpu.vast.has_key);

  env_set("ZORV_BRAIINS_KEY", "b");
  env_set("ZORV_MRR_KEY", "m");
  env_set("ZORV_MRR_MIN_PHS", "-3");
  env_set("ZORV_MRR_FEE_PCT", "80");
  env_set("ZORV_CLORE_KEY", "c");
  env_set("ZORV_CLORE_COIN", " kas ");
  env_set("ZORV_VAST_KEY", "v");
  PresentView set;
  lend(set);
  EXPECT_TRUE(set.braiins_trading.has_key);
  EXPECT_TRUE(set.mrr.has_key);
  EXPECT_EQ(set.mrr.min_rig_ths, 0);  // a negative floor counts as 0
  EXPECT_EQ(set.mrr.fee, 0.5);        // at most half
  EXPECT_TRUE(fresh_gpu_venue_state(load_clore_settings()).clore.has_key);
  EXPECT_EQ(fresh_gpu_venue_state(load_clore_settings()).rent.coin, "KAS");
  EXPECT_TRUE(set.gpu.vast.has_key);
  env_set("ZORV_CLORE_COIN", "  ");
  EXPECT_EQ(fresh_gpu_venue_state(load_clore_settings()).rent.coin, "PRL");
  // A value still sealed is no key.
  env_set("ZORV_VAST_KEY", "dpapi:x");
  PresentView sealed;
  lend_venue_settings(sealed);
  EXPECT_FALSE(sealed.gpu.vast.has_key);
}

}  // namespace
}  // namespace zorv

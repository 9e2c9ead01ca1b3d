#include "gpu/octa/octa_choice.hpp"
#include "gpu/vast/vast_choice.hpp"

#include <gtest/gtest.h>

#include "gpu/watch/gpu_venue_state.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

VastInstance rental(bool waiting, double dph_base, double disk, double min_bid,
                    std::optional<double> margin, std::optional<int64_t> running_since = {}) {
  VastInstance r;
  r.waiting = waiting;
  r.dph_base = dph_base;
  r.disk_usd_hour = disk;
  r.min_bid = min_bid;
  r.margin = margin;
  r.running_since = running_since;
  return r;
}

TEST(OfferChoice, WeakestQueuedVastRental) {
  EXPECT_FALSE(weakest_queued_vast_rental({}));
  const VastInstance running = rental(false, 0.5, 0, 0, 0.3, 100);
  const VastInstance outbid = rental(true, 0.3, 0, 0.5, 0.1);
  EXPECT_FALSE(weakest_queued_vast_rental({running, outbid}));

  std::vector<VastInstance> list = {running, rental(true, 0.45, 0.01, 0.4, 0.2), outbid,
                                    rental(true, 0.30, 0.02, 0.3, std::nullopt)};
  auto got = weakest_queued_vast_rental(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  EXPECT_EQ(got->second, &list[3]);
  list[3].margin = -0.1;  // worth -0.768
  EXPECT_EQ(weakest_queued_vast_rental(list)->first, 3u);
  list[3] = rental(true, 0.45, 0.01, 0.4, 0.2);
  EXPECT_EQ(weakest_queued_vast_rental(list)->first, 1u);  // equal worth: the earlier stays
  list[1].running_since = 50;
  EXPECT_EQ(weakest_queued_vast_rental(list)->first, 3u);

  EXPECT_TRUE(weakest_queued_vast_rental({rental(true, 0.30, 0, 0.3000005, 0.1)}));
  EXPECT_FALSE(weakest_queued_vast_rental({rental(true, 0.30, 0, 0.301, 0.1)}));
}

OctaNodeOffer node(std::string id, std::optional<double> margin, std::string card = "RTX 5090") {
  OctaNodeOffer o;
  o.node = std::move(id);
  o.margin = margin;
  o.models = {{std::move(card), 1}};
  o.gpus = 1;
  o.min_rent_minutes = 30;
  o.usd_hour = 0.5;
  return o;
}

TEST(OfferChoice, BestOctaNode) {
  test::EnvGuard env({"ZORV_PEARL_FP8_HEIGHT", "ZORV_GPU_FORK_READY_ONLY"});
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  env_unset("ZORV_GPU_FORK_READY_ONLY");
  GpuVenueState s;
  std::vector<OctaNodeOffer> offers = {node("a", 0.12), node("b", 0.30), node("c", 0.30)};
  EXPECT_EQ(best_octa_node(offers, s, 0), &offers[2]);
  offers.push_back(node("d", 0.50));
  offers[3].gpus = 3;  // over the GPU cap of 2
  EXPECT_EQ(best_octa_node(offers, s, 0), &offers[2]);
  std::vector<OctaNodeOffer> edge = {node("x", 0.10), node("y", 0.09), node("z", std::nan(""))};
  EXPECT_EQ(best_octa_node(edge, s, 0), &edge[0]);
  EXPECT_EQ(best_octa_node({node("y", 0.09)}, s, 0), nullptr);

  struct Case {
    std::string name;
    OctaNodeOffer offer;
    bool allowed;
  };
  OctaNodeOffer long_rent = node("ok", 0.2);
  long_rent.min_rent_minutes = 61;
  OctaNodeOffer nan_rent = node("ok", 0.2);
  nan_rent.min_rent_minutes = std::nan("");
  OctaNodeOffer no_gpus = node("ok", 0.2);
  no_gpus.models.clear();
  s.market.octa.blocked["blocked"] = 5;
  OctaSession mine;
  mine.node = "mine";
  s.market.octa.sessions.push_back(mine);
  for (const Case& c : std::vector<Case>{{"plain", node("ok-1", 0.2), true},
                                         {"no margin", node("ok", std::nullopt), false},
                                         {"long rent", long_rent, false},
                                         {"rent not a number", nan_rent, false},
                                         {"bad id", node("a b", 0.2), false},
                                         {"long id", node(std::string(65, 'a'), 0.2), false},
                                         {"blocked", node("blocked", 0.2), false},
                                         {"own session", node("mine", 0.2), false},
                                         {"no gpu entries", no_gpus, true}})
    EXPECT_EQ(octa_node_allowed(s, c.offer, 0), c.allowed) << c.name;
  env_set("ZORV_GPU_FORK_READY_ONLY", "1");
  EXPECT_FALSE(octa_node_allowed(s, node("ok", 0.2, "RTX 4090"), 0));
  EXPECT_TRUE(octa_node_allowed(s, node("ok", 0.2, "RTX 5090"), 0));
}

TEST(OfferChoice, FirstForkSkipReason) {
  test::EnvGuard env({"ZORV_PEARL_FP8_HEIGHT", "ZORV_GPU_FORK_READY_ONLY"});
  env_unset("ZORV_PEARL_FP8_HEIGHT");
  env_set("ZORV_GPU_FORK_READY_ONLY", "1");
  GpuVenueState s;
  auto judged = [](std::string card, bool profitable) {
    GpuOfferVerdict v;
    v.offer.gpu_name = std::move(card);
    v.profitable = profitable;
    return v;
  };
  const std::vector<GpuOfferVerdict> list = {judged("RTX 3080", false), judged("RTX 4090", true),
                                             judged("RTX 3090", true)};
  const std::optional<std::string> reason = first_fork_skip_reason(list, s, 0);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("skipped: RTX 4090 stops mining Pearl")) << *reason;
  env_unset("ZORV_GPU_FORK_READY_ONLY");
  EXPECT_EQ(first_fork_skip_reason(list, s, 0), std::nullopt);
}

TEST(OfferChoice, RentalEndKinds) {
  using K = RentalEndKind;
  const std::vector<std::pair<std::string, std::optional<K>>> cases = {
      {"neutral", K::kNeutral}, {"outbid", K::kOutbid},  {"queued", K::kQueued}, {"host", K::kHost},
      {"Host", std::nullopt},   {"host ", std::nullopt}, {"", std::nullopt}};
  for (const auto& [word, kind] : cases) EXPECT_EQ(rental_end_kind(word), kind) << word;
}

}  // namespace
}  // namespace zorv

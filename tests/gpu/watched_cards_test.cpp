#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/price_watch.hpp"

namespace zorv {
namespace {

using Names = std::vector<std::string>;

PacketOffer packet_offer(std::string model) {
  PacketOffer o;
  o.model = std::move(model);
  return o;
}

TEST(WatchedCards, RadarNamesThenFreshPacketModels) {
  WatchViews w;
  for (const char* card : {"RTX 4090", "RTX 4090", "RTX 3090", "NVIDIA H100", "RTX 4070 Ti"})
    w.card_rows.push_back(RadarPriceRow{RadarKind::Akash, card, 1.0, 1});
  EXPECT_EQ(radar_card_names(w), (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti"}));
  PacketResult packet;
  packet.read_at = 1000;
  packet.dedicated = packet_offer("H100 SXM");
  packet.dynamic = packet_offer("A100 PCIE");  // no model key
  w.packet = packet;
  EXPECT_EQ(watched_card_names(w, 2800),
            (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti", "H100 SXM"}));
  // A Packet list read 1801 s ago gives only the radar names.
  EXPECT_EQ(watched_card_names(w, 2801), (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti"}));
  w.packet->dedicated = packet_offer("RTX 3090");  // already listed
  EXPECT_EQ(watched_card_names(w, 2000), (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti"}));
}

TEST(WatchedCards, SharedCopyIsTakenWhenItMoved) {
  SharedPriceWatch shared;
  WatchViews copy;
  uint64_t seen = 0;
  refresh_shared_copy(copy, seen, shared);
  EXPECT_EQ(seen, 0u);
  WatchViews published;
  published.card_rows.push_back(RadarPriceRow{RadarKind::OctaSpace, "RTX 5090", 2.0, 3});
  shared.publish(published);
  refresh_shared_copy(copy, seen, shared);
  EXPECT_EQ(seen, 1u);
  ASSERT_EQ(copy.card_rows.size(), 1u);
  EXPECT_EQ(copy.card_rows[0].card, "RTX 5090");
  // Unchanged stamp: the copy stays as it is.
  copy.card_rows.clear();
  refresh_shared_copy(copy, seen, shared);
  EXPECT_TRUE(copy.card_rows.empty());
}

}  // namespace
}  // namespace zorv

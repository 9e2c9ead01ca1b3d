#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/price_watch.hpp"
#include "gpu/price_watch_task.hpp"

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
  PriceWatchView copy;
  EXPECT_FALSE(refresh_shared_copy(copy));
  EXPECT_EQ(copy.changes_seen, 0u);
  PriceWatch published;
  published.radar_sources.push_back(
      {.rows = {{.card = "RTX 5090", .price = 2.0, .count = 3}}, .kind = RadarKind::OctaSpace});
  copy.shared->publish(published);
  EXPECT_TRUE(refresh_shared_copy(copy));
  EXPECT_EQ(copy.changes_seen, 1u);
  ASSERT_EQ(copy.radar.sources.size(), 1u);
  EXPECT_EQ(copy.radar.sources[0].rows[0].card, "RTX 5090");
  // Unchanged stamp: the copy stays as it is.
  copy.radar.sources.clear();
  EXPECT_FALSE(refresh_shared_copy(copy));
  EXPECT_TRUE(copy.radar.sources.empty());
}

}  // namespace
}  // namespace zorv

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intel/price_watch_task.hpp"
#include "intel/radar_lines.hpp"

namespace zorv {
namespace {

using Names = std::vector<std::string>;

PacketProduct packet_product(std::string model) {
  PacketProduct p;
  p.model = std::move(model);
  return p;
}

TEST(WatchedCards, RadarNamesThenFreshPacketModels) {
  PriceWatchView w;
  w.radar.sources.resize(2);
  for (const char* card : {"RTX 4090", "RTX 4090", "RTX 3090", "NVIDIA H100"})
    w.radar.sources[0].rows.push_back({.card = card, .price = 1.0, .count = 1});
  // Rows of an out-of-date source and taken cards are named all the same.
  w.radar.sources[1].rows.push_back({.card = "RTX 4070 Ti", .count = 0});
  EXPECT_EQ(radar_card_names(w.radar.sources), (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti"}));
  w.packet_read_at = 1000;
  w.packet_products = {packet_product("H100 SXM"), packet_product("A100 PCIE")};  // no model key
  EXPECT_EQ(watched_card_names(w, 2800),
            (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti", "H100 SXM"}));
  // A Packet list read 1801 s ago gives only the radar names.
  EXPECT_EQ(watched_card_names(w, 2801), (Names{"RTX 4090", "RTX 3090", "RTX 4070 Ti"}));
  w.packet_products = {packet_product("RTX 3090")};  // already listed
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

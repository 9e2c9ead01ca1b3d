// The radar sources judged against what their cards earn, their screen lines and the
// profit-radar alerts.
#include "intel/radar_lines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zorv {
namespace {

constexpr int64_t kNow = 1'000'000;

RadarRow row(std::string card, double price, uint32_t count, RadarKind kind = RadarKind::Akash) {
  return {.model = card, .card = card, .price = price, .count = count, .kind = kind};
}

RadarSource source(std::vector<RadarRow> rows, int64_t read_at = kNow,
                   RadarKind kind = RadarKind::Akash) {
  return {.rows = std::move(rows),
          .status = "watch only · 1 card types read",
          .read_at = read_at,
          .kind = kind};
}

// Card name -> its per-coin revenue rows (USD a day for one card).
class CardValues {
 public:
  void set(std::string card, std::vector<KryptexAlgoRow> rows) { rows_[card] = std::move(rows); }
  CardValueLookup lookup() const {
    return [this](std::string_view card) -> std::optional<std::vector<KryptexAlgoRow>> {
      const auto it = rows_.find(std::string(card));
      if (it == rows_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::map<std::string, std::vector<KryptexAlgoRow>> rows_;
};

KryptexAlgoRow coin(std::string ticker, double revenue) {
  return {.ticker = std::move(ticker), .revenue_usd = revenue};
}

TEST(RadarCardValue, RatedOnlyForAnRtxCardWithTheCoinsPositiveRevenue) {
  struct Case {
    std::string name;
    RadarRow row;
    std::optional<std::vector<KryptexAlgoRow>> rows;
    std::string coin;
    bool rated;
    std::string used;
    double earn;
    double cost;
  };
  RadarRow machine = row("RTX 4090", 0.40, 1, RadarKind::OctaSpace);
  machine.low = 0.50;
  machine.machine = "n-7";
  RadarRow low_only = row("RTX 4090", 0.40, 1);
  low_only.low = 0.30;
  const std::vector<KryptexAlgoRow> both = {coin("PRL", 8), coin("XMR", 9), coin("RVN", 9)};
  const std::vector<Case> cases = {
      {"PRL row", row("RTX 4090", 0.25, 1), both, "PRL", true, "PRL", 8 * 0.97, 6},
      {"AUTO takes the largest, the later of equals", row("RTX 4090", 0.25, 1), both, "AUTO", true,
       "RVN", 9 * 0.97, 6},
      {"coin missing", row("RTX 4090", 0.25, 1), std::vector{coin("XMR", 9)}, "PRL", false, "", 0,
       6},
      {"coin revenue 0", row("RTX 4090", 0.25, 1), std::vector{coin("PRL", 0)}, "PRL", false, "", 0,
       6},
      {"no fresh rows", row("RTX 4090", 0.25, 1), std::nullopt, "PRL", false, "", 0, 6},
      {"empty rows", row("RTX 4090", 0.25, 1), std::vector<KryptexAlgoRow>{}, "AUTO", false, "", 0,
       6},
      {"not an RTX card", row("NVIDIA H100", 2, 1), both, "PRL", false, "", 0, 48},
      {"the full price of a named machine", machine, both, "PRL", true, "PRL", 8 * 0.97, 12},
      {"a low price alone is not the cost", low_only, both, "PRL", true, "PRL", 8 * 0.97, 9.6},
  };
  for (const Case& c : cases) {
    const RadarCardValue v = radar_card_value(c.row, c.rows, c.coin);
    EXPECT_EQ(v.rated, c.rated) << c.name;
    EXPECT_EQ(v.coin, c.used) << c.name;
    EXPECT_DOUBLE_EQ(v.earn_usd_day, c.earn) << c.name;
    EXPECT_NEAR(v.cost_usd_day, c.cost, 1e-9) << c.name;
    EXPECT_NEAR(v.profit_usd_day, c.earn - c.cost, 1e-9) << c.name;
    EXPECT_EQ(v.card, c.row.card) << c.name;
  }
}

TEST(RadarSourceStatus, OutOfDateTakenAndJudged) {
  CardValues values;
  values.set("RTX 4090", {coin("PRL", 10)});
  const RadarSource read = source({row("RTX 4090", 0.30, 2)}, kNow - 2'701);
  RadarView stale = radar_source_status(read, kNow, values.lookup(), "PRL");
  EXPECT_EQ(stale.status, "watch only · Akash prices are out of date");
  EXPECT_FALSE(stale.best);
  EXPECT_EQ(stale.seen, 0);
  const RadarView judged = radar_source_status(read, kNow - 1, values.lookup(), "PRL");
  EXPECT_EQ(judged.status, "watch only · 1 card types read");
  ASSERT_TRUE(judged.best);
  EXPECT_EQ(judged.seen, 1);
  EXPECT_EQ(judged.available, 1);

  RadarSource old_data = source({row("RTX 4090", 0.30, 2)});
  old_data.data_at = kNow - 10'801;
  EXPECT_EQ(radar_source_status(old_data, kNow, values.lookup(), "PRL").status,
            "watch only · Akash prices are out of date");
  old_data.data_at = kNow - 10'800;
  EXPECT_TRUE(radar_source_status(old_data, kNow, values.lookup(), "PRL").best);

  RadarSource never = source({row("RTX 4090", 0.30, 2)}, 0);
  never.status = "watch only · waiting for the first price list";
  stale = radar_source_status(never, kNow, values.lookup(), "PRL");
  EXPECT_EQ(stale.status, never.status);
  EXPECT_EQ(stale.seen, 0);

  const RadarSource taken =
      source({row("RTX 4090", 0.30, 0, RadarKind::OctaSpace), row("RTX 3090", 0.2, 0)}, kNow,
             RadarKind::OctaSpace);
  const RadarView none_free = radar_source_status(taken, kNow, values.lookup(), "PRL");
  EXPECT_EQ(none_free.status, "watch only · every card on OctaSpace is taken right now");
  EXPECT_EQ(none_free.seen, 2);
  EXPECT_EQ(none_free.available, 0);
  EXPECT_EQ(none_free.note, "only hosts that allow mining");
}

TEST(RadarSourceStatus, BestAndProfitableInProfitOrder) {
  CardValues values;
  values.set("RTX 4090", {coin("PRL", 10)});
  values.set("RTX 3090", {coin("PRL", 6)});
  values.set("RTX 3080", {coin("PRL", 6)});
  // Profits: 4090 9.7 - 7.2 = 2.5; 3090 5.82 - 4.8 = 1.02; 3080 5.82 - 5.57 = 0.25 (not
  // profitable); the H100 is free but never rated.
  const RadarSource s = source({row("RTX 3090", 0.20, 1), row("NVIDIA H100", 1.0, 4),
                                row("RTX 4090", 0.30, 3), row("RTX 3080", (5.82 - 0.25) / 24, 1)});
  const RadarView v = radar_source_status(s, kNow, values.lookup(), "PRL");
  EXPECT_EQ(v.available, 4);
  ASSERT_TRUE(v.best);
  EXPECT_EQ(v.best->card, "RTX 4090");
  EXPECT_EQ(v.best->free, 3);
  EXPECT_EQ(v.profitable, 2);
  ASSERT_EQ(v.profitable_rows.size(), 2u);
  EXPECT_EQ(v.profitable_rows[1].card, "RTX 3090");
  EXPECT_EQ(radar_summary_line(v),
            "RADAR Akash: 2 card types earn more than they cost · best RTX 4090 rents $7.20/day, "
            "earns $9.70/day on PRL = +$2.50/day · watch only, rents nothing");
}

TEST(RadarSourceStatus, SummaryOfALossAndOfAQuarterDollar) {
  CardValues values;
  values.set("RTX 4090", {coin("PRL", 10)});
  // 9.7 - 24 x price: a price of (9.7 + 1.234) / 24 loses 1.234 a day.
  RadarView loss = radar_source_status(source({row("RTX 4090", (9.7 + 1.234) / 24, 1)}), kNow,
                                       values.lookup(), "PRL");
  EXPECT_NE(radar_summary_line(loss).find("= -$1.23/day"), std::string::npos)
      << radar_summary_line(loss);
  const RadarView quarter = radar_source_status(source({row("RTX 4090", (9.7 - 0.25) / 24, 1)}),
                                                kNow, values.lookup(), "PRL");
  ASSERT_TRUE(quarter.best);
  EXPECT_EQ(quarter.profitable, 0);
  EXPECT_TRUE(radar_summary_line(quarter).starts_with(
      "RADAR Akash: nothing earns more than it costs · best RTX 4090 "))
      << radar_summary_line(quarter);

  RadarRow node = row("RTX 4090", 0.30, 1, RadarKind::OctaSpace);
  node.low = 0.35;
  node.machine = "n-42";
  const RadarView octa =
      radar_source_status(source({node}, kNow, RadarKind::OctaSpace), kNow, values.lookup(), "PRL");
  EXPECT_EQ(radar_summary_line(octa),
            "RADAR OctaSpace: 1 card type earns more than it costs · best RTX 4090 (machine n-42, "
            "full price with disk and traffic) rents $8.40/day, earns $9.70/day on PRL = "
            "+$1.30/day (only hosts that allow mining) · watch only, rents nothing");
}

TEST(RadarAlertLines, OnePerSourceAndCardEverySixHours) {
  CardValues values;
  values.set("RTX 4090", {coin("PRL", 10)});
  values.set("RTX 4090 Ti", {coin("PRL", 12)});
  const auto views_at = [&](int64_t now, bool with_ti) {
    std::vector<RadarRow> rows = {row("RTX 4090", 0.30, 2)};
    if (with_ti) rows.push_back(row("RTX 4090 Ti", 0.30, 1));
    RadarRow octa = row("RTX 4090", 0.30, 5, RadarKind::OctaSpace);
    return std::vector<RadarView>{
        radar_source_status(source(rows, now), now, values.lookup(), "PRL"),
        radar_source_status(source({octa}, now, RadarKind::OctaSpace), now, values.lookup(),
                            "PRL")};
  };
  RadarAlertMemory memory;
  std::vector<RadarAlertLine> lines = radar_alert_lines(memory, views_at(kNow, true), kNow);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].id, "radar-akash-rtx-4090-ti");
  EXPECT_EQ(lines[1].id, "radar-akash-rtx-4090");
  EXPECT_EQ(lines[2].id, "radar-octaspace-rtx-4090");
  EXPECT_EQ(
      lines[1].text,
      "PROFIT RADAR · RTX 4090 on Akash rents for $7.20/day and earns $9.70/day mining PRL at "
      "Kryptex: about $2.50/day profit per card, 2 free. ZORV only watches these markets: "
      "it has rented nothing.");
  EXPECT_TRUE(lines[2].text.ends_with(
      ", 5 free (only hosts that allow mining). ZORV only watches these markets: it has rented "
      "nothing."))
      << lines[2].text;

  // The Ti drops out and comes back within 6 h: nothing new; nothing repeats before 21,600 s.
  EXPECT_TRUE(radar_alert_lines(memory, views_at(kNow + 600, false), kNow + 600).empty());
  EXPECT_TRUE(radar_alert_lines(memory, views_at(kNow + 21'599, true), kNow + 21'599).empty());
  EXPECT_EQ(memory.size(), 3u);
  lines = radar_alert_lines(memory, views_at(kNow + 21'600, true), kNow + 21'600);
  EXPECT_EQ(lines.size(), 3u);
}

TEST(RadarAlertLines, OldEntriesLeaveTheMemory) {
  RadarAlertMemory memory = {{{RadarKind::Akash, "RTX 3090"}, kNow - 21'600},
                             {{RadarKind::Akash, "RTX 3080"}, kNow - 21'599}};
  EXPECT_TRUE(radar_alert_lines(memory, {}, kNow).empty());
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory.begin()->first.second, "RTX 3080");
}

TEST(FreshRadarRows, ReadWithinTheLast2700SecondsWithDataYoungerThan10801) {
  RadarSource akash = source({row("RTX 4090", 0.3, 1), row("RTX 3090", 0.2, 0)}, kNow - 2'700);
  RadarSource octa =
      source({row("RTX 4080", 0.3, 1, RadarKind::OctaSpace)}, kNow, RadarKind::OctaSpace);
  octa.data_at = kNow - 10'801;
  const std::vector<RadarPriceRow> rows = fresh_radar_rows({akash, octa}, kNow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].card, "RTX 3090");
  EXPECT_EQ(rows[1].count, 0);
  EXPECT_TRUE(fresh_radar_rows({akash}, kNow + 1).empty());
}

TEST(WatchViews, PacketBestDedicatedAndDynamicOffers) {
  CardValues values;
  values.set("RTX 4090", {coin("PRL", 10)});
  values.set("H100 SXM", {coin("PRL", 30)});
  const auto product = [](std::string model, double usd_hour, uint32_t gpus, bool dynamic) {
    return PacketProduct{.name = model,
                         .model = model,
                         .usd_hour = usd_hour,
                         .usd_gpu_hour = usd_hour / gpus,
                         .gpus = gpus,
                         .available = gpus,
                         .dynamic = dynamic};
  };
  PriceWatchView copy;
  copy.packet_status = "watch only · 4 products read";
  copy.packet_has_key = true;
  copy.packet_read_at = kNow - 60;
  copy.packet_products = {product("RTX 4090", 0.30, 1, false), product("H100 SXM", 8, 8, false),
                          product("RTX 4090", 0.20, 1, true),
                          product("A100 PCIE", 0.1, 1, true)};  // no pool rows: never a pick
  const WatchViews views = watch_views(copy, kNow, values.lookup(), "PRL", 50'000.0);
  ASSERT_TRUE(views.packet);
  EXPECT_EQ(views.packet->seen, 4);
  EXPECT_TRUE(views.packet->available);
  // 8 x 30 x 0.97 - 8 x 24 = 40.8 beats 9.7 - 7.2 = 2.5.
  ASSERT_TRUE(views.packet->dedicated);
  EXPECT_EQ(views.packet->dedicated->model, "H100 SXM");
  EXPECT_NEAR(views.packet->dedicated->net_usd_day, 40.8, 1e-9);
  EXPECT_NEAR(*views.packet->dedicated->net_btc_day, 40.8 / 50'000, 1e-12);
  ASSERT_TRUE(views.packet->dynamic);
  EXPECT_TRUE(views.packet->dynamic->shared);
  EXPECT_NEAR(views.packet->dynamic->net_usd_day, 9.7 - 4.8, 1e-9);
  EXPECT_EQ(views.packet->dynamic->coin, "PRL");
  // The pick: the H100's 40.8 a day on Packet.
  const std::optional<RadarPick> pick = packet_status_line(views);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->venue, "Packet");

  // No BTC price: no BTC net; no Packet status: no Packet view.
  EXPECT_FALSE(
      watch_views(copy, kNow, values.lookup(), "PRL", std::nullopt).packet->dedicated->net_btc_day);
  copy.packet_status.clear();
  EXPECT_FALSE(watch_views(copy, kNow, values.lookup(), "PRL", std::nullopt).packet);
}

}  // namespace
}  // namespace zorv

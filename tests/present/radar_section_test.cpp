// PROFIT RADAR, GPU ROUTER and UPDATE built from hand-filled price-watch copies.
#include "present/radar_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/vast/vast_offers.hpp"
#include "present/screen_lines.hpp"

namespace zorv {
namespace {

// Fills price-watch copies by hand and compares the lines made from them with full expected
// strings. source() and packet_offer() build the two kinds of candidate from round figures, so
// each expected amount can be worked out on paper. A WatchViews holding them goes to the radar
// functions, mostly through plain_form so that colours don't enter the comparison. The later tests
// give the GPU router helpers and the update row small inputs of their own.
RadarView source(RadarKind kind, int64_t profitable, std::optional<double> best_net) {
  RadarView s;
  s.kind = kind;
  s.status = "watch only · 12 offers";
  s.profitable = profitable;
  if (best_net) {
    RadarBest b;
    b.card = kind == RadarKind::Akash ? "RTX 4090" : "RTX 3090";
    b.cost_usd_day = 7.2;
    // Earnings are derived from cost plus net so the three figures agree: a net of -0.5 gives 6.70
    // earned against 7.20 spent.
    b.earn_usd_day = 7.2 + *best_net;
    b.profit_usd_day = *best_net;
    b.coin = "PRL";
    s.best = b;
  }
  return s;
}

// Cost is fixed at 30, so a net of 4.0 reads as $34.00 earned.
PacketOffer packet_offer(double net, bool shared = false) {
  return PacketOffer{"H100", 30, 30 + net, "PRL", net, shared};
}

// The title bar's second line in plain form.
std::string title_line(const WatchViews& w) {
  // The title and its second line share one string, split at the newline. Without a newline, npos
  // + 1 wraps to 0 and the whole string is used.
  const std::string bar = profit_radar_lines(w).front();
  return plain_form(bar.substr(bar.find('\n') + 1));
}

TEST(ProfitRadar, BestPickText) {
  struct Case {
    std::string name;
    WatchViews watch;
    std::string expected;
  };
  // OctaSpace has a positive best but counts no profitable cards, so the total is 2 + 0 and Akash
  // wins with 1.25 over 0.5.
  WatchViews two_and_zero;
  two_and_zero.sources = {source(RadarKind::Akash, 2, 1.25), source(RadarKind::OctaSpace, 0, 0.5)};
  WatchViews one_and_zero;
  one_and_zero.sources = {source(RadarKind::Akash, 1, 1.25), source(RadarKind::OctaSpace, 0, 0.5)};
  // With no profitable count, the wording changes to "closest" and names the least bad candidate,
  // here the only one, at -1.5.
  WatchViews closest;
  closest.sources = {source(RadarKind::Akash, 0, std::nullopt),
                     source(RadarKind::OctaSpace, 0, std::nullopt)};
  closest.packet = PacketResult{};
  closest.packet->dynamic = packet_offer(-1.5);
  // Both candidates net exactly 2.0 and Packet is named. The count stays at 1, so the Packet offer
  // adds nothing to it.
  WatchViews tie;
  tie.sources = {source(RadarKind::Akash, 1, 2.0)};
  tie.packet = PacketResult{};
  tie.packet->dedicated = packet_offer(2.0);
  WatchViews none;
  none.sources = {source(RadarKind::Akash, 0, std::nullopt)};
  none.packet = PacketResult{};
  WatchViews nan_later;
  // A NaN that comes after a real figure takes the lead, even over 3.0, and is printed with a plus
  // sign.
  nan_later.sources = {source(RadarKind::Akash, 1, 3.0), source(RadarKind::OctaSpace, 0, NAN)};
  const std::vector<Case> cases = {
      {"plural", two_and_zero,
       " · 2 card types worth a look · best: RTX 4090 on Akash at +$1.25/day"},
      {"singular", one_and_zero,
       " · 1 card type worth a look · best: RTX 4090 on Akash at +$1.25/day"},
      {"closest", closest,
       " · nothing earns more than it costs · closest: H100 on Packet at -$1.50/day"},
      {"tie goes to Packet", tie,
       " · 1 card type worth a look · best: H100 on Packet at +$2.00/day"},
      {"no candidate", none, ""},
      {"NaN later wins", nan_later,
       " · 1 card type worth a look · best: RTX 3090 on OctaSpace at +$NaN/day"},
  };
  // Each text is checked alone and then at the end of the title, which shows that the title
  // appends it unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(radar_best_pick_text(c.watch), c.expected) << c.name;
    const std::string title = title_line(c.watch);
    EXPECT_TRUE(
        title.ends_with("watch only · ZORV reads these prices and rents nothing" + c.expected))
        << c.name << ": " << title;
  }
  EXPECT_TRUE(title_line(WatchViews{}).ends_with("rents nothing"));
}

TEST(ProfitRadar, SourceAndPacketRows) {
  WatchViews w;
  // The count comes from the profitable field and not from the sign of the best net, so 3 earning
  // card types stand beside a loss of $0.50.
  RadarView octa = source(RadarKind::OctaSpace, 3, -0.5);
  octa.note = "only hosts that allow mining";
  octa.best->machine = "m-17";
  octa.best->from_price = 0.2;
  w.sources = {source(RadarKind::Akash, 0, std::nullopt), octa};
  w.packet = PacketResult{};
  w.packet->has_key = true;
  // The row already says "watch only" after its name, so the repeated lead of the status must not
  // show again.
  w.packet->status = "watch only · watch only · no offer has a card free";
  std::vector<std::string> lines = profit_radar_lines(w);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(plain_form(lines[1]), "   RADAR Akash: watch only · 12 offers");
  EXPECT_EQ(plain_form(lines[2]),
            "   RADAR OctaSpace: 3 card types earn more than they cost · best RTX 3090 (machine "
            "m-17, full price with disk and traffic) rents $7.20/day, earns $6.70/day on PRL = "
            "-$0.50/day (only hosts that allow mining) · watch only, rents nothing");
  EXPECT_EQ(plain_form(lines[3]), "   Packet (watch only) · no offer has a card free");

  // Once there are offers, they replace the status text, Dedicated before Dynamic.
  w.packet->dedicated = packet_offer(4.0, true);
  w.packet->dynamic = packet_offer(-2.0);
  lines = profit_radar_lines(w);
  EXPECT_EQ(
      plain_form(lines[3]),
      "   Packet (watch only) · best Dedicated H100 costs $30.00/day, earns $34.00/day on PRL "
      "= +$4.00/day (shared card, hash not guaranteed) · best Dynamic H100 costs $30.00/day, "
      "earns $28.00/day on PRL = -$2.00/day · rents nothing");

  // A missing key outranks the offers, which are still set here.
  w.packet->has_key = false;
  lines = profit_radar_lines(w);
  EXPECT_EQ(plain_form(lines[3]),
            "   Packet: no key set — add ZORV_PACKET_API_KEY to watch its prices");
  // Without a Packet result its row is left out: the title and two sources make 3 lines.
  w.packet.reset();
  EXPECT_EQ(profit_radar_lines(w).size(), 3u);
  EXPECT_EQ(profit_radar_lines(WatchViews{}).size(), 1u);
}

TEST(ProfitRadar, OutsideTextsAreCleaned) {
  WatchViews w;
  RadarView s = source(RadarKind::Akash, 0, std::nullopt);
  s.status = "watch only · \x1b[31mred";
  w.sources = {s};
  // The row is searched without plain_form, which would itself strip the colour code and hide a
  // leak.
  EXPECT_EQ(profit_radar_lines(w)[1].find('\x1b'), std::string::npos);
}

TEST(ProfitRadar, PacketProductLine) {
  EXPECT_EQ(packet_product_line("Dynamic", std::nullopt), std::nullopt);
  // A net of exactly zero carries a plus sign.
  EXPECT_EQ(packet_product_line("Dynamic", packet_offer(0.0)),
            "best Dynamic H100 costs $30.00/day, earns $30.00/day on PRL = +$0.00/day");
}

TEST(GpuRouter, VastPricesPerGpu) {
  // Price is divided by GPU count, 0.8 / 2 = 0.4. Entries with no GPUs, no name, a zero price or
  // NaN are dropped; 100 is still kept while 100.5 is not. Input order is preserved.
  const std::vector<VastOffer> offers = {
      {2, "RTX 4090", 0.8}, {0, "RTX 4090", 0.8}, {1, "", 0.5},     {1, "RTX 3090", 0},
      {1, "H100", 100},     {1, "H200", 100.5},   {4, "A100", NAN}, {3, "RTX 3080", 0.3}};
  const std::vector<std::pair<std::string, double>> expected = {
      {"RTX 4090", 0.4}, {"H100", 100}, {"RTX 3080", 0.1}};
  const auto got = vast_gpu_prices(offers);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, expected[i].first) << i;
    EXPECT_DOUBLE_EQ(got[i].second, expected[i].second) << i;
  }
}

Json route_row(std::string model, bool yours, std::string route) {
  Json r = Json::object();
  r["model"] = std::move(model);
  r["yours"] = yours;
  r["route"] = std::move(route);
  r["route_usd"] = 5.0;
  r["markets"] = Json::array();
  return r;
}

// B and C are passed over, C for its empty route, and neither uses up a place. The limit of four
// is then reached at F, so G is left out.
TEST(GpuRouter, MyRouteRowsTakeTheFirstFour) {
  std::vector<Json> rows = {route_row("A", true, "Clore"), route_row("B", false, "Vast"),
                            route_row("C", true, ""),      route_row("D", true, "Mining"),
                            route_row("E", true, "Vast"),  route_row("F", true, "Clore"),
                            route_row("G", true, "Akash")};
  rows[1]["yours"] = "true";  // only the JSON true counts
  std::vector<std::string> models;
  for (const Json* r : my_route_rows(rows, 4)) models.push_back((*r)["model"]);
  EXPECT_EQ(models, (std::vector<std::string>{"A", "D", "E", "F"}));
  EXPECT_TRUE(my_route_rows(rows, 0).empty());
}

TEST(GpuRouter, NoRowWithoutTheOperatorsCards) {
  PresentView v;
  v.now = 1'800'000'000;
  EXPECT_EQ(gpu_router_row(v), std::nullopt);
}

TEST(UpdateRow, NamesTheNewVersion) {
  EXPECT_EQ(update_row(std::nullopt), std::nullopt);
  // The expected text contains the running version too, so it has to follow when that number
  // changes.
  EXPECT_EQ(plain_form(*update_row("1.11.0")),
            "   UPDATE       ZORV 1.11.0 is available (you run 1.10.2) · install it with: zorv "
            "--upgrade · your settings and history are kept");
}

}  // namespace
}  // namespace zorv

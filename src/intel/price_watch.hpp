// What the engine made of its copy of the price-watch record this cycle (the views the screen,
// the snapshot and the router read): the GPU price radar sources (Akash, OctaSpace), their
// per-card price rows and the Packet price list. Nothing here rents anything.
// Plain data and pure functions; thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zorv {

enum class RadarKind { Akash, OctaSpace };

// "Akash" or "OctaSpace".
std::string_view radar_kind_name(RadarKind kind);

// A source's best offer, valued against what the card earns mining.
struct RadarBest {
  std::string card;
  std::string name;
  double usd_hour = 0;
  std::optional<double> from_price;  // whole-machine offers: the lowest listed price
  double cost_usd_day = 0;
  double earn_usd_day = 0;
  double profit_usd_day = 0;
  std::string coin;
  int64_t free = 0;
  std::optional<std::string> machine;
};

struct RadarView {
  RadarKind kind = RadarKind::Akash;
  std::string status;
  int64_t read_at = 0;
  std::optional<int64_t> data_at;
  int64_t seen = 0;
  int64_t available = 0;
  std::string note;
  int64_t profitable = 0;  // card types that earn more than they cost
  std::optional<RadarBest> best;
  std::vector<RadarBest> profitable_rows;  // those card types, highest profit first
};

// When a profit-radar alert for (source, card) was last raised; in memory only.
using RadarAlertMemory = std::map<std::pair<RadarKind, std::string>, int64_t>;

struct RadarAlertLine {
  std::string id;
  std::string text;
};

// One line per profitable card of every view not alerted for in the last 21,599 s, noted in
// the memory; entries older than that leave the memory.
std::vector<RadarAlertLine> radar_alert_lines(RadarAlertMemory& memory,
                                              const std::vector<RadarView>& views, int64_t now);

// One per-card price row of a radar source.
struct RadarPriceRow {
  RadarKind kind = RadarKind::Akash;
  std::string card;
  double usd_hour = 0;  // per GPU
  int64_t count = 0;
};

struct PacketOffer {
  std::string model;
  double cost_usd_day = 0;
  double earn_usd_day = 0;
  std::string coin;
  double net_usd_day = 0;
  bool shared = false;
  std::string name;
  int64_t gpus = 0;
  double usd_hour = 0;
  std::optional<double> net_btc_day;
  int64_t free = 0;
};
// None while the product holds no offer.
using PacketBest = std::optional<PacketOffer>;

struct PacketResult {
  std::string status;
  bool has_key = false;
  int64_t read_at = 0;
  int64_t seen = 0;
  bool available = false;
  PacketBest dedicated;
  PacketBest dynamic;
};

struct WatchViews {
  std::vector<RadarView> sources;
  std::vector<RadarPriceRow> card_rows;
  std::optional<PacketResult> packet;  // none until a Packet price list was read
};

inline constexpr std::string_view kPacketName = "Packet";

struct RadarPick {
  std::string model;
  std::string venue;
  double net_usd_day = 0;
};

// The candidate with the highest net a day among the sources' best offers and then the Packet
// dedicated and dynamic offers; the later one on equal nets or when either is not a number.
std::optional<RadarPick> packet_status_line(const WatchViews& watch);

// "RADAR {name}: ..." for one source.
std::string radar_summary_line(const RadarView& source);

}  // namespace zorv

// What OctaSpace lists of the agent's sessions and of the node offers, shared by its readers,
// its stops and the node choice. Plain data.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv {

struct GpuModelGroup {
  std::string model;  // radar_card_name of the entry's model
  uint32_t count = 0;
  friend bool operator==(const GpuModelGroup&, const GpuModelGroup&) = default;
};

// What a node costs as the offer list showed it: the whole hourly price, the base and storage part
// OctaSpace charges for at least the node's shortest rental, and that shortest rental.
struct OctaTerms {
  double usd_hour = 0;
  double fixed_usd_hour = 0;
  double min_rent_minutes = 0;
};

// One session this program started; the fields after charged_usd belong to the pass.
struct OctaSession {
  std::string id;
  std::string node;
  std::string worker;
  std::string model;
  std::vector<GpuModelGroup> models;  // most numerous first
  uint32_t gpus = 1;
  std::string miner;
  std::string status;  // "ready" runs; any other word is starting
  int64_t started_at = 0;
  double usd_hour = 0;
  bool priced = true;  // the answer gave the session's prices
  double charged_usd = 0;
  double credited_usd = 0;
  std::optional<OctaTerms> terms;
  std::optional<double> gpu_hashrate;
  std::optional<double> xmr_hashrate;
  std::optional<double> xmr_usd_day;
  std::optional<double> real_margin;
  std::optional<double> expected_margin;
  std::optional<int64_t> ready_since;
  std::optional<int64_t> below_break_even_since;
  uint32_t under_floor_checks = 0;
  bool measured = false;
  bool ever_hashed = false;
};

struct OctaNodeOffer {
  std::optional<double> margin;
  std::string node;
  std::string model;
  std::vector<GpuModelGroup> models;
  double usd_hour = 0;
  double fixed_usd_hour = 0;  // base and storage, without traffic
  double min_rent_minutes = 0;
  uint32_t gpus = 0;
};

}  // namespace zorv

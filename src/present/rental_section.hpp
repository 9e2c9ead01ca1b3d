// The per-venue part of the Salad and OctaSpace snapshot blocks: what each block shows beside the
// venue's status, key and AUTO state. Its defaults are the "never read" values. Built on the
// engine's loop from the published copy of the GPU-venue state; plain data.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/json.hpp"

namespace zorv {

struct RentalSection {
  bool autorent = false;
  std::optional<double> balance_usd;
  Json best;  // null when no offer may be rented
  Json events = Json::array();
  int64_t free_total = 0;
  uint64_t max_gpus = 0;
  uint64_t max_rentals = 0;
  std::optional<double> min_margin_pct;
  std::optional<double> pay_floor_pct;
  Json machines = Json::array();
  Json offers = Json::array();
  std::optional<int64_t> read_age;
  std::optional<double> cap_usd;
  double cost_usd = 0;
  double credit_usd = 0;
  // SaladCloud's learning mode, shown inside `auto`.
  std::optional<Json> learning;
};

}  // namespace zorv

// The judged Vast offers and the offer board: whether renting an offer would pay and why not,
// what each card model's market looked like over the last day, and what the best offers would
// earn together within the operator's GPU cap. Pure; runs in the GPU-venue watch task on the
// state it owns.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gpu/kryptex_rates.hpp"
#include "gpu/rent_settings.hpp"
#include "gpu/vast/vast_offers.hpp"

namespace zorv {

// A price the on-demand search lists: offer id and USD per GPU per day.
struct OnDemandPrice {
  int64_t id = 0;
  double usd_day = 0;
};

struct GpuOfferVerdict {
  VastOffer offer;
  std::optional<double> on_demand_margin;
  std::optional<double> staying_power;
  std::string coin;
  std::string verdict;
  double net_revenue = 0;  // USD per GPU per day
  double margin = 0;
  double performance = 1;
  bool profitable = false;
};

struct TakenOffer {
  int64_t at = 0;
  int64_t id = 0;
  double margin = 0;
  int64_t gpus = 0;
};

struct GpuOfferBoardEntry {
  std::optional<double> lowest_price;
  std::optional<double> median_price;
  std::optional<double> lowest_on_demand;
  std::vector<std::pair<int64_t, double>> price_history;  // (time, lowest price), last 24 h
  std::vector<TakenOffer> taken;                          // last 24 h
  uint64_t offer_count = 0;
  uint64_t on_demand_count = 0;
};

struct GpuOfferBoard {
  std::string status;
  std::vector<GpuOfferVerdict> judged;
  // By matching name: (offer id, margin, GPU count) of the model's last good search.
  std::map<std::string, std::vector<std::tuple<int64_t, double, int64_t>>> previous;
  int64_t last_sweep_start = 0;
  int64_t last_good_sweep = 0;
  std::vector<std::pair<std::string, GpuOfferBoardEntry>> entries;  // by model, as searched
  double shadow_accrued = 0;                                        // USD
  int64_t last_accrual = 0;
};

// A card under this share of its model's median performance is judged underperforming.
inline constexpr double kVastMinPerformance = 0.7;

// Seconds an offer must last to pay back its start-up at its margin, within the hold time.
int64_t required_stay_seconds(double net_revenue, double price, double hold_hours);

GpuOfferVerdict vast_offer_verdict(const VastOffer& offer,
                                   const std::optional<std::vector<KryptexAlgoRow>>& values,
                                   const GpuRentSettings& settings, double performance,
                                   std::optional<double> on_demand_median);

struct JudgeInputs {
  std::optional<std::vector<KryptexAlgoRow>> values;  // fork-aware, none without fresh rates
  std::vector<OnDemandPrice> on_demand;
  std::optional<double> on_demand_median;
  std::optional<double> dlperf_median;
  std::optional<double> rating;  // H/s of one card
  GpuRentSettings settings;      // the rent rules, copied once per sweep
  VastFilters filters;
  const VastHistory* stays = nullptr;  // the hosts' staying records; none: no staying figure
  int64_t now = 0;
};

std::vector<GpuOfferVerdict> judge_vast_offers(std::vector<VastOffer> offers,
                                               const JudgeInputs& in);

void update_offer_board(GpuOfferBoard& board, std::string_view model,
                        std::vector<GpuOfferVerdict> verdicts, uint64_t on_demand_count,
                        std::optional<double> lowest_on_demand, int64_t now);

double shadow_plan_usd_day(const std::vector<GpuOfferVerdict>& judged, uint32_t max_gpus);

// Per model, the highest revenue an offer would earn at full performance (its net revenue over
// its performance, held to 0.01 and up).
std::map<std::string, double> full_performance_revenue(const std::vector<GpuOfferVerdict>& judged);

// Whether a judged offer's margin counts toward its model's best: it earns, shows its host's
// floor, performs, is reliable enough, is not priced far below the market and has a margin.
bool margin_counts_for_model(const GpuOfferVerdict& verdict, const GpuRentSettings& settings);

// What the offer board counts: the offers that would pay and their cards, the offers taken (gone
// from a later search) within the hour and those of them at the minimum margin or more; per
// entry, its takes within the hour, its takes at the minimum margin within the day and its best
// counting margin.
struct VastEntryCounts {
  int64_t taken_1h = 0;
  int64_t taken_prof_24h = 0;
  std::optional<double> best_margin;
};
struct VastBoardCounts {
  int64_t qualifying = 0;
  int64_t qualifying_gpus = 0;
  int64_t taken_1h = 0;
  int64_t taken_prof_1h = 0;
  std::vector<VastEntryCounts> entries;  // one per board entry, in its order
};
VastBoardCounts vast_board_counts(const GpuOfferBoard& board, const GpuRentSettings& settings,
                                  int64_t now);

}  // namespace zorv

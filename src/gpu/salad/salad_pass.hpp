// The SaladCloud rental agent's pass and the pure steps it is built from: the limits in force
// (learning mode or not), class margins and group prices, the day books, the AUTO state, the
// hand pause, the create request. The pass itself is salad_pass (gpu_passes.hpp); it runs on
// the GPU-venue task alone, which owns every record it touches.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/miners.hpp"
#include "gpu/salad/salad_state.hpp"
#include "gpu/xmr_income.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr GpuPassWords kSaladPassWords{.venue = "Salad",
                                              .market = "salad",
                                              .held = "group(s)",
                                              .none = "groups",
                                              .pause_setting = "SALAD_PAUSED"};
inline constexpr std::string_view kSaladImage = "nvidia/cuda:12.4.1-runtime-ubuntu22.04";
inline constexpr std::string_view kSaladCantReadGroups =
    "can't read your Salad container groups - ZORV rents nothing until it can";
inline constexpr int64_t kSaladReadGapSecs = 30;
inline constexpr int64_t kSaladFreshSecs = 61;
inline constexpr int64_t kSaladPriceListFreshSecs = 391;
inline constexpr int64_t kSaladBlockSecs = 21'600;

// The limits in force this pass.
struct SaladLimits {
  bool learning = false;
  double min_margin = 0;
  double pay_floor = 0;
  uint64_t max_gpus = 0;  // group slots
  double max_usd_day = 0;
  std::string_view cap_setting;
  std::string_view floor_setting;
};
// A fraction as a percent for texts and the snapshot, rid of its binary tail (0.015 x 100 shows
// 1.5, not 1.5000000000000002).
double salad_pct(double fraction);
// Learning days set, and not started yet or not over.
bool salad_learning_period(const SaladState& s, int64_t now);
// learning_start + days x 86,400, cut to whole seconds.
int64_t salad_learning_end(const SaladState& s);
SaladLimits salad_limits(const SaladState& s, int64_t now);
// The floor below the margin by half a point, and never below 0.
double salad_floor_below(double floor, double margin);

// The expected margin of a card at the pool's current rates; none without rates or a price.
std::optional<double> salad_expected_margin(const GpuCommon& gpu, double hold_hours,
                                            std::string_view model, uint32_t gpus, double usd_hour,
                                            int64_t now);
// The class's listed price at that priority word.
std::optional<double> salad_class_price(const std::vector<SaladGpuClass>& classes,
                                        std::string_view class_id, std::string_view priority);
// The larger of the group's own price and its class price; 100 without either.
double salad_group_usd_hour(const std::vector<SaladGpuClass>& classes, const SaladGroup& group);

// The books step after a good group-list read; `previous` is the list the read replaced;
// xmr_fresh: the XMR side income is valid and younger than 1,801 s.
void update_salad_books(SaladState& s, const GpuCommon& gpu, int64_t now,
                        const std::vector<SaladGroup>& previous, bool xmr_fresh);
std::optional<SaladMark> take_mark(SaladState& s, const std::string& name);
// Drops the entries 21,600 s or older.
void prune_blocked_entries(std::map<std::string, int64_t>& entries, int64_t now);
void keep_listed_names(std::map<std::string, int64_t>& entries,
                       const std::vector<std::string>& names);

bool salad_class_rentable(const GpuCommon& gpu, const SaladState& s, const SaladGpuClass& c,
                          int64_t now);
// The rentable class of the highest margin at or above min_margin (none: of any margin), the
// later of equals.
std::optional<size_t> salad_best_class(const GpuCommon& gpu, const SaladState& s,
                                       std::optional<double> min_margin, int64_t now);
// The AUTO step; the armed changes become events.
void update_salad_auto(SaladState& s, const GpuCommon& gpu, int64_t now);
// Starts and ends the learning mode, each announced once.
void note_salad_learning_mode(SaladState& s, const std::optional<std::string>& hold, bool live,
                              int64_t now);
// The hand pause, the AUTO waiting text, or none while AUTO is armed.
std::optional<std::string> salad_pause_text(const SaladState& s);
// The learning and groups texts every status of the renting step begins with.
std::string salad_status_prefix(const SaladState& s, int64_t now);

// (vCPUs, MB) a create asks for.
std::pair<int64_t, int64_t> salad_resources(const SaladGpuClass& c);
// "s" + the low 32 bits of now + the low 8 bits of the creates count, in hex.
std::string salad_tag(int64_t now, size_t creates);
struct SaladCreate {
  std::string name;
  std::string tag;
  std::string miner;
  Json body;
};
// The create of one group of the class for the account; none when the start script does not
// fit (the text says why).
std::expected<SaladCreate, std::string> salad_create_request(const SaladGpuClass& c,
                                                             std::string_view account, int64_t now,
                                                             size_t creates);
// The digests the pass builds its scripts with (none: the build's own).
void set_salad_miner_digests_for_tests(const MinerDigests* digests);

// Today's Salad result in BTC for the loss cap: 0 unless the credit counts, the books are of
// today and a BTC price is known.
double salad_loss_cap_day(const SaladState& salad, double btc_usd, int64_t now);
// (model, USD per GPU-hour) of the classes read less than 391 s ago, for the host router.
std::vector<std::pair<std::string, double>> salad_price_pairs(const SaladState& s, int64_t now);
// The agent's record as the published copy shows it: no key.
void mirror_salad(GpuVenue& block, SaladState& published, const SaladState& s);

// What the pass is lent: the shared links, the agent's record with its keys, the venue block and
// the published copy the screen reads, and the XMR side income both CPU-renting passes share.
struct SaladLinks : GpuPassLinks {
  SaladState& salad;
  GpuVenue& block;
  SaladState& published;
  XmrSideIncome& xmr;
};

// Reads the settings and the state file and marks the block loaded.
void load_salad_settings(SaladLinks& links);
// One pass of the agent.
Task<void> salad_pass(SaladLinks links, int64_t now, bool live);
// The pass's stops alone, before any market read: the group list when due (the price list only
// while none is known), then the stops (sent again, kill switch, daily cap, fork).
Task<void> salad_stops_first(SaladLinks links, int64_t now);

}  // namespace zorv

// The Kryptex pool's answers the GPU venues share: the worker list (does a rented machine mine)
// and the per-card revenue table (what one card of a model earns a day), with the cache the
// GPU-venue task keeps of the table and the revenue figures built on it. Pure functions over
// explicit inputs; thread-safe. The cache belongs to the GPU-venue task alone.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

// Pool revenue becomes earnings through the pool's fee; a card without a learned realisation
// factor earns this share of its listed revenue.
inline constexpr double kPoolFeeFactor = 0.97;
inline constexpr double kDefaultRealisation = 0.88;
// A card's table is asked again after this long, and trusted while younger than the second.
inline constexpr int64_t kCardRatesRefreshSecs = 1800;
inline constexpr int64_t kCardRatesFreshSecs = 7201;
inline constexpr size_t kCardRatesPerCall = 6;

// json_finite_number, the reader of the numbers here, is in platform/json.

// One coin of a card's revenue table.
struct KryptexAlgoRow {
  std::string ticker;  // upper case
  std::string algo;
  double hashrate = 0;     // the pool's unit for the coin
  double power = 0;        // watts
  double revenue_usd = 0;  // one card, a day
  friend bool operator==(const KryptexAlgoRow&, const KryptexAlgoRow&) = default;
};
// A row of the `algos` array; none without a text ticker or a positive finite revenue.
std::optional<KryptexAlgoRow> read_algo_row(const Json& row);
// The rows of a per-card answer; none when `algos` is not an array (an empty table).
std::vector<KryptexAlgoRow> read_card_rates(const Json& answer);

struct KryptexCardRates {
  int64_t fetched_at = 0;  // Unix seconds
  std::vector<KryptexAlgoRow> rows;
};
// The coin's row: "AUTO" the highest revenue (the later of equals), else the first exact match.
const KryptexAlgoRow* pick_coin_row(const std::vector<KryptexAlgoRow>& rows, std::string_view coin);

// Model key -> the last table the pool gave for it.
using KryptexCardCache = std::map<std::string, KryptexCardRates>;

// The keys of this call to fetch, in order: not fetched within 1800 s, at most six.
std::vector<std::string> card_rates_due(const KryptexCardCache& cache,
                                        const std::vector<std::string>& keys, int64_t now);
// The model keys of card names, each once, in order; names without a key left out.
std::vector<std::string> model_keys_of(const std::vector<std::string>& names);

// What the revenue figures read besides the cache: the realisation factors and the coin setting.
struct CardValueInputs {
  const KryptexCardCache& cache;
  const std::map<std::string, double>& delivery;  // card name -> realisation factor
  std::string_view coin;                          // upper-case ticker or "AUTO"
  int64_t now = 0;
};
double realisation_factor(const std::map<std::string, double>& delivery, std::string_view card);
// The card's cached rows while younger than 7201 s; none without a key or a fresh entry.
const std::vector<KryptexAlgoRow>* fresh_card_rates(const KryptexCardCache& cache,
                                                    std::string_view card, int64_t now);
// count x factor x revenue x kPoolFeeFactor of the coin's row ("AUTO": the best row, the later of
// equals).
std::optional<double> card_mining_usd_day(const CardValueInputs& in, std::string_view card,
                                          uint32_t count);
// Every fresh row with its revenue times the card's factor (no fee); none without fresh rates.
std::optional<std::vector<KryptexAlgoRow>> card_coin_values(const CardValueInputs& in,
                                                            std::string_view card);
// The H100 SXM Pearl correction: 7.5e14 / the PRL row's hashrate, when within 1..2, divided by
// max(factor, 1); none for any other card, coin, an active fork or an unusable row.
std::optional<double> pearl_rate_correction(const CardValueInputs& in, std::string_view card,
                                            bool fork_active);

// ---- The worker list ----

// (worker name in lower case, 30-minute average) pairs; none when `results` is not an array.
// Rows without a text worker or a figure of 0 or finite above 0 and below 1e21 are skipped.
using WorkerHashrates = std::vector<std::pair<std::string, double>>;
std::optional<WorkerHashrates> parse_worker_hashrates(const Json& answer);

// The first row whose `worker` equals the name (ASCII case ignored, untrimmed): its finite,
// non-negative 30-minute average, else 0; 0 when no row matches; none without a list.
std::optional<double> kryptex_worker_hashrate(const Json* results, std::string_view name);

struct KryptexWorkerRow {
  std::string worker;  // trimmed
  std::optional<double> avg_hashrate_30m;
  std::optional<double> hashrate;
};
// A row whose trimmed worker is 1 to 64 of A-Z a-z 0-9 - . _; figures kept within 0..1e18.
std::optional<KryptexWorkerRow> parse_worker_row(const Json& row);
bool worker_name_matches(std::string_view name, const KryptexWorkerRow& row);

// ---- The BTC price ----

// The mempool explorer's `USD` of a 2xx answer, when it reads as a number in 1000..<10,000,000.
std::optional<double> btc_price_from_answer(int status, std::string_view body);

}  // namespace zorv

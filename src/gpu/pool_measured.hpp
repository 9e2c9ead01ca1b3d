// Pool-measured hashrates of rented cards: one series of per-card readings for each card model,
// miner, fork era and pool figure, kept in zorv_pool_measured.json across restarts and shown for
// review only (no price or rental decision reads them). The pool states no unit; the figures are
// taken as H/s and say so. Owned by the GPU-venue watch task; no lock.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/fork_gate.hpp"
#include "platform/json.hpp"

namespace zorv {

enum class MeasureEra { BeforeFork, AfterFork };

inline constexpr std::string_view kMeasureFile = "zorv_pool_measured.json";
inline constexpr std::string_view kMeasureAvgField = "avg_hashrate_30m";
inline constexpr std::string_view kMeasureNowField = "hashrate";

struct MeasureRecord {
  std::string card;  // a name of known_gpu_models
  PearlMiner miner = PearlMiner::SrbMiner;
  MeasureEra era = MeasureEra::BeforeFork;
  std::string field;            // kMeasureAvgField or kMeasureNowField
  std::vector<double> samples;  // per card, oldest first, at most 360
  uint64_t count = 0;           // positive readings ever taken
  uint64_t zeros = 0;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
};

struct MeasureList {
  std::vector<MeasureRecord> records;
  std::optional<MeasureEra> era_state;
  int64_t era_since = 0;
  int64_t saved_at = 0;
  int64_t read_at = 0;
  bool loaded = false;
  bool dirty = false;
};

// "SRBMiner-MULTI 3.9.0" or "PeakMiner 2.21.0".
std::string_view measure_miner_label(PearlMiner miner);
// The canonical model whose normalized name equals the card's, first in table order.
std::optional<std::string_view> find_gpu_model_entry(std::string_view card);

void add_measure_sample(MeasureList& list, std::string_view card, PearlMiner miner, MeasureEra era,
                        std::string_view field, double rate, uint32_t gpus, int64_t now);
std::optional<double> measured_median(const MeasureRecord& record);

// The file's records read from its text (at most 168 examined, broken ones skipped).
std::vector<MeasureRecord> parse_measure_records(std::string_view text, int64_t now);
// The same of a text already parsed.
std::vector<MeasureRecord> measure_records_from(const Json& doc, int64_t now);
// Reads the file once per run; a missing, oversized or broken file leaves the list empty.
void load_measure_file(MeasureList& list, int64_t now);
// The whole file's text.
std::string measure_file_text(const MeasureList& list);
// Writes the file when a reading arrived and 600 s passed since the last save.
void save_measure_file(MeasureList& list, int64_t now);

std::optional<std::string> measured_review_text(const MeasureList& list);
Json measure_source_json(const MeasureList& list);

}  // namespace zorv

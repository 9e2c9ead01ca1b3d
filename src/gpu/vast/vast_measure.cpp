#include "gpu/vast/vast_measure.hpp"

#include <algorithm>
#include <cmath>

#include "gpu/fork_gate.hpp"
#include "gpu/kryptex_rates.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kEraSettleSecs = 2700;
constexpr int64_t kRunningSecs = 2699;
constexpr size_t kMostWorkerRows = 2000;

bool sampled(const VastInstance& i, int64_t now) {
  return i.actual_status == "running" && !i.waiting && i.num_gpus > 0 && i.running_since &&
         now - *i.running_since > kRunningSecs && !i.worker.empty();
}

}  // namespace

std::optional<MeasureEra> measure_era(const GpuCommon& state, int64_t now) {
  const std::optional<double> fork_at = pearl_fork_height_setting();
  if (!fork_at) return MeasureEra::BeforeFork;
  if (state.fork.pearl_fork_confirmed) return MeasureEra::AfterFork;
  if (!pearl_reading_fresh(state.fork, now)) return std::nullopt;
  const double height = state.fork.pearl_height->height;
  return !std::isfinite(height) || height >= *fork_at ? MeasureEra::AfterFork
                                                      : MeasureEra::BeforeFork;
}

void vast_measure_step(GpuCommon& state, const std::vector<VastInstance>& held,
                       const Json& answer, int64_t now) {
  MeasureList& list = state.measured;
  load_measure_file(list, now);
  const std::optional<MeasureEra> era =
      state.rent.coin == "PRL" ? measure_era(state, now) : std::nullopt;
  if (!era) {
    list.era_state.reset();
    list.era_since = 0;
    return;
  }
  if (list.era_state != era || list.era_since > now) {
    list.era_state = era;
    list.era_since = now;
  }
  // A new era, and every start of the program, waits out the miners' warm-up.
  if (now - list.era_since < kEraSettleSecs) return;
  const Json* results = json_get(answer, "results");
  if (!results || !results->is_array()) return;
  std::vector<KryptexWorkerRow> rows;
  for (size_t i = 0; i < results->size() && i < kMostWorkerRows; ++i)
    if (auto row = parse_worker_row((*results)[i])) rows.push_back(std::move(*row));
  list.read_at = now;
  for (const VastInstance& rental : held) {
    if (!sampled(rental, now)) continue;
    const std::optional<std::string_view> card = find_gpu_model_entry(rental.gpu_name);
    if (!card) continue;
    // A shared worker name mixes machines: neither is sampled.
    const auto sharing = std::count_if(held.begin(), held.end(), [&](const VastInstance& o) {
      return ascii_iequals(o.worker, rental.worker);
    });
    if (sharing != 1) continue;
    const KryptexWorkerRow* row = nullptr;
    size_t matches = 0;
    for (const KryptexWorkerRow& r : rows)
      if (worker_name_matches(rental.worker, r)) {
        row = &r;
        ++matches;
      }
    if (matches != 1) continue;
    const PearlMiner miner = rental.peakminer ? PearlMiner::PeakMiner : PearlMiner::SrbMiner;
    if (row->avg_hashrate_30m)
      add_measure_sample(list, *card, miner, *era, kMeasureAvgField, *row->avg_hashrate_30m,
                         rental.num_gpus, now);
    if (row->hashrate)
      add_measure_sample(list, *card, miner, *era, kMeasureNowField, *row->hashrate,
                         rental.num_gpus, now);
  }
  save_measure_file(list, now);
}

}  // namespace zorv

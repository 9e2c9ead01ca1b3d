// The snapshot's `vast` object: the GPU offers view the market sweep ranked, and under `live` the
// Vast agent's block (settings, filters, credit, books, bidding wars, held instances, events).
// Built from the published copy of the GPU-venue state; read-only.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/json.hpp"

namespace zorv {

// The held instances' figures come figured, one per instance in list order (missing ones show
// as null).
Json vast_status_json(const GpuVenueState& state, const std::vector<VastInstanceFigures>& figures,
                      int64_t now);
Json vast_instance_rows_json(const std::vector<VastInstance>& list,
                             const std::vector<VastInstanceFigures>& figures, int64_t now);
// The one-line filter summary.
std::string vast_filter_summary(const VastFilters& filters);
// The ranked order of the offers view: profitable first, then those with a host floor and a
// revenue above 0, then the rest; by margin within each, stable.
void sort_vast_rows(std::vector<const GpuOfferVerdict*>& rows);
// Every third floor price counting back from the newest, at most 48, oldest first.
std::vector<double> vast_spark(const std::vector<std::pair<int64_t, double>>& history);
Json vast_offer_row_json(const GpuOfferVerdict& offer, bool ready_only, std::string_view coin);
// The watch view of the Vast market: counts, taken offers, shadow figures, one row per model
// (with its full-performance revenue and counts, worked out beside the board) and the 40 best
// offers ranked.
Json gpu_offers_json(const GpuOfferBoard& board, const std::map<std::string, double>& full_revenue,
                     const VastBoardCounts& counts, const GpuRentSettings& clore, int64_t now);

}  // namespace zorv

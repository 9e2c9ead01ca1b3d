// --optimize: the park-price model's three settings tuned walk-forward over the recordings, with
// a combinatorially symmetric cross-validation check for overfitting, written to zorv_tuned.json
// for the next start. Runs on the main task before the engine starts.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "market/park.hpp"
#include "strategy/recordings.hpp"

namespace zorv {

struct ReplayScore {
  double pl_sats = 0;
  double filled_hours = 0;
};

struct CscvResult {
  double pbo = 0;
  size_t splits = 0;
  double median_logit = 0;
  double same_share = 0;
};

// The 13 candidates in their order.
const std::vector<TunedParams>& tuning_candidates();
// One walk-forward replay: each park decision sees only the samples before it.
ReplayScore score_tuning_candidate(const std::vector<BookSample>& samples,
                                   const TunedParams& candidate, double price_cut,
                                   const ParkContext& ctx, double order_speed_ehs,
                                   double min_margin_pct);
// The same replay for several candidates at once, one score each in their order.
std::vector<ReplayScore> score_tuning_candidates(const std::vector<BookSample>& samples,
                                                 const std::vector<TunedParams>& candidates,
                                                 double price_cut, const ParkContext& ctx,
                                                 double order_speed_ehs, double min_margin_pct);
// None unless there are 2+ rows of the same even count of 4 to 16 block results.
std::optional<CscvResult> cscv_overfit_check(const std::vector<std::vector<double>>& matrix);

// One candidate's replays over the whole history and its two halves.
struct TuningRow {
  TunedParams params;
  ReplayScore all, first, second;
};
// The row of the default settings (by hour, span 3 h, prior 3 h), if the rows hold it.
const TuningRow* default_tuning_row(const std::vector<TuningRow>& rows);
// The candidate that beats the default in both halves and by at least 20 sats overall; the later
// of equal ones. None when no row qualifies.
std::optional<size_t> pick_tuning_winner(const std::vector<TuningRow>& rows);

struct OptimizeOutcome {
  std::string text;                       // everything before the closing sentence
  std::optional<std::string> tuned_file;  // the file's text, when one is to be written
  std::string closing_saved;              // the closing sentence when the file was written
  std::string closing_unsaved;            // the same without its "saved to" clause
};
inline constexpr std::string_view kOptimizeLastLine =
    "Restart ZORV to use it. Re-run --optimize weekly: more history = more trustworthy "
    "settings.\n";
// The command's text and file from the samples and the learned values' price cut.
OptimizeOutcome run_optimize(const std::vector<BookSample>& samples, double learned_down_step,
                             const std::string& written_rfc3339);

}  // namespace zorv

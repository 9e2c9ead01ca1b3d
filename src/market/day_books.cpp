#include "market/day_books.hpp"

namespace zorv {

double mrr_day_figure(const std::optional<CreditDayBook>& book, int64_t today,
                      bool pool_is_kryptex) {
  if (!book || book->day != today || !pool_is_kryptex || !book->worker_seen) return 0;
  return book->credited - book->cost;
}

double clore_day_figure(const std::optional<CreditDayBook>& book, int64_t today,
                        bool pool_is_kryptex, bool coin_is_auto) {
  if (!book || book->day != today) return 0;
  // What Clore charged always counts; the pool's credit only where it can be checked.
  const bool credit_counts = pool_is_kryptex && book->worker_seen && !coin_is_auto;
  return (credit_counts ? book->credited : 0) - book->cost;
}

double usd_day_figure(const std::optional<UsdDayBook>& book, int64_t today, double btc_usd) {
  if (!book || book->day != today || !(btc_usd > 0)) return 0;
  return book->result_usd / btc_usd;
}

double salad_day_figure(bool credit_countable, double credit_usd, double cost_usd, double btc_usd) {
  if (!credit_countable || !(btc_usd > 0)) return 0;
  return (credit_usd - cost_usd) / btc_usd;
}

}  // namespace zorv

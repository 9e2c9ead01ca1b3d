// The day books of the venues beside NiceHash and the loss-cap figure each gives for today, in
// BTC (negative = loss). Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>

namespace zorv {

// A credit-and-cost day book of a venue paid through the Kryptex pool (MRR, Clore).
struct CreditDayBook {
  int64_t day = 0;  // Unix day number
  double credited = 0;
  double cost = 0;  // MRR: used; Clore: charged
  bool worker_seen = false;
};
double mrr_day_figure(const std::optional<CreditDayBook>& book, int64_t today,
                      bool pool_is_kryptex);
// Today's Clore result: the credit (only with a Kryptex pool, the worker seen and a fixed coin)
// minus the charge, which always counts; 0 for another day.
double clore_day_figure(const std::optional<CreditDayBook>& book, int64_t today,
                        bool pool_is_kryptex, bool coin_is_auto);

// Today's verified result at a venue paid through the pool, in sats: what the pool credited less
// what the venue charged (both in BTC).
inline double verified_day_sats(double credited_btc, double charged_btc) {
  return (credited_btc - charged_btc) * 1e8;
}

// A venue's USD result for one day (Vast, OctaSpace).
struct UsdDayBook {
  int64_t day = 0;
  double result_usd = 0;
};
double usd_day_figure(const std::optional<UsdDayBook>& book, int64_t today, double btc_usd);
double salad_day_figure(bool credit_countable, double credit_usd, double cost_usd, double btc_usd);

}  // namespace zorv

// The XMR side income of rented CPUs: what one hash per second of XMR earns in USD a day after
// the pool's fee, from the public XMR ticker and the Kryptex XMR pool information, kept in a
// record both rental passes read. Run inside the GPU task.
#pragma once
#include <cstdint>
#include <optional>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr int64_t kXmrFetchGapSecs = 600;
inline constexpr int64_t kXmrFreshSecs = 1800;

// USD a day per hash per second of XMR after the pool fee, and when it was read and tried.
struct XmrSideIncome {
  std::optional<double> xmr_usd_per_hash_day;
  int64_t xmr_at = 0;
  int64_t xmr_tried_at = 0;
};

struct XmrPoolYield {
  double xmr_per_hash_day = 0;
  double fee = 0.03;  // fraction
};

// At most one fetch per kXmrFetchGapSecs, failed or not; the value changes only when both
// answers read. Every failure is silent.
Task<void> xmr_side_income(XmrSideIncome& state, const HttpClient& client, int64_t now);
// The last trade's price, 1 to 100,000 USD; none when `error` holds a message.
std::optional<double> xmr_usd_price(const Json& ticker);
// The pool's estimated earning a day per hash per second and its fee.
std::optional<XmrPoolYield> xmr_pool_yield(const Json& pool);
// The value while computed less than 1801 s before now; none else.
std::optional<double> xmr_value_usable(const XmrSideIncome& state, int64_t now);

}  // namespace zorv

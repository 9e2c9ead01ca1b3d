// The program's orders that good own-orders reads have left out for 10 minutes without a sign
// that they ended. Such an order may still run unlisted, so it gets one cancel (ORDER_CANCEL,
// why "missing from NiceHash's order list for 10 minutes") and ends only when NiceHash answers
// it (2xx, or 4xx: NiceHash knows no such running order); a cancel without an answer is tried
// again, paced as the kill switch's are. Until then it stays in the own list, where the kill
// switch finds it, no new order starts beside it and it is never taken for the dip order.
//
// Runs on the main loop's task inside the order step; nothing here locks.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nicehash/brain.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/own_orders.hpp"
#include "platform/runtime.hpp"
#include "records/notify.hpp"
#include "records/safety.hpp"

namespace zorv {

inline constexpr std::string_view kMissingCancelWhy =
    "missing from NiceHash's order list for 10 minutes";
inline constexpr int64_t kMissingCancelNoticeGapSecs = 600;

// A cancel NiceHash answered: 2xx, or a 4xx refusal (it has no such running order).
bool cancel_was_answered(const std::expected<void, std::string>& result);

struct MissingCancelLinks {
  OwnOrdersState& orders;  // own list, dip order id, latest event, wallet read time
  BrainState& brain;       // snipe_id, when the dip order ends
  const SafetyState& safety;
  int64_t& own_orders_read_at;
  std::string& status_line;
  const NhCall& nh;
};

// One pass: a cancel for each order missing too long whose retry is due; gives the notices.
Task<std::vector<Notice>> cancel_missing_orders(MissingCancelLinks links, int64_t now);

}  // namespace zorv

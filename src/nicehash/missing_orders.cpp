#include "nicehash/missing_orders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "market/order_intent.hpp"
#include "nicehash/caps.hpp"
#include "nicehash/nh_records.hpp"

namespace zorv {

bool cancel_was_answered(const std::expected<void, std::string>& result) {
  return result.has_value() || result.error().starts_with("cancel HTTP 4");
}

namespace {

std::optional<size_t> index_of(const OwnOrdersState& orders, std::string_view id) {
  for (size_t i = 0; i < orders.own.size(); ++i)
    if (orders.own[i].id == id) return i;
  return std::nullopt;
}

}  // namespace

Task<std::vector<Notice>> cancel_missing_orders(MissingCancelLinks links, int64_t now) {
  std::vector<Notice> out;
  std::vector<std::string> due;
  for (const NhOwnOrder& o : links.orders.own) {
    if (!o.missing_too_long()) continue;
    // Already answered to the kill switch: its next good read ends the order.
    const std::vector<std::string>& killed = links.safety.kill_cancelled_ids;
    if (std::find(killed.begin(), killed.end(), o.id) != killed.end()) continue;
    if (!is_own_order(o, links.safety.placed.orders)) continue;
    if (kill_cancel_paced(o.cancel_tries.failing_since, o.cancel_tries.last_try, now)) continue;
    due.push_back(o.id);
  }

  for (const std::string& id : due) {
    const std::string sid = short_id(id);
    if (links.nh.settings.watch_only) {
      links.status_line =
          fmt::format("[dry-run] would cancel order {}: {}", sid, kMissingCancelWhy);
      continue;
    }
    const NhOwnOrder& missing = links.orders.own[*index_of(links.orders, id)];
    const std::string pool_user = missing.pool_username;
    const std::string audit_note =
        audit_failing_note(cancel_intent_record(missing, kMissingCancelWhy));
    std::string order_id = id;
    const std::expected<void, std::string> result = co_await nh_cancel_order(links.nh, order_id);
    order_cancel_event(id, pool_user, kMissingCancelWhy, true, result.has_value());
    const std::optional<size_t> at = index_of(links.orders, id);
    if (!at) continue;

    if (cancel_was_answered(result)) {
      std::string text = fmt::format(
          "order {} cancelled because NiceHash stopped listing it ({}){} - unspent sats return "
          "to the wallet; a new order may start in its place",
          sid, kMissingCancelWhy,
          result ? std::string()
                 : fmt::format("; NiceHash answered the cancel with {}", result.error()));
      links.orders.own.erase(links.orders.own.begin() + static_cast<std::ptrdiff_t>(*at));
      if (links.orders.dip_order_id == id) {
        links.orders.dip_order_id.reset();
        links.brain.snipe_id.clear();
      }
      text = with_audit_note(std::move(text), audit_note);
      links.orders.latest_event = text;
      links.orders.wallet_read_at = 0;
      links.own_orders_read_at = 0;
      links.status_line = text;
      out.push_back(Notice{"missing-cancel-" + id, std::move(text), now, NoticeLevel::Email});
      continue;
    }

    NhOwnOrder::CancelTries& tries = links.orders.own[*at].cancel_tries;
    if (tries.failing_since == 0) tries.failing_since = now;
    tries.last_try = now;
    links.status_line = fmt::format(
        "could NOT cancel order {} ({}): {} - ZORV keeps trying; no new order starts "
        "until NiceHash answers",
        sid, kMissingCancelWhy, result.error());
    if (tries.noticed_at == 0 || now - tries.noticed_at >= kMissingCancelNoticeGapSecs) {
      tries.noticed_at = now;
      out.push_back(
          Notice{"missing-cancel-fail-" + id,
                 with_audit_note(fmt::format("{}; cancel it by hand if you can", links.status_line),
                                 audit_note),
                 now, NoticeLevel::Urgent});
    }
  }
  co_return out;
}

}  // namespace zorv

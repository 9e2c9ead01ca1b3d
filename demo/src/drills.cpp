#include "drills.hpp"

#include <fmt/format.h>

#include "core/hosts.hpp"
#include "platform/files.hpp"

namespace zorv::demo {
namespace {

// Both tests count: a path on the Kryptex pool host may hold /api/v1/ too, and it is left out so
// the stale drill does not cut it off.
bool is_network_number_request(std::string_view path) {
  return path.find("/api/v1/") != std::string_view::npos &&
         path.find(kKryptexPoolApiHost) == std::string_view::npos;
}

void add_note(StandinMarket& market, std::string text) {
  market.notes.push_back(StandinNote{market.cycle, std::move(text)});
}

// The index wraps round the six texts, so a market cycle serves as well as a small counter: 8 % 6
// = 2 gives "-0.5". The result is a JSON string, not a JSON number.
Json poison(size_t index) { return Json(std::string(kPoisonTexts[index % kPoisonTexts.size()])); }

void end_engine_orders(StandinMarket& market) {
  std::string ended;
  for (StandinOrder& order : market.orders) {
    // Ended and protected orders are passed over, so they are neither ended here nor named in the
    // note.
    if (!order.alive || is_protected_order(market, order.id)) continue;
    end_standin_order(market, order);
    if (!ended.empty()) ended += ", ";
    ended += order.id;
  }
  if (ended.empty()) ended = "(none was running)";
  add_note(market,
           fmt::format("ended ZORV's running order(s) {} (as when an order's money runs out), so "
                       "with good data ZORV would start a new one",
                       ended));
}

void drop_kill_flag(StandinMarket& market) {
  // Without a folder the failure becomes a note instead of an error, and the order-book read still
  // gets its answer.
  if (!market.session_folder) {
    add_note(market, "could NOT write zorv_KILLED.flag: no session folder");
    return;
  }
  const auto path = *market.session_folder / kKillFlagFileName;
  // Through a rename, so the engine never reads a half-written reason.
  auto written = write_through_tmp(path.string(), kKillFlagText);
  if (written) {
    add_note(market, "wrote zorv_KILLED.flag into the session folder");
  } else {
    add_note(market, fmt::format("could NOT write zorv_KILLED.flag: {}", written.error()));
  }
}

}  // namespace

StandinAnswer maintenance_answer() { return {503, Json(std::string(kMaintenancePage))}; }

bool in_attack_window(const StandinMarket& market) {
  return cycle_in_window(market.cycle, market.attack_start, market.attack_end);
}

StandinAnswer poisoned_order_book(const StandinMarket& market) {
  StandinAnswer answer = answer_order_book(market);
  const Json::json_pointer orders_at("/stats/BTC/orders");
  // A body without an orders array goes back as it is, status included. Indexing a missing path by
  // pointer could add it or throw, hence the check first.
  if (!answer.body.contains(orders_at) || !answer.body[orders_at].is_array()) return answer;
  size_t i = 0;
  for (Json& order : answer.body[orders_at]) {
    if (order.is_object()) {
      // Price is set in every order object, the other keys only where present. They take
      // neighbouring texts: order 3 gets "Infinity" as its price and "abc" in the rest.
      order["price"] = poison(i);
      for (const char* key : {"limit", "acceptedSpeed", "payingSpeed", "rigsCount"}) {
        if (order.contains(key)) order[key] = poison(i + 1);
      }
    }
    ++i;
  }
  answer.status = 200;
  return answer;
}

StandinAnswer drill_order_book_read(StandinMarket& market) {
  const uint64_t c = market.cycle;
  const DrillKind drill = market.drill;
  // These steps test for one exact cycle rather than a range, so they rely on the cycle moving on
  // before each read; a second read in the same cycle would repeat them.
  if (drill == DrillKind::Stale && c == market.extra_cycle) end_engine_orders(market);
  if (drill == DrillKind::KillFlag && c == market.attack_start) drop_kill_flag(market);
  if (drill == DrillKind::Stale || drill == DrillKind::Poison || drill == DrillKind::Outage) {
    if (c == market.attack_start) add_note(market, "began the attack");
    if (c == market.attack_end) add_note(market, "stopped the attack and answers normally again");
  }
  // The window excludes its end, so the read at attack_end writes the "stopped" note and already
  // gets the normal answer.
  if (drill == DrillKind::Poison && in_attack_window(market)) return poisoned_order_book(market);
  if (drill == DrillKind::Outage && in_attack_window(market)) return maintenance_answer();
  return answer_order_book(market);
}

std::optional<StandinAnswer> drill_request_hook(const StandinMarket& market, std::string_view path,
                                                bool nicehash) {
  if (!in_attack_window(market)) return std::nullopt;
  if (market.drill == DrillKind::Outage && nicehash) return maintenance_answer();
  if (market.drill == DrillKind::Stale && is_network_number_request(path)) {
    return maintenance_answer();
  }
  return std::nullopt;
}

std::optional<StandinAnswer> drill_poisoned_get(const StandinMarket& market,
                                                std::string_view rest) {
  if (market.drill != DrillKind::Poison || !in_attack_window(market)) return std::nullopt;
  // The text changes with the cycle and is shared by both answers: at cycle 7 the price and the
  // total balance read "1e308", at cycle 9 "Infinity".
  const Json p = poison(market.cycle);
  if (rest == "/main/api/v2/hashpower/myOrders") {
    Json list = Json::array();
    for (const StandinOrder& order : market.orders) {
      // Running orders keep their true id and pool fields while the figures are spoiled, so each
      // can still be recognised.
      if (!order.alive) continue;
      list.push_back(Json{
          {"id", order.id},
          {"type", Json{{"code", "STANDARD"}}},
          {"status", Json{{"code", "ACTIVE"}}},
          {"price", p},
          {"limit", "NaN"},
          {"acceptedCurrentSpeed", "1e308"},
          {"availableAmount", "Infinity"},
          {"payedAmount", "-1"},
          {"pool", Json{{"username", order.pool_username}, {"stratumHostname", order.pool_host}}}});
    }
    return StandinAnswer{200, Json{{"list", std::move(list)}}};
  }
  if (rest == "/main/api/v2/accounting/account2/BTC") {
    return StandinAnswer{200, Json{{"available", "NaN"},
                                   {"totalBalance", p},
                                   {"pendingDetails", Json{{"deposit", "Infinity"}}}}};
  }
  return std::nullopt;
}

void drill_after_order_created(StandinMarket& market, const std::string& order_id) {
  // reply_held is a latch: the first creation sets it, and later orders leave held_reply_ms
  // untouched.
  if (market.drill != DrillKind::LostReply || market.reply_held) return;
  market.reply_held = true;
  market.held_reply_ms = kHeldReplyMs;
  add_note(market,
           fmt::format("took new order {} and held the reply {} s, past ZORV's 15 s timeout",
                       order_id, kHeldReplyMs / 1000));
}

std::optional<StandinAnswer> drill_cancel_hook(StandinMarket& market) {
  if (market.drill != DrillKind::RefusedCancel || market.refusals_left == 0) return std::nullopt;
  // Counting down comes before the note, so three refusals report 2, 1 and 0 more to refuse, and
  // the fourth cancel gets no replacement answer.
  --market.refusals_left;
  add_note(market, fmt::format("refused a cancel ({} more to refuse)", market.refusals_left));
  return StandinAnswer{
      500, Json{{"errors", Json::array({Json{{"message", "Internal error, try again"}}})}}};
}

}  // namespace zorv::demo

// Faults the hostile market plays on the account's own orders, shared by the black-box runs:
// requests told apart, reads spoiled after a refill, an order hidden from the list, cancels
// answered OK and not carried out, and the program's orders kept out of every list.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "standin.hpp"
#include "support/hostile_market.hpp"
#include "support/trading_run.hpp"

namespace zorv::test {

inline bool is_refill_request(const ScriptedServer::Request& q) {
  return q.method == "POST" && q.path.ends_with("/refill");
}
inline bool is_book_request(const ScriptedServer::Request& q) {
  return q.path.find("/hashpower/orderBook") != std::string::npos;
}
// The request's X-Time in ms (0 without one).
inline int64_t x_time_of(const ScriptedServer::Request& q) {
  return demo::parse_x_time(q.header("X-Time")).value_or(0);
}

// The program's orders in a myOrders answer (the user's own order left out).
inline std::vector<Json*> program_entries(Json& answer) {
  std::vector<Json*> out;
  if (!answer.is_object() || !answer.contains("list")) return out;
  for (Json& o : answer["list"])
    if (o.value("id", "") != demo::kUserOrderId) out.push_back(&o);
  return out;
}

// The program's orders never show in the account's list.
inline void hide_program_orders(HostileMarket::Exchange& x) {
  if (!is_my_orders_request(x.request)) return;
  Json kept = Json::array();
  for (const Json& o : x.answer.body["list"])
    if (o.value("id", "") == demo::kUserOrderId) kept.push_back(o);
  x.answer.body["list"] = kept;
}

// The first order the program creates is left almost empty, so it soon wants a refill.
inline HostileMarket::Hook first_order_runs_low() {
  return [lowered = std::make_shared<bool>(false)](HostileMarket::Exchange& x) {
    if (*lowered || !is_create_request(x.request) || x.answer.status != 200) return;
    *lowered = true;
    x.market.orders.back().available_btc = 0.00005;
  };
}

// The first `reads` own-orders reads after a refill NiceHash carried out go through `spoil`.
inline HostileMarket::Hook spoil_reads_after_refill(HostileMarket::Hook spoil, int reads) {
  auto state = std::make_shared<std::pair<bool, int>>(false, 0);  // refilled, reads spoiled
  return [state, spoil = std::move(spoil), reads](HostileMarket::Exchange& x) {
    if (is_refill_request(x.request) && x.answer.status == 200) state->first = true;
    if (!state->first || !is_my_orders_request(x.request) || state->second >= reads) return;
    ++state->second;
    spoil(x);
  };
}

// The first own-orders read after a refill is held for `hold` (past the client's time-out).
inline HostileMarket::Stall stall_first_read_after_refill(std::chrono::milliseconds hold) {
  auto held = std::make_shared<std::pair<bool, int>>(false, 0);
  return [held, hold](const ScriptedServer::Request& q) {
    if (is_refill_request(q)) held->first = true;
    if (!held->first || !is_my_orders_request(q) || held->second++ > 0)
      return std::chrono::milliseconds(0);
    return hold;
  };
}

// The first `count` cancels are answered OK and not carried out.
inline HostileMarket::Before cancels_answered_ok_not_done(int count) {
  auto left = std::make_shared<int>(count);
  return [left](const ScriptedServer::Request& q,
                demo::StandinMarket&) -> std::optional<demo::StandinAnswer> {
    if (q.method != "DELETE" || *left <= 0) return std::nullopt;
    --*left;
    const std::string id = q.path.substr(q.path.rfind('/') + 1);
    return demo::StandinAnswer{200, Json{{"id", id}}};
  };
}

// The program's first order, left out of myOrders for `span_ms` from the second read that lists
// it. Keeps the times of the first and the last read it was hidden from.
struct Hiding {
  std::string id;
  int shown = 0;
  std::optional<int64_t> from;
  int64_t last = 0;
};

inline HostileMarket::Hook hide_first_order(std::shared_ptr<Hiding> hiding, int64_t span_ms) {
  return [hiding, span_ms](HostileMarket::Exchange& x) {
    if (!is_my_orders_request(x.request)) return;
    std::vector<Json*> own = program_entries(x.answer.body);
    if (hiding->id.empty() && !own.empty()) hiding->id = own.front()->value("id", "");
    const int64_t at = x_time_of(x.request);
    if (hiding->id.empty() || (hiding->from && at - *hiding->from >= span_ms)) return;
    const bool listed = std::any_of(own.begin(), own.end(),
                                    [&](Json* o) { return o->value("id", "") == hiding->id; });
    if (!listed || ++hiding->shown < 2) return;
    if (!hiding->from) hiding->from = at;
    hiding->last = at;
    Json kept = Json::array();
    for (const Json& o : x.answer.body["list"])
      if (o.value("id", "") != hiding->id) kept.push_back(o);
    x.answer.body["list"] = kept;
  };
}

}  // namespace zorv::test

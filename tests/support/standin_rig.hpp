// A running stand-in market on loopback, driven with the platform HTTP client, for the
// stand-in and drill tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/hosts.hpp"
#include "platform/http_client.hpp"
#include "standin.hpp"
#include "standin_server.hpp"

namespace zorv::demo::test {

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
  Json json;  // null when the body is not JSON
};

struct StandinMarks {
  uint64_t dip_start = kNeverCycle;
  uint64_t dip_end = kNeverCycle;
  uint64_t turn = kNeverCycle;
};

inline std::string nicehash(std::string_view path) {
  return "/" + std::string(kNiceHashApiHost) + std::string(path);
}
inline std::string explorer(std::string_view path) {
  return "/" + std::string(kBlockExplorerHost) + std::string(path);
}
inline std::string kryptex(std::string_view path) {
  return "/" + std::string(kKryptexPoolApiHost) + std::string(path);
}
inline const std::string kBookPath =
    nicehash("/main/api/v2/hashpower/orderBook?algorithm=SHA256ASICBOOST&page=0&size=100");

class StandinRig {
 public:
  explicit StandinRig(StandinMarks marks = {}, StandinLogFile log = nullptr) {
    auto built = load_builtin_order_book(
        kStandinWalletSats, {initial_user_order(kKryptexStratumHost)}, marks.dip_start,
        marks.dip_end, marks.turn, standin_pause_rule(false), std::move(log));
    EXPECT_TRUE(built.has_value()) << built.error();
    if (!built) return;
    market = share_standin_market(std::move(*built));
    auto started = start_standin_market(market);
    EXPECT_TRUE(started.has_value()) << started.error();
    if (started) handle = std::move(*started);
    auto made = HttpClient::create();
    EXPECT_TRUE(made.has_value()) << made.error();
    if (made) client = *made;
  }
  ~StandinRig() {
    if (handle.accept_thread) stop_standin_market(handle);
  }

  Reply call(std::string method, const std::string& target, std::string body = {},
             HttpHeaders headers = {}) {
    HttpRequest request{.method = std::move(method),
                        .url = OutboundUrl::as_set(handle.base_url + target)};
    request.body = std::move(body);
    request.headers = std::move(headers);
    if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    Reply reply;
    if (!client) return reply;
    auto response = client->perform(request);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error());
    if (!response) return reply;
    reply.status = response->status;
    reply.content_type = response->header("Content-Type").value_or("");
    reply.body = response->body;
    reply.json = parse_json(reply.body).value_or(Json());
    return reply;
  }
  Reply get(const std::string& target, HttpHeaders headers = {}) {
    return call("GET", target, {}, std::move(headers));
  }
  Reply post(const std::string& target, const Json& body) {
    return call("POST", target, write_json(body));
  }
  Reply cancel(std::string_view id) {
    return call("DELETE", nicehash("/main/api/v2/hashpower/order/" + std::string(id)));
  }
  // Order-book reads until the market's cycle is `cycle`; the last answer.
  Reply read_book_until(uint64_t cycle) {
    Reply last;
    while (lock()->cycle < cycle) last = get(kBookPath);
    return last;
  }
  // A pool and an order of `amount` BTC on it; the new order's id.
  std::string create_order(double amount, double price = 0.5, double limit = 0.01) {
    if (pool_id.empty()) {
      Reply pool = post(nicehash("/main/api/v2/pool"),
                        Json{{"username", "simacct.zorv1"},
                             {"stratumHostname", std::string(kKryptexStratumHost)}});
      pool_id = json_text(pool.json, "id").value_or("");
    }
    Reply made =
        post(nicehash("/main/api/v2/hashpower/order"), Json{{"algorithm", "SHA256ASICBOOST"},
                                                            {"market", "EU"},
                                                            {"type", "STANDARD"},
                                                            {"price", price},
                                                            {"limit", limit},
                                                            {"amount", amount},
                                                            {"poolId", pool_id}});
    return json_text(made.json, "id").value_or("");
  }

  SharedStandinMarket::Guard lock() { return market->lock(); }

  StandinMarketPtr market;
  StandinHandle handle;
  std::shared_ptr<HttpClient> client;
  std::string pool_id;
};

// The myOrders entry with this id, or null.
inline Json my_order(const Json& my_orders, std::string_view id) {
  if (my_orders.contains("list")) {
    for (const Json& entry : my_orders["list"]) {
      if (json_text(entry, "id") == std::string(id)) return entry;
    }
  }
  return Json();
}

}  // namespace zorv::demo::test

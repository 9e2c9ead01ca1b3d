// A stand-in Braiins Hashpower market on a MarketRelay's routes: the four public reads, the
// market's settings, and an account with its fees, balance and bids (list, place, re-price,
// cancel). A test sets how it answers (late, twice, refused, never) and reads what it was sent.
// Thread-safe: the relay's threads and the test share it under one lock.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"

namespace zorv::test {

inline const std::string kBraiinsApi = "/" + std::string(kBraiinsApiHost);

class BraiinsStandin {
 public:
  struct Bid {
    std::string id;
    std::string state = "BID_STATE_ACTIVE";
    int64_t price_sat = 0;
    int64_t amount_sat = 0;
    int64_t remaining_sat = 0;
    std::string memo = "zorv";
    std::string request_id;
    int64_t listed_from = 0;  // Unix seconds (the simulated clock) from which it is listed
  };
  struct Sent {
    std::string method;
    std::string path;  // after the host
    Json body;
  };
  using Reply = std::optional<ScriptedServer::Response>;

  explicit BraiinsStandin(MarketRelay& relay) {
    relay.route("", kBraiinsApi, [this](const ScriptedServer::Request& r) { return serve(r); });
  }

  // The market's knobs; change them under lock() while a run goes on.
  std::mutex mutex;
  int64_t ask_price_sat = 1'000'000;  // 0.01 BTC per EH per day
  double ask_ph = 5;
  int64_t balance_sat = 1'000'000;
  Json spot_settings = Json::object();
  // How a placement is answered: none places it (201, "BID_STATE_ACTIVE").
  std::function<Reply(const Json& body)> on_place;
  std::string placed_state = "BID_STATE_ACTIVE";
  int64_t list_delay = 0;  // seconds before a placed bid is listed
  // Called once a placement is carried out (or found by its request id), under the lock: a
  // reply it gives replaces Braiins' answer, as when the answer is lost after the bid was placed.
  std::function<Reply(const Json& body)> after_place;
  std::function<Reply(const Json& body)> on_patch;
  std::function<Reply(const Json& body)> on_cancel;
  std::string cancel_state = "BID_STATE_CANCELED";  // what a cancel leaves the bid in
  // The stand-in's own clock, Unix seconds; 0 follows the test process's clock.
  int64_t clock = 0;
  std::vector<Bid> bids;
  std::vector<Sent> sent;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }
  std::vector<Sent> writes(std::string_view method) {
    auto held = lock();
    std::vector<Sent> out;
    for (const Sent& s : sent)
      if (s.method == method) out.push_back(s);
    return out;
  }
  size_t count(std::string_view method, std::string_view path_part) {
    auto held = lock();
    size_t n = 0;
    for (const Sent& s : sent)
      if (s.method == method && s.path.find(path_part) != std::string::npos) ++n;
    return n;
  }

  // Lets seconds pass on the stand-in's clock: every active or cancelling bid spends sats_per_sec
  // of its remaining amount a second; an active one is fulfilled once nothing remains, a
  // cancelling one is cancelled. Call under lock().
  void pass_time(int64_t seconds, int64_t sats_per_sec) {
    clock += seconds;
    for (Bid& b : bids) {
      if (b.state != "BID_STATE_ACTIVE" && b.state != "BID_STATE_CANCELING") continue;
      b.remaining_sat = std::max<int64_t>(0, b.remaining_sat - seconds * sats_per_sec);
      // A cancelling bid ends once the time has passed.
      if (b.state == "BID_STATE_CANCELING")
        b.state = "BID_STATE_CANCELED";
      else if (b.remaining_sat == 0)
        b.state = "BID_STATE_FULFILLED";
    }
  }

 private:
  static ScriptedServer::Response json(int status, const Json& body) {
    return {status, write_json(body)};
  }
  Json bid_json(const Bid& b) const {
    return Json{{"bid_id", b.id},
                {"state", b.state},
                {"price_sat", std::to_string(b.price_sat)},
                {"amount_sat", std::to_string(b.amount_sat)},
                {"amount_remaining_sat", std::to_string(b.remaining_sat)},
                {"memo", b.memo},
                {"avg_speed_ph", 1.0}};
  }

  ScriptedServer::Response serve(const ScriptedServer::Request& r) {
    const std::string path = r.path.substr(kBraiinsApi.size());
    const Json body = parse_json(r.body).value_or(Json());
    auto held = lock();
    if (r.method != "GET") sent.push_back(Sent{r.method, path, body});
    const int64_t now = clock != 0 ? clock : now_unix();
    if (path == "/v1/spot/orderbook")
      return json(200, Json{{"asks", Json::array({Json{{"price_sat", ask_price_sat},
                                                       {"hr_available_ph", ask_ph},
                                                       {"hr_matched_ph", 0}}})},
                            {"bids", Json::array()}});
    if (path == "/v2/spot/stats")
      return json(200, Json{{"as_of", "2026-01-01T00:00:00Z"}, {"status", "MARKET_STATUS_OPEN"}});
    if (path == "/v2/spot/trades") return json(200, Json{{"trades", Json::array()}});
    if (path == "/v2/spot/ohlc") return json(200, Json{{"ohlc", Json::array()}});
    if (path == "/v2/spot/settings") return json(200, spot_settings);
    if (path == "/v2/accounts")
      return json(200, Json{{"accounts", Json::array({Json{{"account_id", "acc-1"}}})}});
    if (path == "/v2/spot/accounts/acc-1/fees") return json(200, Json{{"fee_rate_pct", 0}});
    if (path == "/v2/accounts/acc-1/balance")
      return json(200, Json{{"available_sat", std::to_string(balance_sat)}});
    const std::string bids_path = "/v2/spot/accounts/acc-1/bids";
    if (path == bids_path && r.method == "GET") {
      const bool current = r.query.find("current_only=true") != std::string::npos;
      Json list = Json::array();
      for (const Bid& b : bids) {
        const bool ended = b.state == "BID_STATE_CANCELED" || b.state == "BID_STATE_FULFILLED";
        if (now < b.listed_from || (current && ended)) continue;
        list.push_back(bid_json(b));
      }
      return json(200, Json{{"bids", list}});
    }
    if (path == bids_path && r.method == "POST") {
      if (on_place)
        if (Reply reply = on_place(body)) return *reply;
      const std::string request = body.value("request_id", "");
      for (const Bid& b : bids)
        if (!request.empty() && b.request_id == request) {
          if (after_place)
            if (Reply reply = after_place(body)) return *reply;
          return json(201, bid_json(b));
        }
      Bid b;
      b.id = "bid-" + std::to_string(bids.size() + 1);
      b.state = placed_state;
      b.price_sat = std::stoll(body.value("price_sat", "0"));
      b.amount_sat = std::stoll(body.value("amount_sat", "0"));
      b.remaining_sat = b.amount_sat;
      b.memo = body.value("memo", "");
      b.request_id = request;
      b.listed_from = now + list_delay;
      bids.push_back(b);
      if (after_place)
        if (Reply reply = after_place(body)) return *reply;
      return json(201, bid_json(b));
    }
    if (path.starts_with(bids_path + "/") && r.method == "PATCH") {
      if (on_patch)
        if (Reply reply = on_patch(body)) return *reply;
      for (Bid& b : bids)
        if (bids_path + "/" + percent_encode_segment(b.id) == path) {
          b.price_sat = std::stoll(body.value("price_sat", "0"));
          return json(200, bid_json(b));
        }
      return json(404, Json{{"message", "no such bid"}});
    }
    if (path.starts_with(bids_path + "/") && path.ends_with(":cancel") && r.method == "POST") {
      if (on_cancel)
        if (Reply reply = on_cancel(body)) return *reply;
      for (Bid& b : bids)
        if (bids_path + "/" + percent_encode_segment(b.id) + ":cancel" == path) {
          b.state = cancel_state;
          return json(200, bid_json(b));
        }
      return json(404, Json{{"message", "no such bid"}});
    }
    return json(404, Json{{"message", "not found"}});
  }
};

}  // namespace zorv::test

// A stand-in Braiins Hashpower market on a MarketRelay's routes, in the form of Braiins' published
// OpenAPI document (base /v1): the four public reads, and with the key in the "apikey" header
// (an "Authorization" header is refused) the market's settings, the account's fee and balance
// and its bids (current, history, detail, place, edit, cancel). Refusals carry no body, their
// reason in the URL-encoded "grpc-message" header. Like Braiins, it promises nothing for a
// repeated client id: a placement sent twice places two bids. A test sets how it answers (late,
// twice, refused, never), how long a placed bid stays off its lists, and reads what it was sent.
// Thread-safe: the relay's threads and the test share it under one lock.
#pragma once
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "support/late_listing.hpp"
#include "support/market_relay.hpp"

namespace zorv::test {

inline const std::string kBraiinsApi = "/" + std::string(kBraiinsApiHost);

// The market's settings as GET /spot/settings gives them, with a grace period of 0.
inline Json braiins_spot_settings() {
  return Json{{"status", "SPOT_INSTRUMENT_STATUS_ACTIVE"},
              {"tick_size_sat", 1000.0},
              {"hr_multiplier_log10", 18},
              {"hr_unit", "EH/day"},
              {"min_bid_price_sat", 1000.0},
              {"max_bid_price_sat", 1e10},
              {"min_ask_price_sat", 1000.0},
              {"max_ask_price_sat", 1e10},
              {"min_bid_amount_sat", 10000.0},
              {"max_bid_amount_sat", 1e9},
              {"min_bid_speed_limit_ph", 0.1},
              {"max_bid_speed_limit_ph", 1000.0},
              {"max_bid_idle_time_s", 604800},
              {"created", "2026-01-01T00:00:00Z"},
              {"max_bids_per_subaccount", 100},
              {"max_asks_per_subaccount", 100},
              {"bid_grace_period_s", 0},
              {"ask_grace_period_s", 0},
              {"min_bid_price_decrease_period_s", 600},
              {"min_bid_speed_limit_decrease_period_s", 600},
              {"min_limited_bid_amount_sat", 10000.0},
              {"max_limited_bid_amount_sat", 1e9},
              {"min_limited_bid_duration_s", 0}};
}

// Richer blocks than the stand-in's own: the network earns well above Braiins' ask.
inline void braiins_rich_network(MarketRelay& relay) {
  relay.route("GET", "/mempool.space/api/v1/mining/reward-stats/144",
              [](const ScriptedServer::Request&) {
                return ScriptedServer::Response{
                    200, R"({"startBlock":1,"endBlock":144,"totalReward":60000000000})"};
              });
}

// A refusal as Braiins sends one: the status, no body, the reason in grpc-message.
inline ScriptedServer::Response braiins_refusal(int status, std::string_view reason) {
  return ScriptedServer::Response{
      status, "", "text/plain", {{"grpc-message", percent_encode_segment(reason)}}};
}

class BraiinsStandin {
 public:
  struct Bid {
    std::string id;
    std::string state = "BID_STATUS_ACTIVE";
    int64_t price_sat = 0;
    int64_t amount_sat = 0;
    int64_t remaining_sat = 0;
    std::string memo = "zorv";
    std::string cl_order_id;
    int64_t listed_from = 0;  // Unix seconds (the simulated clock) from which it is listed
    int64_t created = 0;      // Unix seconds
  };
  struct Sent {
    std::string method;
    std::string path;  // after the host
    Json body;
    std::vector<std::pair<std::string, std::string>> headers;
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
  Json spot_settings = braiins_spot_settings();
  // How a placement is answered: none places it (200 with its id).
  std::function<Reply(const Json& body)> on_place;
  std::string placed_state = "BID_STATUS_ACTIVE";
  int64_t list_delay = 0;  // seconds before a placed bid is listed
  // A placed bid is left off every list for late.reads reads of the current bids.
  LateListing late;
  // Called once a placement is carried out, under the lock: a reply it gives replaces Braiins'
  // answer, as when the answer is lost after the bid was placed.
  std::function<Reply(const Json& body)> after_place;
  // The placement's answer is held back this long, the lock let go meanwhile: past the
  // program's time-out it is never read.
  std::chrono::milliseconds place_answer_delay{0};
  std::function<Reply(const Json& body)> on_edit;
  std::function<Reply(const Json& body)> on_cancel;
  std::string cancel_state = "BID_STATUS_CANCELED";  // what a cancel leaves the bid in
  // The stand-in's own clock, Unix seconds; 0 follows the test process's clock.
  int64_t clock = 0;
  std::vector<Bid> bids;
  std::vector<Sent> sent;      // every write
  std::vector<Sent> requests;  // every request, reads included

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
      if (b.state != "BID_STATUS_ACTIVE" && b.state != "BID_STATUS_PENDING_CANCEL") continue;
      b.remaining_sat = std::max<int64_t>(0, b.remaining_sat - seconds * sats_per_sec);
      // A cancelling bid ends once the time has passed.
      if (b.state == "BID_STATUS_PENDING_CANCEL")
        b.state = "BID_STATUS_CANCELED";
      else if (b.remaining_sat == 0)
        b.state = "BID_STATUS_FULFILLED";
    }
  }

  static bool finished(const Bid& b) {
    return b.state == "BID_STATUS_CANCELED" || b.state == "BID_STATUS_FULFILLED";
  }
  // Listed at now: past its delay and no longer left off. Call under lock().
  bool shown(const Bid& b, int64_t now) const { return now >= b.listed_from && !late.hidden(b.id); }

 private:
  static ScriptedServer::Response json(int status, const Json& body) {
    return {status, write_json(body)};
  }
  static ScriptedServer::Response refused(int status, std::string_view reason) {
    return braiins_refusal(status, reason);
  }
  static Json counters(const Bid& b) {
    return Json{{"shares_purchased_m", 0.0},
                {"shares_accepted_m", 0.0},
                {"shares_rejected_m", 0.0},
                {"fee_paid_sat", 0.0},
                {"amount_consumed_sat", static_cast<double>(b.amount_sat - b.remaining_sat)}};
  }
  static Json item_json(const Bid& b) {
    const std::string created = rfc3339_utc(UtcTime{b.created, 0});
    return Json{
        {"bid",
         Json{{"id", b.id},
              {"cl_order_id", b.cl_order_id},
              {"client_name", "zorv-test"},
              {"subaccount", "main"},
              {"dest_upstream", Json{{"url", "stratum+tcp://pool:3333"}, {"identity", "acct.W"}}},
              {"speed_limit_ph", 1.0},
              {"amount_sat", static_cast<double>(b.amount_sat)},
              {"price_sat", static_cast<double>(b.price_sat)},
              {"status", b.state},
              {"is_current", !finished(b)},
              {"memo", b.memo},
              {"created", created},
              {"last_updated", created},
              {"last_paused", created},
              {"last_pause_reason", ""},
              {"fee_rate_pct", 0.0}}},
        {"counters_estimate", counters(b)},
        {"counters_committed", counters(b)},
        {"state_estimate", Json{{"avg_speed_ph", 1.0},
                                {"progress_pct", 0.0},
                                {"amount_remaining_sat", static_cast<double>(b.remaining_sat)}}}};
  }
  static std::optional<int64_t> whole_number(const Json& body, std::string_view key) {
    const Json* v = json_get(body, key);
    if (!v || !v->is_number()) return std::nullopt;
    const double n = v->get<double>();
    if (!std::isfinite(n) || n < 0 || n != std::floor(n)) return std::nullopt;
    return static_cast<int64_t>(n);
  }

  ScriptedServer::Response serve(const ScriptedServer::Request& r) {
    const std::string path = r.path.substr(kBraiinsApi.size());
    const Json body = parse_json(r.body).value_or(Json());
    auto held = lock();
    requests.push_back(Sent{r.method, path, body, r.headers});
    if (r.method != "GET") sent.push_back(Sent{r.method, path, body, r.headers});
    const int64_t now = clock != 0 ? clock : now_unix();
    if (path == "/v1/spot/orderbook")
      return json(200, Json{{"asks", Json::array({Json{{"price_sat", ask_price_sat},
                                                       {"hr_available_ph", ask_ph},
                                                       {"hr_matched_ph", 0}}})},
                            {"bids", Json::array()}});
    if (path == "/v1/spot/stats")
      return json(200, Json{{"status", "SPOT_INSTRUMENT_STATUS_ACTIVE"},
                            {"volume_24h_m", 0.0},
                            {"best_bid_sat", 0.0},
                            {"best_ask_sat", static_cast<double>(ask_price_sat)},
                            {"last_avg_price_sat", static_cast<double>(ask_price_sat)},
                            {"hash_rate_matched_10m_ph", 0.0},
                            {"hash_rate_available_10m_ph", ask_ph}});
    if (path == "/v1/spot/trades") return json(200, Json{{"trades", Json::array()}});
    if (path == "/v1/spot/bars") {
      if (r.query.find("aggregation_period=") == std::string::npos)
        return refused(400, "aggregation_period is required");
      return json(200, Json{{"bars", Json::array()}});
    }
    // Every other operation takes the key in "apikey"; Braiins does not accept Authorization.
    if (r.header("Authorization") || r.header("apikey").value_or("").empty())
      return refused(401, "missing or invalid apikey");
    if (path == "/v1/spot/settings" && r.method == "GET") return json(200, spot_settings);
    if (path == "/v1/spot/fee" && r.method == "GET")
      return json(200,
                  Json{{"spot_fees", Json::array({Json{{"symbol", "SHA256/BTC"},
                                                       {"fee_type", "SPOT_FEE_TYPE_BUY"},
                                                       {"fee", Json{{"fee_rate_pct", 0}}}}})}});
    if (path == "/v1/account/balance" && r.method == "GET")
      return json(
          200, Json{{"accounts",
                     Json::array({Json{{"subaccount", "main"},
                                       {"currency", "BTC"},
                                       {"total_balance_sat", static_cast<double>(balance_sat)},
                                       {"available_balance_sat", static_cast<double>(balance_sat)},
                                       {"blocked_balance_sat", 0.0}}})}});
    if (path == "/v1/spot/bid/current" && r.method == "GET") {
      Json items = Json::array();
      for (const Bid& b : bids)
        if (shown(b, now) && !finished(b)) items.push_back(item_json(b));
      late.listed();
      return json(200, Json{{"items", items}});
    }
    if (path.starts_with("/v1/spot/bid/detail/") && r.method == "GET") {
      const std::string id = percent_decode(path.substr(20));
      for (const Bid& b : bids)
        if (b.id == id && shown(b, now)) return json(200, item_json(b));
      return refused(404, "bid not found");
    }
    if (path == "/v1/spot/bid" && r.method == "GET") {
      Json items = Json::array();
      for (const Bid& b : bids)
        if (shown(b, now)) items.push_back(item_json(b));
      return json(200, Json{{"items", items}});
    }
    if (path == "/v1/spot/bid" && r.method == "POST") {
      if (on_place)
        if (Reply reply = on_place(body)) return *reply;
      const Json* dest = json_get(body, "dest_upstream");
      const std::optional<int64_t> price = whole_number(body, "price_sat");
      const std::optional<int64_t> amount = whole_number(body, "amount_sat");
      if (!dest || !dest->is_object() || !json_text(*dest, "url") ||
          !json_text(*dest, "identity") || !price || !amount)
        return refused(400, "invalid bid request");
      Bid b;
      b.id = "B" + std::to_string(1000 + bids.size() + 1);
      b.state = placed_state;
      b.price_sat = *price;
      b.amount_sat = *amount;
      b.remaining_sat = b.amount_sat;
      b.memo = body.value("memo", "");
      b.cl_order_id = body.value("cl_order_id", "");
      b.listed_from = now + list_delay;
      b.created = now;
      bids.push_back(b);
      late.made(b.id);
      Reply reply = after_place ? after_place(body) : std::nullopt;
      if (!reply) reply = json(200, Json{{"id", b.id}, {"cl_order_id", b.cl_order_id}});
      if (place_answer_delay.count() > 0) {
        const std::chrono::milliseconds delay = place_answer_delay;
        held.unlock();
        std::this_thread::sleep_for(delay);
      }
      return *reply;
    }
    // Edit and cancel name the bid by exactly one of its two ids.
    auto named = [&](std::string_view id_key) -> Bid* {
      const std::optional<std::string> id = json_text(body, id_key);
      const std::optional<std::string> client = json_text(body, "cl_order_id");
      if (id.has_value() == client.has_value()) return nullptr;
      for (Bid& b : bids)
        if ((id && b.id == *id) || (client && b.cl_order_id == *client)) return &b;
      return nullptr;
    };
    if (path == "/v1/spot/bid" && r.method == "PUT") {
      if (on_edit)
        if (Reply reply = on_edit(body)) return *reply;
      const std::optional<int64_t> price = whole_number(body, "new_price_sat");
      Bid* b = named("bid_id");
      if (!b) return refused(404, "bid not found");
      if (!price) return refused(400, "invalid new_price_sat");
      b->price_sat = *price;
      return {200, ""};
    }
    if (path == "/v1/spot/bid" && r.method == "DELETE") {
      if (on_cancel)
        if (Reply reply = on_cancel(body)) return *reply;
      Bid* b = named("order_id");
      if (!b) return refused(404, "bid not found");
      b->state = cancel_state;
      return json(200, Json{{"affected_ids", Json{{"id", Json::array({b->id})}}}});
    }
    return refused(404, "not found");
  }
};

}  // namespace zorv::test

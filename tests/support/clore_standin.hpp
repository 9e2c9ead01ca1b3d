// A stateful stand-in of the Clore API for tests, answering under "/" + kCloreApiHost on the
// market relay's route (a sandbox run has one outbound base): the marketplace, each server's
// spot book, the account's orders with set_spot_price and cancel_order changing them, scripted
// answers that go first, and the exchange's Pearl ticker. Thread-safe.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

class CloreStandin {
 public:
  explicit CloreStandin(MarketRelay& relay) {
    relay.route("", "/" + std::string(kCloreApiHost) + "/",
                [this](const ScriptedServer::Request& r) { return answer(r); });
    relay.route("GET", "/" + std::string(kPearlTickerHost) + "/",
                [this](const ScriptedServer::Request&) {
                  std::lock_guard lock(mutex_);
                  return ScriptedServer::Response{ticker_status_, write_json(ticker_)};
                });
  }

  // The marketplace's "servers" list.
  void set_servers(Json servers) {
    std::lock_guard lock(mutex_);
    servers_ = std::move(servers);
  }
  // The "market" object of one server's spot book.
  void set_spot_book(int64_t server, Json market) {
    std::lock_guard lock(mutex_);
    spot_[server] = std::move(market);
  }
  void set_ticker(Json ticker, int status = 200) {
    std::lock_guard lock(mutex_);
    ticker_ = std::move(ticker);
    ticker_status_ = status;
  }
  // One row of my_orders; a row with the same "id" is replaced.
  void put_order(Json row) {
    std::lock_guard lock(mutex_);
    std::erase_if(orders_, [&](const Json& o) { return o.value("id", Json()) == row["id"]; });
    orders_.push_back(std::move(row));
  }
  Json orders() const {
    std::lock_guard lock(mutex_);
    return Json(orders_);
  }
  // The order ends on Clore's side (the host took the server back): it leaves my_orders.
  void end_order(int64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(orders_, [&](const Json& o) { return o.value("id", Json()) == Json(id); });
  }

  // ---- Clore's price-change rule for the order guard ----
  // A lowering larger than max_step, or sooner than every_secs after the last lowering of the
  // order, is refused with code 9 naming max_step and time_to_lowering (by the shared clock).
  void set_lowering_rule(double max_step, int64_t every_secs) {
    std::lock_guard lock(mutex_);
    lowering_rule_ = std::pair(max_step, every_secs);
  }
  // Called with the path of every request (after the host) before it is answered.
  void on_request(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }
  // Called with every create_order body and the orders listed before it is made, with the
  // stand-in's lock held (the hook must not call back into the stand-in).
  void on_create(std::function<void(const Json& body, const std::vector<Json>& listed)> hook) {
    std::lock_guard lock(mutex_);
    on_create_ = std::move(hook);
  }
  // ---- Wallets, create_order and the Kryptex worker list ----

  // The "wallets" list of /v1/wallets.
  void set_wallets(Json wallets) {
    std::lock_guard lock(mutex_);
    wallets_ = std::move(wallets);
  }
  // How create_order answers: accepted with "order_id" or "order.id" (or no id), the new order
  // listed after that many my_orders reads (never when negative); the order is made even when
  // the answer carries another HTTP status, another body or the connection closes unanswered.
  enum class IdForm { OrderId, OrderDotId, None };
  struct CreateAnswer {
    IdForm form = IdForm::OrderId;
    int list_after_reads = 0;
    int64_t next_id = 9001;
    int status = 200;
    bool close_unanswered = false;
    const char* body = nullptr;  // sent in place of the acceptance
  };
  void set_create(CreateAnswer answer) {
    std::lock_guard lock(mutex_);
    create_ = answer;
  }
  // Orders made and not listed yet are listed after that many more my_orders reads instead.
  void list_made_after(int reads) {
    std::lock_guard lock(mutex_);
    for (Waiting& w : waiting_) w.reads_left = reads;
  }
  // Orders made and not listed yet.
  size_t made_unlisted() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  // The Kryptex worker list ("results") under "/pool.kryptex.com/{coin}/api/v3/miner/workers/";
  // the card rates of every other Kryptex path.
  void serve_kryptex_workers(MarketRelay& relay) {
    relay.route(
        "GET", "/" + std::string(kKryptexPoolApiHost) + "/",
        [this](const ScriptedServer::Request& r) {
          std::lock_guard lock(mutex_);
          if (r.path.find("/api/v3/miner/workers/") == std::string::npos)
            return ScriptedServer::Response{
                200, R"({"algos":[{"ticker":"PRL","hashrate":1e9,"power":300,"revenue_usd":20}]})"};
          return ok(Json{{"results", workers_}});
        });
  }
  void set_workers(Json results) {
    std::lock_guard lock(mutex_);
    workers_ = std::move(results);
  }

  // Answers for the path (after the host, without the query) that go before the model's own,
  // one per request, in order.
  void script(const std::string& path, ScriptedServer::Response response) {
    std::lock_guard lock(mutex_);
    scripted_[path].push_back(std::move(response));
  }
  // Drops the answers still scripted for the path.
  void script_clear(const std::string& path) {
    std::lock_guard lock(mutex_);
    scripted_.erase(path);
  }
  // The requests of the model whose path (after the host) starts with the prefix.
  std::vector<ScriptedServer::Request> requests(const MarketRelay& relay,
                                                const std::string& prefix) const {
    std::vector<ScriptedServer::Request> out;
    const std::string full = "/" + std::string(kCloreApiHost) + prefix;
    for (const auto& r : relay.requests())
      if (r.path.starts_with(full)) out.push_back(r);
    return out;
  }

 private:
  static ScriptedServer::Response ok(Json body) { return {200, write_json(body)}; }

  ScriptedServer::Response answer(const ScriptedServer::Request& r) {
    std::lock_guard lock(mutex_);
    const std::string path = r.path.substr(kCloreApiHost.size() + 1);
    if (on_request_) on_request_(path);
    if (auto s = scripted_.find(path); s != scripted_.end() && !s->second.empty()) {
      ScriptedServer::Response response = std::move(s->second.front());
      s->second.pop_front();
      return response;
    }
    if (!r.header("auth")) return {401, R"({"code":3,"error":"no auth"})"};
    if (path == "/v1/marketplace") return ok(Json{{"code", 0}, {"servers", servers_}});
    if (path == "/v1/spot_marketplace") {
      const std::string id = r.query.starts_with("market=") ? r.query.substr(7) : "";
      for (const auto& [server, market] : spot_)
        if (std::to_string(server) == id) return ok(Json{{"code", 0}, {"market", market}});
      return ok(Json{{"code", 11}, {"error", "no such market"}});
    }
    if (path == "/v1/my_orders") {
      list_waiting();
      return ok(Json{{"code", 0}, {"orders", Json(orders_)}});
    }
    if (path == "/v1/wallets") return ok(Json{{"code", 0}, {"wallets", wallets_}});
    const Json body = parse_json(r.body).value_or(Json::object());
    if (path == "/v1/set_spot_price") {
      for (Json& o : orders_)
        if (body.is_object() && o.value("id", Json()) == body.value("order_id", Json())) {
          if (auto refused = refused_lowering(o, body)) return *refused;
          o["price"] = body.value("desired_price", Json());
          return ok(Json{{"code", 0}});
        }
      return ok(Json{{"code", 4}, {"error", "no such order"}});
    }
    if (path == "/v1/cancel_order") {
      const size_t before = orders_.size();
      std::erase_if(orders_, [&](const Json& o) {
        return body.is_object() && o.value("id", Json()) == body.value("id", Json());
      });
      return ok(before == orders_.size() ? Json{{"code", 4}, {"error", "no such order"}}
                                         : Json{{"code", 0}});
    }
    if (path == "/v1/create_order" && body.is_object()) return create(body);
    return {404, R"({"code":404})"};
  }

  ScriptedServer::Response create(const Json& body) {
    if (on_create_) on_create_(body, orders_);
    const int64_t id = create_.next_id++;
    waiting_.push_back(
        Waiting{create_.list_after_reads, Json{{"id", id},
                                               {"si", body.value("renting_server", Json())},
                                               {"spot", true},
                                               {"currency", "bitcoin"},
                                               {"price", body.value("spotprice", Json())},
                                               {"gpu_array", Json::array({"RTX 4090"})},
                                               {"ct", 0}}});
    list_waiting();
    Json answer{{"code", 0}};
    if (create_.form == IdForm::OrderId) answer["order_id"] = id;
    if (create_.form == IdForm::OrderDotId) answer["order"] = Json{{"id", id}};
    ScriptedServer::Response response{create_.status,
                                      create_.body ? create_.body : write_json(answer)};
    response.close_without_answer = create_.close_unanswered;
    return response;
  }
  // Orders made but not listed yet move into the list once their reads have passed.
  void list_waiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->reads_left < 0) {
        ++it;
      } else if (it->reads_left-- == 0) {
        orders_.push_back(std::move(it->row));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  struct Waiting {
    int reads_left = 0;
    Json row;
  };
  Json wallets_ = Json::array();
  CreateAnswer create_;
  std::vector<Waiting> waiting_;
  Json workers_ = Json::array();

  // The lowering rule (with the mutex held): the refusal, or none with the lowering noted.
  std::optional<ScriptedServer::Response> refused_lowering(const Json& order, const Json& body) {
    const double from = order.value("price", 0.0);
    const double to = body.value("desired_price", 0.0);
    if (!lowering_rule_ || !(to < from)) return std::nullopt;
    const auto [max_step, every] = *lowering_rule_;
    const int64_t now = now_unix();
    const std::string id = write_json(order.value("id", Json()));
    const auto last = last_lowering_.find(id);
    const int64_t wait = last == last_lowering_.end() ? 0 : every - (now - last->second);
    if (from - to > max_step + 1e-12 || wait > 0)
      return ok(Json{{"code", 9},
                     {"error", "price step too large"},
                     {"max_step", max_step},
                     {"time_to_lowering", wait > 0 ? wait : every}});
    last_lowering_[id] = now;
    return std::nullopt;
  }

  std::optional<std::pair<double, int64_t>> lowering_rule_;
  std::map<std::string, int64_t> last_lowering_;
  std::function<void(const std::string&)> on_request_;
  std::function<void(const Json&, const std::vector<Json>&)> on_create_;
  mutable std::mutex mutex_;
  Json servers_ = Json::array();
  std::map<int64_t, Json> spot_;
  std::vector<Json> orders_;
  std::map<std::string, std::deque<ScriptedServer::Response>> scripted_;
  Json ticker_ = Json::object();
  int ticker_status_ = 404;
};

// A free server of the marketplace list: one RTX 4090 mining bitcoin, priced usd_day a day (the
// BTC figure at 100,000 USD), reliable and rated.
inline Json clore_free_server(int64_t id, double usd_day) {
  return Json{{"id", id},
              {"rented", false},
              {"gpu_array", Json::array({"RTX 4090"})},
              {"allowed_coins", Json::array({"bitcoin"})},
              {"price", Json{{"original_usd", Json{{"bitcoin", Json{{"spot", usd_day}}}}},
                             {"spot", Json{{"bitcoin", usd_day / 100'000}}}}},
              {"reliability", 0.99},
              {"specs", Json{{"net", Json{{"cc", "DE"}}}}},
              {"rating", Json{{"avg", 4.5}}}};
}

// Everything auto-rent needs to rent the servers: each listed free with an empty spot book, a
// bitcoin balance, a worker with shares, the BTC price, and Clore live in the folder.
inline void serve_rentable_servers(MarketRelay& relay, CloreStandin& clore,
                                   const std::string& folder, Json servers) {
  clore.serve_kryptex_workers(relay);
  clore.set_workers(*parse_json(R"([{"worker":"cloreai","avg_hashrate_30m":1e9}])"));
  relay.route("GET", "/" + std::string(kBlockExplorerHost) + "/api/v1/prices",
              [](const ScriptedServer::Request&) {
                return ScriptedServer::Response{200, R"({"USD":100000})"};
              });
  write_text(folder + "/zorv_markets.json", R"({"clore":"live"})");
  for (const Json& server : servers)
    clore.set_spot_book(server["id"].get<int64_t>(),
                        *parse_json(R"({"currency_rates_in_usd":{"bitcoin":100000},
      "offers":[]})"));
  clore.set_servers(std::move(servers));
  clore.set_wallets(*parse_json(R"([{"name":"bitcoin","balance":0.01}])"));
}

}  // namespace zorv::test

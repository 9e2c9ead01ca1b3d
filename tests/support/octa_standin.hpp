// A stand-in OctaSpace account on a MarketRelay's (or scripted server's) routes: the sessions,
// the balance, the node offers, the rental POST (which adds a starting session with no prices
// yet, unless `withhold` keeps it off the list) and the stops; beside it the Kryptex pool's PRL
// and XMR worker lists, its per-card rows and XMR pool information, the XMR ticker and the block
// explorer's BTC price. A test sets how each money action is answered (late, twice, garbled, not
// at all) and reads what it was sent. Thread-safe under one lock.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "platform/json.hpp"
#include "support/scripted_server.hpp"

namespace zorv::test {

inline const std::string kOctaApi = "/" + std::string(kOctaSpaceApiHost);

class OctaStandin {
 public:
  struct Sent {
    std::string method;
    std::string path;  // after the host
    Json body;
  };
  // An answer that replaces the normal one; `apply` still carries out the action.
  struct Fault {
    ScriptedServer::Response response;
    bool apply = false;
  };
  using FaultHook = std::function<std::optional<Fault>(const Sent&)>;

  template <class Server>
  explicit OctaStandin(Server& server) {
    server.route("", kOctaApi, [this](const ScriptedServer::Request& r) { return serve(r); });
    server.route("GET", "/" + std::string(kKryptexPoolApiHost),
                 [this](const ScriptedServer::Request& r) { return pool(r); });
    server.route("GET", "/" + std::string(kBlockExplorerHost) + "/api/v1/prices",
                 [this](const ScriptedServer::Request&) {
                   std::lock_guard guard(mutex);
                   return ScriptedServer::Response{200, write_json(Json{{"USD", btc_usd}})};
                 });
    server.route("GET", "/" + std::string(kXmrTickerHost), [](const ScriptedServer::Request&) {
      return ScriptedServer::Response{
          200, R"({"error":[],"result":{"XXMRZUSD":{"c":["150.0","0.1"]}}})"};
    });
  }

  // The account; change under lock() while a run goes on.
  std::mutex mutex;
  std::vector<Json> sessions;  // in list order
  Json balance = 50'000'000;   // millionths of a USD
  std::vector<Json> nodes;     // the offer list
  bool withhold = false;       // an accepted rental never shows among the sessions
  int next_session = 1;
  FaultHook fault;
  std::map<std::string, double> prl_workers;  // worker name -> 30-minute average
  std::map<std::string, double> xmr_workers;
  std::map<std::string, Json> card_rows;  // model key -> `algos`
  double btc_usd = 95'000;
  std::vector<Sent> sent;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }

  static ScriptedServer::Response no_answer() {
    ScriptedServer::Response r;
    r.close_without_answer = true;
    return r;
  }

  // A node offer at that hourly price (USD), base price only.
  static Json node(std::string number, std::vector<std::string> models, double usd_hour,
                   double min_rent_minutes = 0) {
    Json gpus = Json::array();
    for (std::string& m : models) gpus.push_back(Json{{"model", std::move(m)}});
    return Json{{"node_number", std::move(number)},
                {"gpus", std::move(gpus)},
                {"base_price", usd_hour * 1e6},
                {"storage_price", 0},
                {"traffic_price", 0},
                {"min_rent_minutes", min_rent_minutes}};
  }

  // An own session as the list shows it, running on that node.
  static Json session(std::string uuid, std::string node, std::string worker,
                      std::string status = "ready", double usd_hour = 1.0,
                      std::string model = "NVIDIA GeForce RTX 4090") {
    return Json{{"uuid", std::move(uuid)},
                {"node_number", std::move(node)},
                {"status", std::move(status)},
                {"charge_amount", 0},
                {"base_price", usd_hour * 1e6},
                {"storage_price", 0},
                {"traffic_price", 0},
                {"envs", {{"ZORV_RENTAL", "zorv-octa-" + worker}, {"ZORV_MINER", "srb 3.9"}}},
                {"node_hw", {{"gpus", Json::array({Json{{"model", std::move(model)}}})}}}};
  }

  size_t count(std::string_view method, std::string_view path_prefix) {
    std::lock_guard guard(mutex);
    size_t n = 0;
    for (const Sent& s : sent)
      if (s.method == method && s.path.starts_with(path_prefix)) ++n;
    return n;
  }
  size_t stops() {
    std::lock_guard guard(mutex);
    size_t n = 0;
    for (const Sent& s : sent) n += s.method == "POST" && s.path.ends_with("/stop");
    return n;
  }
  std::optional<Sent> last(std::string_view method, std::string_view path) {
    std::lock_guard guard(mutex);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->method == method && it->path == path) return *it;
    return std::nullopt;
  }

 private:
  static ScriptedServer::Response ok(const Json& body) { return {200, write_json(body)}; }

  ScriptedServer::Response serve(const ScriptedServer::Request& r) {
    std::lock_guard guard(mutex);
    Sent s{r.method, r.path.substr(kOctaApi.size()),
           r.body.empty() ? Json() : parse_json(r.body).value_or(Json("<garbled>"))};
    sent.push_back(s);
    std::optional<Fault> f = fault ? fault(s) : std::nullopt;
    if (f && !f->apply) return f->response;
    ScriptedServer::Response normal = act(s);
    return f ? f->response : normal;
  }

  ScriptedServer::Response act(const Sent& s) {
    if (s.method == "GET" && s.path == "/sessions") return ok(Json(sessions));
    if (s.method == "GET" && s.path == "/accounts/balance") return ok(Json{{"balance", balance}});
    if (s.method == "GET" && s.path == "/services/compute") return ok(Json(nodes));
    if (s.method == "POST" && s.path == "/services/compute") {
      const std::string id = "os-" + std::to_string(next_session++);
      if (!withhold) {
        Json gpus = Json::array();
        for (const Json& n : nodes)
          if (s.body.is_object() && n["node_number"] == s.body.value("node_number", Json()))
            gpus = n["gpus"];
        // A session still starting shows no prices yet.
        sessions.push_back(Json{{"uuid", id},
                                {"node_number", s.body.value("node_number", Json())},
                                {"status", "starting"},
                                {"base_price", 0},
                                {"storage_price", 0},
                                {"traffic_price", 0},
                                {"envs", s.body.value("envs", Json::object())},
                                {"node_hw", {{"gpus", gpus}}}});
      }
      return {201, write_json(Json{{"uuid", id}})};
    }
    if (s.method == "POST" && s.path.starts_with("/services/") && s.path.ends_with("/stop")) {
      const std::string id = s.path.substr(10, s.path.size() - 15);
      const size_t before = sessions.size();
      std::erase_if(sessions, [&](const Json& e) { return e.value("uuid", "") == id; });
      if (sessions.size() == before) return {404, R"({"message":"no such session"})"};
      return ok(Json{{"ok", true}});
    }
    return {404, R"({"message":"no such route"})"};
  }

  ScriptedServer::Response pool(const ScriptedServer::Request& r) {
    std::lock_guard guard(mutex);
    const std::string host = "/" + std::string(kKryptexPoolApiHost);
    const std::string card_prefix = host + "/api/v1/device/gpu/";
    if (r.path.starts_with(card_prefix)) {
      const auto rows = card_rows.find(r.path.substr(card_prefix.size()));
      if (rows == card_rows.end()) return {404, R"({"detail":"unknown"})"};
      return ok(Json{{"algos", rows->second}});
    }
    if (r.path == host + "/xmr/api/v1/pool/info")
      return ok(Json{{"ticker", "xmr"}, {"estimated_profit_day", 1e-7}, {"fee", 0.01}});
    const auto list = [](const std::map<std::string, double>& workers) {
      Json results = Json::array();
      for (const auto& [name, rate] : workers)
        results.push_back(Json{{"worker", name}, {"avg_hashrate_30m", rate}});
      return ok(Json{{"results", results}});
    };
    if (r.path.starts_with(host + "/prl/api/v3/miner/workers/")) return list(prl_workers);
    if (r.path.starts_with(host + "/xmr/api/v3/miner/workers/")) return list(xmr_workers);
    return {404, R"({"detail":"not found"})"};
  }
};

}  // namespace zorv::test

// What every GPU-venue stand-in serves beside its venue: the Kryptex pool's PRL and XMR worker
// lists, its per-card rows and XMR pool information, the XMR ticker and the block explorer's BTC
// price, under the one lock the venue's own routes take. A venue stand-in derives from it.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/hosts.hpp"
#include "platform/json.hpp"
#include "support/scripted_server.hpp"

namespace zorv::test {

// An answer that replaces the normal one; `apply` still carries out the action.
struct StandinFault {
  ScriptedServer::Response response;
  bool apply = false;
};

// A request body as a stand-in records it: null when empty, "<garbled>" when no JSON.
inline Json sent_body(const std::string& body) {
  return body.empty() ? Json() : parse_json(body).value_or(Json("<garbled>"));
}

// The fault hook's answer in place of the normal one; the action still runs when it asks.
template <class Sent, class Hook, class Act>
ScriptedServer::Response answer_with_fault(const Hook& fault, const Sent& s, Act&& act) {
  std::optional<StandinFault> f = fault ? fault(s) : std::nullopt;
  if (f && !f->apply) return f->response;
  ScriptedServer::Response normal = act(s);
  return f ? f->response : normal;
}

// An answer the stand-in never gives: the connection closes first.
inline ScriptedServer::Response standin_no_answer() {
  ScriptedServer::Response r;
  r.close_without_answer = true;
  return r;
}

class PoolFeedsStandin {
 public:
  std::mutex mutex;
  std::map<std::string, double> prl_workers;  // worker name -> 30-minute average
  std::map<std::string, double> xmr_workers;
  std::map<std::string, Json> card_rows;  // model key -> `algos`
  double btc_usd = 95'000;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }

  static ScriptedServer::Response no_answer() { return standin_no_answer(); }

 protected:
  template <class Server>
  void route_pool_feeds(Server& server) {
    server.route("GET", "/" + std::string(kKryptexPoolApiHost),
                 [this](const ScriptedServer::Request& r) { return pool(r); });
    server.route("", "/" + std::string(kXmrTickerHost), [](const ScriptedServer::Request&) {
      return ScriptedServer::Response{
          200, R"({"error":[],"result":{"XXMRZUSD":{"c":["150.0","0.1"]}}})"};
    });
    server.route("GET", "/" + std::string(kBlockExplorerHost) + "/api/v1/prices",
                 [this](const ScriptedServer::Request&) {
                   std::lock_guard guard(mutex);
                   return ScriptedServer::Response{200, write_json(Json{{"USD", btc_usd}})};
                 });
  }

 private:
  static ScriptedServer::Response json_answer(const Json& body) { return {200, write_json(body)}; }

  ScriptedServer::Response pool(const ScriptedServer::Request& r) {
    std::lock_guard guard(mutex);
    const std::string host = "/" + std::string(kKryptexPoolApiHost);
    const std::string card_prefix = host + "/api/v1/device/gpu/";
    if (r.path.starts_with(card_prefix)) {
      const auto rows = card_rows.find(r.path.substr(card_prefix.size()));
      if (rows == card_rows.end()) return {404, R"({"detail":"unknown"})"};
      return json_answer(Json{{"algos", rows->second}});
    }
    if (r.path == host + "/xmr/api/v1/pool/info")
      return json_answer(Json{{"ticker", "xmr"}, {"estimated_profit_day", 1e-7}, {"fee", 0.01}});
    const auto list = [](const std::map<std::string, double>& workers) {
      Json results = Json::array();
      for (const auto& [name, rate] : workers)
        results.push_back(Json{{"worker", name}, {"avg_hashrate_30m", rate}});
      return json_answer(Json{{"results", results}});
    };
    if (r.path.starts_with(host + "/prl/api/v3/miner/workers/")) return list(prl_workers);
    if (r.path.starts_with(host + "/xmr/api/v3/miner/workers/")) return list(xmr_workers);
    return {404, R"({"detail":"not found"})"};
  }
};

}  // namespace zorv::test

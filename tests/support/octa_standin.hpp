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
#include "support/late_listing.hpp"
#include "support/pool_feeds_standin.hpp"
#include "support/scripted_server.hpp"

namespace zorv::test {

inline const std::string kOctaApi = "/" + std::string(kOctaSpaceApiHost);

class OctaStandin : public PoolFeedsStandin {
 public:
  struct Sent {
    std::string method;
    std::string path;  // after the host
    Json body;
  };
  using Fault = StandinFault;
  using FaultHook = std::function<std::optional<Fault>(const Sent&)>;

  template <class Server>
  explicit OctaStandin(Server& server) {
    server.route("", kOctaApi, [this](const ScriptedServer::Request& r) { return serve(r); });
    route_pool_feeds(server);
  }

  // The account; change under lock() while a run goes on.
  std::vector<Json> sessions;  // in list order
  Json balance = 50'000'000;   // millionths of a USD
  std::vector<Json> nodes;     // the offer list
  bool withhold = false;       // an accepted rental never shows among the sessions
  LateListing late;            // an accepted rental shows among the sessions only after a while
  int next_session = 1;
  FaultHook fault;
  std::vector<Sent> sent;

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
    Sent s{r.method, r.path.substr(kOctaApi.size()), sent_body(r.body)};
    sent.push_back(s);
    return answer_with_fault(fault, s, [this](const Sent& req) { return act(req); });
  }

  ScriptedServer::Response act(const Sent& s) {
    if (s.method == "GET" && s.path == "/sessions") {
      Json listed = Json::array();
      for (const Json& e : sessions)
        if (!late.hidden(e.value("uuid", ""))) listed.push_back(e);
      late.listed();
      return ok(listed);
    }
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
        late.made(id);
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
};

}  // namespace zorv::test

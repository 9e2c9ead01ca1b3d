// A stand-in Vast account on a MarketRelay's (or scripted server's) routes: the instance list in
// pages of 25 with a `next_token`, the offer search (by card name, total price and limit, and
// refused with 429 past a number of searches a minute when a test sets one), the credit, the asks
// (rental creates), the bid-price change, the start request and the destroy; beside it the Kryptex
// pool's worker list and per-card rows and the block explorer's BTC price. A test sets how each
// money action is answered (late, twice, garbled, no answer) and reads what it was sent.
// Thread-safe under one lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/late_listing.hpp"
#include "support/pool_feeds_standin.hpp"
#include "support/scripted_server.hpp"
#include "support/vast_search_answer.hpp"

namespace zorv::test {

inline const std::string kVastApi = "/" + std::string(kVastApiHost);

class VastStandin {
 public:
  struct Sent {
    std::string method;
    std::string path;  // after the host, without the query
    std::string query;
    Json body;
    std::string auth;  // the Authorization header, "" without one
  };
  using Fault = StandinFault;
  using FaultHook = std::function<std::optional<Fault>(const Sent&)>;

  template <class Server>
  explicit VastStandin(Server& server) {
    server.route("", kVastApi, [this](const ScriptedServer::Request& r) { return serve(r); });
    server.route("GET", "/" + std::string(kKryptexPoolApiHost),
                 [this](const ScriptedServer::Request& r) { return pool(r); });
    server.route("GET", "/" + std::string(kBlockExplorerHost) + "/api/v1/prices",
                 [this](const ScriptedServer::Request&) {
                   std::lock_guard guard(mutex);
                   return ScriptedServer::Response{200, write_json(Json{{"USD", btc_usd}})};
                 });
  }

  // The account; change under lock() while a run goes on.
  std::mutex mutex;
  std::vector<Json> instances;  // in list order
  LateListing late;             // a made rental shows in the list only after a while (by id)
  Json credit = 20.0;
  size_t page_size = 25;
  std::optional<size_t> failing_page;  // answered 500 (0 is the first page)
  std::map<int64_t, Json> asks;        // offer id -> the instance it makes
  std::vector<Json> offers;            // the market the offer searches pick from
  // Searches past this many in the last 60 s of real time are answered 429, as Vast's limit per
  // address; refused_searches counts them.
  std::optional<size_t> searches_per_minute;
  size_t refused_searches = 0;
  int64_t next_contract = 90'000;
  FaultHook fault;
  std::map<std::string, double> workers;  // worker name -> 30-minute average
  int workers_status = 200;               // anything else: the list answers only that
  std::map<std::string, Json> card_rows;  // model key -> `algos`
  double btc_usd = 95'000;
  std::vector<Sent> sent;

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex); }

  // The connection closes after the request, with no answer at all.
  static ScriptedServer::Response no_answer() { return standin_no_answer(); }

  // An own instance as the list shows it.
  static Json instance(int64_t id, std::string label, std::string status = "running",
                       std::string gpu = "RTX 4090", int64_t machine = 0) {
    return Json{{"id", id},
                {"label", std::move(label)},
                {"actual_status", std::move(status)},
                {"intended_status", "running"},
                {"gpu_name", std::move(gpu)},
                {"num_gpus", 1},
                {"machine_id", machine == 0 ? id + 1000 : machine},
                {"dph_total", 0.3},
                {"dph_base", 0.28},
                {"min_bid", 0.2},
                {"is_bid", false},
                {"start_date", 1767225600.0},
                {"geolocation", "Berlin, DE"},
                {"host_id", 7},
                {"search", Json{{"diskHour", 0.002}}}};
  }

  size_t count(std::string_view method, std::string_view path_prefix) {
    std::lock_guard guard(mutex);
    size_t n = 0;
    for (const Sent& s : sent)
      if (s.method == method && s.path.starts_with(path_prefix)) ++n;
    return n;
  }

 private:
  static ScriptedServer::Response ok(Json body) { return {200, write_json(body)}; }

  static std::optional<int64_t> id_in(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string rest(path.substr(prefix.size()));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoll(rest);
  }

  ScriptedServer::Response serve(const ScriptedServer::Request& r) {
    std::lock_guard guard(mutex);
    Sent s{r.method, r.path.substr(kVastApi.size()), r.query, sent_body(r.body),
           r.header("authorization").value_or("")};
    sent.push_back(s);
    return answer_with_fault(fault, s, [this](const Sent& req) { return act(req); });
  }

  ScriptedServer::Response act(const Sent& s) {
    if (s.method == "GET" && s.path == "/api/v1/instances/") {
      size_t from = 0;
      if (s.query.starts_with("after_token=t")) from = std::stoul(s.query.substr(13));
      if (failing_page && from / page_size == *failing_page) return {500, R"({"msg":"boom"})"};
      std::vector<Json> listed;
      for (const Json& i : instances)
        if (!late.hidden(write_json(i.value("id", Json())))) listed.push_back(i);
      // A read counts once, at its first page.
      if (from == 0) late.listed();
      Json page = Json::array();
      for (size_t i = from; i < listed.size() && i < from + page_size; ++i)
        page.push_back(listed[i]);
      const size_t end = from + page_size;
      return ok(Json{
          {"success", true},
          {"instances", page},
          {"next_token", end < listed.size() ? Json("t" + std::to_string(end)) : Json(nullptr)}});
    }
    if (s.method == "POST" && s.path == "/api/v0/bundles/") {
      if (searches_per_minute) {
        const auto now = std::chrono::steady_clock::now();
        while (!search_times_.empty() && now - search_times_.front() >= std::chrono::seconds(60))
          search_times_.pop_front();
        if (search_times_.size() >= *searches_per_minute) {
          ++refused_searches;
          return {429, R"({"error":"too_many_requests","msg":"slow down"})"};
        }
        search_times_.push_back(now);
      }
      return ok(vast_search_answer(s.body, offers));
    }
    if (s.method == "GET" && s.path == "/api/v0/users/current/")
      return ok(Json{{"credit", credit}});
    if (s.method == "PUT") {
      if (auto offer = id_in(s.path, "/api/v0/asks/")) {
        const auto ask = asks.find(*offer);
        if (ask == asks.end()) return {400, R"({"error":"no_such_ask","msg":"offer is gone"})"};
        Json made = ask->second;
        made["id"] = next_contract;
        if (s.body.is_object() && s.body.contains("label")) made["label"] = s.body["label"];
        instances.push_back(made);
        late.made(std::to_string(next_contract));
        return ok(Json{{"success", true}, {"new_contract", next_contract++}});
      }
      if (auto id = id_in(s.path, "/api/v0/instances/bid_price/")) {
        for (Json& i : instances)
          if (i["id"] == *id && s.body.is_object() && s.body.contains("price"))
            i["dph_base"] = s.body["price"];
        return ok(Json{{"success", true}});
      }
      if (auto id = id_in(s.path, "/api/v0/instances/")) {
        for (Json& i : instances)
          if (i["id"] == *id) i["intended_status"] = "running";
        return ok(Json{{"success", true}});
      }
    }
    if (s.method == "DELETE")
      if (auto id = id_in(s.path, "/api/v0/instances/")) {
        std::erase_if(instances, [&](const Json& i) { return i["id"] == *id; });
        return ok(Json{{"success", true}});
      }
    return {404, R"({"detail":"not found"})"};
  }

  std::deque<std::chrono::steady_clock::time_point> search_times_;

  ScriptedServer::Response pool(const ScriptedServer::Request& r) {
    std::lock_guard guard(mutex);
    const std::string card_prefix = "/" + std::string(kKryptexPoolApiHost) + "/api/v1/device/gpu/";
    if (r.path.starts_with(card_prefix)) {
      const auto rows = card_rows.find(r.path.substr(card_prefix.size()));
      if (rows == card_rows.end()) return {404, R"({"detail":"unknown"})"};
      return ok(Json{{"algos", rows->second}});
    }
    if (r.path.find("/api/v3/miner/workers/") != std::string::npos) {
      if (workers_status != 200) return {workers_status, R"({"detail":"down"})"};
      Json results = Json::array();
      for (const auto& [name, rate] : workers)
        results.push_back(Json{{"worker", name}, {"avg_hashrate_30m", rate}});
      return ok(Json{{"results", results}});
    }
    return {404, R"({"detail":"not found"})"};
  }
};

// One RTX 4090 offer the pool values far above its price, on the board after a sweep.
inline void profitable_vast_offer(VastStandin& vast) {
  auto guard = vast.lock();
  vast.offers = {Json{{"id", 555},
                      {"machine_id", 1555},
                      {"host_id", 9},
                      {"gpu_name", "RTX 4090"},
                      {"num_gpus", 1},
                      {"dph_base", 0.05},
                      {"dph_total", 0.05},
                      {"min_bid", 0.05},
                      {"reliability2", 0.995},
                      {"verification", "verified"},
                      {"dlperf", 10},
                      {"geolocation", "Austin, US"}}};
  vast.card_rows[*gpu_model_slug("RTX 4090")] = pearl_card_rows();
  vast.asks[555] = VastStandin::instance(0, "", "loading", "RTX 4090", 1555);
}

// The environment of a live Vast run with the key: auto-rent on, no hashrate or staying-power
// floor, mining Pearl, the miners' digests and the NiceHash keys; extra wins on clashes.
inline std::map<std::string, std::string> vast_live_run_env(
    const MarketRelay& relay, const std::string& key,
    std::map<std::string, std::string> extra = {}) {
  extra.insert({{"ZORV_CLORE_COIN", "PRL"},
                {"ZORV_VAST_AUTORENT", "1"},
                {"ZORV_VAST_MIN_RENTAL_THS", "0"},
                {"ZORV_VAST_MIN_STAY_PCT", "0"},
                {"NH_API_KEY", "key"},
                {"NH_API_SECRET", "secret"},
                {"NH_ORG_ID", "org"},
                {"DRY_RUN", "0"},
                {"ZORV_VAST_KEY", key}});
  add_miner_digests(extra);
  return gpu_venue_run_env(relay, 3000, std::move(extra));
}

}  // namespace zorv::test

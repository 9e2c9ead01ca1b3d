// Stand-ins of SaladCloud, OctaSpace, the XMR ticker and the Kryptex XMR pool information on the
// market relay's routes, with knobs that turn one host's answers into a 400, a 429, a plain-text
// 500 or a body of an exact size. Thread-safe.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/hosts.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"

namespace zorv::test {

inline const std::string kSaladGroupsPath =
    "/api/public/organizations/acme/projects/farm/containers";

// A valid JSON object of exactly size bytes (at least 16).
inline std::string json_of_size(size_t size) {
  const std::string head = R"({"items":[],"p":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

class RentalStandin {
 public:
  enum class Mode { kNormal, k400, k429, kPlain500, kSized };

  explicit RentalStandin(MarketRelay& relay) {
    relay.route("", "/" + std::string(kSaladApiHost),
                [this](const ScriptedServer::Request& r) { return salad(r); });
    relay.route("", "/" + std::string(kOctaSpaceApiHost),
                [this](const ScriptedServer::Request& r) { return octa(r); });
    relay.route("", "/" + std::string(kXmrTickerHost),
                [this](const ScriptedServer::Request& r) { return answer(r, xmr_, ticker_); });
    relay.route("GET", "/" + std::string(kKryptexPoolApiHost) + "/xmr/api/v1/pool/info",
                [this](const ScriptedServer::Request& r) { return answer(r, xmr_, pool_); });
  }

  // Every answer of that stand-in from now on; kSized answers 200 with a body of size bytes.
  void salad_mode(Mode m, size_t size = 0) { set(salad_, m, size); }
  void octa_mode(Mode m, size_t size = 0) { set(octa_, m, size); }
  void xmr_mode(Mode m) { set(xmr_, m, 0); }
  void set_ticker(std::string body) { put(ticker_, std::move(body)); }
  void set_pool(std::string body) { put(pool_, std::move(body)); }
  // 404 to stops of this group or session.
  void gone(std::string name) { put(gone_, std::move(name)); }

 private:
  struct Knob {
    std::atomic<Mode> mode{Mode::kNormal};
    std::atomic<size_t> size{0};
  };
  static void set(Knob& k, Mode m, size_t size) {
    k.size.store(size);
    k.mode.store(m);
  }
  void put(std::string& slot, std::string value) {
    std::lock_guard lock(mutex_);
    slot = std::move(value);
  }
  std::string get(const std::string& slot) {
    std::lock_guard lock(mutex_);
    return slot;
  }

  ScriptedServer::Response answer(const ScriptedServer::Request&, Knob& knob,
                                  const std::string& normal) {
    switch (knob.mode.load()) {
      case Mode::k400:
        return {400, R"({"detail":"bad request","title":"Bad"})"};
      case Mode::k429:
        return {429, R"({"title":"Too Many Requests"})"};
      case Mode::kPlain500:
        return {500, "Internal Server Error", "text/plain"};
      case Mode::kSized:
        return {200, json_of_size(knob.size.load())};
      case Mode::kNormal:
        break;
    }
    return {200, get(normal)};
  }

  ScriptedServer::Response salad(const ScriptedServer::Request& r) {
    const std::string path = r.path.substr(1 + kSaladApiHost.size());
    if (salad_.mode.load() != Mode::kNormal) return answer(r, salad_, {});
    if (path.ends_with("/stop") || r.method == "DELETE") {
      const std::string g = path.substr(kSaladGroupsPath.size() + 1);
      if (g.starts_with(get(gone_) + "/") || g == get(gone_)) return {404, R"({"title":"gone"})"};
      return {202, ""};
    }
    if (path.ends_with("/instances"))
      return {200, R"({"instances":[{"state":"creating"},{"state":"running",)"
                   R"("machine_id":"m-1","update_time":"2027-01-15T08:00:00Z"}]})"};
    if (path.ends_with("/gpu-classes"))
      return {200, R"({"items":[{"id":"0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11",)"
                   R"J("name":"RTX 4090 (24 GB)","gpu_count":1,)J"
                   R"("prices":[{"priority":"high","price":"0.30"},{"priority":"batch",)"
                   R"("price":0.18}]}]})"};
    if (path == kSaladGroupsPath && r.method == "GET") return {200, groups()};
    return {404, R"({"detail":"no such route"})"};
  }

  static std::string groups() {
    auto own = [](std::string tag, std::string status) {
      return Json{{"name", "zorv-" + tag},
                  {"priority", "batch"},
                  {"create_time", "2027-01-15T07:59:00Z"},
                  {"current_state", {{"status", status}}},
                  {"container",
                   {{"environment_variables",
                     {{"ZORV_RENTAL", "zorv-salad-" + tag},
                      {"ZORV_MINER", "srb 2.9"},
                      {"ZORV_PRICE_USD_HOUR", "0.18"}}},
                    {"resources",
                     {{"gpu_classes", Json::array({"0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11"})}}}}}};
    };
    Json foreign = {{"name", "myjob"},
                    {"current_state", {{"status", "running"}}},
                    {"container", {{"environment_variables", {{"ZORV_RENTAL", "zorv-salad-x"}}}}}};
    return write_json(Json{{"items", Json::array({own("s1a2b3c4d05", "running"), foreign,
                                                  own("s9e8d7c6b05", "stopped")})}});
  }

  ScriptedServer::Response octa(const ScriptedServer::Request& r) {
    const std::string path = r.path.substr(1 + kOctaSpaceApiHost.size());
    if (octa_.mode.load() != Mode::kNormal) return answer(r, octa_, {});
    if (path.starts_with("/services/") && path.ends_with("/stop")) {
      if (path == "/services/" + get(gone_) + "/stop") return {404, R"({"message":"gone"})"};
      return {200, R"({"ok":true})"};
    }
    if (path == "/sessions")
      return {200, R"([{"uuid":"sess-1","node_number":"n-7","status":"ready",)"
                   R"("started_at":1999,"charge_amount":2500000,"base_price":1000000,)"
                   R"("storage_price":500,"traffic_price":0,"envs":{"ZORV_RENTAL":)"
                   R"("zorv-octa-w1","ZORV_MINER":"srb 2.9"},"node_hw":{"gpus":[{"model":)"
                   R"("NVIDIA GeForce RTX 4090"}]}},{"uuid":"theirs","envs":{}}])"};
    if (path == "/accounts/balance") return {200, R"({"balance":-2000000})"};
    if (path == "/services/compute")
      return {200, R"([{"node_number":"n-9","gpus":[{"model":"RTX 3090"},{"model":"RTX 3090"}],)"
                   R"("base_price":"900000","storage_price":0,"traffic_price":0,)"
                   R"("min_rent_minutes":60}])"};
    return {404, R"({"message":"no such route"})"};
  }

  Knob salad_, octa_, xmr_;
  std::mutex mutex_;
  std::string ticker_ = R"({"error":[],"result":{"XXMRZUSD":{"c":["150.0","0.1"]}}})";
  std::string pool_ = R"({"ticker":"xmr","estimated_profit_day":1e-7,"fee":0.01})";
  std::string gone_ = "\x01";
};

}  // namespace zorv::test

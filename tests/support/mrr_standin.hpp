// A stand-in MiningRigRentals API v2 on a MarketRelay's routes: one listed rig, the account's
// rentals, balance and pool profile, and the rental itself. It refuses a request not signed with
// the key "key" and the secret "secret"; a test sets how the rental and the re-check answer.
// Thread-safe: the relay's threads and the test share it under one lock.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/hosts.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/late_listing.hpp"
#include "support/market_relay.hpp"

namespace zorv::test {

inline const std::string kMrrApi = "/" + std::string(kMrrApiHost) + "/api/v2";

// 10 PH/s delivering 95 %, priced at 0.00000001 BTC per TH a day: 24 h cost 10,000 sats.
inline Json mrr_listed_rig(int64_t id = 123) {
  Json rig = parse_json(R"({"id":123,"name":"big","type":"sha256ab","minhours":3,"maxhours":48,
    "status":{"status":"available","rented":false},
    "price":{"type":"th","BTC":{"price":"0.00000001","enabled":true}},
    "hashrate":{"advertised":{"hash":10,"type":"ph"},"last_5min":{"hash":9.5,"type":"ph"},
                "last_15min":{"hash":9.8,"type":"ph"},"last_30min":{"hash":10,"type":"ph"}}})")
                 .value();
  rig["id"] = id;
  return rig;
}

// A rental of that rig as GET /rental lists it.
inline Json mrr_rental(int64_t id, int64_t start, int64_t end, double average_ph = 10,
                       int64_t rig = 123) {
  return Json{{"id", id},
              {"rig", Json{{"id", rig}, {"name", "big"}}},
              {"length", 24},
              {"price", Json{{"paid", "0.0001"}}},
              {"start", start},
              {"end", end},
              {"hashrate", Json{{"advertised", Json{{"hash", 10}, {"type", "ph"}}},
                                {"average", Json{{"hash", average_ph}, {"type", "ph"}}}}}};
}

inline ScriptedServer::Response mrr_json_answer(const Json& body, int status = 200) {
  return ScriptedServer::Response{status, write_json(body)};
}

class MrrStandin {
 public:
  using Handler = std::function<ScriptedServer::Response(const ScriptedServer::Request&)>;

  explicit MrrStandin(MarketRelay& relay) {
    relay.route(
        "GET", kMrrApi + "/rig", guarded([this](const ScriptedServer::Request& r) {
          std::lock_guard lock(mutex);
          Json records = Json::array();
          if (r.query.find("rented=true") == std::string::npos &&
              r.query.find("type=sha256ab") != std::string::npos)
            records = rigs;
          return mrr_json_answer(
              Json{{"success", true}, {"data", {{"records", records}, {"total", records.size()}}}});
        }));
    relay.route("GET", kMrrApi + "/rig/", guarded([this](const ScriptedServer::Request& r) {
                  std::lock_guard lock(mutex);
                  if (recheck) return recheck(r);
                  return mrr_json_answer(Json{{"success", true}, {"data", rigs.at(0)}});
                }));
    relay.route("GET", kMrrApi + "/rental", guarded([this](const ScriptedServer::Request& r) {
                  std::lock_guard lock(mutex);
                  if (rentals_answer) return rentals_answer(r);
                  Json listed = Json::array();
                  for (const Json& e : rentals)
                    if (!late.hidden(write_json(e.value("id", Json())))) listed.push_back(e);
                  late.listed();
                  return mrr_json_answer(Json{{"success", true}, {"data", {{"rentals", listed}}}});
                }));
    relay.route(
        "PUT", kMrrApi + "/rental", guarded([this](const ScriptedServer::Request& r) {
          Handler handler;
          {
            std::lock_guard lock(mutex);
            handler = put;
          }
          if (handler) return handler(r);
          return mrr_json_answer(
              Json{{"success", true}, {"data", {{"id", 9001}, {"price", {{"paid", "0.0001"}}}}}});
        }));
    relay.route("GET", kMrrApi + "/account/balance",
                guarded([this](const ScriptedServer::Request&) {
                  std::lock_guard lock(mutex);
                  return mrr_json_answer(
                      Json{{"success", true}, {"data", {{"BTC", {{"confirmed", balance}}}}}});
                }));
    relay.route(
        "GET", kMrrApi + "/account/profile", guarded([](const ScriptedServer::Request&) {
          return mrr_json_answer(Json{{"success", true}, {"data", Json::array({{{"id", 42}}})}});
        }));
  }

  // Change them under the lock while a run goes on.
  std::mutex mutex;
  Json rigs = Json::array({mrr_listed_rig()});
  Json rentals = Json::array();
  Json balance = "0.01";
  Handler put;  // called without the lock held
  Handler recheck;
  Handler rentals_answer;
  LateListing late;  // by the rental id's JSON text; a test's put hook calls late.made
  int bad_signatures = 0;

 private:
  bool signed_right(const ScriptedServer::Request& r) const {
    std::string endpoint = r.path.substr(kMrrApi.size());
    while (endpoint.ends_with('/')) endpoint.pop_back();
    const auto nonce = r.header("x-api-nonce");
    return r.header("x-api-key") == "key" && nonce &&
           r.header("x-api-sign") == hmac_sha1_hex("secret", "key" + *nonce + endpoint);
  }
  Handler guarded(Handler f) {
    return [this, f](const ScriptedServer::Request& r) {
      if (!signed_right(r)) {
        std::lock_guard lock(mutex);
        ++bad_signatures;
        return mrr_json_answer(Json{{"success", false}, {"data", {{"message", "bad signature"}}}},
                               401);
      }
      return f(r);
    };
  }
};

}  // namespace zorv::test

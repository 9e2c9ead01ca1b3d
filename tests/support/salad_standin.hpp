// A stand-in SaladCloud project on a MarketRelay's (or scripted server's) routes: the container
// groups (a create adds the group, a stop marks it stopped, a delete removes it), each group's
// instances, the GPU-class price list; beside it the Kryptex pool's PRL and XMR worker lists,
// its per-card rows and XMR pool information, the XMR ticker and the block explorer's BTC
// price. A test sets how each money action is answered (refused, 429, another name, late,
// garbled, no answer) and reads what it was sent. Thread-safe under one lock.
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

inline const std::string kSaladApi = "/" + std::string(kSaladApiHost);
inline const std::string kSaladProject = "/api/public/organizations/acme/projects/farm/containers";
inline const std::string kSaladClassId = "0b9a3a5e-1f41-4e2a-9d9f-0c8c2b7f6a11";

class SaladStandin : public PoolFeedsStandin {
 public:
  struct Sent {
    std::string method;
    std::string path;  // after the host
    Json body;
  };
  using Fault = StandinFault;
  using FaultHook = std::function<std::optional<Fault>(const Sent&)>;

  template <class Server>
  explicit SaladStandin(Server& server) {
    server.route("", kSaladApi, [this](const ScriptedServer::Request& r) { return serve(r); });
    route_pool_feeds(server);
  }

  // One group of the project as the list shows it, and whether its instance runs.
  struct Group {
    Json item;
    bool running = true;
  };

  std::vector<Group> groups;  // in list order
  LateListing late;           // a created group shows in the list only after a while (by name)
  Json classes = Json::array({klass(kSaladClassId, "RTX 4090 (24 GB)", 0.18)});
  bool list_fails = false;     // the group list answers 500
  bool new_groups_run = true;  // a created group's instance runs at once
  FaultHook fault;
  std::vector<Sent> sent;

  static Json klass(std::string id, std::string name, double batch_price) {
    return Json{{"id", std::move(id)},
                {"name", std::move(name)},
                {"gpu_count", 1},
                {"prices", Json::array({Json{{"priority", "batch"}, {"price", batch_price}}})}};
  }

  // An own group as ZORV creates it.
  static Json own_group(std::string tag, std::string status = "running",
                        std::string create_time = "2027-01-15T07:59:00Z") {
    return Json{{"name", "zorv-" + tag},
                {"create_time", std::move(create_time)},
                {"current_state", {{"status", std::move(status)}}},
                {"container",
                 {{"priority", "batch"},
                  {"environment_variables",
                   {{"ZORV_RENTAL", "zorv-salad-" + tag},
                    {"ZORV_MINER", "SRBMiner-MULTI 3.9.0"},
                    {"ZORV_PRICE_USD_HOUR", "0.1800"}}},
                  {"resources", {{"gpu_classes", Json::array({kSaladClassId})}}}}}};
  }

  void add(Json item, bool running = true) {
    std::lock_guard guard(mutex);
    groups.push_back(Group{std::move(item), running});
  }

  size_t count(std::string_view method, std::string_view path_end) {
    std::lock_guard guard(mutex);
    size_t n = 0;
    for (const Sent& s : sent)
      if (s.method == method && std::string_view(s.path).ends_with(path_end)) ++n;
    return n;
  }
  // The POSTs of creates, in order.
  std::vector<Json> creates() {
    std::lock_guard guard(mutex);
    std::vector<Json> out;
    for (const Sent& s : sent)
      if (s.method == "POST" && s.path == kSaladProject) out.push_back(s.body);
    return out;
  }
  // The names stopped, in order.
  std::vector<std::string> stops() {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (s.method == "POST" && s.path.ends_with("/stop"))
        out.push_back(
            s.path.substr(kSaladProject.size() + 1, s.path.size() - kSaladProject.size() - 1 - 5));
    return out;
  }

 private:
  static ScriptedServer::Response ok(Json body, int status = 200) {
    return {status, write_json(body)};
  }

  Group* find(std::string_view name) {
    for (Group& g : groups)
      if (g.item.value("name", "") == name) return &g;
    return nullptr;
  }

  ScriptedServer::Response serve(const ScriptedServer::Request& r) {
    std::lock_guard guard(mutex);
    Sent s{r.method, r.path.substr(kSaladApi.size()), sent_body(r.body)};
    sent.push_back(s);
    return answer_with_fault(fault, s, [this](const Sent& req) { return act(req); });
  }

  ScriptedServer::Response act(const Sent& s) {
    if (s.method == "GET" && s.path.ends_with("/gpu-classes")) return ok(Json{{"items", classes}});
    if (!s.path.starts_with(kSaladProject)) return ok(Json{{"detail", "no such route"}}, 404);
    const std::string rest = s.path.substr(kSaladProject.size());
    if (rest.empty() && s.method == "GET") {
      if (list_fails) return ok(Json{{"detail", "boom"}}, 500);
      Json items = Json::array();
      for (const Group& g : groups)
        if (!late.hidden(g.item.value("name", ""))) items.push_back(g.item);
      late.listed();
      return ok(Json{{"items", items}});
    }
    if (rest.empty() && s.method == "POST") {
      if (!s.body.is_object() || !s.body.contains("name"))
        return ok(Json{{"detail", "no name"}}, 400);
      Json item = s.body;
      item["current_state"] = Json{{"status", "running"}};
      item["create_time"] = "2027-01-15T08:00:00Z";
      groups.push_back(Group{item, new_groups_run});
      late.made(item.value("name", ""));
      return ok(item);
    }
    const std::string name = rest.substr(1, rest.find('/', 1) - 1);
    Group* g = find(name);
    if (!g) return ok(Json{{"detail", "no such group"}}, 404);
    if (s.method == "GET" && rest.ends_with("/instances")) {
      Json list = Json::array();
      if (g->running)
        list.push_back(Json{{"state", "running"},
                            {"machine_id", "m-" + name},
                            {"update_time", "2027-01-15T08:00:00Z"}});
      return ok(Json{{"instances", list}});
    }
    if (s.method == "POST" && rest.ends_with("/stop")) {
      g->item["current_state"]["status"] = "stopped";
      g->running = false;
      return ok(Json::object(), 202);
    }
    if (s.method == "DELETE") {
      std::erase_if(groups, [&](const Group& x) { return x.item.value("name", "") == name; });
      return ok(Json::object(), 202);
    }
    return ok(Json{{"detail", "not found"}}, 404);
  }
};

}  // namespace zorv::test

// The stand-in market behind a relay that a test can make hostile: a hook sees every request
// with the stand-in's own answer and may change the answer (lose it, garble it, swap fields)
// after the stand-in acted on the request, or answer in its place.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "standin.hpp"
#include "standin_server.hpp"
#include "support/scripted_server.hpp"
#include "support/standin_rig.hpp"

namespace zorv::test {

// What a run did to the account, for the money checks of the hostile scenarios. The program's
// orders are every order on the stand-in that is not one of the user's own.
struct AccountFacts {
  int64_t sent_sats = 0;             // amounts of every create and refill the engine sent
  size_t most_at_once = 0;           // the most program orders running at one time
  int64_t most_held_sats = 0;        // the most money in running program orders at one time
  std::vector<std::string> created;  // the program's orders, oldest first
  std::vector<std::string> running_at_end;
};

class HostileMarket {
 public:
  struct Exchange {
    const ScriptedServer::Request& request;
    demo::StandinMarket& market;  // locked while the hook runs
    // The stand-in's answer; the hook may change it. Its body is sent as JSON unless it is a
    // text, which is sent as it stands.
    demo::StandinAnswer answer;
  };
  // Runs after the stand-in answered.
  using Hook = std::function<void(Exchange&)>;
  // Runs before: an answer given here is sent and the stand-in never sees the request.
  using Before = std::function<std::optional<demo::StandinAnswer>(const ScriptedServer::Request&,
                                                                  demo::StandinMarket&)>;

  explicit HostileMarket(demo::test::StandinMarks marks = {})
      : owned_(std::make_unique<demo::test::StandinRig>(marks)), rig(*owned_) {
    relay_.route("", "/", [this](const ScriptedServer::Request& q) { return relay(q); });
  }
  // In front of a market a test already runs.
  explicit HostileMarket(demo::test::StandinRig& existing) : rig(existing) {
    relay_.route("", "/", [this](const ScriptedServer::Request& q) { return relay(q); });
  }

  std::string base_url() const { return relay_.base_url(); }
  std::vector<ScriptedServer::Request> requests() const { return relay_.requests(); }
  void after(Hook hook) {
    std::lock_guard lock(mutex_);
    after_ = std::move(hook);
  }
  void before(Before hook) {
    std::lock_guard lock(mutex_);
    before_ = std::move(hook);
  }
  // Runs first, outside the market's lock: how long to hold the answer (so the engine's client
  // gives up on it), or zero. The request then goes on as usual.
  using Stall = std::function<std::chrono::milliseconds(const ScriptedServer::Request&)>;
  void stall(Stall hook) {
    std::lock_guard lock(mutex_);
    stall_ = std::move(hook);
  }

  AccountFacts facts() {
    AccountFacts facts;
    auto market = rig.lock();
    for (const demo::StandinRequest& q : market->requests) {
      if (q.method != "POST" ||
          !(q.path.ends_with("/hashpower/order") || q.path.ends_with("/refill")))
        continue;
      const Json* amount = json_get(q.body, "amount");
      double btc = 0;
      if (amount != nullptr && amount->is_number()) btc = amount->get<double>();
      if (amount != nullptr && amount->is_string())
        btc = std::strtod(amount->get_ref<const std::string&>().c_str(), nullptr);
      facts.sent_sats += static_cast<int64_t>(std::llround(btc * 1e8));
    }
    for (const demo::StandinOrder& o : market->orders) {
      if (demo::is_protected_order(*market, o.id)) continue;
      facts.created.push_back(o.id);
      if (o.alive) facts.running_at_end.push_back(o.id);
    }
    std::lock_guard lock(mutex_);
    facts.most_at_once = most_at_once_;
    facts.most_held_sats = most_held_sats_;
    return facts;
  }

 private:
  std::unique_ptr<demo::test::StandinRig> owned_;

 public:
  demo::test::StandinRig& rig;

 private:
  ScriptedServer::Response relay(const ScriptedServer::Request& q) {
    Hook after;
    Before before;
    Stall stall;
    {
      std::lock_guard lock(mutex_);
      after = after_;
      before = before_;
      stall = stall_;
    }
    if (stall) {
      const std::chrono::milliseconds hold = stall(q);
      if (hold.count() > 0) relay_.sleep_unless_stopped(hold);
    }
    const Json body = q.body.empty() ? Json() : parse_json(q.body).value_or(Json());
    const std::optional<int64_t> x_time = demo::parse_x_time(q.header("X-Time"));
    demo::StandinAnswer answer;
    {
      auto market = rig.lock();
      std::optional<demo::StandinAnswer> early;
      if (before) early = before(q, *market);
      if (early) {
        answer = std::move(*early);
      } else {
        const size_t records = market->requests.size();
        answer = demo::route_standin_request(*market, q.method, q.target, body, x_time);
        (void)demo::settle_standin_request(*market, records, q.method, answer);
        if (after) {
          Exchange exchange{q, *market, std::move(answer)};
          after(exchange);
          answer = std::move(exchange.answer);
        }
      }
      size_t running = 0;
      double held_btc = 0;
      for (const demo::StandinOrder& o : market->orders) {
        if (!o.alive || demo::is_protected_order(*market, o.id)) continue;
        ++running;
        held_btc += o.available_btc;
      }
      std::lock_guard lock(mutex_);
      most_at_once_ = std::max(most_at_once_, running);
      most_held_sats_ =
          std::max(most_held_sats_, static_cast<int64_t>(std::llround(held_btc * 1e8)));
    }
    ScriptedServer::Response reply;
    reply.status = answer.status;
    if (answer.body.is_string()) {
      reply.content_type = "text/html";
      reply.body = answer.body.get<std::string>();
    } else {
      reply.body = write_json(answer.body);
    }
    return reply;
  }

  ScriptedServer relay_;
  std::mutex mutex_;
  Hook after_;
  Before before_;
  Stall stall_;
  size_t most_at_once_ = 0;
  int64_t most_held_sats_ = 0;
};

}  // namespace zorv::test

// The stand-in market behind a relay that a test can make hostile: a hook sees every request
// with the stand-in's own answer and may change the answer (lose it, garble it, swap fields)
// after the stand-in acted on the request, or answer in its place.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/standin_rig.hpp"
#include "platform/json.hpp"
#include "standin.hpp"
#include "standin_server.hpp"
#include "support/scripted_server.hpp"

namespace zorv::test {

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

 private:
  std::unique_ptr<demo::test::StandinRig> owned_;

 public:
  demo::test::StandinRig& rig;

 private:
  ScriptedServer::Response relay(const ScriptedServer::Request& q) {
    Hook after;
    Before before;
    {
      std::lock_guard lock(mutex_);
      after = after_;
      before = before_;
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
};

}  // namespace zorv::test

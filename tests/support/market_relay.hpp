// The demo's stand-in market behind the scripted loopback server, so a black-box test can run
// the built zorv against the same peer the demonstration uses and act on every order-book read.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "platform/json.hpp"
#include "standin.hpp"
#include "standin_server.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

inline const std::string kBookPrefix = "/api2.nicehash.com/main/api/v2/hashpower/orderBook";

// The stand-in market behind a scripted server, so a test can act on every order-book read.
class MarketRelay {
 public:
  MarketRelay() {
    auto built = demo::load_builtin_order_book(
        demo::kStandinWalletSats, {demo::initial_user_order(kKryptexStratumHost)},
        demo::kNeverCycle, demo::kNeverCycle, demo::kNeverCycle,
        [](uint64_t, bool) -> uint64_t { return 0; }, nullptr);
    EXPECT_TRUE(built.has_value());
    if (built) market_ = demo::share_standin_market(std::move(*built));
    server_.route("", "/", [this](const ScriptedServer::Request& r) { return relay(r); });
  }

  std::string base_url() const { return server_.base_url(); }
  std::vector<ScriptedServer::Request> requests() const { return server_.requests(); }
  void keep_log(bool keep) { server_.keep_log(keep); }
  int book_reads() const { return book_reads_.load(); }
  // Called with the read's number (1 for the first) before it is answered.
  void on_book_read(std::function<void(int)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void set_book_status(int status) { book_status_.store(status); }
  // A stand-in route of another venue, "/" + host + path, beside the market's own.
  void route(std::string method, std::string path_prefix, ScriptedServer::Handler handler) {
    server_.route(std::move(method), std::move(path_prefix), std::move(handler));
  }
  // For routes that stall: ends early once the server is being stopped.
  bool sleep_unless_stopped(std::chrono::milliseconds duration) {
    return server_.sleep_unless_stopped(duration);
  }

 private:
  ScriptedServer::Response relay(const ScriptedServer::Request& r) {
    if (r.path.starts_with(kBookPrefix)) {
      const int n = ++book_reads_;
      std::function<void(int)> hook;
      {
        std::lock_guard lock(mutex_);
        hook = hook_;
      }
      if (hook) hook(n);
      if (const int status = book_status_.load(); status != 200)
        return {status, "<html>maintenance</html>", "text/html", {}};
    }
    Json body = r.body.empty() ? Json() : parse_json(r.body).value_or(Json());
    demo::StandinAnswer answer;
    {
      auto guard = market_->lock();
      answer = demo::route_standin_request(*guard, r.method, r.target, body,
                                           demo::parse_x_time(r.header("x-time")));
    }
    if (answer.body.is_string())
      return {answer.status, answer.body.get<std::string>(), "text/html"};
    return {answer.status, write_json(answer.body)};
  }

  demo::StandinMarketPtr market_;
  ScriptedServer server_;
  std::atomic<int> book_reads_{0};
  std::atomic<int> book_status_{200};
  std::mutex mutex_;
  std::function<void(int)> hook_;
};

// The environment of a sandbox run against the relay: the simulated clock at 2026-01-01, the
// cycle limit and no dashboard.
inline std::map<std::string, std::string> run_env(const MarketRelay& relay, int cycles,
                                                  std::map<std::string, std::string> extra = {}) {
  extra.emplace("ZORV_SIM_START_MS", "1767225600000");
  extra.emplace("ZORV_SIM_CYCLES", std::to_string(cycles));
  extra.emplace("ZORV_PELKAT", "0");
  extra.emplace("ZORV_SIM_API", relay.base_url());
  return extra;
}

// run_env with every venue's key set, for three cycles from start_unix.
inline std::map<std::string, std::string> every_venue_run_env(const MarketRelay& relay,
                                                              int64_t start_unix) {
  return run_env(relay, 3,
                 {{"ZORV_SIM_START_MS", std::to_string(start_unix * 1000)},
                  {"ZORV_MRR_KEY", "k"},
                  {"ZORV_MRR_SECRET", "s"},
                  {"ZORV_BRAIINS_KEY", "k"},
                  {"ZORV_CLORE_KEY", "k"},
                  {"ZORV_VAST_KEY", "k"},
                  {"ZORV_OCTA_KEY", "k"},
                  {"SALAD_API_KEY", "k"},
                  {"SALAD_ORGANIZATION", "org"},
                  {"SALAD_PROJECT", "proj"}});
}

}  // namespace zorv::test

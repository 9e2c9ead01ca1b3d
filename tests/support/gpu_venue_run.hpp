// Helpers of the black-box GPU-venue runs against the relay: the environment of a run that
// writes the dashboard snapshot at a pace the GPU task's turns keep up with and mines to a
// Kryptex account, a card's Pearl rates, a venue's status in the snapshot, the miner digests a
// live rental's start script needs, the kill switch pulled by hand, and a day of starts of a run
// that is killed and started again.
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/hosts.hpp"
#include "platform/json.hpp"
#include "support/market_relay.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

inline std::map<std::string, std::string> gpu_venue_run_env(
    const MarketRelay& relay, int cycles, std::map<std::string, std::string> extra = {}) {
  extra.emplace("ZORV_PELKAT", "1");
  extra.emplace("ZORV_PELKAT_PORT", "0");
  extra.emplace("ZORV_SIM_PACE_MS", "150");
  extra.emplace("ZORV_POOL_HOST", std::string(kKryptexStratumHost));
  extra.emplace("ZORV_POOL_USER", "simacct.zorv1");
  return run_env(relay, cycles, std::move(extra));
}

// A card's rows in the pool's card rates: Pearl at 1 TH/s and 300 W, worth revenue_usd a day.
inline Json pearl_card_rows(int revenue_usd = 12) {
  return Json::parse(fmt::format(
      R"([{{"ticker":"PRL","algorithm":"pearl","hashrate":1e12,"power":300,"revenue_usd":{}}}])",
      revenue_usd));
}

// The status a snapshot shows for a venue (or for its part `inner`), empty when it shows none.
inline std::string snapshot_status(const Json& s, const char* venue, const char* inner = nullptr) {
  const Json* v = s.contains(venue) ? &s[venue] : nullptr;
  if (v && inner) v = v->contains(inner) ? &(*v)[inner] : nullptr;
  return v ? v->value("status", std::string()) : std::string();
}

// Any 64 lower-case hex digits stand for the digests of the miners a start script fetches.
inline void add_miner_digests(std::map<std::string, std::string>& env) {
  const std::string digest(64, 'a');
  for (const char* name :
       {"ZORV_ONEZEROMINER_SHA256", "ZORV_SRBMINER_SHA256", "ZORV_PEAKMINER_SHA256"})
    env[name] = digest;
}

// A live run of 5000 cycles with the NiceHash keys, the miners' digests and Clore mining Pearl;
// extra wins on clashes.
inline std::map<std::string, std::string> gpu_live_run_env(
    const MarketRelay& relay, std::map<std::string, std::string> extra) {
  extra.insert({{"DRY_RUN", "0"},
                {"NH_API_KEY", "key"},
                {"NH_API_SECRET", "secret"},
                {"NH_ORG_ID", "org"},
                {"ZORV_CLORE_COIN", "PRL"}});
  add_miner_digests(extra);
  return gpu_venue_run_env(relay, 5000, std::move(extra));
}

// The operator's flag file, written whole under another name first as a hand would leave it.
inline void pull_kill_switch(const TempDir& dir) {
  const std::string flag = dir.file("zorv_KILLED.flag");
  write_text(flag + ".hand", "test\n");
  std::filesystem::rename(flag + ".hand", flag);
}

// One start of a day of restarts: seconds after the day's first start, and the text of the
// limit that holds it back from renting (none: it rents once); with kill_in_flight the venue's
// stand-in kills it while its rental is in flight.
struct DayStart {
  int64_t at;
  const char* holds_back = nullptr;
  bool kill_in_flight = false;
};

// What a day of restarts asks of the venue's test: the rentals its stand-in was sent, the venue's
// status in a snapshot, and what happens at the stand-in till a start (mining, charges).
struct RestartDayHooks {
  std::function<size_t()> rentals;
  std::function<std::string(const Json&)> status;
  std::function<void(const DayStart&)> until;
};

// Live starts of the built program in dir, the simulated clock of each starting at t0 + at, each
// killed as a crash would end it once it rented or showed what holds it back (or after 40 s,
// longer in a sanitized build); that each did so is checked.
inline void run_restart_day(const MarketRelay& relay, const TempDir& dir,
                            std::map<std::string, std::string> extra, int64_t t0,
                            const std::vector<DayStart>& starts, const RestartDayHooks& hooks) {
  extra.emplace("DRY_RUN", "0");
  add_miner_digests(extra);
  for (const DayStart& start : starts) {
    SCOPED_TRACE(start.at);
    hooks.until(start);
    extra["ZORV_SIM_START_MS"] = std::to_string((t0 + start.at) * 1000);
    const size_t before = hooks.rentals();
    const RunUntil run = run_zorv_until(
        dir.path(), gpu_venue_run_env(relay, 3000, extra), dir.file("zorv_pelkat_snapshot.json"),
        [&](const Json& s) {
          return hooks.rentals() > before ||
                 (start.holds_back && hooks.status(s).find(start.holds_back) != std::string::npos);
        },
        std::chrono::seconds(40 * kSlowBuildFactor));
    const std::string status = hooks.status(run.snapshot);
    EXPECT_EQ(hooks.rentals(), before + (start.holds_back ? 0 : 1))
        << status << run.result.out << run.result.err;
    if (start.holds_back) {
      EXPECT_NE(status.find(start.holds_back), std::string::npos) << status;
    }
  }
}

}  // namespace zorv::test

// Helpers of the black-box GPU-venue runs against the relay: the environment of a run that
// writes the dashboard snapshot at a pace the GPU task's turns keep up with and mines to a
// Kryptex account, the miner digests a live rental's start script needs, and the kill switch
// pulled by hand.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "core/hosts.hpp"
#include "support/market_relay.hpp"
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

// Any 64 lower-case hex digits stand for the digests of the miners a start script fetches.
inline void add_miner_digests(std::map<std::string, std::string>& env) {
  const std::string digest(64, 'a');
  for (const char* name :
       {"ZORV_ONEZEROMINER_SHA256", "ZORV_SRBMINER_SHA256", "ZORV_PEAKMINER_SHA256"})
    env[name] = digest;
}

// The operator's flag file, written whole under another name first as a hand would leave it.
inline void pull_kill_switch(const TempDir& dir) {
  const std::string flag = dir.file("zorv_KILLED.flag");
  write_text(flag + ".hand", "test\n");
  std::filesystem::rename(flag + ".hand", flag);
}

}  // namespace zorv::test

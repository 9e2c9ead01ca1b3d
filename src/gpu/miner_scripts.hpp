// The start script of a rented Salad or OctaSpace machine and the pieces the Vast start script
// reuses: which Pearl miner a card takes, the download checked against its compiled-in digest,
// the start on the Kryptex Pearl pool, and the optional Monero CPU miner. Pure functions apart
// from reading ZORV_RENTAL_CPU_XMR; thread-safe.
//
// Nothing outside the program reaches the script but the account and worker names, and those
// are refused unless they are 1 to 64 letters, digits, "_" or "-". A digest that is not 64
// lower-case hex digits builds no script, so no machine ever starts an unchecked download.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "gpu/miners.hpp"

namespace zorv {

struct MinerScript {
  std::string script;
  std::string_view label;  // kOneZeroMinerLabel or kSrbMinerLabel
};

// 1 to 64 ASCII letters, digits, "_" or "-".
bool is_pool_login_name(std::string_view text);

// Consumer RTX 20, 30 and 40 cards of class 50 to 90 (not Ada workstation cards).
bool card_takes_onezerominer(std::string_view card);
// On unless ZORV_RENTAL_CPU_XMR, trimmed, is exactly "0"; read at every call.
bool rental_cpu_xmr_enabled();

// Errors are the finished reason why no script was built (the caller rents nothing).
std::expected<MinerScript, std::string> container_start_script(
    std::string_view card, std::string_view account, std::string_view worker,
    const MinerDigests& digests = miner_digests());
// The SRBMiner-MULTI Pearl part, login account.worker.
std::expected<std::string, std::string> fill_miner_script(
    std::string_view account, std::string_view worker,
    const MinerDigests& digests = miner_digests());
// The Monero CPU part (empty while rental_cpu_xmr_enabled is off), login account/worker. It
// downloads and checks the archive afresh every time and starts only after the check passed.
std::expected<std::string, std::string> cpu_miner_script_part(
    std::string_view account, std::string_view worker,
    const MinerDigests& digests = miner_digests());

// Whether the Vast script runs PeakMiner rather than SRBMiner-MULTI for the card.
bool miner_rate_check(std::string_view card, bool after_fork,
                      const MinerDigests& digests = miner_digests());

}  // namespace zorv

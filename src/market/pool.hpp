// The Kryptex pool as every venue reads it: the account named by the pool settings, the
// worker-list path of a coin, and the sum of a worker list's hashrates. Pure; thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace zorv {

// The pool account when the pool host names Kryptex: the pool user up to its first ".".
std::optional<std::string> kryptex_account_of(std::string_view pool_host,
                                              std::string_view pool_user);
std::optional<std::string> kryptex_account();

// "/{coin}/api/v3/miner/workers/{account}", the coin and the account each escaped as one
// segment.
std::string kryptex_workers_path(std::string_view coin, std::string_view account);

struct PoolCreditReading {
  bool valid = false;
  double avg_30m_eh = 0;
  double avg_24h_eh = 0;
  uint32_t workers = 0;  // how many workers matched
};

// Sums the workers named "{prefix}{digits}" (prefix already lower-cased), or with exact the
// first worker named prefix.
std::expected<PoolCreditReading, std::string> parse_kryptex_workers(const Json& answer,
                                                                    std::string_view prefix,
                                                                    bool exact = false);
}  // namespace zorv

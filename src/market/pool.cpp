#include "market/pool.hpp"

#include <algorithm>
#include <cmath>

#include "core/settings.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace zorv {

std::optional<std::string> kryptex_account_of(std::string_view pool_host,
                                              std::string_view pool_user) {
  if (ascii_lower(pool_host).find("kryptex") == std::string::npos) return std::nullopt;
  std::string_view account = pool_user.substr(0, pool_user.find('.'));
  if (account.empty()) return std::nullopt;
  return std::string(account);
}

std::optional<std::string> kryptex_account() {
  const TradingLimits& limits = trading_limits();
  return kryptex_account_of(limits.pool_host, limits.pool_user);
}

std::string kryptex_workers_path(std::string_view coin, std::string_view account) {
  return "/" + percent_encode_segment(coin) + "/api/v3/miner/workers/" +
         percent_encode_segment(account);
}

std::expected<PoolCreditReading, std::string> parse_kryptex_workers(const Json& answer,
                                                                    std::string_view prefix,
                                                                    bool exact) {
  const Json* results = answer.is_object() ? json_get(answer, "results") : nullptr;
  if (results == nullptr || !results->is_array())
    return std::unexpected(std::string("Kryptex workers response has no results"));
  double sum30 = 0, sum24 = 0;
  uint32_t workers = 0;
  const std::string wanted = exact ? ascii_lower(prefix) : std::string();
  for (const auto& e : *results) {
    if (!e.is_object()) continue;
    const Json* worker = json_get(e, "worker");
    if (worker == nullptr || !worker->is_string()) continue;
    std::string name = ascii_lower(worker->get_ref<const std::string&>());
    if (exact) {
      if (name != wanted) continue;
    } else {
      if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
      if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; }))
        continue;
    }
    sum30 += json_number(json_get(e, "avg_hashrate_30m")) / 1e18;
    sum24 += json_number(json_get(e, "avg_hashrate_24h")) / 1e18;
    ++workers;
    if (exact) break;
  }
  if (!std::isfinite(sum30) || sum30 < 0 || !std::isfinite(sum24))
    return std::unexpected(std::string("Kryptex answered with a hashrate that isn't a number"));
  return PoolCreditReading{true, sum30, sum24, workers};
}

}  // namespace zorv

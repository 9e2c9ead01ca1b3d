// The Bitcoin network numbers every venue prices hashrate by: the block explorer's hashrate,
// rewards, blocks and difficulty adjustment read into one checked reading, with the income of
// an EH/s a day after the pool's fee. Pure but for the explorer fetch; thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

// A GET whose answer is judged by its body alone: the body as JSON, or what failed.
Task<std::expected<Json, std::string>> get_json_body(const HttpClient& client, std::string url);

// ---- Network numbers ----

struct NetworkNumbers {
  bool recent_ok = false;
  double recent_reward_btc = 0;
  double difficulty = 0;
  double blended_reward_btc = 0;
  double avg_reward_btc = 0;
  double income_btc_per_eh_day = 0;  // before any pool fee
  double retarget_change_pct = 0;
  double hours_to_retarget = std::numeric_limits<double>::infinity();
  double retarget_uncertainty_pct = 0;
};

// The fixed reading used while ZORV_OFFLINE_PREVIEW is set.
NetworkNumbers offline_preview_numbers();

struct RewardReading {
  bool usable = false;
  double btc_per_block = 0;
};

double retarget_uncertainty(double change_pct, double remaining_blocks);
RewardReading parse_reward_stats(const Json& answer);
std::vector<double> block_rewards(const Json& answer);
RewardReading recent_block_reward(const Json& answer);
// The average pulled half way towards a believable recent mean, held to 0.9..1.15 of it.
double blended_reward(bool recent_ok, double recent, double average);

// The reading from the four answers (blocks and adjustment may be absent); the failure texts
// name the explorer's host.
std::expected<NetworkNumbers, std::string> network_numbers_from(
    const Json& hashrate, const Json& reward_stats, const std::optional<Json>& blocks,
    const std::optional<Json>& adjustment);

// Income after the pool fee and the credit factor, without the retarget adjustment.
double income_net_of_fee(const NetworkNumbers& n, double pool_fee, double credit_factor);
double income_net_of_fee(double income_btc_per_eh_day, double pool_fee, double credit_factor);
// The same with the retarget adjustment inside the last 24 hours.
double retarget_adjusted_net(const NetworkNumbers& n, double pool_fee, double credit_factor);
// Revenue per unit after the pool fee and the credit factor, and the uncertainty share. With
// adjust, the revenue is divided by the expected difficulty change (never below 0.5) and raised
// by the squared uncertainty (capped at 0.3).
std::pair<double, double> net_revenue_rate(const NetworkNumbers& numbers, bool adjust,
                                           double pool_fee, double credit_factor);
// Sats a PH/s earns a day at the day's average block reward and the difficulty; none unless
// both are finite and above 0 and the rate lies in 1,000..10,000,000.
std::optional<double> sats_per_ph_day(const NetworkNumbers& n);

struct RetargetJump {
  bool refuse = false;
  double jump = 0;
};
RetargetJump retarget_jump(const NetworkNumbers& previous, const NetworkNumbers& next,
                           double pool_fee, double credit_factor);

// GETs the four explorer paths (nothing when the offline preview is on).
Task<std::expected<NetworkNumbers, std::string>> fetch_network_numbers(const HttpClient& client);

}  // namespace zorv

// A reading is checked whole before it is taken: an implausible answer gives an error, never a
// number.
#include "market/network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "platform/env.hpp"

namespace zorv {

namespace {

std::string explorer_url(std::string_view path) {
  return fmt::format("https://{}{}", kBlockExplorerHost, path);
}

// The revenue before the fee, adjusted for the next retarget.
double adjusted_revenue(const NetworkNumbers& n) {
  // The floor keeps a forecast drop from more than doubling the revenue: a change of -60% gives
  // 0.4 and is taken as 0.5.
  const double change = std::max(1.0 + n.retarget_change_pct / 100.0, 0.5);
  // The spread is rescaled to the changed difficulty. Squaring it below accounts for the mean of
  // 1/x lying above 1 over the mean. With a change of 9.6 and an uncertainty of 3.1, u is about
  // 0.028, so 0.4696 becomes about 0.4288; at the cap the raise is 9%.
  const double u = std::min(n.retarget_uncertainty_pct / 100.0 / change, 0.3);
  return (u * u + 1.0) * n.income_btc_per_eh_day / change;
}

}  // namespace

// The answer's status is not judged here: the body decides.
Task<std::expected<Json, std::string>> get_json_body(const HttpClient& client, std::string url) {
  // url is a by-value parameter, so it survives the suspension, and the error below names the
  // address as the caller gave it, not the rewritten one. client is held by reference and must
  // outlive the task.
  HttpRequest request{.method = "GET", .url = rewrite_outbound_url(url)};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto json = parse_json(response->body);
  if (!json) co_return std::unexpected(fmt::format("the answer from {} is not JSON", url));
  co_return std::move(*json);
}

// ---- Network numbers ----

NetworkNumbers offline_preview_numbers() {
  // These figures bypass the checks in network_numbers_from, so they have to agree with each other
  // by hand: the blended reward and difficulty here give the income to within rounding. At 189
  // hours, retarget_adjusted_net leaves the income unadjusted.
  return NetworkNumbers{.recent_ok = true,
                        .recent_reward_btc = 3.1458,
                        .difficulty = 1.348e14,
                        .blended_reward_btc = 3.1473,
                        .avg_reward_btc = 3.1489,
                        .income_btc_per_eh_day = 0.4696,
                        .retarget_change_pct = 9.6,
                        .hours_to_retarget = 189,
                        .retarget_uncertainty_pct = 3.1};
}

// c is the expected change in percent and b the blocks left of the 2016 in a retarget period. The
// sampling error of the blocks already seen and those to come is weighted by the share still open:
// c = 0 and b = 1008 give about 2.2 percent.
double retarget_uncertainty(double c, double b) {
  if (!std::isfinite(b)) b = 0;
  b = std::clamp(b, 0.0, 2016.0);
  // This return and the next also keep both divisions below away from zero: no block left means
  // nothing is uncertain, no block seen means everything is.
  if (b < 1) return 0;
  if (2016 - b < 1) return 100;
  double u = std::sqrt(1.0 / (2016 - b) + 1.0 / b) * (b / 2016) * (1 + c / 100) * 100;
  return std::min(u, 100.0);
}

RewardReading parse_reward_stats(const Json& answer) {
  if (!answer.is_object()) return {};
  double total = json_number(json_get(answer, "totalReward"));
  auto start = json_as_int(json_get(answer, "startBlock"));
  auto end = json_as_int(json_get(answer, "endBlock"));
  // Written as !(total > 0) so that NaN is turned away too.
  if (!start || !end || *end < *start || !(total > 0)) return {};
  // Both ends count: blocks 100 to 243 are 144 blocks. The total is in sats, hence the 1e8 below.
  double blocks = static_cast<double>(*end - *start) + 1.0;
  return RewardReading{true, total / 1e8 / blocks};
}

std::vector<double> block_rewards(const Json& answer) {
  std::vector<double> out;
  if (!answer.is_array()) return out;
  // Only the first 15 entries are looked at; one without a positive reward is skipped and no later
  // entry takes its place.
  for (size_t i = 0; i < answer.size() && i < 15; ++i) {
    const Json& e = answer[i];
    const Json* extras = e.is_object() ? json_get(e, "extras") : nullptr;
    const Json* reward = extras && extras->is_object() ? json_get(*extras, "reward") : nullptr;
    double v = json_number(reward);
    if (v > 0) out.push_back(v);
  }
  return out;
}

RewardReading recent_block_reward(const Json& answer) {
  auto rewards = block_rewards(answer);
  // Too few rewards would let one block with unusual fees steer the mean, so the reading stays
  // unusable.
  if (rewards.size() < 6) return {};
  double sum = 0;
  for (double r : rewards) sum += r;
  return RewardReading{true, sum / static_cast<double>(rewards.size()) / 1e8};
}

double blended_reward(bool recent_ok, double recent, double average) {
  if (!recent_ok) return average;
  // With an average of 3.15, a recent 4 gives 3.575, while a recent 6 gives 4.575 and is held to
  // 3.6225. The bounds bite once recent is below 0.8 or above 1.3 times the average.
  double b = average + 0.5 * (recent - average);
  return std::clamp(b, 0.9 * average, 1.15 * average);
}

std::expected<NetworkNumbers, std::string> network_numbers_from(
    const Json& hashrate, const Json& reward_stats, const std::optional<Json>& blocks,
    const std::optional<Json>& adjustment) {
  const double d =
      json_number(hashrate.is_object() ? json_get(hashrate, "currentDifficulty") : nullptr);
  RewardReading avg = parse_reward_stats(reward_stats);
  if (!avg.usable || !(d > 0))
    return std::unexpected(
        fmt::format("{} returned no difficulty or reward data", kBlockExplorerHost));
  if (d < 1e9 || d > 1e18)
    return std::unexpected(
        fmt::format("{} reported a network difficulty of {}, which cannot be right - holding",
                    kBlockExplorerHost, format_number(d)));

  NetworkNumbers n;
  n.difficulty = d;
  n.avg_reward_btc = avg.btc_per_block;
  RewardReading recent = blocks ? recent_block_reward(*blocks) : RewardReading{};
  // Kept even when the check below rejects it, so readers must look at recent_ok first.
  n.recent_reward_btc = recent.btc_per_block;
  // With an average of 3.15 the recent mean must lie strictly between 1.575 and 9.45; otherwise
  // the blend is the plain average.
  n.recent_ok = recent.usable && 0.5 * n.avg_reward_btc < recent.btc_per_block &&
                recent.btc_per_block < 3 * n.avg_reward_btc;
  n.blended_reward_btc = blended_reward(n.recent_ok, n.recent_reward_btc, n.avg_reward_btc);
  // An EH/s makes 86400 * 1e18 hashes a day, and a block takes d * 2^32 on average. A reward of
  // 3.1473 at 1.348e14 gives about 0.4697 BTC.
  n.income_btc_per_eh_day = n.blended_reward_btc * 86400 * 1e18 / (d * 4294967296.0);
  if (!std::isfinite(n.income_btc_per_eh_day) || !(n.income_btc_per_eh_day > 0))
    return std::unexpected(
        std::string("network income per EH/s worked out to an impossible number - holding"));

  if (adjustment && adjustment->is_object()) {
    double remaining_ms = json_number(json_get(*adjustment, "remainingTime"));
    // A time that is missing or not positive counts as infinitely far off, which keeps the 24-hour
    // adjustment from switching on.
    n.hours_to_retarget =
        remaining_ms > 0 ? remaining_ms / 3600000.0 : std::numeric_limits<double>::infinity();
    n.retarget_change_pct = json_number(json_get(*adjustment, "difficultyChange"));
    n.retarget_uncertainty_pct = retarget_uncertainty(
        n.retarget_change_pct, json_number(json_get(*adjustment, "remainingBlocks")));
  }
  return n;
}

double income_net_of_fee(const NetworkNumbers& n, double pool_fee, double credit_factor) {
  return income_net_of_fee(n.income_btc_per_eh_day, pool_fee, credit_factor);
}

// pool_fee is a fraction, not a percentage: 0.4696 at a fee of 0.02 and a factor of 1 leaves about
// 0.4602.
double income_net_of_fee(double income_btc_per_eh_day, double pool_fee, double credit_factor) {
  return income_btc_per_eh_day * (1 - pool_fee) * credit_factor;
}

std::optional<double> sats_per_ph_day(const NetworkNumbers& n) {
  // Uses the plain average, not the blended reward, and takes off no fee: 3.1489 at 1.348e14 gives
  // about 46,992 sats.
  const double reward = n.avg_reward_btc;
  const double difficulty = n.difficulty;
  if (!(std::isfinite(reward) && reward > 0 && std::isfinite(difficulty) && difficulty > 0))
    return std::nullopt;
  const double rate = reward * 1e8 * 86400 * 1e15 / (difficulty * 4294967296.0);
  if (!(std::isfinite(rate) && rate >= 1000 && rate <= 10000000)) return std::nullopt;
  return rate;
}

double retarget_adjusted_net(const NetworkNumbers& n, double pool_fee, double credit_factor) {
  const double income = n.hours_to_retarget <= 24 ? adjusted_revenue(n) : n.income_btc_per_eh_day;
  return income_net_of_fee(income, pool_fee, credit_factor);
}

// Unlike retarget_adjusted_net, adjust applies here however far off the retarget is. The second
// value is the raw share, without the 0.3 cap or the rescaling.
std::pair<double, double> net_revenue_rate(const NetworkNumbers& numbers, bool adjust,
                                           double pool_fee, double credit_factor) {
  if (!adjust)
    return {income_net_of_fee(numbers, pool_fee, credit_factor),
            numbers.retarget_uncertainty_pct / 100.0};
  return {income_net_of_fee(adjusted_revenue(numbers), pool_fee, credit_factor),
          numbers.retarget_uncertainty_pct / 100.0};
}

RetargetJump retarget_jump(const NetworkNumbers& prev, const NetworkNumbers& next, double pool_fee,
                           double credit_factor) {
  double prev_n = retarget_adjusted_net(prev, pool_fee, credit_factor);
  double next_n = retarget_adjusted_net(next, pool_fee, credit_factor);
  RetargetJump out;
  // Without a positive earlier net there is no ratio to take, so the result is no jump and no
  // refusal.
  if (!(prev_n > 0) || !std::isfinite(next_n)) return out;
  out.jump = next_n / prev_n - 1;
  // The countdown has restarted and the net has risen, yet the difficulty has hardly moved, so the
  // retarget is not in the figures yet. A forecast of +10% that resets to 0 at the same difficulty
  // shows a jump of about 10% and is refused.
  out.refuse = prev.hours_to_retarget <= 24 && prev.difficulty > 0 &&
               next.hours_to_retarget > prev.hours_to_retarget && out.jump > 0.05 &&
               std::fabs(next.difficulty / prev.difficulty - 1) < 0.01;
  return out;
}

Task<std::expected<NetworkNumbers, std::string>> fetch_network_numbers(const HttpClient& client) {
  if (env_get_raw("ZORV_OFFLINE_PREVIEW")) co_return offline_preview_numbers();
  auto hashrate = co_await get_json_body(client, explorer_url("/api/v1/mining/hashrate/3d"));
  if (!hashrate) co_return std::unexpected(std::move(hashrate.error()));
  auto rewards = co_await get_json_body(client, explorer_url("/api/v1/mining/reward-stats/144"));
  if (!rewards) co_return std::unexpected(std::move(rewards.error()));
  // Checked before the two optional reads so a bad answer costs no further requests.
  auto checked = network_numbers_from(*hashrate, *rewards, std::nullopt, std::nullopt);
  if (!checked) co_return checked;
  std::optional<Json> blocks;
  // A failed read is dropped, not reported: the reward then falls back to the average.
  if (auto b = co_await get_json_body(client, explorer_url("/api/v1/blocks")))
    blocks = std::move(*b);
  std::optional<Json> adjustment;
  // Without this answer the retarget fields keep their defaults, so no adjustment is made.
  if (auto a = co_await get_json_body(client, explorer_url("/api/v1/difficulty-adjustment")))
    adjustment = std::move(*a);
  co_return network_numbers_from(*hashrate, *rewards, blocks, adjustment);
}

}  // namespace zorv

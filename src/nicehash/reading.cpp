// Bad or implausible readings never replace good ones; each source keeps its own spacing, and
// a failure in one part only marks that part before the step goes on.
#include "nicehash/reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/hosts.hpp"
#include "nicehash/nh_api.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

std::string explorer_url(std::string_view path) {
  return fmt::format("https://{}{}", kBlockExplorerHost, path);
}

// The answer's status is not judged here: the body decides.
Task<std::expected<Json, std::string>> get_json_body(const HttpClient& client, std::string url) {
  HttpRequest request{.method = "GET", .url = rewrite_outbound_url(url)};
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto json = parse_json(response->body);
  if (!json) co_return std::unexpected(fmt::format("the answer from {} is not JSON", url));
  co_return std::move(*json);
}

void push_flag(std::deque<bool>& ring, bool flag) {
  ring.push_back(flag);
  while (ring.size() > kSupportRing) ring.pop_front();
}

double moved_mean(double mean, double sample, double n) {
  return mean + (sample - mean) * std::max(1.0 / n, 0.02);
}

}  // namespace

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

// ---- Network numbers ----

NetworkNumbers offline_preview_numbers() {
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

double retarget_uncertainty(double c, double b) {
  if (!std::isfinite(b)) b = 0;
  b = std::clamp(b, 0.0, 2016.0);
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
  if (!start || !end || *end < *start || !(total > 0)) return {};
  double blocks = static_cast<double>(*end - *start) + 1.0;
  return RewardReading{true, total / 1e8 / blocks};
}

std::vector<double> block_rewards(const Json& answer) {
  std::vector<double> out;
  if (!answer.is_array()) return out;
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
  if (rewards.size() < 6) return {};
  double sum = 0;
  for (double r : rewards) sum += r;
  return RewardReading{true, sum / static_cast<double>(rewards.size()) / 1e8};
}

double blended_reward(bool recent_ok, double recent, double average) {
  if (!recent_ok) return average;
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
  n.recent_reward_btc = recent.btc_per_block;
  n.recent_ok = recent.usable && 0.5 * n.avg_reward_btc < recent.btc_per_block &&
                recent.btc_per_block < 3 * n.avg_reward_btc;
  n.blended_reward_btc = blended_reward(n.recent_ok, n.recent_reward_btc, n.avg_reward_btc);
  n.income_btc_per_eh_day = n.blended_reward_btc * 86400 * 1e18 / (d * 4294967296.0);
  if (!std::isfinite(n.income_btc_per_eh_day) || !(n.income_btc_per_eh_day > 0))
    return std::unexpected(
        std::string("network income per EH/s worked out to an impossible number - holding"));

  if (adjustment && adjustment->is_object()) {
    double remaining_ms = json_number(json_get(*adjustment, "remainingTime"));
    n.hours_to_retarget =
        remaining_ms > 0 ? remaining_ms / 3600000.0 : std::numeric_limits<double>::infinity();
    n.retarget_change_pct = json_number(json_get(*adjustment, "difficultyChange"));
    n.retarget_uncertainty_pct = retarget_uncertainty(
        n.retarget_change_pct, json_number(json_get(*adjustment, "remainingBlocks")));
  }
  return n;
}

double income_net_of_fee(const NetworkNumbers& n, double pool_fee, double credit_factor) {
  return n.income_btc_per_eh_day * (1 - pool_fee) * credit_factor;
}

double retarget_adjusted_net(const NetworkNumbers& n, double pool_fee, double credit_factor) {
  double income = n.income_btc_per_eh_day;
  if (n.hours_to_retarget <= 24) {
    double k = std::max(1 + n.retarget_change_pct / 100, 0.5);
    double spread = std::min(n.retarget_uncertainty_pct / 100 / k, 0.3);
    income = (1 + spread * spread) * income / k;
  }
  return income * (1 - pool_fee) * credit_factor;
}

RetargetJump retarget_jump(const NetworkNumbers& prev, const NetworkNumbers& next, double pool_fee,
                           double credit_factor) {
  double prev_n = retarget_adjusted_net(prev, pool_fee, credit_factor);
  double next_n = retarget_adjusted_net(next, pool_fee, credit_factor);
  RetargetJump out;
  if (!(prev_n > 0) || !std::isfinite(next_n)) return out;
  out.jump = next_n / prev_n - 1;
  out.refuse = prev.hours_to_retarget <= 24 && prev.difficulty > 0 &&
               next.hours_to_retarget > prev.hours_to_retarget && out.jump > 0.05 &&
               std::fabs(next.difficulty / prev.difficulty - 1) < 0.01;
  return out;
}

std::vector<Notice> settle_network_reading(
    NetworkState& net, ReadTimers& timers,
    const std::expected<NetworkNumbers, std::string>& reading, int64_t now, double pool_fee,
    double credit_factor) {
  std::vector<Notice> notices;
  std::optional<std::string> refusal;
  if (!reading) {
    refusal = reading.error();
  } else if (net.numbers) {
    RetargetJump rj = retarget_jump(*net.numbers, *reading, pool_fee, credit_factor);
    if (rj.refuse) {
      refusal = fmt::format(
          "income reading jumped {:+.1f}% at the difficulty retarget while the difficulty still "
          "reads the old value - ignored until the new difficulty confirms it",
          rj.jump * 100);
    } else {
      double j = reading->income_btc_per_eh_day / net.numbers->income_btc_per_eh_day - 1;
      if (std::fabs(j) > 0.2 && net.income_jumps <= 1) {
        ++net.income_jumps;
        refusal = fmt::format("income reading jumped {:+.0f}% - ignored as suspect ({}/3)", j * 100,
                              net.income_jumps);
      } else {
        net.income_jumps = 0;
      }
    }
  } else {
    net.income_jumps = 0;
  }

  if (!refusal) {
    const NetworkNumbers& n = *reading;
    net.numbers = n;
    net.error.reset();
    timers.net_attempt = now;
    timers.net_success = now;
    if (n.hours_to_retarget <= 24 && n.retarget_change_pct > 2)
      notices.push_back(Notice{"retarget",
                               fmt::format("difficulty expected {:+.1f}% in {:.0f}h: profit will "
                                           "shrink, the bot is already pricing that in",
                                           n.retarget_change_pct, n.hours_to_retarget),
                               now, NoticeLevel::Email});
    if (n.recent_ok && n.recent_reward_btc > 1.1 * n.avg_reward_btc)
      notices.push_back(Notice{"fee-spike",
                               fmt::format("FEE SPIKE: recent blocks pay {:+.0f}% more than the "
                                           "daily average - mining income is up, windows more "
                                           "likely",
                                           (n.recent_reward_btc / n.avg_reward_btc - 1) * 100),
                               now, NoticeLevel::Email});
    return notices;
  }

  net.error = std::move(*refusal);
  if (net.numbers && now - timers.net_success > kNetworkStaleSecs) {
    net.numbers.reset();
    notices.push_back(Notice{"net-stale",
                             "Bitcoin revenue data is over 30 min old - holding until it's fresh",
                             now, NoticeLevel::Email});
  }
  timers.net_attempt = now - (kNetworkGapSecs - kNetworkRetrySecs);
  return notices;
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
  if (auto b = co_await get_json_body(client, explorer_url("/api/v1/blocks")))
    blocks = std::move(*b);
  std::optional<Json> adjustment;
  if (auto a = co_await get_json_body(client, explorer_url("/api/v1/difficulty-adjustment")))
    adjustment = std::move(*a);
  co_return network_numbers_from(*hashrate, *rewards, blocks, adjustment);
}

// ---- Level support history ----

int64_t price_key(double price) { return std::llround(price * 10000.0); }

bool level_supported(const BookLevelInput& level, const TradingLimits& limits) {
  double speed = std::round(level.paying_speed * 10000 + 0.000001) / 10000;
  double value = std::round(level.value_15m * 1e8 + 0.000001) / 1e8;
  return speed >= limits.min_speed_ehs - 1e-9 && level.rigs >= limits.min_miners &&
         value >= limits.min_volume_sats / 1e8 - 1e-12;
}

void update_support_history(LevelSupportHistory& history, std::span<const BookLevelInput> levels,
                            const TradingLimits& limits) {
  std::vector<int64_t> seen;
  seen.reserve(levels.size());
  for (const auto& level : levels) {
    int64_t key = price_key(level.price);
    seen.push_back(key);
    push_flag(history[key], level_supported(level, limits));
  }
  // Both in key order: one walk finds the prices missing from this book.
  std::sort(seen.begin(), seen.end());
  auto next_seen = seen.begin();
  for (auto& [key, ring] : history) {
    while (next_seen != seen.end() && *next_seen < key) ++next_seen;
    if (next_seen == seen.end() || *next_seen != key) push_flag(ring, false);
  }
  prune_support_history(history);
}

void prune_support_history(LevelSupportHistory& history) {
  std::erase_if(history, [](const auto& entry) {
    return std::none_of(entry.second.begin(), entry.second.end(), [](bool b) { return b; });
  });
}

// ---- Global statistics ----

std::expected<NhGlobalStats, std::string> parse_global_stats(const Json& answer) {
  const Json* algos = answer.is_object() ? json_get(answer, "algos") : nullptr;
  if (algos == nullptr || !algos->is_array())
    return std::unexpected(std::string("global stats: no 'algos'"));
  for (const auto& e : *algos) {
    if (!e.is_object()) continue;
    auto a = json_as_int(json_get(e, "a"));
    if (!a || *a != 35) continue;
    NhGlobalStats s;
    s.valid = true;
    s.speed_eh = json_number(json_get(e, "s")) / 1e18;
    s.r = json_as_int(json_get(e, "r")).value_or(0);
    s.o = json_as_int(json_get(e, "o")).value_or(0);
    s.price = json_number(json_get(e, "p")) * 1e10;
    return s;
  }
  return std::unexpected(std::string("global stats: SHA256ASICBOOST not listed"));
}

// ---- Pool credit ----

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

double pool_health_needed() {
  double pct = read_env_number("ZORV_POOL_HEALTH_MIN_PCT").value_or(95.0);
  return std::clamp(pct, 80.0, 100.0) / 100.0;
}

std::optional<Notice> apply_pool_health(PoolCheckState& pool, BrainState& brain, double billed,
                                        double credited, int64_t now, double needed) {
  if (!(billed > 0)) {
    pool.billing_since = 0;
    return std::nullopt;
  }
  if (pool.billing_since == 0) pool.billing_since = now;
  if (now - pool.billing_since < kWarmBillingSecs) return std::nullopt;

  const double ratio = credited / billed;
  if (credited > 0) {
    brain.delivery2.n += 1;
    brain.delivery2.mean =
        moved_mean(brain.delivery2.mean, std::min(ratio, 1.5), brain.delivery2.n);
    brain.zero_credit_reads = 0;
    if (now - brain.own_orders_changed_at >= kSteadyOrdersSecs && std::isfinite(ratio)) {
      brain.pool_health.n += 1;
      brain.pool_health.mean =
          moved_mean(brain.pool_health.mean, std::clamp(ratio, 0.0, 1.0), brain.pool_health.n);
    }
  } else if (brain.zero_credit_reads < std::numeric_limits<uint32_t>::max()) {
    ++brain.zero_credit_reads;
  }

  if (brain.zero_credit_reads > 2)
    return Notice{"pool-health",
                  fmt::format("POOL HEALTH: Kryptex credits nothing to ZORV's workers ({} reads in "
                              "a row) while NiceHash bills {:.0f} TH/s - check the pool address "
                              "and worker name",
                              brain.zero_credit_reads, billed * 1e6),
                  now, NoticeLevel::Urgent};
  if (brain.pool_health.n >= 3 && needed > brain.pool_health.mean && brain.verified.paid >= 0.00002)
    return Notice{
        "pool-health",
        fmt::format("POOL HEALTH: Kryptex credits only {:.0f}% of the hash NiceHash "
                    "bills (30-min avg {:.0f} TH/s vs {:.0f} TH/s) - check the pool "
                    "connection",
                    std::round(brain.pool_health.mean * 100), credited * 1e6, billed * 1e6),
        now, NoticeLevel::Urgent};
  return std::nullopt;
}

void note_pool_failure(PoolCheckState& pool, BrainState& brain, std::string error, double billed,
                       bool has_account, int64_t now) {
  pool.error = std::move(error);
  if (billed > 0 && has_account) {
    if (brain.pool_unread_since == 0) brain.pool_unread_since = now;
  } else {
    brain.pool_unread_since = 0;
  }
}

// ---- Money of the interval ----

void book_interval_money(BrainState& brain, TodayState& today, const std::vector<NhOwnOrder>& own,
                         const std::optional<NetworkNumbers>& numbers,
                         const PoolCreditReading& pool, double seconds, double pool_fee,
                         double credit_factor) {
  const double d = seconds / 86400.0;
  const double net = numbers ? income_net_of_fee(*numbers, pool_fee, credit_factor) : 0.0;
  if (pool.valid && numbers) brain.verified.earned += pool.avg_30m_eh * net * d;
  double cost = 0, speed = 0;
  for (const auto& o : own) {
    cost += o.price * o.accepted_speed * 1.03;
    speed += o.accepted_speed;
  }
  const double profit = numbers ? (speed * net - cost) * d : 0.0;
  today.spent += cost * d;
  brain.ledger.spent += cost * d;
  today.pnl += profit;
  brain.ledger.pnl += profit;
}

double delivery_share(const BrainState& brain) {
  if (brain.delivery2.n < 20) return 1.0;
  return std::clamp(brain.delivery2.mean, 0.3, 1.0);
}

// ---- The step ----

Task<double> reading_step(ReadingState& state, BrainState& brain, SafetyState& safety,
                          Notifier& notifier, const NhCall& nh, const ReadingInputs& in) {
  const HttpClient& client = nh.client;
  const TradingLimits& limits = trading_limits();
  const int64_t now = in.now;

  if (now - state.timers.net_attempt >= kNetworkGapSecs) {
    auto reading = co_await fetch_network_numbers(client);
    auto notices = settle_network_reading(state.net, state.timers, reading, now, limits.pool_fee,
                                          in.credit_factor);
    co_await notify_events(notifier, client, std::move(notices));
  }

  update_support_history(state.support, in.levels, limits);

  co_await own_orders_read(state.orders, state.timers.own_orders, brain, safety, notifier, nh, now);

  if (now - state.timers.global_stats >= kGlobalStatsGapSecs) {
    state.timers.global_stats = now;
    auto answer = co_await get_json_body(
        client,
        fmt::format("https://{}/main/api/v2/public/stats/global/current", kNiceHashApiHost));
    if (answer) {
      // A failed read leaves the previous statistics without a trace.
      if (auto stats = parse_global_stats(*answer)) state.global = *stats;
    }
  }

  if (now - state.timers.pool >= kPoolGapSecs) {
    state.timers.pool = now;
    double billed = 0;
    for (const auto& o : state.orders.own) billed += o.accepted_speed;
    const std::string prefix = ascii_lower(worker_prefix().prefix);
    const auto account = kryptex_account();
    std::expected<PoolCreditReading, std::string> read =
        std::unexpected(std::string("verified pool stats need a Kryptex pool (other pools: "
                                    "verification off)"));
    if (account) {
      auto answer = co_await get_json_body(
          client,
          fmt::format("https://{}{}", kKryptexPoolApiHost, kryptex_workers_path("btc", *account)));
      if (answer)
        read = parse_kryptex_workers(*answer, prefix);
      else
        read = std::unexpected(std::move(answer.error()));
    }
    if (read) {
      state.pool.reading = *read;
      state.pool.error.reset();
      brain.pool_unread_since = 0;
      if (auto alarm = apply_pool_health(state.pool, brain, billed, read->avg_30m_eh, now,
                                         pool_health_needed()))
        co_await notify_event(notifier, client, std::move(*alarm));
    } else {
      note_pool_failure(state.pool, brain, std::move(read.error()), billed, account.has_value(),
                        now);
    }
  }

  // The last good pool reading stays on show, but credit is only booked while the pool reads.
  PoolCreditReading credit = state.pool.reading;
  if (state.pool.error) credit.valid = false;
  book_interval_money(brain, safety.today, state.orders.own, state.net.numbers, credit,
                      in.elapsed_secs, limits.pool_fee, in.credit_factor);
  co_return delivery_share(brain);
}

}  // namespace zorv

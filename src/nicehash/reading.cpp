// Bad or implausible readings never replace good ones; each source keeps its own spacing, and
// a failure in one part only marks that part before the step goes on.
#include "nicehash/reading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/hosts.hpp"
#include "core/units.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/nh_economics.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

void push_flag(std::deque<bool>& ring, bool flag) {
  ring.push_back(flag);
  while (ring.size() > kSupportRing) ring.pop_front();
}

double moved_mean(double mean, double sample, double n) {
  return mean + (sample - mean) * std::max(1.0 / n, 0.02);
}

}  // namespace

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
                              "a row) while NiceHash bills {} - check the pool address and "
                              "worker name",
                              brain.zero_credit_reads, nh_speed_figure(billed)),
                  now, NoticeLevel::Urgent};
  if (brain.pool_health.n >= 3 && needed > brain.pool_health.mean && brain.verified.paid >= 0.00002)
    return Notice{"pool-health",
                  fmt::format("POOL HEALTH: Kryptex credits only {:.0f}% of the hash NiceHash "
                              "bills (30-min avg {} vs {}) - check the pool connection",
                              std::round(brain.pool_health.mean * 100), nh_speed_figure(credited),
                              nh_speed_figure(billed)),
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
    cost += nh_with_fee(o.price * o.accepted_speed);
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

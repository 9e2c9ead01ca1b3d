#include "gpu/fork_gate.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "gpu/card_names.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/miners.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kPollSpacing = 120;
constexpr std::string_view kHeightUnreadable =
    "a Pearl FP8 fork height is set and ZORV can't read Pearl's block height from Kryptex right "
    "now, so it counts the fork as active";

bool in_range(int64_t age, int64_t most) { return age >= 0 && age <= most; }

// The fork is set, not confirmed, and nothing fresh tells where the chain stands.
bool height_unreadable(const PearlForkState& fork, int64_t now) {
  return !fork.pearl_fork_confirmed && !pearl_reading_fresh(fork, now);
}

std::string card_text(std::string_view card) { return std::string(trim_ws(card)); }

bool peakminer_available() { return is_sha256_hex(miner_digests().peakminer); }

}  // namespace

const std::array<std::string_view, 21>& known_gpu_models() { return kKnownGpuModels; }

std::string_view leading_digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return text.substr(0, n);
}

bool gpu_has_fp8(std::string_view card) {
  const std::string n = normalize_gpu_name(card);
  const std::string_view v = n;
  if (v.starts_with("H100") || v.starts_with("H200") || v.starts_with("GH200")) return true;
  if (v.starts_with("B200") || v.starts_with("B300")) return true;
  if (v.starts_with("RTXPRO") && v.find("BLACKWELL") != std::string_view::npos) return true;
  if (v.starts_with("RTX") && v.find("ADA") == std::string_view::npos) {
    const std::string_view digits = leading_digits(v.substr(3));
    for (std::string_view series : {"5050", "5060", "5070", "5080", "5090"})
      if (digits == series) return true;
  }
  return false;
}

std::optional<double> builtin_miner_rate(std::string_view card, PearlMiner miner, bool after_fork) {
  const std::string key = normalize_gpu_name(card);
  for (const BuiltinMinerRate& row : kBuiltinMinerRates) {
    if (normalize_gpu_name(row.card) != key || row.miner != miner || row.after_fork != after_fork)
      continue;
    if (std::isfinite(row.rate) && row.rate > 0) return row.rate;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> pearl_fork_height_setting() {
  const std::optional<double> v = read_env_number("ZORV_PEARL_FP8_HEIGHT");
  if (!v) return std::nullopt;
  return std::floor(*v);
}

bool gate_coin(std::string_view coin) { return coin == "PRL" || coin == "AUTO"; }

bool fork_ready_only_setting() {
  const std::optional<double> v = read_env_number("ZORV_GPU_FORK_READY_ONLY");
  return v && *v == 1.0;
}

std::optional<double> parse_pool_height(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const std::optional<double> h = json_number_checked(json_get(answer, "height"));
  if (!h || *h < 1 || *h > 1e9 || std::floor(*h) != *h) return std::nullopt;
  return h;
}

void record_pearl_height(PearlForkState& fork, double height, int64_t now) {
  int64_t rose_at = now;
  if (fork.pearl_height && !(height > fork.pearl_height->height))
    rose_at = fork.pearl_height->rose_at;
  fork.pearl_height = PearlHeightReading{now, height, rose_at};
  if (const auto fork_at = pearl_fork_height_setting(); fork_at && height >= *fork_at)
    fork.pearl_fork_confirmed = true;
}

Task<void> pearl_fork_height(GpuCommon& state, int64_t now, const HttpClient& client) {
  PearlForkState& fork = state.fork;
  if (!pearl_fork_height_setting()) co_return;
  if (!gate_coin(state.rent.coin) || fork.pearl_fork_confirmed) co_return;
  if (now - fork.pearl_height_polled_at < kPollSpacing) co_return;
  fork.pearl_height_polled_at = now;
  HttpRequest request{
      .url = rewrite_outbound_url(
          fmt::format("https://{}{}", kKryptexPoolApiHost, kPearlPoolInfoPath)),
      .timeout = std::chrono::seconds(20),
      .max_body = 1024 * 1024,
  };
  auto answer = co_await client.send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  const std::optional<Json> body = parse_json(answer->body);
  if (!body) co_return;
  if (const std::optional<double> height = parse_pool_height(*body))
    record_pearl_height(fork, *height, now);
}

bool pearl_reading_fresh(const PearlForkState& fork, int64_t now) {
  if (!fork.pearl_height) return false;
  return in_range(now - fork.pearl_height->fetched_at, 900) &&
         in_range(now - fork.pearl_height->rose_at, 1800);
}

bool pearl_fork_active(const PearlForkState& fork, int64_t now) {
  const std::optional<double> fork_at = pearl_fork_height_setting();
  if (!fork_at) return false;
  if (fork.pearl_fork_confirmed) return true;
  return pearl_reading_fresh(fork, now) && fork.pearl_height->height >= *fork_at;
}

bool pearl_fork_active(const GpuCommon& state, int64_t now) {
  return pearl_fork_active(state.fork, now);
}

bool pearl_fork_counts_active(const GpuCommon& state, int64_t now) {
  const std::optional<double> fork_at = pearl_fork_height_setting();
  if (!fork_at) return false;
  const PearlForkState& fork = state.fork;
  if (fork.pearl_fork_confirmed || !pearl_reading_fresh(fork, now)) return true;
  const double h = fork.pearl_height->height;
  return !std::isfinite(h) || h >= *fork_at;
}

bool card_stops_at_fork(std::string_view card) {
  return gpu_model_slug(card).has_value() && !gpu_has_fp8(card);
}

std::optional<std::string> fork_skip_text(bool ready_only, std::string_view coin,
                                          std::string_view card) {
  if (!ready_only || !gate_coin(coin) || gpu_has_fp8(card)) return std::nullopt;
  std::string name = card_text(card);
  if (name.empty()) name = "this card";
  return fmt::format(
      "skipped: {} stops mining Pearl at the FP8 fork and you rent only cards that keep mining "
      "after it (ZORV_GPU_FORK_READY_ONLY=1)",
      name);
}

namespace {

// Steps shared by the venue and the Clore verdicts; none means the card passed them and the
// caller's own last step decides.
std::optional<std::optional<std::string>> common_verdict(const GpuCommon& state,
                                                         std::string_view card, int64_t now) {
  const std::string_view coin = state.rent.coin;
  if (auto skip = fork_skip_text(fork_ready_only_setting(), coin, card)) return skip;
  if (pearl_fork_height_setting() && gate_coin(coin) && height_unreadable(state.fork, now))
    return std::optional<std::string>(std::string(kHeightUnreadable));
  if (!pearl_fork_counts_active(state, now) || !gate_coin(coin))
    return std::optional<std::string>();
  if (!gpu_has_fp8(card))
    return fmt::format("Pearl's FP8 fork is active and {} can no longer mine Pearl",
                       card_text(card));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> fork_ready_verdict(const GpuCommon& state, std::string_view card,
                                              int64_t now) {
  if (auto decided = common_verdict(state, card, now)) return *decided;
  if (builtin_miner_rate(card, PearlMiner::SrbMiner, true)) return std::nullopt;
  if (peakminer_available() && builtin_miner_rate(card, PearlMiner::PeakMiner, true))
    return std::nullopt;
  return fmt::format(
      "Pearl's FP8 fork is active and no miner ZORV starts has a hashrate measured after the "
      "fork for {} yet",
      card_text(card));
}

std::optional<std::string> clore_fork_ready_verdict(const GpuCommon& state, std::string_view card,
                                                    int64_t now) {
  if (auto decided = common_verdict(state, card, now)) return *decided;
  const std::optional<double> ready = read_env_number("ZORV_CLORE_FP8_READY");
  if (ready && *ready == 1.0) return std::nullopt;
  return std::string(
      "Pearl's FP8 fork is active and you have not confirmed that your own Hive OS miner mines "
      "Pearl after it (once it does, set ZORV_CLORE_FP8_READY=1 and restart ZORV)");
}

std::optional<std::string> fork_pause_reason(const GpuCommon& state, int64_t now) {
  if (!pearl_fork_counts_active(state, now) || !gate_coin(state.rent.coin)) return std::nullopt;
  for (std::string_view model : kKnownGpuModels)
    if (!fork_ready_verdict(state, model, now)) return std::nullopt;
  const std::string reason =
      pearl_fork_height_setting() && height_unreadable(state.fork, now)
          ? std::string(kHeightUnreadable)
          : std::string(
                "Pearl's FP8 fork is active and no miner ZORV starts has a hashrate measured "
                "after the fork for any card yet");
  return fmt::format("paused: {} - no new rentals or raised bids (safety stops still run)", reason);
}

std::optional<std::vector<KryptexAlgoRow>> card_coin_values_fork_aware(const GpuCommon& state,
                                                                       std::string_view card,
                                                                       int64_t now) {
  const CardValueInputs in = card_value_inputs(state, now);
  std::optional<std::vector<KryptexAlgoRow>> rows = card_coin_values(in, card);
  if (!rows) return rows;
  if (auto factor = pearl_rate_correction(in, card, pearl_fork_counts_active(state, now)))
    for (KryptexAlgoRow& r : *rows)
      if (r.ticker == "PRL") r.revenue_usd *= *factor;
  return rows;
}

}  // namespace zorv

#include "gpu/kryptex_rates.hpp"

#include <algorithm>
#include <cmath>

#include "gpu/card_names.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

bool plain_worker_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
  });
}

std::optional<double> within(std::optional<double> v, double lowest, double below_or_at,
                             bool inclusive) {
  if (!v || *v < lowest) return std::nullopt;
  if (inclusive ? *v > below_or_at : *v >= below_or_at) return std::nullopt;
  return v;
}

}  // namespace

const KryptexAlgoRow* pick_coin_row(const std::vector<KryptexAlgoRow>& rows,
                                    std::string_view coin) {
  const KryptexAlgoRow* best = nullptr;
  for (const KryptexAlgoRow& r : rows) {
    if (coin == "AUTO") {
      if (!best || !(r.revenue_usd < best->revenue_usd)) best = &r;
    } else if (r.ticker == coin) {
      return &r;
    }
  }
  return best;
}

std::optional<KryptexAlgoRow> read_algo_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  const Json* ticker = json_get(row, "ticker");
  if (!ticker || !ticker->is_string()) return std::nullopt;
  const std::optional<double> revenue = json_finite_number(json_get(row, "revenue_usd"));
  if (!revenue || !(*revenue > 0)) return std::nullopt;
  KryptexAlgoRow out;
  out.ticker = ascii_upper(ticker->get_ref<const std::string&>());
  out.algo = json_text(row, "algo").value_or("");
  out.hashrate = json_finite_number(json_get(row, "hashrate")).value_or(0.0);
  out.power = json_finite_number(json_get(row, "power")).value_or(0.0);
  out.revenue_usd = *revenue;
  return out;
}

std::vector<KryptexAlgoRow> read_card_rates(const Json& answer) {
  std::vector<KryptexAlgoRow> rows;
  const Json* algos = answer.is_object() ? json_get(answer, "algos") : nullptr;
  if (!algos || !algos->is_array()) return rows;
  for (const Json& row : *algos)
    if (auto r = read_algo_row(row)) rows.push_back(std::move(*r));
  return rows;
}

std::vector<std::string> card_rates_due(const KryptexCardCache& cache,
                                        const std::vector<std::string>& keys, int64_t now) {
  std::vector<std::string> due;
  for (const std::string& key : keys) {
    if (const auto it = cache.find(key);
        it != cache.end() && now - it->second.fetched_at <= kCardRatesRefreshSecs)
      continue;
    // A key listed twice is asked once per call.
    if (std::find(due.begin(), due.end(), key) != due.end()) continue;
    if (due.size() >= kCardRatesPerCall) continue;
    due.push_back(key);
  }
  return due;
}

std::vector<std::string> model_keys_of(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  for (const std::string& name : names)
    if (auto key = gpu_model_slug(name);
        key && std::find(keys.begin(), keys.end(), *key) == keys.end())
      keys.push_back(std::move(*key));
  return keys;
}

double realisation_factor(const std::map<std::string, double>& delivery, std::string_view card) {
  const auto it = delivery.find(std::string(card));
  return it == delivery.end() ? kDefaultRealisation : it->second;
}

const std::vector<KryptexAlgoRow>* fresh_card_rates(const KryptexCardCache& cache,
                                                    std::string_view card, int64_t now) {
  const std::optional<std::string> key = gpu_model_slug(card);
  if (!key) return nullptr;
  const auto it = cache.find(*key);
  if (it == cache.end() || now - it->second.fetched_at >= kCardRatesFreshSecs) return nullptr;
  return &it->second.rows;
}

std::optional<double> card_mining_usd_day(const CardValueInputs& in, std::string_view card,
                                          uint32_t count) {
  const double factor = realisation_factor(in.delivery, card);
  const std::vector<KryptexAlgoRow>* rows = fresh_card_rates(in.cache, card, in.now);
  if (!rows || rows->empty()) return std::nullopt;
  const KryptexAlgoRow* row = pick_coin_row(*rows, in.coin);
  if (!row) return std::nullopt;
  return static_cast<double>(count) * (factor * row->revenue_usd * kPoolFeeFactor);
}

std::optional<std::vector<KryptexAlgoRow>> card_coin_values(const CardValueInputs& in,
                                                            std::string_view card) {
  const double factor = realisation_factor(in.delivery, card);
  const std::vector<KryptexAlgoRow>* rows = fresh_card_rates(in.cache, card, in.now);
  if (!rows) return std::nullopt;
  std::vector<KryptexAlgoRow> out = *rows;
  for (KryptexAlgoRow& r : out) r.revenue_usd *= factor;
  return out;
}

std::optional<double> pearl_rate_correction(const CardValueInputs& in, std::string_view card,
                                            bool fork_active) {
  const std::optional<double> reference = is_h100_sxm(card);
  if (!reference) return std::nullopt;
  const std::vector<KryptexAlgoRow>* rows = fresh_card_rates(in.cache, card, in.now);
  if (!rows) return std::nullopt;
  const auto prl = std::find_if(rows->begin(), rows->end(),
                                [](const KryptexAlgoRow& r) { return r.ticker == "PRL"; });
  if (prl == rows->end() || in.coin != "PRL" || fork_active) return std::nullopt;
  const double factor = realisation_factor(in.delivery, card);
  if (!std::isfinite(prl->hashrate) || !(prl->hashrate > 0) || !std::isfinite(factor) ||
      !(factor > 0))
    return std::nullopt;
  const double ratio = *reference / prl->hashrate;
  if (!std::isfinite(ratio) || ratio < 1 || ratio > 2) return std::nullopt;
  return ratio / std::max(factor, 1.0);
}

std::optional<WorkerHashrates> parse_worker_hashrates(const Json& answer) {
  const Json* results = answer.is_object() ? json_get(answer, "results") : nullptr;
  if (!results || !results->is_array()) return std::nullopt;
  WorkerHashrates out;
  for (const Json& row : *results) {
    if (!row.is_object()) continue;
    const Json* worker = json_get(row, "worker");
    if (!worker || !worker->is_string()) continue;
    const std::optional<double> rate =
        within(json_finite_number(json_get(row, "avg_hashrate_30m")), 0, 1e21, false);
    if (!rate) continue;
    out.emplace_back(ascii_lower(worker->get_ref<const std::string&>()), *rate);
  }
  return out;
}

std::optional<double> kryptex_worker_hashrate(const Json* results, std::string_view name) {
  if (!results || !results->is_array()) return std::nullopt;
  for (const Json& row : *results) {
    const Json* worker = row.is_object() ? json_get(row, "worker") : nullptr;
    if (!worker || !worker->is_string() ||
        !ascii_iequals(worker->get_ref<const std::string&>(), name))
      continue;
    const std::optional<double> rate = json_finite_number(json_get(row, "avg_hashrate_30m"));
    return rate && *rate >= 0 ? *rate : 0.0;
  }
  return 0.0;
}

std::optional<KryptexWorkerRow> parse_worker_row(const Json& row) {
  const Json* worker = row.is_object() ? json_get(row, "worker") : nullptr;
  if (!worker || !worker->is_string()) return std::nullopt;
  const std::string_view name = trim_ws(worker->get_ref<const std::string&>());
  if (!plain_worker_name(name)) return std::nullopt;
  KryptexWorkerRow out;
  out.worker = std::string(name);
  out.avg_hashrate_30m =
      within(json_finite_number(json_get(row, "avg_hashrate_30m")), 0, 1e18, true);
  out.hashrate = within(json_finite_number(json_get(row, "hashrate")), 0, 1e18, true);
  return out;
}

bool worker_name_matches(std::string_view name, const KryptexWorkerRow& row) {
  return ascii_iequals(name, row.worker);
}

std::optional<double> btc_price_from_answer(int status, std::string_view body) {
  if (status < 200 || status > 299) return std::nullopt;
  const std::optional<Json> answer = parse_json(body);
  if (!answer || !answer->is_object()) return std::nullopt;
  const std::optional<double> usd =
      within(json_finite_number(json_get(*answer, "USD")), 1000, 1e7, false);
  return usd;
}

}  // namespace zorv

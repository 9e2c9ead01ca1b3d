#include "gpu/gpu_common.hpp"

#include <fmt/format.h>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"

namespace zorv {

std::optional<double> card_usd_per_hash_day(const GpuCommon& state, std::string_view card) {
  const std::optional<std::string> slug = gpu_model_slug(card);
  if (!slug) return std::nullopt;
  const auto rates = state.card_rates.find(*slug);
  if (rates == state.card_rates.end()) return std::nullopt;
  for (const KryptexAlgoRow& row : rates->second.rows)
    if (row.ticker == state.rent.coin && row.hashrate > 0)
      return row.revenue_usd / row.hashrate * kPoolFeeFactor;
  return std::nullopt;
}

Task<std::expected<HttpResponse, std::string>> kryptex_get(const HttpClient& client,
                                                           std::string path) {
  HttpRequest request{
      .url = rewrite_outbound_url(fmt::format("https://{}{}", kKryptexPoolApiHost, path))};
  co_return co_await client.send(std::move(request));
}

Task<void> kryptex_gpu_algos(GpuCommon& state, const HttpClient& client, int64_t now,
                             std::vector<std::string> keys, std::function<bool()> stops_due) {
  for (const std::string& key : card_rates_due(state.card_rates, keys, now)) {
    if (stops_due && stops_due()) co_return;
    auto answer = co_await kryptex_get(client, "/api/v1/device/gpu/" + percent_encode_segment(key));
    if (!answer) continue;
    if (!http_success(answer->status)) {
      state.card_rates[key] = KryptexCardRates{now, {}};
      continue;
    }
    const std::optional<Json> body = parse_json(answer->body);
    if (!body) continue;
    state.card_rates[key] = KryptexCardRates{now, read_card_rates(*body)};
  }
}

std::optional<double> coin_value_per_hash(const KryptexCardCache& cache, std::string_view coin) {
  double sum = 0;
  size_t n = 0;
  for (const auto& [key, rates] : cache)
    for (const KryptexAlgoRow& r : rates.rows)
      if (r.ticker == coin && r.hashrate > 0 && r.revenue_usd > 0) {
        sum += r.revenue_usd / r.hashrate;
        ++n;
      }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace zorv

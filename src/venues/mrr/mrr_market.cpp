#include "venues/mrr/mrr_market.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace zorv::mrr {

namespace {

constexpr int kPageSize = 100;
constexpr int kMostPages = 10;
constexpr std::array<std::string_view, 2> kTypes = {"sha256ab", "sha256"};

int64_t whole_ths(double min_ths) {
  return std::isfinite(min_ths) ? saturating_i64(std::max(std::floor(min_ths), 0.0)) : 0;
}

const Json* records_of(const Json& answer) {
  const Json* data = answer.is_object() ? json_get(answer, "data") : nullptr;
  const Json* records = data && data->is_object() ? json_get(*data, "records") : nullptr;
  return records && records->is_array() ? records : nullptr;
}

double total_of(const Json& answer) {
  const Json* data = json_get(answer, "data");
  const auto total =
      data && data->is_object() ? json_finite_number(json_get(*data, "total")) : std::nullopt;
  return total.value_or(0);
}

// One type's pages; false when collecting must stop.
Task<bool> collect_type(MrrMarket& market, MrrCall call, std::string_view type,
                        std::vector<Json>& collected) {
  double count = 0;
  for (int page = 0; page < kMostPages; ++page) {
    std::string method = "GET";
    std::string path = "/rig";
    std::string query = mrr_rig_list_query(type, page, market.settings.min_ths);
    auto answer =
        co_await mrr_send(call, std::move(method), std::move(path), std::move(query), std::nullopt);
    if (!answer) {
      market.status = cut_chars(answer.error(), 80);
      co_return false;
    }
    if (answer->status < 200 || answer->status > 299) {
      market.status = fmt::format("HTTP {}", answer->status);
      co_return false;
    }
    const std::optional<bool> more = read_mrr_rig_page(answer->body, type, count, collected);
    if (!more) {
      if (market.status.empty()) market.status = "unexpected response (MRR maintenance?)";
      co_return false;
    }
    if (!*more) break;
  }
  co_return true;
}

Task<std::vector<double>> rented_prices(MrrMarket& market, MrrCall call) {
  std::vector<double> prices;
  for (std::string_view type : kTypes) {
    std::string method = "GET";
    std::string path = "/rig";
    std::string query = mrr_rented_list_query(type, market.settings.min_ths);
    auto answer =
        co_await mrr_send(call, std::move(method), std::move(path), std::move(query), std::nullopt);
    if (!answer) continue;
    const auto body = parse_json(answer->body);
    const Json* records = body ? records_of(*body) : nullptr;
    if (records == nullptr) continue;
    for (double p : filter_priced_rigs(*records)) prices.push_back(p);
  }
  co_return prices;
}

void open_shadow_rental(MrrMarket& market, int64_t now) {
  std::erase_if(market.shadow, [&](const MrrShadowRental& s) { return s.end <= now; });
  if (!market.shadow.empty() || market.rigs.empty()) return;
  const auto first = std::find_if(market.rigs.begin(), market.rigs.end(),
                                  [](const RankedMrrRig& r) { return r.worth; });
  if (first == market.rigs.end()) return;
  const MrrRigVerdict& v = first->verdict;
  const double profit = v.revenue_btc - v.cost_btc;
  int64_t end = 0;
  if (__builtin_add_overflow(now, saturating_i64(v.hours * 3600), &end))
    end = std::numeric_limits<int64_t>::max();
  market.shadow.push_back(MrrShadowRental{end, profit, first->rig.id});
  ++market.shadow_count;
  market.shadow_sats += profit * 1e8;
  (void)append_to_file(kMrrShadowFile, mrr_shadow_line(*first, now));
}

}  // namespace

std::optional<bool> read_mrr_rig_page(std::string_view body, std::string_view type, double& count,
                                      std::vector<Json>& collected) {
  const std::optional<Json> answer = parse_json(body);
  return read_mrr_rig_page(answer ? &*answer : nullptr, type, count, collected);
}

std::optional<bool> read_mrr_rig_page(const Json* answer, std::string_view type, double& count,
                                      std::vector<Json>& collected) {
  const Json* records = answer ? records_of(*answer) : nullptr;
  if (records == nullptr) return std::nullopt;
  for (const Json& record : *records) collected.push_back(stamp_rig_type(record, type));
  count += static_cast<double>(records->size());
  return records->size() >= static_cast<size_t>(kPageSize) && total_of(*answer) > count;
}

MrrMarket load_mrr_market_settings() {
  MrrMarket m;
  m.settings = read_mrr_market_settings();
  return m;
}

std::string mrr_rig_list_query(std::string_view type, int page, double min_ths) {
  return fmt::format(
      "?type={}&count=100&offset={}&orderby=price&orderdir=asc&hash%5Bmin%5D={}&hash%5Btype%5D=th",
      type, page * kPageSize, whole_ths(min_ths));
}

std::string mrr_rented_list_query(std::string_view type, double min_ths) {
  return fmt::format(
      "?type={}&rented=true&count=100&orderby=price&orderdir=desc&hash%5Bmin%5D={}&hash%5Btype%"
      "5D=th",
      type, whole_ths(min_ths));
}

const RankedMrrRig* best_window_rig(const MrrMarket& market, int64_t now) {
  if (market.rigs_time <= 0 || now - market.rigs_time > 600) return nullptr;
  for (const RankedMrrRig& r : market.rigs)
    if (r.worth && r.verdict.margin > 0 && r.verdict.revenue_btc > r.verdict.cost_btc) return &r;
  return nullptr;
}

std::string mrr_shadow_line(const RankedMrrRig& r, int64_t now) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member("advertised_th", r.rig.advertised);
  w.member("cost_btc", r.verdict.cost_btc);
  w.member("delivery", r.rig.delivery);
  w.member("expected_income_btc", r.verdict.revenue_btc);
  w.member("hours", r.verdict.hours);
  w.member("margin", r.verdict.margin);
  w.member("market", r.rig.algo);
  w.member("name", r.rig.name);
  w.member("price_th_day", r.rig.price);
  w.member("rig", r.rig.id);
  w.member("t", now);
  w.end_object();
  out.push_back('\n');
  return out;
}

Task<void> read_mrr_rig_lists(MrrMarket& market, MrrCall call, MrrRates rates, int64_t now) {
  std::vector<Json> collected;
  for (std::string_view type : kTypes)
    if (!co_await collect_type(market, call, type, collected)) break;
  if (collected.empty()) co_return;
  std::vector<double> rented = co_await rented_prices(market, call);
  if (!rented.empty()) market.rented_prices = std::move(rented);
  market.status.clear();
  market.rigs_time = now;
  std::vector<RankedMrrRig> ranked = rank_mrr_rigs(collected, rates, market.settings);
  market.cheapest = cheapest_mrr_price(ranked, market.settings.fee);
  market.rigs = std::move(ranked);
  open_shadow_rental(market, now);
}

}  // namespace zorv::mrr

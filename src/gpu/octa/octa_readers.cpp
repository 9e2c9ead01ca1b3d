#include "gpu/octa/octa_readers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/card_names.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/octa/octa_choice.hpp"
#include "gpu/rental_margin.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<std::string> plain_id_member(const Json& object, std::string_view key) {
  std::optional<std::string> v = json_text(object, key);
  if (!v || !is_octa_node_id(*v)) return std::nullopt;
  return v;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

std::optional<double> micro_usd(const Json& object, std::string_view key) {
  std::optional<double> v = json_finite_number(json_get(object, key));
  if (!v || *v < 0) return std::nullopt;
  return *v / 1e6;
}

int64_t seconds_of_millis(const Json* value) {
  const std::optional<double> ms = json_finite_number(value);
  if (!ms) return 0;
  const double s = std::trunc(*ms / 1000);
  if (s >= 9.2233720368547748e18) return std::numeric_limits<int64_t>::max();
  if (s <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(s);
}

std::optional<OctaSession> read_session(const Json& element) {
  const Json* envs = json_get(element, "envs");
  const std::optional<std::string> tag = envs ? json_text(*envs, "ZORV_RENTAL") : std::nullopt;
  if (!tag || tag->size() < 11 || tag->size() > 74 || !tag->starts_with("zorv-octa-"))
    return std::nullopt;
  const std::string_view worker = std::string_view(*tag).substr(10);
  if (!std::all_of(worker.begin(), worker.end(), [](char c) { return ascii_alnum(c) || c == '-'; }))
    return std::nullopt;
  std::optional<std::string> id = plain_id_member(element, "uuid");
  if (!id) return std::nullopt;
  OctaSession s;
  s.id = std::move(*id);
  s.worker = std::string(worker);
  const Json* hw = json_get(element, "node_hw");
  const Json* gpus = hw ? json_get(*hw, "gpus") : nullptr;
  if (gpus && gpus->is_array()) {
    s.gpus = static_cast<uint32_t>(std::clamp<size_t>(gpus->size(), 1, UINT32_MAX));
    s.models = parse_gpu_models(*gpus).value_or(std::vector<GpuModelGroup>{});
  }
  if (!s.models.empty()) s.model = s.models.front().model;
  s.node = plain_id_member(element, "node_number").value_or("");
  if (std::optional<std::string> miner = json_text(*envs, "ZORV_MINER");
      miner && !miner->empty() && miner->size() <= 40 &&
      std::all_of(miner->begin(), miner->end(),
                  [](char c) { return ascii_alnum(c) || c == ' ' || c == '.' || c == '-'; }))
    s.miner = *miner;
  s.status = json_text(element, "status").value_or("starting");
  s.started_at = seconds_of_millis(json_get(element, "started_at"));
  const std::optional<double> price = octa_node_price(element);
  s.priced = price.has_value();
  s.usd_hour = price.value_or(kOctaUnknownUsdHour);
  s.charged_usd = micro_usd(element, "charge_amount").value_or(0);
  return s;
}

}  // namespace

std::optional<std::vector<OctaSession>> parse_octa_sessions(const Json& answer) {
  const Json* list = answer.is_array() ? &answer : json_get(answer, "sessions");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<OctaSession> out;
  for (const Json& element : *list)
    if (std::optional<OctaSession> s = read_session(element)) out.push_back(std::move(*s));
  return out;
}

std::optional<OctaPrices> octa_node_prices(const Json& node) {
  const std::optional<double> base = micro_usd(node, "base_price");
  const std::optional<double> storage = micro_usd(node, "storage_price");
  const std::optional<double> traffic = micro_usd(node, "traffic_price");
  if (!base || !storage || !traffic) return std::nullopt;
  const double fixed = *base + 20 * *storage;
  const double price = fixed + *traffic;
  if (!(price > 0 && price <= 1600)) return std::nullopt;
  return OctaPrices{price, fixed};
}

std::optional<double> octa_node_price(const Json& node) {
  const std::optional<OctaPrices> prices = octa_node_prices(node);
  if (!prices) return std::nullopt;
  return prices->usd_hour;
}

std::optional<std::vector<GpuModelGroup>> parse_gpu_models(const Json& gpus) {
  if (!gpus.is_array() || gpus.empty() || gpus.size() > 16) return std::nullopt;
  std::vector<GpuModelGroup> groups;
  for (const Json& entry : gpus) {
    const std::optional<std::string> model = json_text(entry, "model");
    if (!model) return std::nullopt;
    const std::string_view trimmed = trim_ws(*model);
    if (trimmed.empty() || trimmed.size() > 80 || has_control(trimmed)) return std::nullopt;
    std::string card = radar_card_name(trimmed);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const GpuModelGroup& g) { return g.model == card; });
    if (it == groups.end())
      groups.push_back(GpuModelGroup{std::move(card), 1});
    else
      ++it->count;
  }
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const GpuModelGroup& a, const GpuModelGroup& b) { return a.count > b.count; });
  return groups;
}

std::optional<double> octa_node_margin(const GpuCommon& state,
                                       const std::vector<GpuModelGroup>& groups, double usd_hour,
                                       int64_t now) {
  const CardValueInputs in{state.card_rates, state.delivery, state.rent.coin, now};
  double revenue = 0;
  bool known = false;
  for (const GpuModelGroup& g : groups)
    if (std::optional<double> usd = card_mining_usd_day(in, g.model, g.count)) {
      revenue += *usd * kMinerFeeFactor;
      known = true;
    }
  if (!known) return std::nullopt;
  return rental_margin(revenue, usd_hour * 24, kOctaStartupHours, state.rent.hold_hours);
}

std::optional<OctaNodeOffer> parse_octa_node_offer(const Json& node, const GpuCommon& state,
                                                   int64_t now) {
  OctaNodeOffer offer;
  const std::optional<std::string> number = json_text(node, "node_number");
  if (!number) return std::nullopt;
  offer.node = std::string(trim_ws(*number));
  if (!is_octa_node_id(offer.node)) return std::nullopt;
  const Json* gpus = json_get(node, "gpus");
  std::optional<std::vector<GpuModelGroup>> groups = gpus ? parse_gpu_models(*gpus) : std::nullopt;
  if (!groups) return std::nullopt;
  offer.models = std::move(*groups);
  for (const GpuModelGroup& g : offer.models) offer.gpus += g.count;
  offer.model = offer.models.front().model;
  const std::optional<OctaPrices> prices = octa_node_prices(node);
  if (!prices) return std::nullopt;
  offer.usd_hour = prices->usd_hour;
  offer.fixed_usd_hour = prices->fixed;
  const std::optional<double> minutes = json_finite_number(json_get(node, "min_rent_minutes"));
  offer.min_rent_minutes = minutes && *minutes >= 0 ? *minutes : 0;
  offer.margin = octa_node_margin(state, offer.models, offer.usd_hour, now);
  return offer;
}

std::optional<std::string> octa_rental_id(const Json& answer) {
  return plain_id_member(answer, "uuid");
}

std::optional<double> parse_octa_balance(const Json& answer) {
  const std::optional<double> v = json_finite_number(json_get(answer, "balance"));
  if (!v) return std::nullopt;
  const double usd = *v / 1e6;
  if (std::fabs(usd) > 10'000'000) return std::nullopt;
  return usd;
}

std::string gpu_groups_text(const std::vector<GpuModelGroup>& groups) {
  if (groups.size() == 1) return groups.front().model;
  std::string out;
  for (const GpuModelGroup& g : groups) {
    if (!out.empty()) out += " + ";
    out += fmt::format("{}x {}", g.count, g.model);
  }
  return out;
}

std::string gpu_summary_text(uint32_t gpus, const std::vector<GpuModelGroup>& groups,
                             std::string_view model) {
  if (groups.size() < 2) return fmt::format("{}x {}", gpus, model);
  return fmt::format("{} GPUs: {}", gpus, gpu_groups_text(groups));
}

}  // namespace zorv

#include "gpu/vast/vast_offers.hpp"

#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

std::optional<double> finite_member(const Json& o, std::string_view key) {
  return json_number_checked(json_get(o, key));
}

bool json_is(const Json& o, std::string_view key, bool value) {
  const Json* v = json_get(o, key);
  return v && v->is_boolean() && v->get<bool>() == value;
}

bool null_or_absent(const Json& o, std::string_view key) {
  const Json* v = json_get(o, key);
  return !v || v->is_null();
}

bool in_bounds(std::optional<double> v, double lowest, double highest) {
  return v && *v >= lowest && *v <= highest;
}

bool has_code(const std::vector<std::string>& list, const std::optional<std::string>& code) {
  return code && std::find(list.begin(), list.end(), *code) != list.end();
}

}  // namespace

std::optional<VastOffer> parse_vast_offer(const Json& o) {
  if (!o.is_object() || json_is(o, "rented", true) || json_is(o, "rentable", false))
    return std::nullopt;
  const std::optional<double> gpus = finite_member(o, "num_gpus");
  if (!in_bounds(gpus, 1, 64)) return std::nullopt;
  const std::optional<double> base = finite_member(o, "dph_base");
  if (!base || !(*base > 0) || *base > 1000) return std::nullopt;
  double min_bid = 0;
  if (!null_or_absent(o, "min_bid")) {
    const std::optional<double> v = finite_member(o, "min_bid");
    if (!in_bounds(v, 0, 1000)) return std::nullopt;
    min_bid = *v;
  }
  double total = *base;
  if (!null_or_absent(o, "dph_total")) {
    const std::optional<double> v = finite_member(o, "dph_total");
    if (!in_bounds(v, 0, 1000)) return std::nullopt;
    total = std::max(*v, *base);
  }
  const std::optional<int64_t> id = json_as_int(json_get(o, "id"));
  if (!id) return std::nullopt;
  const std::optional<std::string> name = json_text(o, "gpu_name");
  if (!name) return std::nullopt;

  VastOffer out;
  out.gpus = static_cast<int64_t>(*gpus);
  out.gpu_name = *name;
  out.id = *id;
  out.machine_id = json_as_int(json_get(o, "machine_id")).value_or(0);
  out.host_id = std::max<int64_t>(json_as_int(json_get(o, "host_id")).value_or(0), 0);
  if (auto r = finite_member(o, "reliability2"))
    out.reliability = *r;
  else
    out.reliability = finite_member(o, "reliability").value_or(0);
  out.location = json_text(o, "geolocation").value_or("");
  out.verified = json_text(o, "verification") == "verified";
  out.gpu_power = finite_member(o, "gpu_max_power").value_or(0);
  const double n = *gpus;
  out.dlperf_per_gpu = finite_member(o, "dlperf").value_or(0) / n;
  const double bid_base = min_bid > 0 ? min_bid : *base;
  out.bid_usd_day = bid_base / n * 24;
  // The surcharge over the base first: it is never negative, so the total never reads below the
  // bid by a rounding.
  out.usd_hour = bid_base + (total - *base);
  out.total_usd_day = out.usd_hour / n * 24;
  out.no_floor = min_bid <= 0 || bid_base / n <= 0.0101;
  return out;
}

StayKeys stay_keys(const VastOffer& offer) {
  return {offer.gpu_name, offer.machine_id, offer.host_id,
          vast_country_code(offer.location).value_or("")};
}

std::optional<std::string> vast_offer_rejection(const VastOffer& offer,
                                                std::optional<double> rating,
                                                const VastFilters& filters) {
  if (filters.verified_only && !offer.verified) return "not a verified host";
  if (!std::isfinite(offer.reliability) || offer.reliability < filters.min_reliability)
    return "reliability under your Vast minimum";
  const std::optional<std::string> code = vast_country_code(offer.location);
  if (!filters.countries.empty() && !has_code(filters.countries, code))
    return "country not on your list";
  if (has_code(filters.skip_countries, code)) return "country on your skip list";
  if (filters.min_rental_hs > 0) {
    if (!rating || !std::isfinite(*rating) || !(*rating > 0))
      return "no hashrate rating for this card";
    const double count = offer.gpus == 0 ? 1.0 : static_cast<double>(offer.gpus);
    if (filters.min_rental_hs > *rating * count) return "under your minimum hashrate per rental";
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, double>> vast_gpu_prices(const std::vector<VastOffer>& offers) {
  std::vector<std::pair<std::string, double>> out;
  for (const VastOffer& o : offers) {
    if (o.gpus <= 0 || o.gpu_name.empty()) continue;
    const double price = o.usd_hour / static_cast<double>(o.gpus);
    if (std::isfinite(price) && price > 0 && price <= 100) out.emplace_back(o.gpu_name, price);
  }
  return out;
}

}  // namespace zorv

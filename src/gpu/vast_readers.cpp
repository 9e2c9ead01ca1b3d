#include "gpu/vast_readers.hpp"

#include <cmath>

#include "platform/text.hpp"

namespace zorv {

namespace {

std::optional<double> finite_member(const Json& object, std::string_view key) {
  auto v = json_number_checked(json_get(object, key));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> price_in_range(const Json& offer, std::string_view key) {
  auto v = finite_member(offer, key);
  if (!v || *v < 0 || *v > 1000) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::pair<int64_t, double>> vast_offer_price(const Json& offer) {
  if (!offer.is_object()) return std::nullopt;
  auto gpus = finite_member(offer, "num_gpus");
  if (!gpus || *gpus < 1 || *gpus > 64) return std::nullopt;
  auto price = price_in_range(offer, "dph_total");
  if (!price) price = price_in_range(offer, "dph_base");
  if (!price || *price <= 0) return std::nullopt;
  auto id = json_as_int(json_get(offer, "id"));
  if (!id) return std::nullopt;
  return std::pair{*id, *price / *gpus * 24};
}

std::optional<double> vast_gpu_base_price(const Json& offer) {
  if (!offer.is_object()) return std::nullopt;
  auto base = finite_member(offer, "dph_base");
  auto gpus = finite_member(offer, "num_gpus");
  if (!base || *base <= 0 || !gpus || *gpus < 1) return std::nullopt;
  return *base / *gpus * 24;
}

std::optional<std::string> vast_country_code(std::string_view location) {
  const size_t comma = location.rfind(',');
  std::string code(
      trim_ws(comma == std::string_view::npos ? location : location.substr(comma + 1)));
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z')
    return std::nullopt;
  return code;
}

VastInstancePlace vast_instance_place(const Json& instance) {
  VastInstancePlace place;
  if (!instance.is_object()) return place;
  if (auto host = json_as_int(json_get(instance, "host_id")); host && *host > 0)
    place.host_id = *host;
  if (auto location = json_text(instance, "geolocation"))
    place.country = vast_country_code(*location);
  if (auto bid = json_bool(instance, "is_bid")) place.is_bid = *bid;
  return place;
}

std::optional<CloreOrderKeys> parse_clore_order_keys(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto id = json_as_int(json_get(row, "id"));
  if (!id || *id == 0) return std::nullopt;
  return CloreOrderKeys{*id, json_as_int(json_get(row, "si")).value_or(0),
                        json_as_int(json_get(row, "ct")).value_or(0)};
}

}  // namespace zorv

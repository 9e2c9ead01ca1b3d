// A Vast offer search answered as Vast's API reference gives it, for the stand-ins: the offers
// whose `gpu_name` the query's filter takes ("eq" or "in"), ordered by `dph_total` ascending
// when the query asks for it, at most `limit` of them; a row cap below the limit cuts the
// answer there and marks it `truncated`. Pure.
#pragma once
#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zorv::test {

inline bool vast_search_takes(const Json& query, const Json& offer) {
  if (!query.is_object() || !query.contains("gpu_name")) return true;
  const Json& filter = query["gpu_name"];
  const Json name = offer.is_object() ? offer.value("gpu_name", Json()) : Json();
  if (filter.contains("eq")) return name == filter["eq"];
  if (filter.contains("in") && filter["in"].is_array())
    return std::find(filter["in"].begin(), filter["in"].end(), name) != filter["in"].end();
  return true;
}

inline Json vast_search_answer(const Json& query, const std::vector<Json>& offers,
                               std::optional<size_t> row_cap = std::nullopt) {
  std::vector<Json> taken;
  for (const Json& o : offers)
    if (vast_search_takes(query, o)) taken.push_back(o);
  const bool ordered = query.is_object() && query.contains("order");
  if (ordered)
    std::stable_sort(taken.begin(), taken.end(), [](const Json& a, const Json& b) {
      const auto total = [](const Json& o) {
        const Json v = o.value("dph_total", Json());
        return v.is_number() ? v.get<double>() : std::numeric_limits<double>::infinity();
      };
      return total(a) < total(b);
    });
  size_t limit = taken.size();
  if (query.is_object() && query.contains("limit") && query["limit"].is_number_unsigned())
    limit = std::min(limit, query["limit"].get<size_t>());
  bool truncated = false;
  if (row_cap && *row_cap < limit) {
    limit = *row_cap;
    truncated = true;
  }
  taken.resize(limit);
  Json out = Json::object();
  out["offers"] = taken;
  if (truncated) out["truncated"] = true;
  return out;
}

}  // namespace zorv::test

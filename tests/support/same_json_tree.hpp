// Two JSON trees alike in every value and in every number's kind (nlohmann's == takes 5 and 5u,
// or 0.0 and -0.0, as the same), doubles compared by their bits. Shared by the JSON reader's
// tests and its fuzz driver, which hold our reader to nlohmann's.
#pragma once
#include <bit>
#include <cstdint>

#include "platform/json.hpp"

namespace zorv::test {

inline bool same_json_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = *a.get_ptr<const Json::object_t*>();
      const auto& y = *b.get_ptr<const Json::object_t*>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_json_tree(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::array: {
      const auto& x = *a.get_ptr<const Json::array_t*>();
      const auto& y = *b.get_ptr<const Json::array_t*>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_json_tree(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::number_float:
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

}  // namespace zorv::test

// The --quant-report command's text and dump, built from the recordings and the learned values.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "nicehash/brain.hpp"
#include "platform/json.hpp"
#include "strategy/recordings.hpp"

namespace zorv {

struct QuantReport {
  std::string text;          // standard output
  std::optional<Json> dump;  // the replay, when there were enough snapshots
};

QuantReport quant_report(const std::vector<BookSample>& samples,
                         const std::vector<std::string>& files, const BrainState& brain,
                         double order_limit_ehs);

}  // namespace zorv

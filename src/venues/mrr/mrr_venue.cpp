#include "venues/mrr/mrr_venue.hpp"

namespace zorv {

std::string_view mrr_algo_label(std::string_view algo) {
  if (algo == "sha256") return "SHA-256";
  if (algo == "sha256ab") return "Asicboost";
  return "other";
}

}  // namespace zorv

// The Clore agent's settings, read once per run from the environment (after zorv.env is loaded),
// and the Clore offer verdict that prices every offer row against the card's pool revenue.
// Reads the environment, and the template files of the working folder (a plain template file is
// sealed and then removed); thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_common.hpp"
#include "gpu/kryptex_rates.hpp"
#include "platform/json.hpp"

namespace zorv {

// The rent rules every GPU venue shares, then Clore's own.
struct CloreSettings : GpuRentSettings {
  double max_sats_day = 150000;
  double budget_sats_day = 500000;
  uint64_t max_rentals = 1;
  uint64_t max_creates_day = 4;
  bool autobid = true;
  bool autostop = true;
  bool autorent = false;
  std::optional<std::string> api_key;  // the `auth` header; never shown or published
  std::string worker = "cloreai";
  // The Hive OS start-up every rental runs; secret, so never shown, logged or published.
  std::optional<Json> hive_template;
};

// Every bad or missing value takes its default; numbers are brought into their bounds silently.
CloreSettings load_clore_settings();

// What the verdict reads of one Clore offer.
struct CloreListing {
  double usd_day_gpu = 0;
  uint32_t gpus = 0;
  double reliability = 0;  // fraction
  double power_limit = 0;  // watts per card; 0 or less when the offer gives none
};

struct CardVerdict {
  CloreListing offer;
  std::string coin;
  const char* verdict = "";
  double revenue_usd_day = 0;  // one card, after the power factor and the pool fee
  double margin = -1.0;
  bool profitable = false;
};

// The offer judged by the card's per-coin values (card_coin_values; none or empty means no
// pool data) and the Clore rules.
CardVerdict gpu_card_verdict(const CloreListing& offer,
                             const std::optional<std::vector<KryptexAlgoRow>>& values,
                             const CloreSettings& settings);

}  // namespace zorv

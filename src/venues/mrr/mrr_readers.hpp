// MiningRigRentals answers turned into the program's records: one rig offered for rent, one
// rental of the account, and the verdict on a rig (its best rental length, cost, expected
// revenue and margin). Readers are lenient: a missing or unreadable field takes its default and
// only a required field makes a record unreadable (dropped). Also the ranking of the rig list.
// Pure functions; thread-safe.
//
// These records share their names with the screen's copies in mrr_venue.hpp, hence the nested
// namespace.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv::mrr {

// The market settings the verdict uses (fixed for the run).
struct MrrMarketSettings {
  double fee = 0;         // fraction added to a rented rig's price (ZORV_MRR_FEE_PCT)
  double min_ths = 7000;  // smallest rig, TH/s
  double min_hours = 3;   // shortest rental
  double max_hours = 24;  // longest rental
  double budget_btc = 0.002;
};

struct MrrRig {
  std::optional<double> delivery;  // share of the advertised hashrate, 0..1
  std::optional<double> rpi;
  std::string id;
  std::string algo = "sha256";  // "sha256", "sha256ab" or another type text
  std::string name;
  double price = 0;       // BTC per TH per day
  double advertised = 0;  // TH/s
  double min_hours = 3;
  double max_hours = 168;
  bool available = true;
};

struct MrrRental {
  int64_t id = 0;
  std::string rig_id;
  std::string rig_name;
  double hours = 0;
  double paid = 0;    // BTC
  int64_t start = 0;  // Unix seconds
  int64_t end = 0;
  double advertised = 0;  // TH/s
  std::optional<double> average;
};

struct MrrRigVerdict {
  std::string text;
  double hours = 0;
  double cost_btc = 0;     // with the MRR fee
  double revenue_btc = 0;  // expected pool revenue over those hours
  double margin = -1;      // revenue / cost - 1
  bool profitable = false;
};

struct RankedMrrRig {
  MrrRig rig;
  MrrRigVerdict verdict;
  bool worth = false;  // worth renting: the verdict is profitable
};

// An optionally signed run of decimal digits that fits 64 bits.
std::optional<int64_t> mrr_signed_integer(std::string_view text);
// Hashrate in TH/s: an object {"hash", "type"} or a bare number (TH/s); none when unreadable.
std::optional<double> mrr_hashrate_ths(const Json* value);
// The readable last_5min, last_15min, last_30min of a rig's "hashrate" object, in that order.
std::vector<double> collect_mrr_hashrates(const Json* hashrate);
// Unix seconds of a digits text, an RFC 3339 or "%Y-%m-%d %H:%M:%S" text, or a JSON integer;
// 0 when unreadable.
int64_t parse_mrr_time(const Json* value);
// An id written as compact JSON with its double quotes trimmed from both ends.
std::string mrr_id_text(const Json* value);

std::optional<MrrRig> parse_mrr_rig(const Json& rig);
std::optional<MrrRental> parse_mrr_rental(const Json& rental);
std::vector<MrrRental> collect_mrr_rentals(const Json& array);

struct MrrFigures {
  double revenue_btc = 0;
  double cost_btc = 0;
};
// Revenue and cost of renting the rig for hours at its delivery (0 when unknown).
MrrFigures mrr_cost_and_revenue(const MrrRig& rig, double hours, double rate_now, double rate_later,
                                double hours_at_now_rate, double fee);
// rate_now and rate_later: pool revenue, BTC per EH/s per day after the pool fee, now and after
// the next retarget, hours_at_now_rate hours away (possibly infinite).
MrrRigVerdict mrr_rig_verdict(const MrrRig& rig, double rate_now, double rate_later,
                              double hours_at_now_rate, double min_margin_pct, double fee,
                              const MrrMarketSettings& settings);

// A record without "type" gets the type it was asked for.
Json stamp_rig_type(Json record, std::string_view type);
// Prices of the records that read, are not rentable now and are priced above 0.
std::vector<double> filter_priced_rigs(const Json& records);
struct MrrRates {
  double now = 0;
  double later = 0;
  double hours_at_now = 0;
  double min_margin_pct = 0;
};
// Every readable record with its verdict, largest margin first (collected order among equals).
std::vector<RankedMrrRig> rank_mrr_rigs(std::span<const Json> records, const MrrRates& rates,
                                        const MrrMarketSettings& settings);
void sort_rigs_by_margin(std::vector<RankedMrrRig>& rigs);
// The lowest delivered price (BTC per EH per day, with the fee) of the rentable rigs that deliver
// at least 80 %.
std::optional<double> cheapest_mrr_price(const std::vector<RankedMrrRig>& rigs, double fee);

}  // namespace zorv::mrr

// The snapshot's blocks, each built from the cycle's PresentView: the NiceHash rows and blocks
// (orders, book, market, profit, lock, P/L with the audit chain's state, safety, brain, hot
// windows, quant desk) and the venue blocks, which hold their keys with "never read" values
// until their venues are built. Pure apart from the audit cells they copy and the rig agent's
// file they read; run on the engine loop's task.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nicehash/auto_status.hpp"
#include "platform/json.hpp"
#include "present/present_view.hpp"
#include "records/audit.hpp"

namespace zorv {

inline constexpr std::string_view kTravoskaFile = "travoska_status.json";

Json order_rows_json(const std::vector<NhOwnOrder>& own, const std::optional<std::string>& dip_id,
                     const NiceHashBooks& books);
Json book_level_rows_json(const PresentView& view);
// The change since the oldest summary sample; null on an empty history.
Json market_change_json(const SummaryHistory& history, const MarketSummary& now_summary,
                        int64_t now);
Json market_json(const PresentView& view, const MarketSummary& summary);
Json profit_json(const PresentView& view);
Json lock_json(const PresentView& view);

struct BooksFees {
  int64_t fee_sats = 0;
  std::optional<double> share_pct;
};
BooksFees books_fees(const NiceHashBooks& books);

// null before the first chain check; else the failed or the passed shape.
Json audit_json(const std::optional<AuditCheck>& check, const std::optional<AuditTip>& tip,
                const std::vector<AuditSummary>& recent, int64_t now);
Json pnl_json(const PresentView& view, Json audit);
Json safety_json(const PresentView& view);
Json brain_json(const PresentView& view);
Json hot_rows_json(const PresentView& view);
Json quant_json(const PresentView& view);
// The rig agent's file as it stands, or null.
Json travoska_json();

// Today's verified profit samples: appends one when due, in place.
void update_today_pnl(TodayPnlHistory& history, int64_t now, double credited_sats,
                      double charged_sats);
Json today_hist_json(const TodayPnlHistory& history);

// Venue blocks, from the venues' records the view carries.
Json braiins_json(const PresentView& view);
// The running rentals: those ending after now, in list order.
Json mrr_rental_rows_json(const std::vector<MrrRental>& rentals, int64_t now);
// The listed rigs by margin, largest first; equal margins keep their list order.
std::vector<const MrrRig*> mrr_rig_order(const std::vector<MrrRig>& rigs);
Json mrr_rig_card_json(const MrrRig& rig);
Json mrr_json(const PresentView& view);
Json clore_intel_json(const CloreVenue& clore, const HeadroomBandit* bandit);
Json clore_order_rows_json(const std::vector<CloreOrder>& orders);
// The best offers: at most 12, leaving out those without Kryptex data.
Json clore_offer_rows_json(const std::vector<CloreOffer>& offers);
Json clore_json(const PresentView& view);
Json sell_json(const PresentView& view);
Json octa_json(const PresentView& view);
Json salad_json(const PresentView& view);
Json vast_json(const PresentView& view);
Json radar_source_rows_json(const std::vector<RadarSource>& sources);
Json packet_offer_json(const PacketOffer& offer);
Json radar_json(const PriceWatch& watch);

}  // namespace zorv

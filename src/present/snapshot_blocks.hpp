// The snapshot's blocks, each built from the cycle's PresentView: the NiceHash rows and blocks
// (orders, book, market, profit, lock, P/L with the audit chain's state, safety, brain, hot
// windows, quant desk) and the venue blocks, which hold their keys with "never read" values
// until their venues are built. Each write_ function writes one value, its keys in byte order;
// the _json functions give the same block read back as a Json value, for callers that look
// into it. Pure apart from the audit cells they copy and the rig agent's file they read; run on
// the engine loop's task.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gpu/own_rigs.hpp"
#include "market/auto_status.hpp"
#include "platform/json.hpp"
#include "present/present_view.hpp"
#include "records/audit.hpp"

namespace zorv {

// The running orders with their figures (one per order, in their order).
void write_order_rows(JsonTextWriter& w, const std::vector<NhOwnOrder>& own,
                      const std::vector<NhOrderFigures>& figures,
                      const std::optional<std::string>& dip_id);
Json order_rows_json(const std::vector<NhOwnOrder>& own, const std::vector<NhOrderFigures>& figures,
                     const std::optional<std::string>& dip_id);
void write_book_level_rows(JsonTextWriter& w, const PresentView& view);
Json book_level_rows_json(const PresentView& view);
// The change since the oldest summary sample; null on an empty history.
void write_market_change(JsonTextWriter& w, const std::optional<MarketChange>& change);
Json market_change_json(const std::optional<MarketChange>& change);
void write_market(JsonTextWriter& w, const PresentView& view, const MarketSummary& summary);
Json market_json(const PresentView& view, const MarketSummary& summary);
void write_profit(JsonTextWriter& w, const PresentView& view);
Json profit_json(const PresentView& view);
void write_lock(JsonTextWriter& w, const PresentView& view);
Json lock_json(const PresentView& view);

// null before the first chain check; else the failed or the passed shape.
void write_audit(JsonTextWriter& w, const std::optional<AuditCheck>& check,
                 const std::optional<AuditTip>& tip, const std::vector<AuditSummary>& recent,
                 int64_t now);
Json audit_json(const std::optional<AuditCheck>& check, const std::optional<AuditTip>& tip,
                const std::vector<AuditSummary>& recent, int64_t now);
// The P/L block with the audit chain's state as the cells gave it.
void write_pnl(JsonTextWriter& w, const PresentView& view, const std::optional<AuditCheck>& check,
               const std::optional<AuditTip>& tip, const std::vector<AuditSummary>& recent);
void write_safety(JsonTextWriter& w, const PresentView& view);
Json safety_json(const PresentView& view);
void write_brain(JsonTextWriter& w, const PresentView& view);
Json brain_json(const PresentView& view);
void write_hot_rows(JsonTextWriter& w, const PresentView& view);
Json hot_rows_json(const PresentView& view);
void write_quant(JsonTextWriter& w, const PresentView& view);
Json quant_json(const PresentView& view);
// The rig agent's file as it stands, or null.
void write_travoska(JsonTextWriter& w);
Json travoska_json();

void write_today_hist(JsonTextWriter& w, const TodayPnlHistory& history);
Json today_hist_json(const TodayPnlHistory& history);

// Venue blocks, from the venues' records the view carries.
void write_braiins(JsonTextWriter& w, const PresentView& view);
Json braiins_json(const PresentView& view);
// The running rentals: those ending after now, in list order.
void write_mrr_rental_rows(JsonTextWriter& w, const std::vector<MrrRental>& rentals, int64_t now);
Json mrr_rental_rows_json(const std::vector<MrrRental>& rentals, int64_t now);
// The listed rigs by margin, largest first; equal margins keep their list order.
std::vector<const MrrRig*> mrr_rig_order(const std::vector<MrrRig>& rigs);
void write_mrr_rig_card(JsonTextWriter& w, const MrrRig& rig);
Json mrr_rig_card_json(const MrrRig& rig);
void write_mrr(JsonTextWriter& w, const PresentView& view);
Json mrr_json(const PresentView& view);
Json clore_intel_json(const CloreVenue& clore, const HeadroomLead& lead);
void write_clore_order_rows(JsonTextWriter& w, const std::vector<CloreOrder>& orders);
Json clore_order_rows_json(const std::vector<CloreOrder>& orders);
// The best offers: at most 12, leaving out those without Kryptex data.
// With the block and the time, each row's "war" holds its rival edge.
void write_clore_offer_rows(JsonTextWriter& w, const std::vector<CloreOffer>& offers,
                            const CloreVenue* venue = nullptr, int64_t now = 0);
Json clore_offer_rows_json(const std::vector<CloreOffer>& offers);
void write_clore(JsonTextWriter& w, const PresentView& view);
Json clore_json(const PresentView& view);
void write_sell(JsonTextWriter& w, const PresentView& view);
Json sell_json(const PresentView& view);
void write_octa(JsonTextWriter& w, const PresentView& view);
Json octa_json(const PresentView& view);
void write_salad(JsonTextWriter& w, const PresentView& view);
Json salad_json(const PresentView& view);
void write_vast(JsonTextWriter& w, const PresentView& view);
Json vast_json(const PresentView& view);
void write_radar_source_rows(JsonTextWriter& w, const std::vector<RadarView>& sources);
Json radar_source_rows_json(const std::vector<RadarView>& sources);
void write_packet_offer(JsonTextWriter& w, const PacketOffer& offer);
Json packet_offer_json(const PacketOffer& offer);
void write_radar(JsonTextWriter& w, const WatchViews& watch);
Json radar_json(const WatchViews& watch);

}  // namespace zorv

#include "gpu/offer_choice.hpp"

#include <cmath>

#include "gpu/fork_gate.hpp"
#include "gpu/gpu_venue_state.hpp"
#include "gpu/offer_board.hpp"

namespace zorv {

namespace {

double queued_worth(const VastInstance& r) {
  return (r.dph_base + r.disk_usd_hour) * r.margin.value_or(0) * 24;
}

}  // namespace

bool is_octa_node_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

bool octa_node_allowed(const GpuVenueState& state, const OctaNodeOffer& offer, int64_t now) {
  const OctaMarket& octa = state.market.octa;
  if (!offer.margin || offer.gpus > octa.max_gpus) return false;
  if (!(offer.min_rent_minutes <= 60) || !is_octa_node_id(offer.node)) return false;
  if (octa.blocked.contains(offer.node)) return false;
  for (const OctaSession& s : octa.sessions)
    if (s.node == offer.node) return false;
  for (const GpuModelGroup& g : offer.models)
    if (fork_ready_verdict(state, g.model, now)) return false;
  return true;
}

std::optional<std::pair<size_t, const VastInstance*>> weakest_queued_vast_rental(
    const std::vector<VastInstance>& rentals) {
  std::optional<std::pair<size_t, const VastInstance*>> choice;
  for (size_t i = 0; i < rentals.size(); ++i) {
    const VastInstance& r = rentals[i];
    if (!r.waiting || !(r.min_bid <= r.dph_base + 0.000001) || r.running_since) continue;
    if (!choice || queued_worth(*choice->second) > queued_worth(r)) choice = std::pair{i, &r};
  }
  return choice;
}

const OctaNodeOffer* best_octa_node(const std::vector<OctaNodeOffer>& offers,
                                    const GpuVenueState& state, int64_t now) {
  const OctaNodeOffer* choice = nullptr;
  for (const OctaNodeOffer& o : offers) {
    if (!octa_node_allowed(state, o, now) || !o.margin) continue;
    if (!(*o.margin >= state.market.octa.min_margin)) continue;
    if (!choice || *o.margin >= *choice->margin) choice = &o;
  }
  return choice;
}

std::optional<std::string> first_fork_skip_reason(const std::vector<GpuOfferVerdict>& judged,
                                                  const GpuVenueState& state, int64_t now) {
  for (const GpuOfferVerdict& v : judged) {
    if (!v.profitable) continue;
    if (auto text = fork_ready_verdict(state, v.offer.gpu_name, now)) return text;
  }
  return std::nullopt;
}

}  // namespace zorv

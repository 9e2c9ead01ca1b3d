#include "gpu/octa/octa_choice.hpp"

#include "gpu/fork_gate.hpp"

namespace zorv {

bool is_octa_node_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

bool octa_node_allowed(const GpuCommon& gpu, const OctaMarket& octa, const OctaNodeOffer& offer,
                       int64_t now) {
  if (!offer.margin || offer.gpus > octa.max_gpus) return false;
  if (!(offer.min_rent_minutes <= 60) || !is_octa_node_id(offer.node)) return false;
  if (octa.blocked.contains(offer.node)) return false;
  for (const OctaSession& s : octa.sessions)
    if (s.node == offer.node) return false;
  for (const GpuModelGroup& g : offer.models)
    if (fork_ready_verdict(gpu, g.model, now)) return false;
  return true;
}

const OctaNodeOffer* best_octa_node(const std::vector<OctaNodeOffer>& offers,
                                    const GpuCommon& gpu, const OctaMarket& octa, int64_t now) {
  const OctaNodeOffer* choice = nullptr;
  for (const OctaNodeOffer& o : offers) {
    if (!octa_node_allowed(gpu, octa, o, now) || !o.margin) continue;
    if (!(*o.margin >= octa.min_margin)) continue;
    if (!choice || *o.margin >= *choice->margin) choice = &o;
  }
  return choice;
}

}  // namespace zorv

// The Clore hot window's opening text, from the engine's copy of the GPU-venue state, and the
// Clore rent rules its condition asks (which offer could be rented now, why auto-rent cannot
// rent, whether a server is on the six-hour skip list). Pure; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/clore/clore_venue.hpp"
#include "market/hot_windows.hpp"

namespace zorv {

// The first ranked Clore offer that is profitable, not held, not pending or blocked, and passes
// the per-server check.
std::optional<CloreOffer> first_rentable_clore_offer(const GpuCommon& state, const CloreVenue& clore, int64_t now);
// Why Clore auto-rent cannot rent; none means it may.
std::optional<std::string> clore_rent_block_reason(const GpuCommon& state, const CloreVenue& clore);
// The server was put on the skip list less than 21,600 s ago.
bool clore_server_skipped(const GpuCommon& state, const CloreVenue& clore, int64_t server, int64_t now);

// " {coin} ${price:.4} ({change:+.1}% 24h)."; empty without a price.
std::string coin_price_text(std::optional<double> usd, std::optional<double> change_pct,
                            std::string_view coin);

// The opening notice for that offer: whether auto-rent could rent it and whether its server is
// on the skip list.
HotWindowOpening clore_window_opening(const GpuCommon& state, const CloreVenue& clore, const CloreOffer& offer,
                                      bool can_rent, bool skipped);

// The instruction text's server page.
std::string clore_server_page(int64_t server);

}  // namespace zorv

// The Clore hot window's opening text, from the engine's copy of the GPU-venue state; the Clore
// rent rules its condition asks (which offer could be rented now, why auto-rent cannot rent,
// whether a server is on the six-hour skip list) are auto-rent's (clore_autorent.hpp). Pure;
// thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/clore/clore_venue.hpp"
#include "market/hot_windows.hpp"

namespace zorv {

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

// The Clore day books: what Clore charged for the orders the guard handles and what the pool
// paid for the Clore worker's measured hashrate, per UTC day. A day closes into a LEDGER_DAY
// audit record and a recent event; while it runs it counts in the daily loss across markets.
// Run in the GPU-venue task on its own memory.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/clore/clore_client.hpp"
#include "gpu/clore/clore_state.hpp"
#include "market/day_books.hpp"

namespace zorv {

// Charges one handled order's spend growth; an order first seen within an hour of its creation
// on the same day also counts as a rental of the day.
void charge_clore_books(CloreMemory& memory, const CloreOrderRow& row, int64_t now);

// Credits the pool's pay since the last credit step (at most 600 s): hashrate is the Clore
// worker's 30-minute average when the worker is in the pool's list (none otherwise), the rate
// US dollars a day per H/s of the coin's card rows, the BTC price in dollars.
void credit_clore_books(CloreMemory& memory, int64_t now, std::optional<double> worker_hashrate,
                        std::optional<double> usd_day_per_hash, double btc_usd);

// The LEDGER_DAY fields of a closed day.
Json clore_ledger_day_fields(const CloreDayBooks& books, std::string_view worker);

// Closes the day when it changed: a day with any activity writes its LEDGER_DAY record and
// pushes its event; the books then start the new day. Called first on every guard pass.
void close_clore_books(CloreMemory& memory, int64_t now, std::string_view worker);

// The books as the loss cap reads them.
CreditDayBook clore_credit_day_book(const CloreDayBooks& books, bool worker_seen);

}  // namespace zorv

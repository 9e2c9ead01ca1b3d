// Pieces of the ORDER PLANNER, TREASURY and RISK & PROTECTION sections, exposed for tests.
// Pure functions; thread-safe.
#pragma once
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "nicehash/nh_books.hpp"
#include "nicehash/reading.hpp"
#include "records/audit.hpp"

namespace zorv {

// "{mark} {:+.8} BTC" coloured by sign; ±0.000000005 and NaN read "◆".
std::string signed_btc_mark(double btc);
// "{id} {cost} sats ({fees} fees, {share}%)".
std::string order_fee_text(const BooksOrder& entry, const BooksOrderFee& fee);
// The AUDIT row's text.
std::string audit_row_text(const std::optional<AuditCheck>& check,
                           const std::optional<AuditTip>& tip, int64_t now);

}  // namespace zorv

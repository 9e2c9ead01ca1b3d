#include "gpu/clore/clore_books.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "gpu/clore/clore_records.hpp"
#include "gpu/kryptex_rates.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 86'400;
constexpr int64_t kMostCreditSecs = 600;

// "%Y-%m-%d" of a day number; empty outside the four-digit years.
std::string day_text(int64_t day) {
  if (day < -719'468 || day > 2'932'896) return {};
  const CivilDate d = civil_from_days(day);
  if (d.year < 0 || d.year > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace

void charge_clore_books(CloreMemory& m, const CloreOrderRow& row, int64_t now) {
  const double spend = std::isfinite(row.spend_btc) ? row.spend_btc : 0;
  const auto it = m.order_last_spend.find(row.id);
  const bool first_sight = it == m.order_last_spend.end();
  const double base = first_sight ? spend : it->second;
  if (!first_sight && spend > base) m.books.charged += spend - base;
  // A rental of today only when its creation is today and within the hour; an older order's
  // spend so far is its base.
  if (first_sight && row.created_at / kDay == now / kDay && now - row.created_at < 3'600) {
    ++m.books.rentals;
    if (spend > 0) m.books.charged += spend;
  }
  const double stored = std::max(base, spend);
  if (first_sight || it->second != stored) {
    m.order_last_spend[row.id] = stored;
    m.intel_changed = true;
  }
}

void credit_clore_books(CloreMemory& m, int64_t now, std::optional<double> worker_hashrate,
                        std::optional<double> usd_day_per_hash, double btc_usd) {
  const int64_t elapsed =
      m.last_credit_at == 0 ? 0 : std::clamp<int64_t>(now - m.last_credit_at, 0, kMostCreditSecs);
  m.last_credit_at = now;
  if (worker_hashrate && !m.worker_seen) {
    m.worker_seen = true;
    m.intel_changed = true;
  }
  const double hashrate = worker_hashrate && std::isfinite(*worker_hashrate) ? *worker_hashrate : 0;
  if (hashrate > 0 && elapsed > 0 && usd_day_per_hash && std::isfinite(*usd_day_per_hash) &&
      btc_usd > 0) {
    m.books.credited +=
        *usd_day_per_hash * hashrate * kPoolFeeFactor / btc_usd * double(elapsed) / double(kDay);
    m.intel_changed = true;
  }
}

Json clore_ledger_day_fields(const CloreDayBooks& b, std::string_view worker) {
  const int64_t billed = clore_sats(b.charged);
  const int64_t credited = clore_sats(b.credited);
  const int64_t verified = clore_sats(b.credited - b.charged);
  return Json{{"billed_btc", sats_to_btc_text(billed)},
              {"billed_sats", billed},
              {"credited_btc", sats_to_btc_text(credited)},
              {"credited_sats", credited},
              {"date", day_text(b.day)},
              {"method",
               "billed = Clore's own spend counters per order; credited = Kryptex-measured "
               "hashrate of the worker x Kryptex PPS rate after pool fee"},
              {"rentals", b.rentals},
              {"venue", "clore"},
              {"verified_btc", sats_to_btc_text(verified)},
              {"verified_sats", verified},
              {"worker", std::string(worker)}};
}

void close_clore_books(CloreMemory& m, int64_t now, std::string_view worker) {
  const int64_t today = now / kDay;
  if (m.books.day == today) return;
  if (m.books.day != 0 && (m.books.charged > 0 || m.books.credited > 0 || m.books.rentals > 0)) {
    record_audit_quietly("LEDGER_DAY", clore_ledger_day_fields(m.books, worker));
    push_clore_event(
        m, now,
        fmt::format("Clore books closed for {}: Clore charged {:.0f} sats · Kryptex credited "
                    "{:.0f} sats · verified {:+.0f} sats ({} rental(s)). Written to the audit "
                    "ledger.",
                    day_text(m.books.day), m.books.charged * 1e8, m.books.credited * 1e8,
                    (m.books.credited - m.books.charged) * 1e8, m.books.rentals),
        false);
  }
  m.books = CloreDayBooks{today, 0, 0, 0};
  m.intel_changed = true;
}

CreditDayBook clore_credit_day_book(const CloreDayBooks& books, bool worker_seen) {
  return CreditDayBook{books.day, books.credited, books.charged, worker_seen};
}

}  // namespace zorv

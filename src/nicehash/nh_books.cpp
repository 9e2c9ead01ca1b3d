#include "nicehash/nh_books.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core/units.hpp"
#include "market/venue_memory.hpp"
#include "nicehash/nh_client.hpp"
#include "platform/files.hpp"
#include "platform/line_reader.hpp"
#include "records/audit.hpp"
#include "records/ledger.hpp"

namespace zorv {
namespace {

constexpr size_t kMaxIdBytes = 80;
constexpr int64_t kMaxSettledOrders = 999'999;
constexpr int64_t kEstimateAfter = 1799;  // seconds a closed order waits for its refund

int64_t add_sat(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t sub_sat(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A JSON integer (no fraction or exponent) within [lo, hi].
std::optional<int64_t> whole_in(const Json& object, std::string_view key, int64_t lo, int64_t hi) {
  const auto v = json_int(object, key);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

Json optional_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

bool is_live(const std::set<std::string_view>& live_ids, const std::string& id) {
  return live_ids.contains(id);
}

// What the wallet should see back for an order with a known put-in, by NiceHash's fees.
int64_t refund_estimate(const BooksOrder& e) {
  if (!e.put_in) return 0;
  return std::max<int64_t>(0, sub_sat(sub_sat(*e.put_in, e.payed), nh_fee_sats(e.payed)));
}

// BTC to sats for the first-run baseline: a product just off a whole number is that number,
// anything else rounds down.
int64_t seed_sats(double btc) {
  const double x = btc * 100'000'000.0;
  const double nearest = std::round(x);
  const double tolerance = std::max(0.001, std::fabs(x) * 2.3e-16);
  const double v = std::fabs(x - nearest) <= tolerance ? nearest : std::floor(x);
  return round_half_away_i64(v);
}

OrderSettledRecord settlement_of(const BooksOrder& e) {
  OrderSettledRecord r;
  r.order = e.id;
  r.put_in_sats = e.put_in;
  r.refund_sats = e.refund;
  r.payed_sats = e.payed;
  r.cost_sats = e.put_in ? std::max<int64_t>(0, sub_sat(*e.put_in, e.refund.value_or(0)))
                         : add_sat(e.payed, nh_fee_sats(e.payed));
  r.fee_sats = std::max<int64_t>(0, sub_sat(r.cost_sats, e.payed));
  r.status = books_status_text(e);

  const int64_t base = order_cost_sats(e);
  std::string share_text;
  if (base > 0) {
    const double share =
        static_cast<double>(std::max<int64_t>(0, sub_sat(base, e.payed))) / base * 100;
    r.fee_share_pct_x10 = round_half_away_i64(share * 10);
    share_text = fmt::format("{:.1f}% of the cost", share);
  }
  r.message = fmt::format(
      "NiceHash order {} settled: {} left the wallet for it ({} for hash, {} in fees, {}), {}",
      short_id(e.id), sats_figure(r.cost_sats), grouped(r.payed_sats), grouped(r.fee_sats),
      share_text, r.status);
  return r;
}

}  // namespace

Json OrderSettledRecord::fields() const {
  Json f = Json::object();
  f["venue"] = "nicehash";
  f["order"] = order;
  f["put_in_sats"] = optional_int(put_in_sats);
  f["refund_sats"] = optional_int(refund_sats);
  f["cost_sats"] = cost_sats;
  f["payed_sats"] = payed_sats;
  f["fee_sats"] = fee_sats;
  f["fee_share_pct_x10"] = optional_int(fee_share_pct_x10);
  f["status"] = status;
  f["message"] = message;
  return f;
}

int64_t nh_fee_sats(int64_t payed) {
  // 3 x payed would overflow near the 64-bit limit; the quotient and remainder do not.
  const int64_t three_pct = payed / 100 * kNhFeePercent + payed % 100 * kNhFeePercent / 100;
  return add_sat(three_pct, 1000);
}

int64_t order_cost_sats(const BooksOrder& e) {
  if (e.put_in && e.refund) return std::max<int64_t>(0, sub_sat(*e.put_in, *e.refund));
  if (e.put_in) {
    const int64_t by_fees = add_sat(e.payed, nh_fee_sats(e.payed));
    return std::min(by_fees, std::max(e.payed, sub_sat(*e.put_in, e.available)));
  }
  return add_sat(e.payed, nh_fee_sats(e.payed));
}

BooksOrderFee books_order_fee(const BooksOrder& e) {
  BooksOrderFee out;
  out.cost_sats = order_cost_sats(e);
  out.fee_sats = std::max<int64_t>(out.cost_sats - std::min(out.cost_sats, e.payed), 0);
  if (out.cost_sats > 0)
    out.share_pct = static_cast<double>(out.fee_sats) / static_cast<double>(out.cost_sats) * 100;
  return out;
}

BooksFees books_fees(const NiceHashBooks& books) {
  int64_t charged = books.settled;
  int64_t paid = books.settled_payed;
  for (const BooksOrder& e : books.orders) {
    charged = add_sat(charged, order_cost_sats(e));
    paid = add_sat(paid, e.payed);
  }
  BooksFees out;
  if (charged > paid && __builtin_sub_overflow(charged, paid, &out.fee_sats))
    out.fee_sats = std::numeric_limits<int64_t>::max();
  if (!books.orders.empty()) {
    if (charged > 0)
      out.share_pct = static_cast<double>(out.fee_sats) / static_cast<double>(charged) * 100;
  } else if (books.settled >= 1) {
    const int64_t fee = std::max<int64_t>(books.settled - books.settled_payed, 0);
    out.share_pct = static_cast<double>(fee) / static_cast<double>(books.settled) * 100;
  }
  return out;
}

BooksFeeTotals books_fee_totals(const NiceHashBooks& books) {
  int64_t total_cost = books.settled;
  int64_t total_hash = books.settled_payed;
  for (const BooksOrder& e : books.orders) {
    total_cost =
        std::min<int64_t>(total_cost, INT64_MAX - std::max<int64_t>(order_cost_sats(e), 0)) +
        std::max<int64_t>(order_cost_sats(e), 0);
    total_hash = std::min<int64_t>(total_hash, INT64_MAX - std::max<int64_t>(e.payed, 0)) +
                 std::max<int64_t>(e.payed, 0);
  }
  BooksFeeTotals out;
  out.cost_sats = total_cost;
  out.fee_sats = total_cost > total_hash ? total_cost - total_hash : 0;
  if (total_cost > 0)
    out.share_pct = static_cast<double>(out.fee_sats) / static_cast<double>(total_cost) * 100;
  return out;
}

std::string books_status_text(const BooksOrder& e) {
  if (!e.closed_at) return "running";
  if (!e.refund) return "closed, waiting for the refund";
  if (e.put_in && e.measured) return "settled, measured from the wallet";
  return "settled, estimated from NiceHash's published fees";
}

std::expected<NiceHashBooks, std::string> nh_books_from_chain() {
  if (auto whole = audit_chain_read_whole(); !whole) return std::unexpected(whole.error());
  auto reader =
      LineReader::open_bounded(std::string(kAuditFile), kAuditReadMaxBytes, kAuditLineMaxBytes);
  if (!reader) return std::unexpected(reader.error());
  NiceHashBooks books;
  books.started = true;  // the baseline of the first run is in the chain already
  for (;;) {
    auto line = reader->next();
    if (!line) return std::unexpected(fmt::format("cannot read {}: {}", kAuditFile, line.error()));
    if (!*line) break;
    const std::string_view text = (*line)->text;
    if (text.find("ORDER_SETTLED") == std::string_view::npos) continue;
    const std::optional<Json> record = parse_json(text);
    if (!record || json_text(*record, "event_type") != "ORDER_SETTLED" ||
        json_text(*record, "venue") != "nicehash")
      continue;
    books.settled =
        add_sat(books.settled, whole_in(*record, "cost_sats", 0, kNhBooksMaxSats).value_or(0));
    books.settled_payed = add_sat(books.settled_payed,
                                  whole_in(*record, "payed_sats", 0, kNhBooksMaxSats).value_or(0));
    books.settled_orders = std::min(books.settled_orders + 1, kMaxSettledOrders);
  }
  books.dirty = true;
  return books;
}

std::optional<std::string> take_nh_books_rebuilt_note(NiceHashBooks& books) {
  return std::exchange(books.rebuilt_note, std::nullopt);
}

NiceHashBooks load_nh_books(int64_t now) {
  NiceHashBooks books;
  const std::string name(kNhBooksFile);
  const StateFileRead file = read_state_file(name);
  if (!file.exists) return books;
  // There but unreadable: never fresh books. The chain's settlements give the totals back.
  auto damaged = [&](std::string problem) {
    StateFileDamage damage = keep_damaged_state_file(name, file, std::move(problem), now);
    auto rebuilt = nh_books_from_chain();
    if (!rebuilt) {
      damage.problem +=
          fmt::format(", and the audit chain gives no settled totals ({})", rebuilt.error());
      NiceHashBooks held;
      held.damage = std::move(damage);
      return held;
    }
    clear_damaged_state_path(name);
    rebuilt->rebuilt_note = fmt::format(
        "{}{} - ZORV rebuilt its NiceHash books from the audit chain: {} settled order(s), {} "
        "sats",
        damage.problem, damage.kept ? fmt::format(", kept as {}", *damage.kept) : std::string(),
        rebuilt->settled_orders, rebuilt->settled);
    return std::move(*rebuilt);
  };
  if (!file.text) return damaged(*file.problem);
  auto doc = parse_json_object_file(name, *file.text);
  if (!doc) return damaged(doc.error());
  const auto settled = whole_in(*doc, "settled", 0, kNhBooksMaxSats);
  if (!settled) return damaged(fmt::format("{} holds no settled total", name));
  books.settled = *settled;
  books.settled_payed = whole_in(*doc, "settled_payed", 0, kNhBooksMaxSats).value_or(0);
  books.settled_orders = whole_in(*doc, "settled_orders", 0, kMaxSettledOrders).value_or(0);
  books.started = json_bool(*doc, "started").value_or(false);

  const Json* orders = json_get(*doc, "orders");
  if (!orders || !orders->is_array()) return books;
  const size_t looked_at = std::min(orders->size(), kNhBooksMaxOrders);
  for (size_t i = 0; i < looked_at; ++i) {
    const Json& o = (*orders)[i];
    if (!o.is_object()) continue;
    const auto id = json_text(o, "id");
    if (!id || id->empty() || id->size() > kMaxIdBytes) continue;
    const auto payed = whole_in(o, "payed", 0, kNhBooksMaxSats);
    const auto available = whole_in(o, "available", 0, kNhBooksMaxSats);
    if (!payed || !available) continue;
    BooksOrder e;
    e.id = *id;
    e.payed = *payed;
    e.available = *available;
    e.put_in = whole_in(o, "put_in", 0, kNhBooksMaxSats);
    e.refund = whole_in(o, "refund", 0, kNhBooksMaxSats);
    e.closed_at = whole_in(o, "closed_at", 1, std::numeric_limits<int64_t>::max());
    e.measured = json_bool(o, "measured").value_or(false);
    books.orders.push_back(std::move(e));
  }
  return books;
}

bool save_nh_books(NiceHashBooks& books) {
  if (!books.dirty) return true;
  // The damaged file stays for the next start to find until the damage is over.
  if (books.damage) return false;
  Json orders = Json::array();
  for (const BooksOrder& e : books.orders) {
    Json o = Json::object();
    o["available"] = e.available;
    o["closed_at"] = optional_int(e.closed_at);
    o["id"] = e.id;
    o["measured"] = e.measured;
    o["payed"] = e.payed;
    o["put_in"] = optional_int(e.put_in);
    o["refund"] = optional_int(e.refund);
    orders.push_back(std::move(o));
  }
  Json doc = Json::object();
  doc["orders"] = std::move(orders);
  doc["settled"] = books.settled;
  doc["settled_orders"] = books.settled_orders;
  doc["settled_payed"] = books.settled_payed;
  doc["started"] = books.started;
  if (!write_through_tmp(std::string(kNhBooksFile), write_json(doc))) return false;
  books.dirty = false;
  return true;
}

void note_wallet_balance(NiceHashBooks& books, int64_t now, int64_t sats) {
  if (books.last_wallet) {
    const int64_t rise =
        add_sat(sub_sat(sats, books.last_wallet->sats), books.put_in_since_reading);
    if (rise > 0) {
      const int64_t before = books.pending_rise ? books.pending_rise->sats : 0;
      books.pending_rise = WalletReading{now, add_sat(before, rise)};
    }
  }
  books.last_wallet = WalletReading{now, sats};
  books.put_in_since_reading = 0;
}

BooksOrder& books_order_entry(NiceHashBooks& books, std::string_view id) {
  for (BooksOrder& e : books.orders)
    if (e.id == id) return e;
  BooksOrder fresh;
  fresh.id = std::string(id);
  books.orders.push_back(std::move(fresh));
  books.dirty = true;
  return books.orders.back();
}

void note_put_in(NiceHashBooks& books, std::string_view id, int64_t sats, bool new_order) {
  books.put_in_since_reading = add_sat(books.put_in_since_reading, sats);
  BooksOrder& e = books_order_entry(books, id);
  if (new_order)
    e.put_in = sats;
  else if (e.put_in)
    e.put_in = add_sat(*e.put_in, sats);
  books.dirty = true;
}

void seed_nh_books(NiceHashBooks& books, const std::map<std::string, double>& paid_seen,
                   const std::vector<BooksLiveOrder>& live) {
  if (books.started) return;
  books.started = true;
  books.dirty = true;
  std::set<std::string_view> live_ids;
  for (const auto& o : live) live_ids.insert(o.id);
  for (const auto& [id, btc] : paid_seen) {
    if (live_ids.contains(id)) continue;
    if (!std::isfinite(btc) || std::fabs(btc) > 21'000'000) continue;
    const int64_t sats = seed_sats(btc);
    books.settled = add_sat(books.settled, add_sat(sats, nh_fee_sats(sats)));
    books.settled_payed = add_sat(books.settled_payed, sats);
    books.settled_orders = add_sat(books.settled_orders, 1);
  }
}

void settle_nh_books(NiceHashBooks& books, int64_t now, const std::vector<BooksLiveOrder>& live) {
  // 1. Sync the amounts NiceHash reports.
  std::set<std::string_view> live_ids;
  for (const BooksLiveOrder& o : live) {
    live_ids.insert(o.id);
    BooksOrder& e = books_order_entry(books, o.id);
    if (e.payed != o.payed || e.available != o.available) {
      e.payed = o.payed;
      e.available = o.available;
      books.dirty = true;
    }
  }

  // 2. An order missing from the live list has closed.
  for (BooksOrder& e : books.orders) {
    if (!e.closed_at && !is_live(live_ids, e.id)) {
      e.closed_at = now;
      books.dirty = true;
    }
  }

  // 3. Hand the wallet's rise to the orders waiting for a refund.
  if (books.pending_rise) {
    int64_t rest = books.pending_rise->sats;
    books.pending_rise.reset();
    if (!books.orders.empty()) {
      auto waiting = [now](const BooksOrder& e) {
        return e.closed_at && *e.closed_at <= now && !e.refund;
      };
      const auto n = std::count_if(books.orders.begin(), books.orders.end(), waiting);
      for (BooksOrder& e : books.orders) {
        if (!waiting(e)) continue;
        int64_t refund;
        if (e.put_in) {
          const int64_t unspent = std::max<int64_t>(0, sub_sat(*e.put_in, e.payed));
          if (n == 1 && rest <= unspent) {
            refund = rest;
            e.measured = true;
          } else {
            refund = std::min(rest, refund_estimate(e));
            e.measured = false;
          }
        } else {
          refund = std::min(rest, e.available);
          e.measured = false;
        }
        refund = std::max<int64_t>(0, refund);
        e.refund = refund;
        rest = sub_sat(rest, refund);
        books.dirty = true;
      }
    }
    if (rest > 0) books.unattributed_rise = add_sat(books.unattributed_rise, rest);
  }

  // 4. No rise explained it within 30 minutes: go by NiceHash's published fees.
  for (BooksOrder& e : books.orders) {
    if (e.closed_at && !e.refund && now - *e.closed_at > kEstimateAfter) {
      e.refund = refund_estimate(e);
      e.measured = false;
      books.dirty = true;
    }
  }

  // 5. Settle what has both its close and its refund.
  std::vector<BooksOrder> kept;
  kept.reserve(books.orders.size());
  for (BooksOrder& e : books.orders) {
    if (!(e.closed_at && e.refund)) {
      kept.push_back(std::move(e));
      continue;
    }
    OrderSettledRecord record = settlement_of(e);
    books.settled = add_sat(books.settled, record.cost_sats);
    books.settled_payed = add_sat(books.settled_payed, e.payed);
    books.settled_orders = add_sat(books.settled_orders, 1);
    books.settled_queue.push_back(std::move(record));
    books.dirty = true;
  }
  if (kept.size() > kNhBooksMaxOrders) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kNhBooksMaxOrders));
    books.dirty = true;
  }
  books.orders = std::move(kept);
}

std::optional<OrderSettledRecord> take_settled_record(NiceHashBooks& books) {
  if (books.settled_queue.empty()) return std::nullopt;
  OrderSettledRecord r = std::move(books.settled_queue.front());
  books.settled_queue.pop_front();
  return r;
}

int64_t take_unattributed_rise(NiceHashBooks& books) {
  return std::exchange(books.unattributed_rise, 0);
}

int64_t nh_books_spent_sats(const NiceHashBooks& books) {
  int64_t spent = books.settled;
  for (const BooksOrder& e : books.orders) spent = add_sat(spent, order_cost_sats(e));
  return spent;
}

int64_t nh_books_bought_sats(const NiceHashBooks& books) {
  int64_t payed = books.settled_payed;
  for (const BooksOrder& e : books.orders) payed = add_sat(payed, e.payed);
  const int64_t entries = add_sat(static_cast<int64_t>(books.orders.size()), books.settled_orders);
  const int64_t fee_floor = entries > std::numeric_limits<int64_t>::max() / 1000
                                ? std::numeric_limits<int64_t>::max()
                                : entries * 1000;
  return std::max(payed, sub_sat(nh_books_spent_sats(books), fee_floor));
}

}  // namespace zorv

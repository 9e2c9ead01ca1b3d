// Books of every NiceHash order the account ran: sats put in, paid for hash, refunded, and the
// fees in between, settled into ORDER_SETTLED records when an order ends. Running totals carry
// over restarts in zorv_nh_books.json. Only the main loop's task touches the books; nothing
// here locks.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/money.hpp"
#include "nicehash/nh_economics.hpp"
#include "platform/json.hpp"
#include "records/state_damage.hpp"

namespace zorv {

inline constexpr std::string_view kNhBooksFile = "zorv_nh_books.json";
inline constexpr size_t kNhBooksMaxOrders = 64;
inline constexpr int64_t kNhBooksMaxSats = 2'100'000'000'000'000;  // 21 million BTC

struct BooksOrder {
  std::string id;                 // 1 to 80 bytes
  std::optional<int64_t> put_in;  // sats this program moved in; unknown when it did not create it
  int64_t payed = 0;              // sats paid for hash so far
  int64_t available = 0;          // sats still in the order
  std::optional<int64_t> closed_at;  // Unix seconds the order was first missing
  std::optional<int64_t> refund;     // sats credited back
  bool measured = false;             // refund is a measured wallet rise
};

// The fields of one ORDER_SETTLED audit record.
struct OrderSettledRecord {
  std::string order;
  std::optional<int64_t> put_in_sats;
  std::optional<int64_t> refund_sats;
  int64_t cost_sats = 0;
  int64_t payed_sats = 0;
  int64_t fee_sats = 0;
  std::optional<int64_t> fee_share_pct_x10;
  std::string status;
  std::string message;
  // The record as audit fields, with "venue" "nicehash".
  Json fields() const;
};

struct WalletReading {
  int64_t at = 0;  // Unix seconds
  int64_t sats = 0;
};

// One of the account's live orders, amounts in sats.
struct BooksLiveOrder {
  std::string id;
  int64_t payed = 0;
  int64_t available = 0;
};

struct NiceHashBooks {
  std::optional<WalletReading> last_wallet;
  std::optional<WalletReading> pending_rise;  // time of the latest rise, sats not yet handed out
  std::vector<BooksOrder> orders;             // oldest first
  std::deque<OrderSettledRecord> settled_queue;
  int64_t settled = 0;
  int64_t settled_payed = 0;
  int64_t settled_orders = 0;
  int64_t put_in_since_reading = 0;
  int64_t unattributed_rise = 0;  // the engine takes it as a deposit
  bool started = false;
  bool dirty = false;
  // The file was found damaged at start and not rebuilt: it is not saved over until the damage
  // is over.
  std::optional<StateFileDamage> damage;
  std::optional<std::string> rebuilt_note;
};

// The NiceHash fee estimate of an amount: 3 % truncated plus 1000 sats.
int64_t nh_fee_sats(int64_t payed);
// Sats that left the wallet for the entry.
int64_t order_cost_sats(const BooksOrder& entry);

// An entry's cost, the part of it that was not paid for hash, and that part's share of the cost
// (none at no cost).
struct BooksOrderFee {
  int64_t cost_sats = 0;
  int64_t fee_sats = 0;
  std::optional<double> share_pct;
};
BooksOrderFee books_order_fee(const BooksOrder& entry);
// The fees of the settled orders and the entries, saturating; the share of the cost in percent
// (with no entry, of the settled orders alone; none at no cost).
struct BooksFees {
  int64_t fee_sats = 0;
  std::optional<double> share_pct;
};
BooksFees books_fees(const NiceHashBooks& books);
// The same totals as the screen's FEES row adds them: an entry's negative cost or payment
// counts 0, and the share is of all the cost.
struct BooksFeeTotals {
  int64_t cost_sats = 0;
  int64_t fee_sats = 0;
  std::optional<double> share_pct;
};
BooksFeeTotals books_fee_totals(const NiceHashBooks& books);
// "running", "closed, waiting for the refund" or one of the two settled texts.
std::string books_status_text(const BooksOrder& entry);

// zorv_nh_books.json, or fresh books; never fails. A file that is there but cannot be read is
// kept as a damaged copy; its settled totals are rebuilt from the ORDER_SETTLED records of an
// audit chain read to its end (damage cleared, a rebuilt note set), else damage stays set.
NiceHashBooks load_nh_books(int64_t now = 0);
// The settled totals of the chain's ORDER_SETTLED records; error: why the chain gives none.
std::expected<NiceHashBooks, std::string> nh_books_from_chain();
// Writes the file when dirty; true when the file is up to date afterwards.
bool save_nh_books(NiceHashBooks& books);
// The text the start-up announces after a damaged file was rebuilt from the chain; set by
// load_nh_books.
std::optional<std::string> take_nh_books_rebuilt_note(NiceHashBooks& books);

void note_wallet_balance(NiceHashBooks& books, int64_t now, int64_t sats);
void note_put_in(NiceHashBooks& books, std::string_view id, int64_t sats, bool new_order);
// The entry with that id, or a new one appended at the end.
BooksOrder& books_order_entry(NiceHashBooks& books, std::string_view id);

// First-run baseline from the learned map of order id -> BTC paid seen; runs once.
void seed_nh_books(NiceHashBooks& books, const std::map<std::string, double>& paid_seen,
                   const std::vector<BooksLiveOrder>& live);
// Syncs the live list, closes missing orders, shares out the pending rise, estimates refunds
// after 30 minutes and queues a record for every settled order.
void settle_nh_books(NiceHashBooks& books, int64_t now, const std::vector<BooksLiveOrder>& live);
// The oldest queued settlement, removed from the queue.
std::optional<OrderSettledRecord> take_settled_record(NiceHashBooks& books);
// Takes the unattributed rise and sets it back to zero.
int64_t take_unattributed_rise(NiceHashBooks& books);

// The figures the engine shows: sats spent on every order so far, and of them the sats that
// bought hash.
int64_t nh_books_spent_sats(const NiceHashBooks& books);
int64_t nh_books_bought_sats(const NiceHashBooks& books);

}  // namespace zorv

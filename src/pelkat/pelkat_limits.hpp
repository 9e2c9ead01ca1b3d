// Who a dashboard request comes from and the tables that keep one client from exhausting the
// server: open connections per address, answers in flight per client, the bad-key pause
// permits, a request bucket per key and the failure records that block a guessing client.
// Every table has its own lock, held only for one lookup and update, and is hashed with
// per-process random keys. Time here is monotonic and injectable. Thread-safe.
#pragma once
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pelkat/pelkat_http.hpp"
#include "pelkat/pelkat_keycheck.hpp"
#include "platform/short_lock.hpp"

namespace zorv {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

// Every number the server's limits use, in one place.
struct PelkatLimits {
  size_t connections = 32;
  size_t per_address = 12;
  size_t per_loopback_address = 24;
  size_t in_flight_per_client = 8;
  size_t in_flight_keys = 4096;
  size_t pause_permits = 64;
  std::chrono::milliseconds bad_key_pause{400};
  double bucket_tokens = 12;
  double bucket_refill_per_second = 1;
  size_t bucket_keys = 4096;
  uint32_t failures_to_block = 21;
  // Bare loopback clients (no login, no forwarded address) share one record.
  uint32_t loopback_failures_to_block = 100;
  std::chrono::seconds failure_window{600};
  std::chrono::seconds block_time{600};
  // While a record stays blocked, the operator is told again after this long.
  std::chrono::seconds block_notice_gap{600};
  size_t failure_records = 4096;
  std::chrono::milliseconds head_deadline{5000};
  std::chrono::milliseconds write_deadline{10000};
  std::chrono::milliseconds bind_retry{5000};
  std::chrono::milliseconds users_file_check{5000};
};

using IpAddress = boost::asio::ip::address;

// The address as the limits see it: an IPv4 address mapped into IPv6 is the IPv4 address.
IpAddress plain_address(const IpAddress& address);
bool is_loopback_peer(const IpAddress& address);

struct ClientIdentity {
  std::optional<std::string> login;
  IpAddress peer;
  std::optional<IpAddress> forwarded;
};

ClientIdentity client_identity(const RequestHead& head, const IpAddress& peer,
                               bool use_identity_headers);
// The login of a Tailscale-User-Login value (RFC 2047 Q and B forms read), or none.
std::optional<std::string> login_from_header(std::string_view value);
// "ts:{login}", "ip:{forwarded or peer}", or none for a bare loopback client.
std::optional<std::string> client_name(const ClientIdentity& identity);
// The peer as logged: the forwarded address, else the peer address.
std::string logged_peer(const ClientIdentity& identity);
// The key a request presents: one Bearer Authorization header, else query parameter "k".
std::optional<std::string> request_key(const RequestHead& head);

// SipHash-2-4 with a per-process random key.
struct KeyedHash {
  uint64_t k0 = 0, k1 = 0;
  size_t operator()(std::string_view text) const;
};
// The process's key, drawn on first use: every table hashes with it, so a new table costs no
// draw from the random source.
KeyedHash process_keyed_hash();
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data);

// A count per key behind one lock; slots give their place back when dropped.
struct CountTable {
  explicit CountTable(KeyedHash hash) : counts(0, hash) {}
  ShortLock mutex;
  std::unordered_map<std::string, size_t, KeyedHash> counts;
};

class CountSlot {
 public:
  CountSlot(std::shared_ptr<CountTable> table, std::string key)
      : table_(std::move(table)), key_(std::move(key)) {}
  CountSlot(CountSlot&& other) noexcept = default;
  CountSlot& operator=(CountSlot&& other) noexcept;
  CountSlot(const CountSlot&) = delete;
  CountSlot& operator=(const CountSlot&) = delete;
  ~CountSlot() { release(); }

 private:
  void release();
  std::shared_ptr<CountTable> table_;
  std::string key_;
};
using AddressSlot = CountSlot;
using InFlightSlot = CountSlot;

struct RequestBucket {
  double tokens = 0;
  MonoTime last_refill;
};

struct FailureRecord {
  MonoTime window_start;
  uint32_t count = 0;
  std::optional<MonoTime> blocked_until;
  std::optional<MonoTime> told_at;  // when the operator was last told of the block
};

class PausePermit {
 public:
  explicit PausePermit(std::atomic<size_t>* free) : free_(free) {}
  PausePermit(PausePermit&& o) noexcept : free_(o.free_) { o.free_ = nullptr; }
  PausePermit& operator=(PausePermit&&) = delete;
  ~PausePermit() {
    if (free_) free_->fetch_add(1);
  }

 private:
  std::atomic<size_t>* free_;
};

struct InFlightResult {
  bool refused = false;
  std::optional<InFlightSlot> slot;  // none with refused false: no limit applies
};

class LimiterState {
 public:
  LimiterState(PelkatLimits limits, MonoClock clock);

  const PelkatLimits& limits() const { return limits_; }
  MonoTime now() const { return clock_(); }

  std::optional<AddressSlot> acquire_address_slot(const IpAddress& peer);
  InFlightResult acquire_in_flight(const ClientIdentity& identity, const KeyIdentity* key);
  // One token of the key's bucket; false when it is empty.
  bool take_bucket_token(const std::string& key_id);
  std::optional<PausePermit> try_pause_permit();

  // True while the client's failure record blocks it (an expired block is removed).
  bool is_blocked(const std::string& name);
  // Counts one failed key; blocks the client when the count reaches the threshold.
  void count_failure(const std::string& name, uint32_t threshold);
  // True at most once per notice gap while the record blocks its client (then the caller
  // tells the operator).
  bool take_block_notice(const std::string& name);

  // For tests: table sizes.
  size_t failure_records() const;
  size_t open_addresses() const;

 private:
  // The record a new client counts under once the table is full.
  static constexpr std::string_view kOverflowName = "overflow";

  PelkatLimits limits_;
  MonoClock clock_;
  KeyedHash hash_;
  std::shared_ptr<CountTable> connections_;
  std::shared_ptr<CountTable> in_flight_;
  std::atomic<size_t> pause_free_;
  mutable ShortLock bucket_mutex_;
  std::unordered_map<std::string, RequestBucket, KeyedHash> buckets_;
  using FailureTable = std::unordered_map<std::string, FailureRecord, KeyedHash>;
  // The client's record, else the overflow record while the table is full; under the lock.
  FailureTable::iterator find_record(const std::string& name);

  mutable ShortLock failure_mutex_;
  FailureTable failures_;
};

}  // namespace zorv

/*
 * Works out who sent a request and keeps the counts that limit each client. client_identity
 * gathers the peer, login and forwarded address, which client_name and acquire_in_flight turn into
 * names for table keys. LimiterState keeps connection counts, in-flight counts, token buckets and
 * failure records, each guarded by its own mutex, and pause permits in an atomic. A slot gives its
 * count back through CountSlot::release, which locks the table's mutex itself.
 */
#include "pelkat/pelkat_limits.hpp"

#include <cstring>

#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace zorv {

IpAddress plain_address(const IpAddress& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

bool is_loopback_peer(const IpAddress& address) {
  const IpAddress a = plain_address(address);
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_q(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return plain_address(a);
}

}  // namespace

// Accepts a plain value or one RFC 2047 encoded word. For "=?utf-8?Q?a=40b?=" the inner text is
// "utf-8?Q?a=40b", the form "Q" and the login "a@b". The named charset is not looked at: decoded
// bytes are taken as UTF-8. An unknown form leaves the raw value in place.
std::optional<std::string> login_from_header(std::string_view raw) {
  std::string value(trim_ws(raw));
  // "=?=" both starts and ends with the markers, so without the size test value.size() - 4 would
  // wrap around.
  if (value.size() >= 4 && value.starts_with("=?") && value.ends_with("?=")) {
    const std::string_view inner = std::string_view(value).substr(2, value.size() - 4);
    const size_t q1 = inner.find('?');
    const size_t q2 = q1 == std::string_view::npos ? q1 : inner.find('?', q1 + 1);
    if (q2 != std::string_view::npos) {
      const std::string_view form = inner.substr(q1 + 1, q2 - q1 - 1);
      const std::string_view encoded = inner.substr(q2 + 1);
      if (form == "Q" || form == "q") {
        value = utf8_lossy(decode_q(encoded));
      } else if (form == "B" || form == "b") {
        auto bytes = base64_decode(encoded);
        value = bytes ? utf8_lossy(*bytes) : std::string();
      }
    }
  }
  std::string login;
  for (char c : value) {
    // Drops spaces, control characters and all non-ASCII bytes, so the login can go into names and
    // logs as plain text. Nothing left means no login.
    if (c < 33 || c > 126) continue;
    login.push_back(c);
    if (login.size() == 128) break;
  }
  if (login.empty()) return std::nullopt;
  return login;
}

ClientIdentity client_identity(const RequestHead& head, const IpAddress& peer,
                               bool use_identity_headers) {
  ClientIdentity id;
  id.peer = plain_address(peer);
  if (!use_identity_headers) return id;
  // A header that appears more than once is ignored, because there is no telling which value to
  // believe.
  if (const auto logins = head.values("tailscale-user-login"); logins.size() == 1)
    id.login = login_from_header(logins[0]);
  if (const auto hops = head.values("x-forwarded-for"); hops.size() == 1) {
    const std::string_view value = hops[0];
    const size_t comma = value.rfind(',');
    const std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
    id.forwarded = parse_ip(trim_ws(last));
  }
  return id;
}

// The login wins over the forwarded address, and that over the peer. A bare loopback peer gets no
// name, and acquire_in_flight then hands back a result without counting it.
std::optional<std::string> client_name(const ClientIdentity& identity) {
  if (identity.login) return "ts:" + ascii_lower(*identity.login);
  if (identity.forwarded) return "ip:" + identity.forwarded->to_string();
  if (is_loopback_peer(identity.peer)) return std::nullopt;
  return "ip:" + identity.peer.to_string();
}

std::string logged_peer(const ClientIdentity& identity) {
  return identity.forwarded ? identity.forwarded->to_string() : identity.peer.to_string();
}

std::optional<std::string> request_key(const RequestHead& head) {
  if (const auto auth = head.values("authorization"); auth.size() == 1) {
    const std::string_view v = trim_ws(auth[0]);
    // Eight characters are "Bearer " plus at least one of the key. A missing, repeated or
    // different authorization header falls through to the query parameter, which is returned
    // undecoded.
    if (v.size() >= 8 && ascii_istarts_with(v, "Bearer ")) return std::string(trim_ws(v.substr(7)));
  }
  return query_param(head.query, "k");
}

// SipHash-2-4: two rounds for each 8-byte block and four at the end. Blocks are put together byte
// by byte as little-endian, so the result does not depend on the host's byte order.
uint64_t siphash24(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(data[i + b]);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The final block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t b = 0; i + b < n; ++b)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

size_t KeyedHash::operator()(std::string_view text) const {
  return static_cast<size_t>(siphash24(k0, k1, text));
}

// The key is drawn on the first call and kept for the life of the process. Hash values differ from
// run to run and must not be stored.
KeyedHash process_keyed_hash() {
  static const KeyedHash hash = [] {
    const std::string bytes = random_bytes(16);
    KeyedHash h;
    std::memcpy(&h.k0, bytes.data(), 8);
    std::memcpy(&h.k1, bytes.data() + 8, 8);
    return h;
  }();
  return hash;
}

CountSlot& CountSlot::operator=(CountSlot&& other) noexcept {
  if (this != &other) {
    // Gives back the count this slot already holds before taking over the other's; otherwise that
    // count would never go down.
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
  }
  return *this;
}

// Does nothing on an empty slot, so a second call is harmless. Entries are erased at zero, which
// keeps the table to clients that hold something.
void CountSlot::release() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mutex);
    if (auto it = table_->counts.find(key_); it != table_->counts.end()) {
      if (it->second > 0) --it->second;
      if (it->second == 0) table_->counts.erase(it);
    }
  }
  // Comes after the lock's scope has closed, because dropping the last reference destroys the
  // table together with its mutex.
  table_.reset();
}

// An empty clock falls back to steady_clock. The two count tables are shared with the slots,
// whereas a pause permit gets a plain pointer to pause_free_ and must not outlive this object.
LimiterState::LimiterState(PelkatLimits limits, MonoClock clock)
    : limits_(limits),
      clock_(clock ? std::move(clock) : MonoClock([] { return std::chrono::steady_clock::now(); })),
      hash_(process_keyed_hash()),
      connections_(std::make_shared<CountTable>(hash_)),
      in_flight_(std::make_shared<CountTable>(hash_)),
      pause_free_(limits.pause_permits),
      buckets_(0, hash_),
      failures_(0, hash_) {}

std::optional<AddressSlot> LimiterState::acquire_address_slot(const IpAddress& peer) {
  const size_t limit = is_loopback_peer(peer) ? limits_.per_loopback_address : limits_.per_address;
  // The address's bytes: no text is formatted for a connection.
  const IpAddress plain = plain_address(peer);
  // Four raw bytes for IPv4 and sixteen for IPv6, so the two kinds cannot collide as keys.
  std::string key;
  if (plain.is_v4()) {
    const auto bytes = plain.to_v4().to_bytes();
    key.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    const auto bytes = plain.to_v6().to_bytes();
    key.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::lock_guard lock(connections_->mutex);
  // Check and increment happen under one lock, so two connections cannot both take the last place.
  // With a limit of 3, the third raises the count from 2 to 3 and the fourth is refused.
  size_t& count = connections_->counts[key];
  if (count >= limit) return std::nullopt;
  ++count;
  return AddressSlot(connections_, std::move(key));
}

InFlightResult LimiterState::acquire_in_flight(const ClientIdentity& identity,
                                               const KeyIdentity* key) {
  std::optional<std::string> client;
  // Unlike client_name, this puts the key ahead of the address, so requests with one key share a
  // count wherever they come from, unless a login is present.
  if (identity.login)
    client = "ts:" + ascii_lower(*identity.login);
  else if (key)
    client = "key:" + key->key_id;
  else
    client = client_name(identity);
  if (!client) return {};
  std::lock_guard lock(in_flight_->mutex);
  auto it = in_flight_->counts.find(*client);
  if (it == in_flight_->counts.end()) {
    // A full table turns away only new clients; those already in it are still judged by their own
    // count.
    if (in_flight_->counts.size() >= limits_.in_flight_keys) return {true, std::nullopt};
    it = in_flight_->counts.emplace(*client, 0).first;
  }
  if (it->second >= limits_.in_flight_per_client) return {true, std::nullopt};
  ++it->second;
  return {false, InFlightSlot(in_flight_, *client)};
}

bool LimiterState::take_bucket_token(const std::string& key_id) {
  const MonoTime now = clock_();
  const double full = limits_.bucket_tokens;
  const double rate = limits_.bucket_refill_per_second;
  auto seconds = [&](MonoTime since) { return std::chrono::duration<double>(now - since).count(); };
  std::lock_guard lock(bucket_mutex_);
  auto it = buckets_.find(key_id);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.bucket_keys) {
      // A bucket that would be full by now acts just like a new one, so erasing it loses nothing.
      std::erase_if(buckets_, [&](const auto& entry) {
        return entry.second.tokens + seconds(entry.second.last_refill) * rate >= full;
      });
    }
    it = buckets_.emplace(key_id, RequestBucket{full, now}).first;
  }
  RequestBucket& b = it->second;
  // Refills by elapsed time, up to full. With full 10 and rate 2, a bucket left at 1 holds 7 after
  // three seconds. Fractions are kept even when the request is refused.
  b.tokens = std::min(full, b.tokens + seconds(b.last_refill) * rate);
  b.last_refill = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::optional<PausePermit> LimiterState::try_pause_permit() {
  size_t free = pause_free_.load();
  while (free > 0) {
    // A failed exchange reloads free, so the loop tests for zero again and the unsigned count
    // cannot wrap below it.
    if (pause_free_.compare_exchange_weak(free, free - 1)) return PausePermit(&pause_free_);
  }
  return std::nullopt;
}

// The caller must hold failure_mutex_. The result may be end(), also when the table is full but
// has no overflow record yet.
LimiterState::FailureTable::iterator LimiterState::find_record(const std::string& name) {
  auto it = failures_.find(name);
  // A new client is judged by the overflow record while the table is full.
  if (it == failures_.end() && failures_.size() >= limits_.failure_records)
    it = failures_.find(std::string(kOverflowName));
  return it;
}

bool LimiterState::is_blocked(const std::string& name) {
  const MonoTime now = clock_();
  std::lock_guard lock(failure_mutex_);
  auto it = find_record(name);
  if (it == failures_.end() || !it->second.blocked_until) return false;
  if (*it->second.blocked_until > now) return true;
  // An expired block takes its whole record along, so the client starts again with no failures and
  // no notice time.
  failures_.erase(it);
  return false;
}

void LimiterState::count_failure(const std::string& name, uint32_t threshold) {
  const MonoTime now = clock_();
  std::lock_guard lock(failure_mutex_);
  auto it = failures_.find(name);
  if (it == failures_.end()) {
    if (failures_.size() >= limits_.failure_records) {
      // Sweeps out records that are not blocked and whose window has passed. If that frees no
      // room, a new name is counted in the shared overflow record.
      std::erase_if(failures_, [&](const auto& entry) {
        const FailureRecord& r = entry.second;
        const bool blocked = r.blocked_until && *r.blocked_until > now;
        return !blocked && now - r.window_start >= limits_.failure_window;
      });
    }
    if (failures_.size() >= limits_.failure_records) {
      it = failures_.find(std::string(kOverflowName));
      if (it == failures_.end())
        it = failures_.emplace(std::string(kOverflowName), FailureRecord{now, 0, {}}).first;
    } else {
      it = failures_.emplace(name, FailureRecord{now, 0, {}}).first;
    }
  }
  FailureRecord& r = it->second;
  if (now - r.window_start < limits_.failure_window) {
    if (r.count < UINT32_MAX) ++r.count;
  } else {
    r.window_start = now;
    r.count = 1;
  }
  // A running block is not extended by further failures. With a threshold of 5, the fifth failure
  // in a window sets the end time and a sixth during the block leaves it alone.
  if (r.count >= threshold && !(r.blocked_until && *r.blocked_until > now))
    r.blocked_until = now + limits_.block_time;
}

// True at most once per block_notice_gap while the block lasts. The time is set under the same
// lock as the test, so only one of several concurrent callers gets true.
bool LimiterState::take_block_notice(const std::string& name) {
  const MonoTime now = clock_();
  std::lock_guard lock(failure_mutex_);
  auto it = find_record(name);
  if (it == failures_.end()) return false;
  FailureRecord& r = it->second;
  if (!r.blocked_until || *r.blocked_until <= now) return false;
  if (r.told_at && now - *r.told_at < limits_.block_notice_gap) return false;
  r.told_at = now;
  return true;
}

// Includes the overflow record when there is one.
size_t LimiterState::failure_records() const {
  std::lock_guard lock(failure_mutex_);
  return failures_.size();
}

// Counts distinct addresses, not connections: five connections from one address count as one.
size_t LimiterState::open_addresses() const {
  std::lock_guard lock(connections_->mutex);
  return connections_->counts.size();
}

}  // namespace zorv

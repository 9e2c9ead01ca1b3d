#include "venues/braiins/braiins_bids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "market/order_intent.hpp"
#include "market/venue_events.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"
#include "venues/braiins/braiins_state.hpp"

namespace zorv {

namespace {

constexpr std::string_view kVenue = "braiins";
constexpr std::string_view kMemo = "zorv";

// What one read gave: the answer on status 200, none otherwise (a 429 holds later requests).
Task<std::optional<Json>> read_ok(const BraiinsCall& call, int64_t now, std::string path,
                                  std::string* failure = nullptr,
                                  std::optional<BraiinsAnswer>* kept = nullptr) {
  std::string method = "GET";
  std::optional<Json> no_body;
  auto answer =
      co_await braiins_request(call, std::move(method), std::move(path), std::move(no_body));
  if (!answer) {
    if (failure) *failure = answer.error();
    co_return std::nullopt;
  }
  if (answer->status == 429 && answer->rate_reset)
    call.settings.rate_limited_until = now + *answer->rate_reset;
  if (kept) *kept = *answer;
  if (answer->status != 200) co_return std::nullopt;
  co_return std::move(answer->body);
}

void hold_after_rate_limit(BraiinsSettings& s, int64_t now, const BraiinsWriteError& error) {
  if (error.rate_reset)
    s.rate_limited_until = std::max(s.rate_limited_until, now + *error.rate_reset);
}

// What a bid has consumed: amount less remaining, held to 0..amount.
int64_t consumed_sat(const BraiinsBid& b) {
  if (b.amount_sat <= 0) return 0;
  return std::clamp<int64_t>(b.amount_sat - b.remaining_sat, 0, b.amount_sat);
}

std::optional<int64_t> sats_of(const Json& body, std::string_view key) {
  return json_integer_or_text(json_get(body, key));
}

int64_t pending_amount(const PendingBid& p) {
  const std::optional<std::string> text = json_text(p.body, "amount_sat");
  return text ? decimal_i64(*text).value_or(0) : 0;
}

std::string bid_path(std::string_view bids, std::string_view id) {
  return fmt::format("{}/{}", bids, percent_encode_segment(id));
}

// The program's bids of a listing, in its order: memo "zorv" and readable.
std::vector<BraiinsBid> own_bids(const Json& listing) {
  std::vector<BraiinsBid> out;
  const Json* bids = json_get(listing, "bids");
  if (!bids || !bids->is_array()) return out;
  for (const Json& member : *bids) {
    if (!member.is_object() || json_text(member, "memo") != std::string(kMemo)) continue;
    if (std::optional<BraiinsBid> bid = parse_braiins_bid(member)) out.push_back(std::move(*bid));
  }
  return out;
}

// The bid of a full listing that is the pending placement: its id when Braiins gave one, else
// its request id when the listing names it.
std::optional<BraiinsBid> find_pending(const Json& listing, const PendingBid& pending) {
  const Json* bids = json_get(listing, "bids");
  if (!bids || !bids->is_array()) return std::nullopt;
  const std::optional<std::string> request = json_text(pending.body, "request_id");
  for (const Json& member : *bids) {
    std::optional<BraiinsBid> bid = parse_braiins_bid(member);
    if (!bid) continue;
    const bool by_id = pending.bid_id && !pending.bid_id->empty() && bid->id == *pending.bid_id;
    const bool by_request = request && json_text(member, "request_id") == request;
    if (by_id || by_request) return bid;
  }
  return std::nullopt;
}

bool confirms(const PendingBid& pending, const std::optional<BraiinsBid>& current) {
  if (!current) return false;
  return !pending.bid_id || pending.bid_id->empty() || current->id == *pending.bid_id;
}

Json fields(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  out["venue"] = kVenue;
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

Json bid_id_or_null(const std::optional<BraiinsBid>& bid) {
  return bid ? Json(bid->id) : Json(nullptr);
}

void save(const BraiinsSettings& s) { (void)save_braiins_state(s); }

// A bid known live that has ended: what it spent is booked and announced.
void book_ended(BraiinsSettings& s, const BraiinsBid& bid) {
  const int64_t spent = consumed_sat(bid);
  s.spent_sat += spent;
  if (spent > 0) {
    push_braiins_event(
        s,
        fmt::format("Braiins bid {} closed: spent {} of {} sats.", bid.id, spent, bid.amount_sat),
        false);
    return;
  }
  s.last = fmt::format("Braiins closed bid {} after no hash at {:.5f} (nothing spent)", bid.id,
                       bid.price);
  push_braiins_event(s,
                     fmt::format("Braiins closed parked bid {} at {:.5f}: it got no hash for an "
                                 "hour (Braiins' rule). Nothing was spent and the {} sats are "
                                 "unblocked. ZORV places a fresh bid if the price still makes "
                                 "sense.",
                                 bid.id, bid.price, bid.amount_sat),
                     false);
}

bool same_bids(const std::vector<BraiinsBid>& a, const std::vector<BraiinsBid>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.id == y.id && x.state == y.state && x.remaining_sat == y.remaining_sat &&
           x.amount_sat == y.amount_sat && x.price == y.price;
  });
}

const BraiinsBid* bid_named(const std::vector<BraiinsBid>& bids, std::string_view id) {
  for (const BraiinsBid& b : bids)
    if (b.id == id) return &b;
  return nullptr;
}

// Step 6: the bids of the account, ended bids booked. A cancelling bid is still current: it may
// spend until Braiins lists it ended. False when the tick ends here.
Task<bool> read_bids(const BraiinsCall& call, const BraiinsTickInput& in, const std::string& path,
                     std::optional<BraiinsBid>& ended) {
  BraiinsSettings& s = call.settings;
  std::string query = path + "?current_only=true";
  std::optional<Json> listing = co_await read_ok(call, in.now, std::move(query));
  if (!listing) co_return false;
  std::vector<BraiinsBid> live;
  for (BraiinsBid& b : own_bids(*listing))
    if (!braiins_state_finished(b.state)) live.push_back(std::move(b));
  s.bid.reset();
  for (const BraiinsBid& b : live)
    if (!s.bid || (braiins_state_ended(s.bid->state) && !braiins_state_ended(b.state))) s.bid = b;
  s.bids_read_at = in.now;
  std::optional<Json> full;
  auto read_full = [&]() -> Task<void> {
    if (full) co_return;
    std::string all = path + "?current_only=false";
    full = co_await read_ok(call, in.now, std::move(all));
  };
  if (s.pending && !confirms(*s.pending, s.bid)) {
    // Braiins does not promise when a placed bid is listed: look for it among the ended ones.
    co_await read_full();
    if (full) {
      if (std::optional<BraiinsBid> found = find_pending(*full, *s.pending)) {
        if (braiins_state_finished(found->state)) {
          ended = std::move(found);
        } else {
          if (!bid_named(live, found->id)) live.push_back(*found);
          s.bid = std::move(found);
        }
      }
    }
  }

  // Bids live at the last listing, or at the end of the last run, and gone now: their final
  // figures come from the full listing. While it cannot be read they stay live, so what they may
  // still spend stays counted.
  std::vector<BraiinsBid> gone;
  for (const BraiinsBid& b : s.live)
    if (!bid_named(live, b.id)) gone.push_back(b);
  if (!gone.empty()) {
    co_await read_full();
    if (!full) {
      live.insert(live.end(), gone.begin(), gone.end());
      gone.clear();
    }
  }
  for (BraiinsBid& b : gone) {
    if (full)
      for (BraiinsBid& listed : own_bids(*full))
        if (listed.id == b.id && braiins_state_finished(listed.state)) b = std::move(listed);
    book_ended(s, b);
  }
  const bool changed = !gone.empty() || !same_bids(live, s.live);
  s.live = std::move(live);
  if (changed) save(s);
  s.committed_sat = s.spent_sat + (s.bid ? consumed_sat(*s.bid) : 0);
  co_return true;
}

// Today's spend with all that the live bids may still spend: what a new bid must fit beside.
int64_t committed_with_live(const BraiinsSettings& s) {
  int64_t total = s.spent_sat;
  for (const BraiinsBid& b : s.live)
    if (__builtin_add_overflow(total, std::max<int64_t>(b.amount_sat, 0), &total)) return INT64_MAX;
  return total;
}

// The ORDER_INTENT every write is preceded by; false (and nothing may be sent) when it could not
// be written.
bool intent_written(BraiinsSettings& s, std::string_view action, std::string_view id,
                    Json figures) {
  if (append_order_intent(kVenue, action, id, std::move(figures))) return true;
  s.last = "watch only";
  return false;
}

// Cancels a bid: audited before and after. A cancel that keeps failing is tried again as the
// kill switch's NiceHash cancels are, and its urgent event comes at most every ten minutes.
Task<void> cancel_bid(const BraiinsCall& call, const std::string& bids, const BraiinsBid& bid,
                      std::string reason, int64_t now) {
  BraiinsSettings& s = call.settings;
  if (kill_cancel_paced(s.cancel_failing_since, s.cancel_last_try, now)) {
    s.last = fmt::format("cancel of Braiins bid {} keeps failing: trying again shortly", bid.id);
    co_return;
  }
  if (!intent_written(
          s, "cancel", bid.id,
          Json{{"price", bid.price}, {"amount_sat", bid.amount_sat}, {"why", reason}}))
    co_return;
  std::string method = "POST";
  std::string path = bid_path(bids, bid.id) + ":cancel";
  Json body = Json::object();
  s.cancel_last_try = now;
  auto done =
      co_await braiins_write_request(call, std::move(method), std::move(path), std::move(body));
  if (done) {
    s.cancel_failing_since = 0;
    s.cancel_fail_notice_at = 0;
    if (s.refused_cut_bid == bid.id) s.refused_cut_bid.reset();
    (void)append_audit_record("ORDER_CANCEL", fields({{"bid", bid.id}, {"why", reason}}), true);
    push_braiins_event(s,
                       fmt::format("Braiins bid {} cancelled: {}. Funds unlock once Braiins shows "
                                   "it canceled (about a minute).",
                                   bid.id, reason),
                       true);
    co_return;
  }
  hold_after_rate_limit(s, now, done.error());
  if (s.cancel_failing_since == 0) s.cancel_failing_since = now;
  const std::string text = fmt::format("Braiins cancel of {} failed ({}): cancel it on {}", bid.id,
                                       done.error().text, kBraiinsWebHost);
  s.last = text;
  if (s.cancel_fail_notice_at == 0 || now - s.cancel_fail_notice_at >= kCancelFailNoticeGapSecs) {
    s.cancel_fail_notice_at = now;
    push_braiins_event(s, text, true);
  }
}

// Step 7: a placement whose outcome is open, or that Braiins has not listed yet. False when the
// tick ends here.
Task<bool> settle_pending(const BraiinsCall& call, const BraiinsTickInput& in,
                          std::optional<BraiinsBid>& ended) {
  BraiinsSettings& s = call.settings;
  PendingBid& p = *s.pending;
  const bool answered = p.bid_id.has_value();
  const int64_t amount = pending_amount(p);
  if (confirms(p, s.bid) || ended) {
    const BraiinsBid bid = ended ? *ended : *s.bid;
    if (ended && !bid_named(s.live, bid.id)) {
      // It ran and ended between two listings: book what it spent.
      s.spent_sat += consumed_sat(bid);
      s.committed_sat = s.spent_sat + (s.bid ? consumed_sat(*s.bid) : 0);
    }
    // Answered without a bid id, the record named none: the listing names it now.
    const bool unnamed = !answered || p.bid_id->empty();
    s.pending.reset();
    if (!answered) ++s.placed;
    save(s);
    if (unnamed)
      (void)append_audit_record("ORDER_CREATE",
                                fields({{"price", bid.price},
                                        {"amount_sat", amount},
                                        {"bid", bid.id},
                                        {"confirmed_late", true}}),
                                true);
    s.last = "bid confirmed by Braiins";
    if (ended)
      push_braiins_event(s,
                         fmt::format("Braiins bid {} ended before ZORV saw it listed: spent {} of "
                                     "{} sats.",
                                     bid.id, consumed_sat(bid), bid.amount_sat),
                         false);
    else if (!answered)
      push_braiins_event(s,
                         fmt::format("Braiins confirmed ZORV's bid {} at {:.5f} (it had answered "
                                     "\"outcome not known yet\"). One bid, nothing duplicated.",
                                     bid.id, bid.price),
                         false);
    co_return true;
  }

  const int64_t age = in.now - p.sent_at;
  if (age >= kBraiinsPendingHaltSecs) {
    s.pending.reset();
    save(s);
    s.halted = fmt::format(
        "a bid placement stayed unconfirmed by Braiins for 30 minutes. Check {}, then restart "
        "ZORV.",
        kBraiinsWebHost);
    (void)append_audit_record("ORDER_UNKNOWN",
                              fields({{"amount_sat", amount}, {"minutes", age / 60}}), true);
    push_braiins_event(s, "BRAIINS HALTED: " + *s.halted, true);
    co_return false;
  }
  if (answered && !p.bid_id->empty()) {
    // Braiins answered with the bid: nothing is sent again, but the kill switch still cancels it.
    if (in.kill_tripped) {
      const BraiinsBid bid{*p.bid_id, 0, amount, amount, "", 0};
      const std::string bids = p.path;
      std::string why(kBraiinsKillReason);
      co_await cancel_bid(call, bids, bid, std::move(why), in.now);
    } else {
      s.last = fmt::format("waiting for Braiins to list bid {} ({} s)", *p.bid_id, age);
    }
    co_return false;
  }
  if (answered) {
    s.last = fmt::format("waiting for Braiins to list the bid it accepted ({} s)", age);
    co_return false;
  }
  if (in.kill_tripped) {
    s.last = fmt::format(
        "kill switch tripped: not re-sending the unconfirmed bid, re-checking ({} s)", age);
    co_return false;
  }
  std::string method = "POST";
  std::string path = p.path;
  Json body = p.body;
  auto resent =
      co_await braiins_write_request(call, std::move(method), std::move(path), std::move(body));
  if (resent) {
    const std::optional<BraiinsBid> bid = parse_braiins_bid(*resent);
    // It stays pending until Braiins lists it, so nothing else is placed meanwhile.
    s.pending->bid_id = bid ? bid->id : std::string();
    ++s.placed;
    save(s);
    (void)append_audit_record(
        "ORDER_CREATE",
        fields({{"amount_sat", amount}, {"bid", bid_id_or_null(bid)}, {"confirmed_late", true}}),
        true);
    push_braiins_event(
        s, "Braiins confirmed ZORV's pending bid on retry (same request, no duplicate).", false);
  } else if (!resent.error().outcome_pending) {
    s.pending.reset();
    save(s);
    push_braiins_event(s,
                       fmt::format("Braiins says the pending bid was not placed ({}). Nothing was "
                                   "spent.",
                                   resent.error().text),
                       false);
  } else {
    hold_after_rate_limit(s, in.now, resent.error());
    s.last = fmt::format("waiting for Braiins to confirm a bid ({} s)", age);
  }
  co_return false;
}

// The first listing of a run: a bid of the program's that the chain holds no ORDER_CREATE for
// (a placement at a stop) is recorded as adopted.
void adopt_unrecorded(BraiinsSettings& s) {
  if (s.adoption_checked) return;
  s.adoption_checked = true;
  if (!s.bid || audit_has_braiins_create(s.bid->id)) return;
  (void)append_audit_record("ORDER_CREATE",
                            fields({{"price", s.bid->price},
                                    {"amount_sat", s.bid->amount_sat},
                                    {"bid", s.bid->id},
                                    {"confirmed_late", true},
                                    {"adopted", true}}),
                            true);
}

Task<void> create_bid(const BraiinsCall& call, const BraiinsTickInput& in, const std::string& bids,
                      const BidCreate& create) {
  BraiinsSettings& s = call.settings;
  Json body = Json::object();
  body["destination"] = Json{{"pool_url", s.pool_url}, {"worker", s.worker}};
  body["price_sat"] = std::to_string(braiins_price_sat(create.price));
  body["amount_sat"] = std::to_string(create.amount_sat);
  body["speed_limit_ph"] = s.speed_limit_ph;
  body["memo"] = kMemo;
  body["request_id"] = uuid_v4();
  // Durable before it is sent: a restart finds it and sends this body again, never a new one.
  s.pending = PendingBid{bids, in.now, body, std::nullopt};
  if (auto saved = save_braiins_state(s); !saved) {
    s.pending.reset();
    s.last = fmt::format("could not save {} ({}), so ZORV places no bid", kBraiinsStateFile,
                         saved.error());
    co_return;
  }
  if (!intent_written(s, "bid", body["request_id"].get<std::string>(),
                     Json{{"price", create.price}, {"amount_sat", create.amount_sat}})) {
    s.pending.reset();
    save(s);
    co_return;
  }
  std::string method = "POST";
  std::string path = bids;
  auto placed =
      co_await braiins_write_request(call, std::move(method), std::move(path), std::move(body));
  if (placed) {
    const std::optional<BraiinsBid> bid = parse_braiins_bid(*placed);
    // Until Braiins lists it, the placement stays pending: nothing else goes out meanwhile.
    s.pending->bid_id = bid ? bid->id : std::string();
    ++s.placed;
    save(s);
    (void)append_audit_record("ORDER_CREATE",
                              fields({{"price", create.price},
                                      {"amount_sat", create.amount_sat},
                                      {"speed_limit_ph", s.speed_limit_ph},
                                      {"bid", bid_id_or_null(bid)}}),
                              true);
    push_braiins_event(
        s,
        fmt::format("ZORV BID on Braiins: {:.5f} BTC/EH/day, {} PH/s limit, budget "
                    "{} sats.",
                    create.price, format_number(s.speed_limit_ph), create.amount_sat),
        s.placed == 1);
    co_return;
  }
  if (placed.error().outcome_pending) {
    hold_after_rate_limit(s, in.now, placed.error());
    s.last =
        fmt::format("Braiins hasn't confirmed the bid yet ({}); re-checking", placed.error().text);
    push_braiins_event(s,
                       fmt::format("Braiins answered \"outcome not known yet\" for a bid at "
                                   "{:.5f}. ZORV is re-checking with the same request (no "
                                   "duplicate possible) and places nothing else meanwhile.",
                                   create.price),
                       false);
    co_return;
  }
  s.pending.reset();
  save(s);
  push_braiins_event(
      s, fmt::format("Braiins refused a bid at {:.5f}: {}", create.price, placed.error().text),
      false);
}

Task<void> change_price(const BraiinsCall& call, const BraiinsTickInput& in,
                        const std::string& bids, const BidChangePrice& change) {
  BraiinsSettings& s = call.settings;
  const BraiinsBid bid = *s.bid;
  if (!intent_written(
          s, "price", bid.id,
          Json{{"from", bid.price}, {"to", change.price}, {"amount_sat", bid.amount_sat}}))
    co_return;
  std::string method = "PATCH";
  std::string path = bid_path(bids, bid.id);
  Json body = Json{{"price_sat", std::to_string(braiins_price_sat(change.price))}};
  auto done =
      co_await braiins_write_request(call, std::move(method), std::move(path), std::move(body));
  if (done) {
    if (change.price > bid.price)
      s.raises.push_back(in.now);
    else
      s.last_cut = in.now;
    save(s);
    (void)append_audit_record(
        "ORDER_PRICE", fields({{"bid", bid.id}, {"from", bid.price}, {"to", change.price}}), true);
    push_braiins_event(
        s, fmt::format("Braiins bid {}: {:.5f} -> {:.5f}", bid.id, bid.price, change.price), false);
    co_return;
  }
  hold_after_rate_limit(s, in.now, done.error());
  // A refused cut of a bid above the maximum is not asked again: the next tick cancels it.
  if (change.over_maximum) s.refused_cut_bid = bid.id;
  push_braiins_event(s, fmt::format("Braiins price change refused: {}", done.error().text), false);
}

// GET /spot/settings at most hourly (after a failure, again in 5 minutes).
Task<void> refresh_spot_rules(const BraiinsCall& call, int64_t now) {
  BraiinsSpotRules& r = call.settings.rules;
  const int64_t gap = r.tried_at > 0 && r.read_at == r.tried_at ? 3600 : 300;
  if (r.tried_at > 0 && now - r.tried_at < gap) co_return;
  r.tried_at = now;
  std::string path = "/spot/settings";
  std::optional<Json> answer = co_await read_ok(call, now, std::move(path));
  if (!answer) co_return;
  if (std::optional<BraiinsSpotRules> rules = parse_braiins_spot_rules(*answer)) {
    rules->tried_at = now;
    rules->read_at = now;
    r = *rules;
  }
}

}  // namespace

void push_braiins_event(BraiinsSettings& s, std::string text, bool urgent) {
  ++s.event_seq;
  s.events.push_back(BraiinsEvent{std::move(text), s.event_seq, urgent, 0});
  if (s.events.size() > kBraiinsEventsKept)
    s.events.erase(s.events.begin(), s.events.begin() + static_cast<std::ptrdiff_t>(
                                                            s.events.size() - kBraiinsEventsKept));
}

bool audit_has_braiins_create(std::string_view bid_id) {
  auto read = read_file_if_exists(std::string(kAuditFile), kAuditReadMaxBytes);
  if (!read || !*read) return false;
  const std::string_view text = **read;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.find("ORDER_CREATE") == std::string_view::npos) continue;
    const std::optional<Json> record = parse_json(line);
    if (record && record->is_object() && json_text(*record, "event_type") == "ORDER_CREATE" &&
        json_text(*record, "venue") == std::string(kVenue) &&
        json_text(*record, "bid") == std::string(bid_id))
      return true;
  }
  return false;
}

Task<void> braiins_bid_tick(const BraiinsCall& call, BraiinsTickInput in) {
  BraiinsSettings& s = call.settings;
  if (!s.api_key) co_return;
  if (in.now - s.last_tick < kBraiinsTickSecs) co_return;
  s.last_tick = in.now;
  recheck_braiins_memory(s, in.now);
  if (in.now < s.rate_limited_until) {
    s.last = fmt::format("Braiins asked ZORV to slow down: next request in {} s",
                         s.rate_limited_until - in.now);
    co_return;
  }
  if (const int64_t today = in.now / 86400; today != s.day) {
    s.day = today;
    s.committed_sat = 0;
    s.spent_sat = 0;
    s.placed = 0;
    save(s);
  }

  if (!s.account_id) {
    std::string method = "GET";
    std::string path = "/accounts";
    std::optional<Json> no_body;
    auto answer =
        co_await braiins_request(call, std::move(method), std::move(path), std::move(no_body));
    if (!answer) {
      s.last = answer.error();
      co_return;
    }
    if (answer->status != 200) {
      if (answer->status == 429 && answer->rate_reset)
        s.rate_limited_until = in.now + *answer->rate_reset;
      s.last = fmt::format("account read failed: HTTP {} {}", answer->status,
                           json_text(answer->body, "message").value_or(""));
      co_return;
    }
    const Json::json_pointer at("/accounts/0/account_id");
    if (!answer->body.is_object() || !answer->body.contains(at) || !answer->body.at(at).is_string())
      co_return;
    s.account_id = answer->body.at(at).get<std::string>();
  }
  const std::string account = percent_encode_segment(*s.account_id);

  if (!s.fee) {
    std::string path = fmt::format("/spot/accounts/{}/fees", account);
    if (std::optional<Json> fees = co_await read_ok(call, in.now, std::move(path))) {
      const Json* pct = json_get(*fees, "fee_rate_pct");
      if (pct && pct->is_number()) {
        const double n = pct->get<double>();
        if (std::isfinite(n) && n >= 0 && n < 50) s.fee = n / 100;
      }
    }
  }
  co_await refresh_spot_rules(call, in.now);

  std::string balance_path = fmt::format("/accounts/{}/balance", account);
  std::optional<Json> balance = co_await read_ok(call, in.now, std::move(balance_path));
  // The kill switch's cancel does not wait on the balance.
  if (!balance && !in.kill_tripped) co_return;
  if (balance) s.available_sat = sats_of(*balance, "available_sat").value_or(0);

  const std::string bids = fmt::format("/spot/accounts/{}/bids", account);
  std::optional<BraiinsBid> ended;
  if (!co_await read_bids(call, in, bids, ended)) co_return;

  if (s.pending) {
    if (!co_await settle_pending(call, in, ended)) co_return;
  }
  adopt_unrecorded(s);

  std::erase_if(s.raises, [&](int64_t t) { return t < in.now - 3599; });
  const bool can_act =
      in.may_act && !s.halted && s.budget_sat > 0 && !s.pool_url.empty() && !s.worker.empty();
  const BidDecisionInput decision{.bid_price = in.bid_price,
                                  .max_profitable_price = in.max_profitable_price,
                                  .current_bid = s.bid,
                                  .available_sat = s.available_sat,
                                  .budget_sat = s.budget_sat,
                                  .committed_sat = committed_with_live(s),
                                  .daily_cap_sat = s.daily_cap_sat,
                                  .raises_last_hour = static_cast<uint32_t>(s.raises.size()),
                                  .secs_since_cut = in.now - s.last_cut,
                                  .price_ceiling = in.price_ceiling,
                                  .can_act = can_act,
                                  .kill_tripped = in.kill_tripped,
                                  .armed = s.auto_status.armed,
                                  .auto_judged = s.auto_judged,
                                  .rules = s.rules,
                                  .speed_limit_ph = s.speed_limit_ph,
                                  .cut_refused = s.bid && s.refused_cut_bid == s.bid->id};
  const BidAction action = decide_braiins_bid(decision);
  if (const auto* wait = std::get_if<BidWait>(&action)) {
    s.last = wait->reason;
  } else if (const auto* create = std::get_if<BidCreate>(&action)) {
    if (s.memory_hold)
      s.last = venue_memory_hold_status(*s.memory_hold, "Braiins");
    else
      co_await create_bid(call, in, bids, *create);
  } else if (const auto* change = std::get_if<BidChangePrice>(&action)) {
    co_await change_price(call, in, bids, *change);
  } else if (const auto* cancel = std::get_if<BidCancel>(&action)) {
    const BraiinsBid bid = *s.bid;
    std::string why = cancel->reason;
    co_await cancel_bid(call, bids, bid, std::move(why), in.now);
  }
}

}  // namespace zorv

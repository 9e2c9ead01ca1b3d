#include "venues/braiins/braiins_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "market/order_intent.hpp"
#include "market/venue_events.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"
#include "venues/braiins/braiins_state.hpp"

namespace zorv {

namespace {

constexpr std::string_view kVenue = "braiins";
constexpr std::string_view kMemo = "zorv";
constexpr std::string_view kUnconfirmedHalt =
    "a bid placement stayed unconfirmed by Braiins for 30 minutes.";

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
  if (answer->status == 429) call.settings.rate_limited_until = now + kBraiinsRateHoldSecs;
  if (kept) *kept = *answer;
  if (answer->status != 200) co_return std::nullopt;
  co_return std::move(answer->body);
}

void hold_after_rate_limit(BraiinsSettings& s, int64_t now, const BraiinsWriteError& error) {
  if (error.rate_limited)
    s.rate_limited_until = std::max(s.rate_limited_until, now + kBraiinsRateHoldSecs);
}

// What a bid has consumed: amount less remaining, held to 0..amount.
int64_t consumed_sat(const BraiinsBid& b) {
  if (b.amount_sat <= 0) return 0;
  return std::clamp<int64_t>(b.amount_sat - b.remaining_sat, 0, b.amount_sat);
}

int64_t pending_amount(const PendingBid& p) {
  return braiins_sats(json_get(p.body, "amount_sat")).value_or(0);
}

std::string pending_client_id(const PendingBid& p) {
  return json_text(p.body, "cl_order_id").value_or("");
}

// The items of a bids listing ({"items": [...]}); none when it holds no array.
const Json* listing_items(const Json& listing) {
  const Json* items = json_get(listing, "items");
  return items && items->is_array() ? items : nullptr;
}

bool own_item(const Json& item) {
  const Json* bid = json_member(item, "bid");
  return bid && bid->is_object() && json_text(*bid, "memo") == std::string(kMemo);
}

// The program's bids of a listing, in its order: memo "zorv" and readable.
std::vector<BraiinsBid> own_bids(const Json& listing) {
  std::vector<BraiinsBid> out;
  if (const Json* items = listing_items(listing))
    for (const Json& item : *items)
      if (own_item(item))
        if (std::optional<BraiinsBid> bid = parse_braiins_bid(item)) out.push_back(std::move(*bid));
  return out;
}

bool is_pending(const BraiinsBid& bid, const PendingBid& pending) {
  const bool by_id = pending.bid_id && !pending.bid_id->empty() && bid.id == *pending.bid_id;
  const std::string client = pending_client_id(pending);
  return by_id || (!client.empty() && bid.cl_order_id == client);
}

// The bid of a listing that is the pending placement: its id when Braiins gave one, else its
// client id.
std::optional<BraiinsBid> find_pending(const Json& listing, const PendingBid& pending) {
  if (const Json* items = listing_items(listing))
    for (const Json& item : *items)
      if (std::optional<BraiinsBid> bid = parse_braiins_bid(item); bid && is_pending(*bid, pending))
        return bid;
  return std::nullopt;
}

bool confirms(const PendingBid& pending, const std::optional<BraiinsBid>& current) {
  return current && is_pending(*current, pending);
}

Json fields(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  out["venue"] = kVenue;
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

void save(const BraiinsSettings& s) { (void)save_braiins_state(s); }

// The continuous buy fee of GET /spot/fee as a fraction: finite, 0 or more and below 50 %.
std::optional<double> buy_fee(const Json& answer) {
  const Json* fees = json_get(answer, "spot_fees");
  if (!fees || !fees->is_array()) return std::nullopt;
  for (const Json& fee : *fees) {
    if (!fee.is_object() || json_text(fee, "fee_type") != "SPOT_FEE_TYPE_BUY") continue;
    const Json* terms = json_get(fee, "fee");
    const Json* pct = terms ? json_get(*terms, "fee_rate_pct") : nullptr;
    if (!pct || !pct->is_number()) return std::nullopt;
    const double n = pct->get<double>();
    if (std::isfinite(n) && n >= 0 && n < 50) return n / 100;
    return std::nullopt;
  }
  return std::nullopt;
}

// The first account's available balance of GET /account/balance; 0 when it does not read.
int64_t available_sat(const Json& answer) {
  const Json* accounts = json_get(answer, "accounts");
  if (!accounts || !accounts->is_array() || accounts->empty()) return 0;
  const Json* available = json_member((*accounts)[0], "available_balance_sat");
  // A fraction of a sat is not there to spend.
  if (available && available->is_number_float() && std::isfinite(available->get<double>()))
    return saturating_i64(std::floor(available->get<double>()));
  return braiins_sats(available).value_or(0);
}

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

std::string cancel_waiting_text(std::string_view reason, std::string_view bid) {
  return fmt::format("{}: bid {} - {}", reason, bid, stop_sent_waiting_text("Braiins"));
}

bool cancel_names(const BraiinsCancelSent& c, const BraiinsBid& bid) {
  return (!c.bid_id.empty() && c.bid_id == bid.id) ||
         (!c.cl_order_id.empty() && c.cl_order_id == bid.cl_order_id);
}

// The bid as its cancel names it: by Braiins' id, or by its client id before Braiins named it.
std::string bid_name(const BraiinsBid& bid) {
  return bid.id.empty() ? fmt::format("with client id {}", bid.cl_order_id) : bid.id;
}

// A cancel Braiins took waits a minute before it is sent again; meanwhile the status says so.
bool cancel_waits(BraiinsSettings& s, const BraiinsBid& bid, int64_t now) {
  if (!s.cancel_sent || !cancel_names(*s.cancel_sent, bid) ||
      now - s.cancel_sent->at >= kBraiinsStopSpacingSecs)
    return false;
  s.last = cancel_waiting_text(s.cancel_sent->reason, bid_name(bid));
  return true;
}

// A listing shows the bid ended: the cancel that waited for it is done, and said once. False
// when no cancel waited for it.
bool settle_cancel(BraiinsSettings& s, const BraiinsBid& ended) {
  if (!s.cancel_sent || !cancel_names(*s.cancel_sent, ended)) return false;
  push_braiins_event(
      s,
      fmt::format("Braiins bid {} CANCELLED by ZORV: {}. Spent {} of {} sats.", ended.id,
                  s.cancel_sent->reason, consumed_sat(ended), ended.amount_sat),
      true);
  s.cancel_sent.reset();
  return true;
}

// Step 6: the bids of the account, ended bids booked. A cancelling bid is still current: it may
// spend until Braiins lists it ended. False when the tick ends here.
Task<bool> read_bids(const BraiinsCall& call, const BraiinsTickInput& in,
                     std::optional<BraiinsBid>& ended) {
  BraiinsSettings& s = call.settings;
  std::string current_path(kBraiinsCurrentBidsPath);
  std::optional<Json> listing = co_await read_ok(call, in.now, std::move(current_path));
  if (!listing || !listing_items(*listing)) co_return false;
  std::vector<BraiinsBid> live;
  for (BraiinsBid& b : own_bids(*listing))
    if (!braiins_state_finished(b.state)) live.push_back(std::move(b));
  s.bid.reset();
  for (const BraiinsBid& b : live)
    if (!s.bid || (braiins_state_ended(s.bid->state) && !braiins_state_ended(b.state))) s.bid = b;
  // The placement may be listed before its memo is: it is the program's bid all the same.
  if (s.pending && !confirms(*s.pending, s.bid))
    if (std::optional<BraiinsBid> found = find_pending(*listing, *s.pending);
        found && !braiins_state_finished(found->state)) {
      if (!bid_named(live, found->id)) live.push_back(*found);
      s.bid = std::move(found);
    }
  s.bids_read_at = in.now;
  if (s.pending && !confirms(*s.pending, s.bid)) {
    // Braiins does not promise when a placed bid is listed: look for it among the ended ones,
    // in the history from the day before its placement on.
    std::string history = fmt::format("{}?created_after={}&limit=1000", kBraiinsBidPath,
                                      utc_date_text(s.pending->sent_at - 86400));
    if (std::optional<Json> full = co_await read_ok(call, in.now, std::move(history)))
      if (std::optional<BraiinsBid> found = find_pending(*full, *s.pending)) {
        if (braiins_state_finished(found->state)) {
          ended = std::move(found);
        } else {
          if (!bid_named(live, found->id)) live.push_back(*found);
          s.bid = std::move(found);
        }
      }
  }

  // Bids live at the last listing, or at the end of the last run, and gone now: their final
  // figures come from their detail. While it cannot be read they stay live, so what they may
  // still spend stays counted; a bid Braiins does not know at all is booked as last seen.
  std::vector<BraiinsBid> gone;
  for (const BraiinsBid& b : s.live) {
    if (bid_named(live, b.id)) continue;
    std::string detail = std::string(kBraiinsBidDetailPath) + percent_encode_segment(b.id);
    std::optional<BraiinsAnswer> kept;
    std::optional<Json> found = co_await read_ok(call, in.now, std::move(detail), nullptr, &kept);
    std::optional<BraiinsBid> final_bid = found ? parse_braiins_bid(*found) : std::nullopt;
    if (final_bid && final_bid->id == b.id && braiins_state_finished(final_bid->state)) {
      gone.push_back(std::move(*final_bid));
    } else if (final_bid && final_bid->id == b.id) {
      live.push_back(std::move(*final_bid));  // still running though not listed as current
    } else if (kept && kept->status == 404) {
      gone.push_back(b);
    } else {
      live.push_back(b);
    }
  }
  for (const BraiinsBid& b : gone)
    if (settle_cancel(s, b))
      s.spent_sat += consumed_sat(b);
    else
      book_ended(s, b);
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

// The ORDER_INTENT of what adds exposure (a bid, a raise); false (and nothing may be sent) when
// it could not be written.
bool intent_written(BraiinsSettings& s, std::string_view action, std::string_view id,
                    Json figures) {
  if (append_order_intent(kVenue, action, id, std::move(figures))) return true;
  s.last = "watch only";
  return false;
}

// The ORDER_INTENT of what ends or lowers exposure (a cancel, a cut): never refused, so the
// request goes whatever the audit log's state; the sentence the notice adds while it fails.
std::string exposure_ending_intent(std::string_view action, std::string_view id, Json figures) {
  return audit_failing_note(append_exposure_ending_intent(kVenue, action, id, std::move(figures)));
}

// A refusal within the grace period after the placement: sent again every tick, not paced as a
// failing cancel.
bool refused_in_grace(const BraiinsSettings& s, const BraiinsBid& bid, const BraiinsWriteError& e,
                      int64_t now) {
  const int64_t age = now - bid.created_at;
  return !e.outcome_pending && !e.rate_limited && bid.created_at > 0 && age >= 0 &&
         age < s.rules.grace_secs;
}

// Cancels a bid, by its id or, before Braiins named it, by its client id: audited before and
// after. Braiins taking it does not end it: it waits for a listing that shows the bid ended. A
// cancel that keeps failing is tried again as the kill switch's NiceHash cancels are, and its
// urgent event comes at most every ten minutes; one refused within the grace period after the
// placement is tried again every tick.
Task<void> cancel_bid(const BraiinsCall& call, const BraiinsBid& bid, std::string reason,
                      int64_t now) {
  BraiinsSettings& s = call.settings;
  if (cancel_waits(s, bid, now)) co_return;
  const std::string name = bid_name(bid);
  if (kill_cancel_paced(s.cancel_failing_since, s.cancel_last_try, now)) {
    s.last = fmt::format("cancel of Braiins bid {} keeps failing: trying again shortly", name);
    co_return;
  }
  Json figures{{"price", bid.price}, {"amount_sat", bid.amount_sat}, {"why", reason}};
  if (bid.id.empty()) figures["cl_order_id"] = bid.cl_order_id;
  const std::string audit_note = exposure_ending_intent(
      "cancel", bid.id.empty() ? bid.cl_order_id : bid.id, std::move(figures));
  std::string method = "DELETE";
  std::string path(kBraiinsBidPath);
  // Braiins takes exactly one of the two ids.
  Json body = bid.id.empty() ? Json{{"cl_order_id", bid.cl_order_id}} : Json{{"order_id", bid.id}};
  s.cancel_last_try = now;
  auto done =
      co_await braiins_write_request(call, std::move(method), std::move(path), std::move(body));
  if (done) {
    s.cancel_failing_since = 0;
    s.cancel_fail_notice_at = 0;
    if (s.refused_cut_bid == bid.id) s.refused_cut_bid.reset();
    Json record = fields({{"bid", bid.id.empty() ? Json(nullptr) : Json(bid.id)}, {"why", reason}});
    if (bid.id.empty()) record["cl_order_id"] = bid.cl_order_id;
    (void)append_audit_record("ORDER_CANCEL", std::move(record), true);
    const bool first = !s.cancel_sent || !cancel_names(*s.cancel_sent, bid);
    if (first) s.cancel_sent = BraiinsCancelSent{bid.id, bid.cl_order_id, reason, now};
    s.cancel_sent->at = stop_sent_at(now);
    if (!bid.id.empty()) s.cancel_sent->bid_id = bid.id;
    s.last = cancel_waiting_text(reason, name);
    if (first || !audit_note.empty())
      push_braiins_event(
          s,
          with_audit_note(fmt::format("Braiins bid {}: {} - {}. ZORV sends the cancel again "
                                      "every minute while Braiins still lists it running; funds "
                                      "unlock once Braiins shows it canceled.",
                                      name, reason, stop_sent_waiting_text("Braiins")),
                          audit_note),
          !audit_note.empty());
    co_return;
  }
  hold_after_rate_limit(s, now, done.error());
  if (refused_in_grace(s, bid, done.error(), now)) {
    s.last = with_audit_note(
        fmt::format("{}: Braiins refused to cancel bid {} within its grace period of {} s after "
                    "the placement ({}); ZORV tries again every pass",
                    reason, name, s.rules.grace_secs, done.error().text),
        audit_note);
    co_return;
  }
  if (s.cancel_failing_since == 0) s.cancel_failing_since = now;
  const std::string text = with_audit_note(
      fmt::format("Braiins cancel of {}{} failed ({}): cancel it on {}",
                  bid.id.empty() ? "the bid " : "", name, done.error().text, kBraiinsWebHost),
      audit_note);
  s.last = text;
  if (s.cancel_fail_notice_at == 0 || now - s.cancel_fail_notice_at >= kCancelFailNoticeGapSecs) {
    s.cancel_fail_notice_at = now;
    push_braiins_event(s, text, true);
  }
}

// Step 7: a placement whose outcome is open, or that Braiins has not listed yet. It is never
// sent again: it is looked for by its client id until Braiins lists it, and counts against the
// budget and cap meanwhile. False when the tick ends here.
Task<bool> settle_pending(const BraiinsCall& call, const BraiinsTickInput& in,
                          std::optional<BraiinsBid>& ended) {
  BraiinsSettings& s = call.settings;
  PendingBid& p = *s.pending;
  const bool answered = p.bid_id.has_value();
  const int64_t amount = pending_amount(p);
  const std::string client = pending_client_id(p);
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
    // The halt was about this placement alone: it is settled now.
    if (s.halted && s.halted->starts_with(kUnconfirmedHalt)) s.halted.reset();
    save(s);
    if (unnamed)
      (void)append_audit_record("ORDER_CREATE",
                                fields({{"price", bid.price},
                                        {"amount_sat", amount},
                                        {"bid", bid.id},
                                        {"cl_order_id", client},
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
  if (age >= kBraiinsPendingHaltSecs && !s.halted) {
    // Kept, so neither this run nor the next places another bid beside one Braiins may still
    // list.
    s.halted = fmt::format("{} Check {}, then restart ZORV.", kUnconfirmedHalt, kBraiinsWebHost);
    (void)append_audit_record(
        "ORDER_UNKNOWN",
        fields({{"amount_sat", amount}, {"cl_order_id", client}, {"minutes", age / 60}}), true);
    push_braiins_event(s, "BRAIINS HALTED: " + *s.halted, true);
  }
  // The kill switch cancels it even before it is listed: by the id Braiins answered with, or by
  // its client id.
  if (in.kill_tripped) {
    const std::string id = answered ? *p.bid_id : std::string();
    const BraiinsBid bid{id, 0, amount, amount, "", 0, client, p.sent_at};
    std::string why(kBraiinsKillReason);
    co_await cancel_bid(call, bid, std::move(why), in.now);
    co_return false;
  }
  if (answered && !p.bid_id->empty()) {
    s.last = fmt::format("waiting for Braiins to list bid {} ({} s)", *p.bid_id, age);
    co_return false;
  }
  if (answered) {
    s.last = fmt::format("waiting for Braiins to list the bid it accepted ({} s), client id {}",
                         age, client);
    co_return false;
  }
  s.last = fmt::format(
      "waiting for Braiins to confirm a bid ({} s), client id {}: it counts "
      "against the budget and cap until Braiins lists it",
      age, client);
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

// An id Braiins' answer gives for a new bid: a plain one, and none the account already had.
std::optional<std::string> new_bid_id(const BraiinsSettings& s, const Json& answer,
                                      std::string_view client) {
  const std::optional<std::string> id = json_text(answer, "id");
  if (!id || id->empty() || id->size() > 64 || bid_named(s.live, *id)) return std::nullopt;
  if (!std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }))
    return std::nullopt;
  // An answer naming another client id is not this placement's.
  if (const std::optional<std::string> echoed = json_text(answer, "cl_order_id");
      echoed && !echoed->empty() && *echoed != client)
    return std::nullopt;
  return id;
}

Task<void> create_bid(const BraiinsCall& call, const BraiinsTickInput& in,
                      const BidCreate& create) {
  BraiinsSettings& s = call.settings;
  const std::string client = uuid_v4();
  Json body = Json::object();
  body["amount_sat"] = create.amount_sat;
  body["cl_order_id"] = client;
  body["dest_upstream"] = Json{{"identity", s.worker}, {"url", s.pool_url}};
  body["memo"] = kMemo;
  body["price_sat"] = braiins_price_sat(create.price);
  body["speed_limit_ph"] = s.speed_limit_ph;
  // Durable before it is sent: a restart looks for it by its client id, never sends another.
  s.pending = PendingBid{std::string(kBraiinsBidPath), in.now, body, std::nullopt};
  if (auto saved = save_braiins_state(s); !saved) {
    s.pending.reset();
    s.last = fmt::format("could not save {} ({}), so ZORV places no bid", kBraiinsStateFile,
                         saved.error());
    co_return;
  }
  if (!intent_written(s, "bid", client,
                      Json{{"price", create.price}, {"amount_sat", create.amount_sat}})) {
    s.pending.reset();
    save(s);
    co_return;
  }
  std::string method = "POST";
  std::string path(kBraiinsBidPath);
  auto placed =
      co_await braiins_write_request(call, std::move(method), std::move(path), std::move(body));
  if (placed) {
    const std::optional<std::string> id = new_bid_id(s, *placed, client);
    // Until Braiins lists it, the placement stays pending: nothing else goes out meanwhile.
    s.pending->bid_id = id.value_or("");
    ++s.placed;
    save(s);
    (void)append_audit_record("ORDER_CREATE",
                              fields({{"price", create.price},
                                      {"amount_sat", create.amount_sat},
                                      {"speed_limit_ph", s.speed_limit_ph},
                                      {"bid", id ? Json(*id) : Json(nullptr)},
                                      {"cl_order_id", client}}),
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
                                   "{:.5f}. ZORV never sends it again: it looks for client id {} "
                                   "in the account's bids and places nothing else meanwhile.",
                                   create.price, client),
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
                        const BidChangePrice& change) {
  BraiinsSettings& s = call.settings;
  const BraiinsBid bid = *s.bid;
  Json figures = Json{{"from", bid.price}, {"to", change.price}, {"amount_sat", bid.amount_sat}};
  // A cut lowers exposure and goes whatever the audit log's state; a raise waits for its intent.
  const bool cut = change.price < bid.price;
  std::string audit_note;
  if (cut)
    audit_note = exposure_ending_intent("price", bid.id, std::move(figures));
  else if (!intent_written(s, "price", bid.id, std::move(figures)))
    co_return;
  std::string method = "PUT";
  std::string path(kBraiinsBidPath);
  Json body = Json{{"bid_id", bid.id}, {"new_price_sat", braiins_price_sat(change.price)}};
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
    push_braiins_event(s,
                       with_audit_note(fmt::format("Braiins bid {}: {:.5f} -> {:.5f}", bid.id,
                                                   bid.price, change.price),
                                       audit_note),
                       !audit_note.empty());
    co_return;
  }
  hold_after_rate_limit(s, in.now, done.error());
  // A refused cut of a bid above the maximum is not asked again: the next tick cancels it.
  if (change.over_maximum) s.refused_cut_bid = bid.id;
  push_braiins_event(
      s,
      with_audit_note(fmt::format("Braiins price change refused: {}", done.error().text),
                      audit_note),
      false);
}

// GET /spot/settings at most hourly (after a failure, again in 5 minutes). Read before the
// first bid of a run: Braiins checks every bid against it.
Task<void> refresh_spot_rules(const BraiinsCall& call, int64_t now) {
  BraiinsSpotRules& r = call.settings.rules;
  const int64_t gap = r.tried_at > 0 && r.read_at == r.tried_at ? 3600 : 300;
  if (r.tried_at > 0 && now - r.tried_at < gap) co_return;
  r.tried_at = now;
  std::string path(kBraiinsSettingsPath);
  std::string failure;
  std::optional<BraiinsAnswer> kept;
  std::optional<Json> answer = co_await read_ok(call, now, std::move(path), &failure, &kept);
  std::optional<BraiinsSpotRules> rules = answer ? parse_braiins_spot_rules(*answer) : std::nullopt;
  if (!rules) {
    r.read_error = !failure.empty() ? failure
                   : kept           ? braiins_refusal_text(*kept)
                                    : std::string("no settings in the answer");
    co_return;
  }
  rules->tried_at = now;
  rules->read_at = now;
  r = *rules;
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

  if (!s.fee) {
    std::string path(kBraiinsFeePath);
    if (std::optional<Json> fees = co_await read_ok(call, in.now, std::move(path)))
      s.fee = buy_fee(*fees);
  }
  co_await refresh_spot_rules(call, in.now);

  std::string balance_path(kBraiinsBalancePath);
  std::optional<Json> balance = co_await read_ok(call, in.now, std::move(balance_path));
  // The kill switch's cancel does not wait on the balance.
  if (!balance && !in.kill_tripped) co_return;
  if (balance) s.available_sat = available_sat(*balance);

  std::optional<BraiinsBid> ended;
  if (!co_await read_bids(call, in, ended)) co_return;

  if (ended) (void)settle_cancel(s, *ended);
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
    // A cancelling bid: Braiins took the cancel and has not ended it yet.
    if (s.bid && s.cancel_sent && cancel_names(*s.cancel_sent, *s.bid))
      s.last = cancel_waiting_text(s.cancel_sent->reason, s.bid->id);
  } else if (const auto* create = std::get_if<BidCreate>(&action)) {
    if (s.memory_hold)
      s.last = venue_memory_hold_status(*s.memory_hold, "Braiins");
    else
      co_await create_bid(call, in, *create);
  } else if (const auto* change = std::get_if<BidChangePrice>(&action)) {
    co_await change_price(call, in, *change);
  } else if (const auto* cancel = std::get_if<BidCancel>(&action)) {
    const BraiinsBid bid = *s.bid;
    std::string why = cancel->reason;
    co_await cancel_bid(call, bid, std::move(why), in.now);
  }
}

}  // namespace zorv

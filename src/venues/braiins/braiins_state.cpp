#include "venues/braiins/braiins_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "core/money.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "venues/braiins/braiins_decide.hpp"
#include "venues/braiins/braiins_pass.hpp"

namespace zorv {

namespace {

std::optional<std::string> trimmed_setting(std::string_view name) {
  const std::optional<std::string> raw = env_get(name);
  if (!raw) return std::nullopt;
  const std::string_view text = trim_ws(*raw);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A number setting: negative raised to 0, the whole part, saturating.
std::optional<int64_t> sats_setting(std::string_view name) {
  const std::optional<double> n = read_env_number(name);
  if (!n) return std::nullopt;
  return saturating_i64(std::max(*n, 0.0));
}

int64_t counter_at(const Json& state, std::string_view key) {
  const std::optional<int64_t> n = json_as_int(json_get(state, key));
  return n && *n >= 0 ? *n : 0;
}

void apply_braiins_memory(BraiinsSettings& s, const VenueMemoryOutcome& out) {
  apply_venue_memory_outcome(
      out, [&](std::string text) { push_braiins_event(s, std::move(text), true); },
      [&] { (void)save_braiins_state(s); });
}

std::string unreadable_halt(std::string_view what) {
  return fmt::format(
      "{} {} ZORV cannot read. Check {} for a bid of ZORV's, then remove the file and restart "
      "ZORV.",
      kBraiinsStateFile, what, kBraiinsWebHost);
}

std::optional<PendingBid> read_pending(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  PendingBid p;
  const std::optional<std::string> path = json_text(value, "path");
  const std::optional<int64_t> sent_at = json_as_int(json_get(value, "sent_at"));
  const Json* body = json_get(value, "body");
  const std::optional<std::string> client_id =
      body ? json_text(*body, "cl_order_id") : std::nullopt;
  // A placement of an earlier form names no client id: it cannot be looked for, so it stays
  // unreadable and holds new bids.
  if (!path || *path != kBraiinsBidPath || !sent_at || !body || !body->is_object() || !client_id ||
      client_id->empty())
    return std::nullopt;
  p.path = *path;
  p.sent_at = *sent_at;
  p.body = *body;
  if (const Json* id = json_get(value, "bid_id")) {
    if (!id->is_string()) return std::nullopt;
    p.bid_id = id->get<std::string>();
  }
  return p;
}

// One bid of the state file's "live" list, in the file's own flat form: none without a text
// "bid_id".
std::optional<BraiinsBid> parse_saved_bid(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const std::optional<std::string> id = json_text(value, "bid_id");
  if (!id) return std::nullopt;
  BraiinsBid bid;
  bid.id = *id;
  bid.price = static_cast<double>(json_integer_or_text(json_get(value, "price_sat")).value_or(0)) /
              kSatsPerBtcF;
  bid.amount_sat = json_integer_or_text(json_get(value, "amount_sat")).value_or(0);
  bid.remaining_sat = json_integer_or_text(json_get(value, "amount_remaining_sat")).value_or(0);
  bid.state = json_text(value, "state").value_or("");
  return bid;
}

// The live bids as the state file keeps them: the API's own bid objects.
Json live_bids_json(const std::vector<BraiinsBid>& live) {
  Json out = Json::array();
  for (const BraiinsBid& b : live)
    out.push_back(Json{{"amount_remaining_sat", std::to_string(b.remaining_sat)},
                       {"amount_sat", std::to_string(b.amount_sat)},
                       {"bid_id", b.id},
                       {"price_sat", std::to_string(braiins_price_sat(b.price))},
                       {"state", b.state}});
  return out;
}

std::optional<std::vector<BraiinsBid>> read_live_bids(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<BraiinsBid> out;
  for (const Json& member : value) {
    std::optional<BraiinsBid> bid = parse_saved_bid(member);
    if (!bid) return std::nullopt;
    out.push_back(std::move(*bid));
  }
  return out;
}

}  // namespace

std::string braiins_default_pool_url(const TradingLimits& limits) {
  if (limits.pool_host.empty()) return {};
  return fmt::format("stratum+tcp://{}:{}", limits.pool_host, limits.pool_port);
}

std::string braiins_default_worker(std::string_view pool_user) {
  const size_t dot = pool_user.find('.');
  if (dot == std::string_view::npos) return std::string(pool_user);
  return std::string(pool_user.substr(0, dot)) + ".BraiinsWorker1";
}

std::optional<int64_t> decimal_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string digits = (negative ? "-" : "") + std::string(text);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> json_integer_or_text(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return decimal_i64(value->get_ref<const std::string&>());
  return json_as_int(value);
}

std::optional<int64_t> braiins_sats(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return decimal_i64(trim_ws(value->get_ref<const std::string&>()));
  if (value->is_number_integer()) return json_as_int(value);
  if (!value->is_number_float()) return std::nullopt;
  const double n = value->get<double>();
  if (!std::isfinite(n) || std::fabs(n) >= 9.2e18) return std::nullopt;
  return round_half_away_i64(n);
}

std::optional<BraiinsBid> parse_braiins_bid(const Json& item) {
  const Json* bid_object = json_member(item, "bid");
  if (!bid_object || !bid_object->is_object()) return std::nullopt;
  const Json& b = *bid_object;
  const std::optional<std::string> id = json_text(b, "id");
  if (!id) return std::nullopt;
  BraiinsBid bid;
  bid.id = *id;
  bid.price =
      static_cast<double>(braiins_sats(json_get(b, "price_sat")).value_or(0)) / kSatsPerBtcF;
  bid.amount_sat = braiins_sats(json_get(b, "amount_sat")).value_or(0);
  bid.state = json_text(b, "status").value_or("");
  bid.cl_order_id = json_text(b, "cl_order_id").value_or("");
  if (const std::optional<std::string> created = json_text(b, "created"))
    bid.created_at = parse_rfc3339_seconds(*created).value_or(0);
  if (const Json* state = json_member(item, "state_estimate"); state && state->is_object()) {
    bid.remaining_sat = braiins_sats(json_get(*state, "amount_remaining_sat")).value_or(0);
    const std::optional<double> speed = json_double(*state, "avg_speed_ph");
    bid.speed_ph = speed && std::isfinite(*speed) ? *speed : 0;
  }
  return bid;
}

std::optional<BraiinsSpotRules> parse_braiins_spot_rules(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  BraiinsSpotRules r;
  auto sats = [&](std::string_view key) { return braiins_sats(json_get(answer, key)); };
  auto secs = [&](std::string_view key) -> std::optional<int64_t> {
    const std::optional<int64_t> n = json_as_int(json_get(answer, key));
    return n && *n >= 0 && *n <= 4294967295 ? n : std::nullopt;
  };
  auto ph = [&](std::string_view key) -> std::optional<double> {
    const Json* v = json_get(answer, key);
    if (!v || !v->is_number()) return std::nullopt;
    const double n = v->get<double>();
    return std::isfinite(n) && n >= 0 ? std::optional<double>(n) : std::nullopt;
  };
  r.status = json_text(answer, "status").value_or("");
  // A grid of fractional sats is none ZORV can bid on: the built-in one holds.
  if (const Json* tick = json_get(answer, "tick_size_sat");
      tick && tick->is_number() && std::isfinite(tick->get<double>()) && tick->get<double>() >= 1 &&
      tick->get<double>() < 1e12 && tick->get<double>() == std::floor(tick->get<double>()))
    r.tick_sat = static_cast<int64_t>(tick->get<double>());
  if (const auto unit = json_as_int(json_get(answer, "hr_multiplier_log10")))
    r.hr_multiplier_log10 = *unit;
  r.hr_unit = json_text(answer, "hr_unit").value_or("");
  if (const auto least = sats("min_bid_price_sat"); least && *least >= 0) r.min_price_sat = *least;
  if (const auto most = sats("max_bid_price_sat"); most && *most > 0) r.max_price_sat = *most;
  if (const auto least = sats("min_limited_bid_amount_sat"); least && *least >= 0)
    r.min_amount_sat = *least;
  if (const auto most = sats("max_limited_bid_amount_sat"); most && *most > 0)
    r.max_amount_sat = *most;
  if (const auto least = ph("min_bid_speed_limit_ph")) r.min_speed_ph = *least;
  if (const auto most = ph("max_bid_speed_limit_ph"); most && *most > 0) r.max_speed_ph = *most;
  if (const auto gap = secs("min_bid_price_decrease_period_s")) r.decrease_secs = *gap;
  if (const auto grace = secs("bid_grace_period_s"))
    r.grace_secs = std::min(*grace, kBraiinsGraceMostSecs);
  r.min_duration_secs = secs("min_limited_bid_duration_s");
  return r;
}

BraiinsSettings read_braiins_settings(const std::string& default_pool_url,
                                      const std::string& default_worker) {
  BraiinsSettings s;
  s.api_key = trimmed_setting("ZORV_BRAIINS_KEY");
  s.has_key = s.api_key.has_value();
  s.pool_url = trimmed_setting("ZORV_BRAIINS_POOL_URL").value_or(default_pool_url);
  s.worker = trimmed_setting("ZORV_BRAIINS_WORKER").value_or(default_worker);
  s.budget_sat = sats_setting("ZORV_BRAIINS_BUDGET_SAT").value_or(0);
  s.daily_cap_sat = sats_setting("ZORV_BRAIINS_DAILY_CAP_SAT").value_or(s.budget_sat);
  s.speed_limit_ph = std::max(read_env_number("ZORV_BRAIINS_SPEED_PH").value_or(1.0), 1.0);
  s.day = utc_day(now_unix());
  return s;
}

BraiinsSettings load_braiins_settings(const std::string& default_pool_url,
                                      const std::string& default_worker) {
  BraiinsSettings s = read_braiins_settings(default_pool_url, default_worker);
  apply_braiins_memory(s, load_venue_memory(s.memory_hold, braiins_memory_hooks(s), now_unix()));
  return s;
}

namespace {

void take_state(BraiinsSettings& s, const Json& state) {
  if (const Json* pending = json_get(state, "pending"); pending && !pending->is_null()) {
    s.pending = read_pending(*pending);
    if (!s.pending) s.halted = unreadable_halt("holds a bid placement");
  }
  // Of any day, as a pending placement: what a bid that ended while ZORV was stopped spent is
  // booked at the next listing.
  if (const Json* live = json_get(state, "live"); live && !live->is_null()) {
    if (auto bids = read_live_bids(*live))
      s.live = std::move(*bids);
    else
      s.halted = unreadable_halt("holds a live bid");
  }
  if (json_as_int(json_get(state, "day")) != s.day) return;
  if (const Json* raises = json_get(state, "raises")) s.raises = collect_json_integers(*raises);
  s.last_cut = counter_at(state, "last_cut");
  s.spent_sat = counter_at(state, "spent_sat");
  s.committed_sat = s.spent_sat;
  s.placed = static_cast<uint32_t>(std::min<int64_t>(counter_at(state, "placed"), UINT32_MAX));
}

}  // namespace

VenueMemoryHooks braiins_memory_hooks(BraiinsSettings& s) {
  VenueMemoryHooks h;
  h.file = kBraiinsStateFile;
  h.venue = "braiins";
  h.label = "Braiins";
  h.take = [&s](const Json& doc) { take_state(s, doc); };
  h.reset = [&s] {
    s.pending.reset();
    s.live.clear();
    s.raises.clear();
    s.last_cut = 0;
    s.spent_sat = s.committed_sat = 0;
    s.placed = 0;
  };
  // Today's placements count whole against the cap: what a live one may still spend is spent.
  h.rebuild =
      [&s](const std::vector<VenueChainAttempt>& attempts) -> std::expected<void, std::string> {
    for (const VenueChainAttempt& a : attempts) {
      if (!a.outcome)
        return std::unexpected(
            fmt::format("a bid placement of {} has no answer in it (check {} for a bid of ZORV's)",
                        rfc3339_utc(UtcTime{a.at, 0}), kBraiinsWebHost));
      if (a.outcome == "ORDER_REFUSED" || utc_day(a.at) != s.day) continue;
      ++s.placed;
      const Json& from = a.intent.is_object() ? a.intent : a.outcome_record;
      const int64_t amount = counter_at(from, "amount_sat");
      s.spent_sat = INT64_MAX - s.spent_sat < amount ? INT64_MAX : s.spent_sat + amount;
    }
    s.committed_sat = s.spent_sat;
    return {};
  };
  return h;
}

void recheck_braiins_memory(BraiinsSettings& s, int64_t now) {
  apply_braiins_memory(s, recheck_venue_memory(s.memory_hold, braiins_memory_hooks(s), now));
}

BraiinsSettings load_braiins_settings() {
  const TradingLimits& limits = trading_limits();
  return load_braiins_settings(braiins_default_pool_url(limits),
                               braiins_default_worker(limits.pool_user));
}

BraiinsSettings read_braiins_settings() {
  const TradingLimits& limits = trading_limits();
  return read_braiins_settings(braiins_default_pool_url(limits),
                               braiins_default_worker(limits.pool_user));
}

std::string braiins_state_text(const BraiinsSettings& s) {
  Json state = Json::object();
  state["day"] = s.day;
  state["last_cut"] = s.last_cut;
  if (!s.live.empty()) state["live"] = live_bids_json(s.live);
  if (s.pending) {
    Json pending = Json::object();
    if (s.pending->bid_id) pending["bid_id"] = *s.pending->bid_id;
    pending["body"] = s.pending->body;
    pending["path"] = s.pending->path;
    pending["sent_at"] = s.pending->sent_at;
    state["pending"] = std::move(pending);
  }
  state["placed"] = s.placed;
  state["raises"] = s.raises;
  state["spent_sat"] = s.spent_sat;
  return write_json(state);
}

std::expected<void, std::string> save_braiins_state(const BraiinsSettings& settings) {
  // The damaged file stays for the next start to find until the memory is rebuilt.
  if (settings.memory_hold) return std::unexpected(settings.memory_hold->problem);
  return write_through_tmp(kBraiinsStateFile, braiins_state_text(settings));
}

}  // namespace zorv

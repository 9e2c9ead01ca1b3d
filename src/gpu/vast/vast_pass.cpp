// The Vast pass: reads, books, AUTO, stops, bidding wars and renting, in that order. Every
// request but the create goes through vast_request; every stop through destroy_vast_instance.
#include "gpu/vast/vast_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/miner_scripts.hpp"
#include "gpu/rental_margin.hpp"
#include "gpu/vast/vast_choice.hpp"
#include "gpu/vast/vast_client.hpp"
#include "gpu/vast/vast_income.hpp"
#include "gpu/vast/vast_measure.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/vast/vast_offers.hpp"
#include "gpu/vast/vast_readers.hpp"
#include "gpu/venue_text.hpp"
#include "market/day_books.hpp"
#include "market/pool.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kDay = 86'400;
constexpr std::string_view kPeakMinerReleaseBase =
    "https://github.com/peakminer/peakminer/releases/download/v2.21.0/";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string_view miner_label(bool peakminer) {
  return peakminer ? kPeakMinerLabel : kSrbMinerLabel;
}

bool charged_running(const VastInstance& i) {
  return i.actual_status == "running" || i.actual_status == "frozen";
}

// The per-pass context: the watch task's record and what the pass read once.
struct Pass {
  VastLinks& w;
  VastState& v;
  int64_t now;
  bool live;
  std::optional<std::string> account;
  VastCall call() const { return VastCall{*w.http, v}; }
};

CardValueInputs card_inputs(const VastLinks& w, int64_t now) {
  return CardValueInputs{w.state.card_rates, w.state.delivery, w.rules.coin, now};
}

bool instances_fresh(const VastState& v, int64_t now) {
  return v.instances_good_at > 0 && now - v.instances_good_at <= kVastListFreshSecs;
}

void mark_stale(VastState& v) { v.instances_read_at = 0; }

// ---- seams the GPU market code fills ----

const MinerDigests* g_digests = nullptr;

const MinerDigests& digests_in_use() { return g_digests ? *g_digests : miner_digests(); }

VastTickOffers scored_offers(const VastLinks& w, int64_t now) {
  const GpuOfferBoard& board = w.board;
  VastTickOffers out;
  out.read_at = board.last_good_sweep;
  const CardValueInputs in = card_inputs(w, now);
  for (const GpuOfferVerdict& j : board.judged) {
    const VastOffer& o = j.offer;
    VastTickOffer t;
    t.id = o.id;
    t.geolocation = o.location;
    VastChoiceOffer& c = t.choice;
    c.keys =
        StayKeys{o.gpu_name, o.machine_id, o.host_id, vast_country_code(o.location).value_or("")};
    c.gpus = static_cast<uint32_t>(std::clamp<int64_t>(o.gpus, 0, UINT32_MAX));
    c.ondemand_usd_day = o.on_demand_usd_day;
    c.bid_usd_day = o.bid_usd_day;
    c.total_usd_day = o.total_usd_day;
    c.no_floor = o.no_floor;
    c.profitable = j.profitable;
    c.revenue_usd_day = j.net_revenue;
    c.rejection = vast_offer_rejection(o, expected_rental_hashrate(in, w.state.fork, o.gpu_name, 1),
                                       w.vast.filters);
    out.offers.push_back(std::move(t));
  }
  return out;
}
bool fork_gate_in_force(const VastLinks& w, int64_t now) {
  return pearl_fork_height_setting().has_value() && pearl_fork_counts_active(w.state, now);
}
std::optional<std::string> fork_card_hold(const VastLinks& w, std::string_view card, int64_t now) {
  return fork_ready_verdict(w.state, card, now);
}
bool card_runs_peakminer(std::string_view card, bool after_fork) {
  return miner_rate_check(card, after_fork, digests_in_use());
}

// ---- reads ----

Task<std::expected<std::vector<Json>, std::string>> read_instance_pages(const VastCall& call) {
  std::vector<Json> entries;
  std::string path = "/api/v1/instances/";
  for (size_t page = 0; page < kVastListPagesMax; ++page) {
    const std::string method = "GET";
    auto answer = co_await vast_request(call, method, path, std::nullopt);
    if (!answer) co_return std::unexpected(answer.error());
    const Json* list = answer->is_object() ? json_get(*answer, "instances") : nullptr;
    if (!list || !list->is_array())
      co_return std::unexpected(std::string("unexpected reply (no instance list)"));
    for (const Json& e : *list) entries.push_back(e);
    const Json* token = json_get(*answer, "next_token");
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
      co_return entries;
    path = "/api/v1/instances/?after_token=" +
           percent_encode_segment(token->get_ref<const std::string&>());
  }
  co_return std::unexpected(std::string("unexpected reply (more pages than ZORV reads)"));
}

// An own instance ZORV has no record of renting: the rental of an unclear create, or of one cut
// off before its answer came.
void note_take_over(VastState& v, const Json& entry, const VastInstance& inst, int64_t now) {
  const Json* label_value = json_get(entry, "label");
  const std::string label = label_value && label_value->is_string()
                                ? clean_error_text(label_value->get_ref<const std::string&>(), 64)
                                : std::string();
  const auto unclear = std::find_if(v.unclear_creates.begin(), v.unclear_creates.end(),
                                    [&](const VastUnclearCreate& c) { return c.label == label; });
  if (unclear != v.unclear_creates.end()) {
    vast_note_event(
        v, now,
        fmt::format("Vast instance {} ({}x {}, label '{}') is the rental of offer {} "
                    "whose create got an unclear answer ({}): Vast made it, so ZORV "
                    "took it over and guards it",
                    inst.id, inst.num_gpus, inst.gpu_name, label, unclear->offer, unclear->why),
        true);
    v.unclear_creates.erase(unclear);
    return;
  }
  vast_note_event(v, now,
                  fmt::format("Vast instance {} ({}x {}, label '{}') carries ZORV's label but no "
                              "answer of Vast named it: ZORV took it over and guards it",
                              inst.id, inst.num_gpus, inst.gpu_name, label),
                  true);
}

// False when the pass ends here.
Task<bool> read_instances(Pass& p) {
  VastState& v = p.v;
  const VastCall call = p.call();
  auto pages = co_await read_instance_pages(call);
  if (!pages) {
    v.status = "can't read your Vast instances: " + pages.error();
    co_return false;
  }
  std::vector<VastInstance> list;
  std::vector<int64_t> ids;
  for (const Json& e : *pages) {
    if (!is_own_vast_label(e)) continue;
    VastInstance inst = vast_instance_from(e, v.instances, v.queued_since, p.now);
    if (inst.id > 0 && !v.history.open.contains(inst.id) &&
        v.history.open.size() < kVastHistoryOpenKept)
      note_take_over(v, e, inst, p.now);
    if (inst.id > 0) {
      const VastInstancePlace place = vast_instance_place(e);
      history_open_rental(v.history, inst.id,
                          VastRentalRecord{.model = normalize_gpu_name(inst.gpu_name),
                                           .country = place.country.value_or(""),
                                           .start = vast_history_start(e, p.now),
                                           .machine = inst.machine_id,
                                           .host = place.host_id,
                                           .bid = place.is_bid});
    }
    ids.push_back(inst.id);
    list.push_back(std::move(inst));
  }
  // A destroy Vast took is done once the listing no longer shows the instance.
  std::vector<std::string> listed;
  for (const int64_t id : ids) listed.push_back(std::to_string(id));
  for (const auto& [id, stop] : gpu_stops_carried_out(v.stops, listed)) {
    const auto held =
        std::find_if(v.instances.begin(), v.instances.end(),
                     [&](const VastInstance& i) { return std::to_string(i.id) == id; });
    if (held != v.instances.end()) vast_destroy_done(v, *held, stop, p.now);
  }
  v.ever_listed.insert(ids.begin(), ids.end());
  v.instances = std::move(list);
  v.instances_good_at = p.now;
  const size_t before = v.queued_since.size();
  retain_listed_queue_times(v.queued_since, ids);
  history_close_vanished(v.history, ids, p.now);
  if (v.queued_since.size() != before) vast_state_save(v);
  co_return true;
}

Task<void> read_credit(Pass& p) {
  p.v.credit_due = false;
  const VastCall call = p.call();
  const std::string method = "GET";
  const std::string path = "/api/v0/users/current/";
  auto answer = co_await vast_request(call, method, path, std::nullopt);
  if (!answer) {
    p.v.credit.reset();
    co_return;
  }
  p.v.credit = vast_credit_of(*answer);
  if (!p.v.credit) co_return;
  p.v.credit_at = p.now;
  if (*p.v.credit >= 0) vast_credit_book(p.v, *p.v.credit, p.now);
}

Task<void> read_workers(Pass& p) {
  VastState& v = p.v;
  const std::string& coin = p.w.rules.coin;
  const bool running =
      std::any_of(v.instances.begin(), v.instances.end(),
                  [](const VastInstance& i) { return i.actual_status == "running"; });
  if (!running || coin == "AUTO" || !p.account || (v.workers_at > 0 && p.now - v.workers_at < 120))
    co_return;
  const std::string lower = ascii_lower(coin);
  if (!worker_list_allowed(lower, *p.account)) co_return;
  v.workers_at = p.now;
  HttpRequest request{
      .url = rewrite_outbound_url(fmt::format("https://{}{}", kKryptexPoolApiHost,
                                              kryptex_workers_path(lower, *p.account)))};
  const HttpClient& client = *p.w.http;
  auto answer = co_await client.send(std::move(request));
  std::optional<Json> body;
  if (answer && answer->status >= 200 && answer->status <= 299)
    body = parse_json(utf8_lossy_taken(std::move(answer->body)));
  const Json* results = body && body->is_object() ? json_get(*body, "results") : nullptr;
  if (results && !results->is_array()) results = nullptr;
  for (VastInstance& i : v.instances) {
    if (i.actual_status != "running") continue;
    i.pool_hashrate = kryptex_worker_hashrate(results, i.worker);
    if (i.pool_hashrate && *i.pool_hashrate > 0) i.ever_hashed = true;
  }
  if (body) vast_measure_step(p.w.state, v.instances, *body, p.now);
}

// ---- stops ----

// The shared stops' view of the held instances.
class InstanceStops final : public GpuStopParts {
 public:
  explicit InstanceStops(Pass& p) : p_(p) {}
  bool list_fresh() const override { return instances_fresh(p_.v, p_.now); }
  size_t listed() const override { return p_.v.instances.size(); }
  std::string listed_id(size_t position) const override {
    return std::to_string(p_.v.instances[position].id);
  }
  std::optional<std::string> fork_stuck(size_t position) const override {
    const VastInstance& i = p_.v.instances[position];
    if (!card_stops_at_fork(i.gpu_name)) return std::nullopt;
    return i.gpu_name;
  }
  Task<void> stop_listed(size_t position, std::string why) override {
    const VastCall call = p_.call();
    co_await destroy_vast_instance(call, position, std::move(why), false, RentalEndKind::kNeutral,
                                   p_.now);
  }
  // A rental Vast may have made, or made and not listed yet: the kill switch destroys it once
  // Vast lists it.
  std::optional<std::string> kill_wait() const override {
    const VastState& v = p_.v;
    if (!v.unclear_creates.empty())
      return gpu_kill_wait_text(
          kVastPassWords,
          fmt::format("the rental of offer {} (unclear answer)", v.unclear_creates.front().offer));
    // One made and not listed yet; one listed before and gone since has ended.
    for (const auto& [id, record] : v.history.open)
      if (!v.ever_listed.contains(id))
        return gpu_kill_wait_text(kVastPassWords, fmt::format("instance {}", id));
    return std::nullopt;
  }
  void save() override { vast_state_save(p_.v); }

 private:
  Pass& p_;
};

// True when the pass ends here.
Task<bool> stops(Pass& p) {
  VastState& v = p.v;
  InstanceStops parts(p);
  co_await gpu_resend_stops(parts, v.stops, p.now);
  if (co_await gpu_kill_stop(kVastPassWords, parts, v.stops, p.w.state.kill_reason, v.status,
                             p.now))
    co_return true;
  const bool prl = p.w.rules.coin == "PRL";
  co_return co_await gpu_fork_stop(parts, v.stops, prl, p.w.state, p.now);
}

struct StopReason {
  std::string text;
  bool block = true;
  RentalEndKind how = RentalEndKind::kHost;
};

std::optional<double> income_of(const Pass& p, const VastInstance& i) {
  return vast_card_usd_day(card_inputs(p.w, p.now), p.w.state.fork, i.gpu_name,
                           std::max<uint32_t>(i.num_gpus, 1));
}

std::optional<std::string> pause_now(Pass& p) {
  p.w.refresh_hold();
  return gpu_block_reason(kVastPassWords, p.w.state.hold_reason, p.live,
                          gpu_btc_fresh(p.w.state, p.now), p.w.rules.coin,
                          vast_hand_pause_text(p.v));
}

void war_win_check(VastState& v, const VastInstance& i, int64_t now) {
  if (!i.queued_since && std::find(v.fought.begin(), v.fought.end(), i.id) == v.fought.end())
    return;
  ++v.war_wins;
  vast_note_event(v, now,
                  fmt::format("Vast {} ({}x {}): ZORV WON the bidding war at ${:.4f}/h - mining",
                              i.id, i.num_gpus, i.gpu_name, i.dph_base),
                  false);
  vast_state_save(v);
}

Task<void> rebid(Pass& p, size_t index, double ceiling) {
  VastState& v = p.v;
  VastInstance& i = v.instances[index];
  if (i.id <= 0) co_return;
  if (pause_now(p) || fork_card_hold(p.w, i.gpu_name, p.now)) co_return;
  i.last_bid_at = p.now;
  const double bid = vast_rebid_price(i.min_bid, i.dph_base, ceiling);
  if (!(bid > i.dph_base + 0.00005)) co_return;
  const VastCall call = p.call();
  const int64_t id = i.id;
  VastAction change{.intent = "price",
                    .id = std::to_string(id),
                    .figures = Json{{"machine", i.machine_id},
                                    {"from_usd_hour", i.dph_base},
                                    {"usd_hour", bid},
                                    {"ceiling_usd_hour", ceiling}},
                    .path = fmt::format("/api/v0/instances/bid_price/{}/", id),
                    .method = "PUT",
                    .body = Json{{"client_id", "me"}, {"price", bid}}};
  auto answer = co_await vast_action(call, std::move(change));
  VastInstance& after = v.instances[index];
  // Anything but a plain answer may or may not have moved the bid: the next listing tells, and
  // no bid changes before it.
  if (!answer || answer->kind != AnswerClass::kAnswer) {
    const std::string why = answer ? answer->text : answer.error();
    vast_note_event(
        v, p.now,
        answer && answer->kind == AnswerClass::kUnclear
            ? fmt::format("Vast {} outbid: re-bid to ${:.4f}/h got an unclear answer ({}) - ZORV "
                          "reads your instances again before it bids again",
                          id, bid,
                          answer->status && *answer->status >= 200 && *answer->status <= 299
                              ? std::string("Vast gave no readable answer")
                              : why)
            : fmt::format("Vast {} outbid: re-bid to ${:.4f}/h refused ({})", id, bid, why),
        false);
    mark_stale(v);
    co_return;
  }
  vast_note_event(
      v, p.now,
      fmt::format("Vast {} ({}x {}) outbid at ${:.4f}/h: ZORV raised its bid ${:.4f} "
                  "-> ${:.4f}/h (ceiling ${:.4f}/h)",
                  id, after.num_gpus, after.gpu_name, after.min_bid, after.dph_base, bid, ceiling),
      false);
  if (after.intended_status != "running" && !after.start_requested) {
    after.start_requested = true;
    const uint32_t gpus = after.num_gpus;
    const std::string card = after.gpu_name;
    VastAction start{.intent = "start",
                     .id = std::to_string(id),
                     .figures = Json{{"machine", after.machine_id}, {"usd_hour", bid}},
                     .path = fmt::format("/api/v0/instances/{}/", id),
                     .method = "PUT",
                     .body = Json{{"state", "running"}}};
    auto started = co_await vast_action(call, std::move(start));
    if (!started || started->kind != AnswerClass::kAnswer) {
      const std::string why = started ? started->text : started.error();
      if (why.find("queued") != std::string::npos)
        vast_note_event(v, p.now,
                        fmt::format("Vast {} ({}x {}): you hold the top bid but the GPUs are busy "
                                    "(an on-demand renter outranks bids) - queued, ZORV keeps its "
                                    "place in line up to 4 h (disk only)",
                                    id, gpus, card),
                        false);
      else if (started && started->kind == AnswerClass::kUnclear)
        vast_note_event(v, p.now,
                        fmt::format("Vast {}: start got an unclear answer ({}) - ZORV reads your "
                                    "instances again and never asks twice",
                                    id, why),
                        false);
      else
        vast_note_event(v, p.now, fmt::format("Vast {}: start refused ({})", id, why), false);
    }
  }
  mark_stale(v);
}

// The bidding war of a waiting instance; a stop reason when it gives up.
Task<std::optional<StopReason>> bidding_war(Pass& p, size_t index, double ceiling) {
  VastState& v = p.v;
  VastInstance& i = v.instances[index];
  if (std::find(v.fought.begin(), v.fought.end(), i.id) == v.fought.end()) {
    v.fought.push_back(i.id);
    if (v.fought.size() > 500) v.fought.erase(v.fought.begin());
    ++v.war_fights;
    vast_state_save(v);
  }
  i.loading_since.reset();
  if (!i.queued_since) i.queued_since = p.now;
  if (auto [it, added] = v.queued_since.try_emplace(i.id, *i.queued_since);
      added || it->second != *i.queued_since) {
    it->second = *i.queued_since;
    vast_state_save(v);
  }
  const int64_t wait = p.now - *i.queued_since;
  const bool outbid = i.min_bid > i.dph_base + kVastBidSlack;
  if (ceiling > 0 && i.min_bid > ceiling + kVastBidSlack) {
    ++v.war_losses;
    co_return StopReason{fmt::format("a rival holds it at ${:.4f}/h, above your profitable ceiling "
                                     "${:.4f}/h (you paid only disk)",
                                     i.min_bid, ceiling),
                         true, outbid ? RentalEndKind::kOutbid : RentalEndKind::kNeutral};
  }
  if (!outbid && wait > 14'399)
    co_return StopReason{fmt::format("queued {} h behind an on-demand renter (you held the top bid "
                                     "and paid only disk)",
                                     wait / 3600),
                         true, RentalEndKind::kQueued};
  if (outbid && wait > 899) {
    ++v.war_losses;
    co_return StopReason{
        fmt::format("outbid for {} min (you paid only disk while outbid)", wait / 60), true,
        RentalEndKind::kOutbid};
  }
  // A bid changes only on a fresh listing read after the last change, so an answer that went
  // astray is never followed by a second change made blind.
  if (ceiling > 0 && p.now - i.last_bid_at > 119 && instances_fresh(v, p.now) &&
      v.instances_good_at > i.last_bid_at)
    co_await rebid(p, index, ceiling);
  co_return std::nullopt;
}

// Keeps the instance's timers and figures; gives its stop reason, if any.
Task<std::optional<StopReason>> guard_one(Pass& p, size_t index) {
  VastState& v = p.v;
  p.w.refresh_hold();
  VastInstance& i = v.instances[index];
  const int64_t now = p.now;
  if (auto open = v.history.open.find(i.id); i.id > 0 && open != v.history.open.end()) {
    VastRentalRecord& r = open->second;
    if (i.actual_status == "running" && !i.waiting) {
      if (r.seen > 0 && r.seen < now) r.ran += std::min<int64_t>(now - r.seen, 180);
      r.seen = now;
    } else {
      r.seen = 0;
    }
  }
  if (i.actual_status == "running") {
    if (!i.running_since) {
      war_win_check(v, i, now);
      i.running_since = now;
    }
    i.stopped_since.reset();
  } else if ((i.actual_status == "stopped" || i.actual_status == "inactive") && !i.waiting) {
    i.running_since.reset();
    if (!i.stopped_since) i.stopped_since = now;
  }
  const std::optional<double> usd = income_of(p, i);
  const double ceiling =
      vast_bid_ceiling(usd, p.w.rules.min_margin, p.w.rules.hold_hours, i.disk_usd_hour);
  i.margin.reset();
  if (usd && i.dph_total > 0) i.margin = *usd / (i.dph_total * 24) - 1;
  if (i.actual_status == "running" && i.margin && *i.margin < 0) {
    if (!i.below_break_even_since) i.below_break_even_since = now;
  } else {
    i.below_break_even_since.reset();
  }
  const std::optional<double> expected =
      expected_rental_hashrate(card_inputs(p.w, now), p.w.state.fork, i.gpu_name, i.num_gpus);
  i.delivery.reset();
  if (i.pool_hashrate && *i.pool_hashrate > 0 && expected && *expected > 0)
    i.delivery = *i.pool_hashrate / *expected;

  if (i.host_error && i.actual_status != "running")
    co_return StopReason{fmt::format("the host can't start containers ({})", *i.host_error)};
  const std::string& st = i.actual_status;
  if ((st == "exited" || st == "offline" || st == "unknown") && !i.waiting)
    co_return StopReason{"Vast reports it broken (exited/offline)"};
  if (i.waiting) co_return co_await bidding_war(p, index, ceiling);

  if (i.queued_since || v.queued_since.contains(i.id)) {
    i.queued_since.reset();
    if (v.queued_since.erase(i.id) > 0) vast_state_save(v);
  }
  if (i.running_since || i.stopped_since || i.start < 1)
    i.loading_since.reset();
  else if (!i.loading_since)
    i.loading_since = now;
  const int64_t ran = i.running_since ? now - *i.running_since : 0;
  if (i.loading_since && now - *i.loading_since > 1199)
    co_return StopReason{
        fmt::format("still loading {} min after its GPUs freed up (the host never started it)",
                    (now - *i.loading_since) / 60)};
  if (ran >= 2400 && i.delivery && *i.delivery < 0.5)
    co_return StopReason{fmt::format(
        "delivering only {:.0f}% of the rated hashrate for {}x {} after {} min (weak or throttled "
        "host)",
        *i.delivery * 100, i.num_gpus, i.gpu_name, ran / 60)};
  if (ran >= 1500 && i.pool_hashrate && *i.pool_hashrate == 0)
    co_return StopReason{fmt::format(
        "{} from worker '{}' after {} min of running",
        i.ever_hashed ? "no shares at Kryptex for the last 30 min" : "never any hash at Kryptex",
        i.worker, ran / 60)};
  if (i.stopped_since && now - *i.stopped_since > 1799)
    co_return StopReason{"stopped for 30 min", false, RentalEndKind::kHost};
  if (i.below_break_even_since && now - *i.below_break_even_since >= 900)
    co_return StopReason{"below break-even for 15 min at current Kryptex rates", false,
                         RentalEndKind::kNeutral};
  co_return std::nullopt;
}

// True when the pass ends here.
Task<bool> guard(Pass& p) {
  for (size_t index = 0; index < p.v.instances.size(); ++index) {
    // A destroy Vast took is sent again by the stops until the listing no longer shows it.
    if (p.v.stops.sent.contains(std::to_string(p.v.instances[index].id))) continue;
    std::optional<StopReason> stop = co_await guard_one(p, index);
    if (!stop) continue;
    const VastCall call = p.call();
    co_await destroy_vast_instance(call, index, stop->text, stop->block, stop->how, p.now);
    co_return true;
  }
  co_return false;
}

// ---- renting ----

std::vector<VastChoiceOffer> choice_list(const std::vector<VastTickOffer>& offers) {
  std::vector<VastChoiceOffer> out;
  out.reserve(offers.size());
  for (const VastTickOffer& o : offers) out.push_back(o.choice);
  return out;
}

std::optional<std::string> gate_text(Pass& p) {
  VastState& v = p.v;
  const int64_t now = p.now;
  if (auto gate = gpu_rent_gate(kVastPassWords, p.w, p.account, p.live, p.w.rules.coin,
                                vast_hand_pause_text(v), now))
    return gate;
  if (v.memory_hold) return venue_memory_hold_status(*v.memory_hold, "Vast");
  if (!v.autorent) return "auto-rent off (set ZORV_VAST_AUTORENT=1)";
  if (v.instances.size() >= v.max_rentals)
    return fmt::format("all {} rental slots in use", v.max_rentals);
  if (v.max_rentals_day && v.creates.size() >= *v.max_rentals_day)
    return fmt::format("daily limit reached ({} new rentals in 24 h)", v.creates.size());
  if (!v.creates.empty() && now - *std::max_element(v.creates.begin(), v.creates.end()) < 120)
    return "next rental in a moment";
  if (const int64_t read = scored_offers(p.w, p.now).read_at; read <= 0 || now - read >= 601)
    return "waiting for fresh Vast offers";
  if (v.instances_good_at <= 0 || now - v.instances_good_at >= 121) {
    mark_stale(v);
    return "confirming your Vast instances before renting";
  }
  // A rental Vast made, or may have made, that its listing does not show yet holds a slot and
  // spends: a second rental beside it could pass the slots and the budget. The history drops a
  // made rental that stays unlisted for ten minutes; an unclear one waits for its label, a day
  // at most, since Vast may have made it and list it late.
  for (const auto& [id, record] : v.history.open) {
    const bool listed = std::any_of(v.instances.begin(), v.instances.end(),
                                    [&](const VastInstance& i) { return i.id == id; });
    if (!listed) return fmt::format("waiting for Vast to list instance {} before renting more", id);
  }
  if (!v.unclear_creates.empty())
    return fmt::format(
        "waiting for Vast to list the rental of offer {} (unclear answer {} min ago) before "
        "renting more, for a day at most",
        v.unclear_creates.front().offer,
        std::max<int64_t>(now - v.unclear_creates.front().at, 0) / 60);
  if (!v.credit || now - v.credit_at > 300) return "can't read your Vast credit, so no new rentals";
  if (*v.credit < v.min_credit_usd)
    return fmt::format(
        "credit ${:.2f} is under your ${:.2f} floor - top up Vast with crypto to "
        "rent more",
        *v.credit, v.min_credit_usd);
  return std::nullopt;
}

double vast_budget(const VastState& v) {
  const double runway =
      v.credit ? std::max(0.0, (*v.credit - v.min_credit_usd) / v.runway_hours) : 0.0;
  return std::isfinite(v.max_usd_hour) ? std::min(v.max_usd_hour, runway) : runway;
}

Task<void> rent(Pass& p, const VastTickOffer& offer, const VastChoice& choice,
                const std::string& summary) {
  VastState& v = p.v;
  const int64_t now = p.now;
  const VastChoiceOffer& o = offer.choice;
  const bool peak = card_runs_peakminer(o.keys.gpu_name, fork_gate_in_force(p.w, now));
  const std::string worker = vast_worker_name(peak, offer.id);
  auto script = vast_start_script(peak, *p.account, worker, digests_in_use());
  if (!script) {
    v.status = summary + "not rented: " + script.error();
    co_return;
  }
  const std::string label = fmt::format("{}-{}", kVastLabelPrefix, worker);
  // Counted, and held as possibly made under its label, before it is sent: a crash before the
  // answer leaves it waiting to be listed.
  v.creates.push_back(now);
  v.unclear_creates.push_back(VastUnclearCreate{
      .label = label, .offer = offer.id, .at = now, .why = "cut off before its answer"});
  vast_state_save(v);
  const std::string price_text =
      choice.ondemand ? fmt::format("ON-DEMAND ${:.4f}/h (can't be preempted)",
                                    o.gpus * o.ondemand_usd_day.value_or(0) / 24)
                      : fmt::format("interruptible bid ${:.4f}/h{}", choice.bid_usd_hour,
                                    o.ondemand_usd_day ? " on an idle machine" : "");
  Json body{{"client_id", "me"}, {"image", script->image}, {"disk", 10},
            {"runtype", "ssh"},  {"label", label},         {"onstart", script->script}};
  if (!choice.ondemand) body["price"] = choice.bid_usd_hour;
  const double usd_hour =
      choice.ondemand ? o.gpus * o.ondemand_usd_day.value_or(0) / 24 : choice.bid_usd_hour;
  // An id the account already had names no new rental.
  const auto new_id = [&v](const Json& answer) -> std::optional<int64_t> {
    const std::optional<int64_t> id =
        answer.is_object() ? json_as_int(json_get(answer, "new_contract")) : std::nullopt;
    if (!id || *id <= 0) return std::nullopt;
    const bool held = std::any_of(v.instances.begin(), v.instances.end(),
                                  [&](const VastInstance& i) { return i.id == *id; });
    if (held || v.history.open.contains(*id)) return std::nullopt;
    return id;
  };
  VastAction create{
      .intent = "rent",
      .id = std::to_string(offer.id),
      .figures = Json{{"machine", o.keys.machine},
                      {"label", label},
                      {"gpus", o.gpus},
                      {"usd_hour", usd_hour},
                      {"kind", choice.ondemand ? "on-demand" : "bid"}},
      .path = fmt::format("/api/v0/asks/{}/", offer.id),
      .method = "PUT",
      .body = std::move(body),
      .timeout = std::chrono::seconds(30),
      .readable = [&new_id](const Json& answer) { return new_id(answer).has_value(); }};
  const VastCall call = p.call();
  auto sent = co_await vast_action(call, std::move(create));
  if (!sent || sent->kind != AnswerClass::kUnclear)
    std::erase_if(v.unclear_creates, [&](const VastUnclearCreate& c) { return c.label == label; });
  if (!sent) {
    // Nothing went out: the attempt is not counted.
    if (!v.creates.empty()) v.creates.pop_back();
    vast_state_save(v);
    v.status = summary + "not rented: " + sent.error();
    co_return;
  }
  v.instances_read_at = 0;
  v.instances_good_at = 0;
  const std::string& card = o.keys.gpu_name;
  if (sent->kind == AnswerClass::kAnswer) {
    const int64_t made = *new_id(sent->body);
    history_open_rental(
        v.history, made,
        VastRentalRecord{.model = normalize_gpu_name(card),
                         .country = vast_country_code(offer.geolocation).value_or(""),
                         .start = now,
                         .machine = o.keys.machine,
                         .host = o.keys.host,
                         .bid = !choice.ondemand});
    vast_state_save(v);
    vast_note_event(v, now,
                    fmt::format("ZORV RENTED on Vast: instance {} · {}x {} ({}) · {} · mining {} "
                                "to Kryptex as '{}' with {}",
                                made, o.gpus, card, offer.geolocation, price_text, p.w.rules.coin,
                                worker, miner_label(peak)),
                    true);
    v.status = summary + fmt::format("rented instance {} · {}x {}", made, o.gpus, card);
    co_return;
  }
  const std::string error = sent->status
                                ? fmt::format("HTTP {} {}", http_status_text(*sent->status),
                                              clean_error_text(sent->raw, 200))
                                : sent->text;
  // Either way the machine is skipped for 6 h, so the create never goes to it again.
  v.blocked.insert_or_assign(o.keys.machine, now);
  if (sent->kind == AnswerClass::kUnclear) {
    // Vast may have made it: the label finds it in the next listing, which every new rental
    // waits for.
    for (VastUnclearCreate& c : v.unclear_creates)
      if (c.label == label) c.why = error;
    vast_state_save(v);
    vast_note_event(v, now,
                    fmt::format("Vast rental of offer {} ({}x {}): unclear answer ({}). ZORV "
                                "never sends it again and reads your instances before renting "
                                "anything else; if Vast made it, ZORV finds it by its label '{}' "
                                "and guards it as usual.",
                                offer.id, o.gpus, card, error, label),
                    true);
    v.status = summary + "checking an unclear rental answer";
    co_return;
  }
  vast_state_save(v);
  vast_note_event(v, now,
                  fmt::format("Vast rental of offer {} ({}x {}) refused: {} - that machine is "
                              "skipped for 6 h",
                              offer.id, o.gpus, card, error),
                  false);
  v.status = summary + "last attempt refused: " + error;
}

// True when it destroyed the weakest queued instance.
Task<bool> make_room(Pass& p, const VastTickOffers& offers,
                     const std::vector<VastChoiceOffer>& list, VastChoiceInputs in) {
  VastState& v = p.v;
  const auto weakest = weakest_queued_vast_rental(v.instances);
  if (!weakest) co_return false;
  const VastInstance& held = *weakest->second;
  if (v.stops.sent.contains(std::to_string(held.id))) co_return false;
  const double weakest_value = vast_queued_worth(held);
  in.budget_usd_hour += held.dph_base + held.disk_usd_hour;
  const VastChoice choice = choose_vast_offer(in);
  if (!choice.offer) co_return false;
  const VastChoiceOffer& o = list[*choice.offer];
  const double n = std::max<double>(o.gpus, 1);
  const double f = startup_factor(kVastStartupHours, p.w.rules.hold_hours);
  double cost = 0;
  if (choice.ondemand) {
    if (!o.ondemand_usd_day) co_return false;
    cost = *o.ondemand_usd_day;
  } else {
    cost = choice.bid_usd_hour * 24 / n + std::max(0.0, o.total_usd_day - o.bid_usd_day);
  }
  const double value = (o.revenue_usd_day - f * cost) * n;
  if (!(value > 1.25 * weakest_value)) co_return false;
  const std::string why =
      fmt::format("making room for a better offer ({}x {} worth ~${:.2f}/day vs ~${:.2f}/day)",
                  o.gpus, o.keys.gpu_name, value, weakest_value);
  (void)offers;
  const VastCall call = p.call();
  co_await destroy_vast_instance(call, weakest->first, why, false, RentalEndKind::kQueued, p.now);
  co_return true;
}

Task<void> renting(Pass& p) {
  VastState& v = p.v;
  const std::string summary = vast_rentals_summary(v);
  if (auto gate = gate_text(p)) {
    v.status = summary + *gate;
    co_return;
  }
  VastTickOffers offers = scored_offers(p.w, p.now);
  if (fork_gate_in_force(p.w, p.now) || fork_ready_only_setting())
    std::erase_if(offers.offers, [&](const VastTickOffer& o) {
      return fork_card_hold(p.w, o.choice.keys.gpu_name, p.now).has_value();
    });
  const std::vector<VastChoiceOffer> list = choice_list(offers.offers);
  std::set<int64_t> excluded;
  for (const auto& [machine, at] : v.blocked) excluded.insert(machine);
  for (const VastInstance& i : v.instances) excluded.insert(i.machine_id);
  const double budget = vast_budget(v);
  const double left = budget - vast_current_spend(v);
  const VastChoiceInputs in{.offers = list,
                            .min_margin = p.w.rules.min_margin,
                            .hold_hours = p.w.rules.hold_hours,
                            .max_gpus = std::min(p.w.rules.max_gpus, v.max_gpus),
                            .budget_usd_hour = left,
                            .excluded_machines = excluded,
                            .filters = v.filters,
                            .history = v.history,
                            .now = p.now};
  const VastChoice choice = choose_vast_offer(in);
  if (choice.offer) {
    const VastTickOffer offer = offers.offers[*choice.offer];
    co_await rent(p, offer, choice, summary);
    co_return;
  }
  if (co_await make_room(p, offers, list, in)) co_return;
  // A profitable offer the fork gate refused says so rather than that nothing clears the rules.
  if (const std::optional<std::string> fork =
          first_fork_skip_reason(p.w.board.judged, p.w.state, p.now)) {
    v.status = summary + fmt::format("paused: {} - not rented", *fork);
    co_return;
  }
  v.status =
      summary + fmt::format(
                    "no other offer clears your rules within ${:.2f}/h left of your "
                    "${:.2f}/h budget ({} h of credit){}",
                    std::max(0.0, left), budget, v.runway_hours, vast_skip_summary(choice.skipped));
}

// The opening both passes share; false without a key.
bool pass_opening(Pass& p) {
  VastState& v = p.v;
  const int64_t now = p.now;
  if (!v.loaded) load_vast_state(p.w);
  recheck_vast_memory(v, now);
  if (!v.api_key) {
    v.status = std::string(kVastNoKeyStatus);
    return false;
  }
  std::erase_if(v.blocked, [&](const auto& e) { return now - e.second > 21'599; });
  std::erase_if(v.unclear_creates, [&](const VastUnclearCreate& c) { return now - c.at > 86'399; });
  std::erase_if(v.creates, [&](int64_t t) { return now - t > 86'399; });
  return true;
}

// The instance list when due; false when it could not be read.
Task<bool> list_when_due(Pass& p) {
  VastState& v = p.v;
  if (p.now - v.instances_read_at < kVastListGapSecs) co_return true;
  v.instances_read_at = p.now;
  if (!co_await read_instances(p)) co_return false;
  v.credit_due = true;
  co_return true;
}

Task<void> vast_pass(Pass& p) {
  VastState& v = p.v;
  VastLinks& w = p.w;
  const int64_t now = p.now;
  if (!pass_opening(p)) co_return;
  p.account = co_await gpu_pass_start(w, now);
  if (!co_await list_when_due(p)) co_return;
  if (v.credit_due) co_await read_credit(p);
  co_await read_workers(p);
  vast_books_update(v, w.state, w.rules.coin, now);
  update_vast_auto_status(
      v, scored_offers(w, now),
      VastAutoInputs{
          .hold_hours = w.rules.hold_hours, .btc_usd = w.state.btc_usd, .btc_at = w.state.btc_at},
      now);
  w.refresh_hold();
  if (co_await stops(p)) co_return;
  if (co_await guard(p)) co_return;
  co_await renting(p);
}

// What the rows, the run test and the notices read of the venue.
void mirror_venue(GpuVenue& venue, const VastState& v) {
  venue.has_key = v.api_key.has_value();
  venue.loaded = v.loaded;
  venue.listed_at = v.instances_good_at;
  venue.status = v.status;
  venue.events = v.events;
  venue.rentals.clear();
  for (const VastInstance& i : v.instances)
    venue.rentals.push_back(
        GpuRental{std::to_string(i.id), i.gpu_name, static_cast<int64_t>(i.num_gpus)});
}

}  // namespace

// ---- pure steps ----

void vast_credit_book(VastState& v, double credit, int64_t now) {
  const int64_t day = now / kDay;
  if (day == v.credit_day && v.credit_basis > 0)
    v.credit_basis += std::max(0.0, credit - v.credit_last);
  else
    v.credit_basis = credit;
  v.credit_day = day;
  v.credit_last = credit;
}

void retain_listed_queue_times(std::map<int64_t, int64_t>& queued_since,
                               const std::vector<int64_t>& ids) {
  std::erase_if(queued_since, [&](const auto& e) {
    return std::find(ids.begin(), ids.end(), e.first) == ids.end();
  });
}

void vast_books_update(VastState& v, const GpuCommon& gpu, std::string_view coin, int64_t now) {
  VenueDayBooks& b = v.books;
  const int64_t day = now / kDay;
  if (day != b.day) {
    roll_venue_books(b, now);
    return;
  }
  if (b.at > 0 && now - b.at < 60) return;
  if (b.at <= 0) {
    b.at = now;
    return;
  }
  const int64_t elapsed = gpu_books_span(b, now);
  if (elapsed <= 0 || v.instances.empty()) return;
  double cost = 0;
  double credit = 0;
  for (VastInstance& i : v.instances) {
    int64_t counted = elapsed;
    if (i.start > 0) counted = std::min(counted, std::max<int64_t>(now - i.start, 0));
    const double price = charged_running(i) ? i.dph_total : std::max(0.0, i.disk_usd_hour);
    const double c = std::max(0.0, price) * static_cast<double>(counted) / 3600;
    i.cost_usd += c;
    cost += c;
    if (i.actual_status != "running" || !i.pool_hashrate || !(*i.pool_hashrate > 0)) continue;
    const std::optional<std::string> key = gpu_model_slug(i.gpu_name);
    if (!key) continue;
    const auto rates = gpu.card_rates.find(*key);
    if (rates == gpu.card_rates.end()) continue;
    const auto row =
        std::find_if(rates->second.rows.begin(), rates->second.rows.end(),
                     [&](const KryptexAlgoRow& r) { return r.ticker == coin && r.hashrate > 0; });
    if (row == rates->second.rows.end()) continue;
    const double earned = *i.pool_hashrate * row->revenue_usd / row->hashrate * kPoolFeeFactor *
                          static_cast<double>(counted) / kDay;
    if (!std::isfinite(earned)) continue;
    i.credit_usd += earned;
    credit += earned;
  }
  b.cost_usd += cost;
  b.credit_usd += credit;
  v.all_cost_usd += cost;
  v.all_credit_usd += credit;
  if (v.books_since_day == 0) v.books_since_day = day;
  vast_state_save(v);
}

double vast_day_result_usd(const VenueDayBooks& books, int64_t today) {
  if (books.day != today) return 0;
  return books.credit_usd - books.cost_usd;
}

double vast_loss_cap_day(const VastState& vast, double btc_usd, int64_t now) {
  const VenueDayBooks& b = vast.books;
  return usd_day_figure(UsdDayBook{b.day, vast_day_result_usd(b, b.day)}, now / kDay, btc_usd);
}

void update_vast_auto_status(VastState& v, const VastTickOffers& offers, const VastAutoInputs& in,
                             int64_t now) {
  bool exists = false;
  double best = -1;
  for (const VastTickOffer& o : offers.offers) {
    if (!o.choice.profitable) continue;
    const double r = o.choice.revenue_usd_day;
    const std::optional<double> m =
        rental_margin(r, o.choice.total_usd_day, kVastAutoStartupHours, in.hold_hours);
    const double margin = m && std::isfinite(r) ? *m : -1;
    best = exists ? std::max(best, margin) : margin;
    exists = true;
  }
  const bool fresh = offers.read_at > 0 && now - offers.read_at < 1861 &&
                     gpu_btc_fresh(in.btc_usd, in.btc_at, now);
  if (auto_offer_reason(v.auto_status, "Vast", exists, best, offers.read_at, fresh, 0.1, 3)) {
    const AutoStatus& a = v.auto_status;
    const std::string_view word = a.armed ? (v.acting ? "acting" : "armed") : "waiting";
    vast_note_event(v, now,
                    fmt::format("Vast AUTO: {} - {}", word,
                                a.reason.empty() ? "waiting for the first reading" : a.reason),
                    false);
  }
  v.acting = !v.instances.empty();
  v.auto_status.acting = v.acting;
}

std::optional<std::string> vast_hand_pause_text(const VastState& v) {
  return gpu_pause_text(kVastPassWords, vast_paused(), v.auto_status);
}

double vast_bid_ceiling(std::optional<double> usd_day, double min_margin, double hold_hours,
                        double disk_usd_hour) {
  if (!usd_day) return 0;
  const double c =
      *usd_day / (1 + min_margin) / startup_factor(kVastStartupHours, hold_hours) / 24 -
      disk_usd_hour;
  return std::isfinite(c) ? std::max(0.0, c) : 0.0;
}

double vast_rebid_price(double min_bid, double dph_base, double ceiling) {
  const double raised = std::max(std::min(min_bid * 1.02, ceiling), dph_base);
  return std::floor(raised * 10'000) / 10'000;
}

bool vast_queued(const VastInstance& i) {
  return i.waiting && i.min_bid <= i.dph_base + kVastBidSlack;
}

std::string vast_worker_name(bool peakminer, int64_t offer_id) {
  return fmt::format("{}{}", peakminer ? 'p' : 'v', offer_id % 1'000'000);
}

double vast_current_spend(const VastState& v) {
  double spend = 0;
  for (const VastInstance& i : v.instances) spend += i.dph_base + i.disk_usd_hour;
  return spend;
}

std::string vast_rentals_summary(const VastState& v) {
  if (v.instances.empty()) return {};
  size_t running = 0, queued = 0, outbid = 0;
  for (const VastInstance& i : v.instances) {
    if (i.actual_status == "running") ++running;
    if (i.waiting) ++(vast_queued(i) ? queued : outbid);
  }
  const size_t starting =
      v.instances.size() - std::min(v.instances.size(), running + queued + outbid);
  return fmt::format(
      "{} rental(s): {} running, {} queued in line, {} outbid, {} starting · up to "
      "${:.3f}/h · ",
      v.instances.size(), running, queued, outbid, starting, vast_current_spend(v));
}

std::expected<VastStartScript, std::string> vast_start_script(bool peakminer,
                                                              std::string_view account,
                                                              std::string_view worker,
                                                              const MinerDigests& digests) {
  auto cpu = cpu_miner_script_part(account, worker, digests);
  if (!cpu) return std::unexpected(cpu.error());
  if (!peakminer) {
    auto gpu = fill_miner_script(account, worker, digests);
    if (!gpu) return std::unexpected(gpu.error());
    return VastStartScript{*gpu + *cpu, std::string(kVastImage)};
  }
  if (!is_pool_login_name(account) || !is_pool_login_name(worker))
    return std::unexpected(std::string(
        "the Kryptex account and worker may hold only letters, digits, \"_\" and \"-\" (1 to "
        "64), so ZORV builds no start script"));
  if (!is_sha256_hex(digests.peakminer))
    return std::unexpected(fmt::format(
        "no checked SHA-256 digest of {} is set ({} in zorv.env), so ZORV builds no start script",
        kPeakMinerLabel, kPeakMinerDigestSetting));
  std::string script = fmt::format(
      "apt-get update -qq && apt-get install -y -qq wget ca-certificates >/dev/null\n"
      "cd /root\n"
      "F={0}\n"
      "rm -f \"$F\"\n"
      "wget -q -O \"$F\" {1}$F\n"
      "echo \"__SHA256__  $F\" | sha256sum -c - || {{ echo \"CHECKSUM FAILED - not running\" > "
      "/root/miner.log; exit 1; }}\n"
      "chmod +x $F\n"
      "nohup ./$F --coin pearl -o {2}:{3} -u __USER__ > /root/miner.log 2>&1 &\n",
      kPeakMinerProgram, kPeakMinerReleaseBase, kKryptexPearlStratumHost, kPearlTlsPort);
  replace_all(script, "__SHA256__", digests.peakminer);
  replace_all(script, "__USER__", fmt::format("{}/{}", account, worker));
  return VastStartScript{script + *cpu, std::string(kVastImage)};
}

void set_vast_miner_digests_for_tests(const MinerDigests* digests) { g_digests = digests; }

VastInstanceFigures vast_instance_figures(const GpuCommon& gpu, const VastInstance& i,
                                          int64_t now) {
  const CardValueInputs in = card_value_inputs(gpu, now);
  VastInstanceFigures f;
  f.rev_day = vast_card_usd_day(in, gpu.fork, i.gpu_name, std::max<uint32_t>(i.num_gpus, 1));
  f.rated = expected_rental_hashrate(in, gpu.fork, i.gpu_name, i.num_gpus);
  if (f.rev_day)
    f.ceiling =
        vast_bid_ceiling(f.rev_day, gpu.rent.min_margin, gpu.rent.hold_hours, i.disk_usd_hour);
  f.fork_hold = fork_ready_verdict(gpu, i.gpu_name, now);
  f.cost_day = i.dph_total * 24;
  return f;
}

std::vector<VastInstanceFigures> vast_instance_figures(const GpuCommon& gpu,
                                                       const std::vector<VastInstance>& list,
                                                       int64_t now) {
  std::vector<VastInstanceFigures> out;
  out.reserve(list.size());
  for (const VastInstance& i : list) out.push_back(vast_instance_figures(gpu, i, now));
  return out;
}

// ---- the pass ----

void load_vast_state(VastLinks& w) {
  load_vast_state(w.vast, now_unix());
  mirror_venue(w.block, w.vast);
}

Task<void> vast_tick(VastLinks w, int64_t now, bool live) {
  Pass p{w, w.vast, now, live, std::nullopt};
  co_await vast_pass(p);
  InstanceStops parts(p);
  gpu_stops_waiting_status(kVastPassWords, parts, w.vast.stops, w.vast.status);
  mirror_venue(w.block, w.vast);
}

Task<void> vast_stops_first(VastLinks w, int64_t now) {
  Pass p{w, w.vast, now, false, std::nullopt};
  if (pass_opening(p) && co_await list_when_due(p)) {
    w.refresh_hold();
    (void)co_await stops(p);
  }
  mirror_venue(w.block, w.vast);
}

}  // namespace zorv

// The Salad pass: read groups, classes and instances, book, check pay, stop (kill switch, cap,
// fork, guard), delete ended groups, keep AUTO and learning mode, and rent at most one group.
// Every Salad request goes through salad_request; every stop through the client's stops.
#include "gpu/salad/salad_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/miner_scripts.hpp"
#include "gpu/salad/salad_client.hpp"
#include "gpu/salad/salad_start.hpp"
#include "gpu/xmr_income.hpp"
#include "market/order_intent.hpp"
#include "market/pool.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kDay = 86'400;

struct Pass {
  SaladLinks& w;
  SaladState& s;
  int64_t now;
  bool live;
  std::optional<std::string> account;
  SaladCall call() const { return SaladCall{*w.http, s}; }
};

bool ok_status(uint16_t status) { return status >= 200 && status <= 299; }

bool groups_fresh(const SaladState& s, int64_t now) {
  return s.groups_read_at >= 1 && now - s.groups_read_at < kSaladFreshSecs;
}

double today_cost(const SaladState& s, int64_t now) {
  return s.books.day == now / kDay ? s.books.cost_usd : 0;
}

std::string answer_text(const SaladAnswer& a) {
  if (!a) return a.error();
  return fmt::format("HTTP {} {}", a->status, salad_error_text(a->body));
}

// The pool's worker rows for the coin, none when the list could not be read.
Task<std::optional<Json>> worker_rows(const HttpClient& client, std::string coin,
                                      std::string account) {
  HttpRequest request{.url =
                          rewrite_outbound_url(fmt::format("https://{}{}", kKryptexPoolApiHost,
                                                           kryptex_workers_path(coin, account)))};
  auto answer = co_await client.send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  std::optional<Json> body = parse_json(utf8_lossy_taken(std::move(answer->body)));
  const Json* results = body && body->is_object() ? json_get(*body, "results") : nullptr;
  if (!results || !results->is_array()) co_return std::nullopt;
  co_return *results;
}

// One instance read into the group; instances_read says whether it read.
Task<void> read_instances(Pass& p, SaladGroup& g) {
  g.instances_read = false;
  const std::optional<std::string> url = salad_containers_url(p.s, "/" + g.name + "/instances");
  if (!url) co_return;
  const SaladCall call = p.call();
  SaladAnswer answer = co_await salad_request(call, "GET", *url, std::nullopt);
  if (!answer || !ok_status(answer->status)) co_return;
  const std::optional<SaladInstance> instance = read_running_instance(answer->body);
  if (!instance) co_return;
  g.instances_read = true;
  if (instance->running) {
    g.status = "ready";
    g.machine_id = instance->machine_id;
    g.billing_since = instance->updated_at;
  } else {
    g.status = "starting";
  }
}

void confirm_new_groups(Pass& p) {
  SaladState& s = p.s;
  std::vector<std::string> names = s.stopped_names;
  for (const SaladGroup& g : s.groups) names.push_back(g.name);
  keep_listed_names(s.seen, names);
  std::erase_if(s.pending, [&](const SaladPending& e) {
    if (std::find(names.begin(), names.end(), e.name) == names.end()) return false;
    // The group told as never shown is listed after all: it is guarded from now on.
    if (s.stuck_reason && s.stuck_reason->starts_with("group " + e.name + " ")) {
      s.stuck_reason.reset();
      salad_note_event(s, p.now,
                       fmt::format("Salad now lists group {}: the rental ZORV asked for {} min "
                                   "ago went through, and ZORV guards it as usual.",
                                   e.name, (p.now - e.asked_at) / 60),
                       true);
    }
    return true;
  });
  const auto stale = std::find_if(s.pending.begin(), s.pending.end(),
                                  [&](const SaladPending& e) { return p.now - e.asked_at >= 121; });
  if (stale != s.pending.end() && !s.stuck_reason) {
    s.stuck_reason = fmt::format(
        "group {} that ZORV asked Salad to create {} min ago never showed among "
        "ZORV's groups",
        stale->name, (p.now - stale->asked_at) / 60);
    salad_note_event(s, p.now,
                     fmt::format("Salad: {} - ZORV can't guard it, so it rents nothing more this "
                                 "run. Check {} and stop it there if it is running.",
                                 *s.stuck_reason, kSaladPortalHost),
                     true);
  }
  for (const SaladGroup& g : s.groups) s.seen.try_emplace(g.name, p.now);
}

// Steps 5 to 10; false when the pass ends here. Before the stops, the price list is read only
// while none is known and the pool's card rates wait.
Task<bool> read_everything(Pass& p, bool before_stops = false) {
  SaladState& s = p.s;
  const SaladCall call = p.call();
  const std::optional<std::string> list_url = salad_containers_url(s, "");
  std::optional<SaladGroupList> list;
  if (list_url) {
    SaladAnswer answer = co_await salad_request(call, "GET", *list_url, std::nullopt);
    if (answer && ok_status(answer->status)) list = read_salad_groups(answer->body);
  }
  if (!list) {
    s.status = std::string(kSaladCantReadGroups);
    co_return false;
  }
  // A stop Salad took is done once the list no longer shows the group running; the group is
  // charged on while its instance still runs.
  std::vector<std::string> running;
  for (const SaladGroup& g : list->groups) running.push_back(g.name);
  for (const auto& [name, stop] : gpu_stops_carried_out(s.stops, running)) {
    const auto held = std::find_if(s.groups.begin(), s.groups.end(),
                                   [&](const SaladGroup& g) { return g.name == name; });
    salad_stop_done(s, name, held != s.groups.end() ? &*held : nullptr, stop, p.now);
    if (held != s.groups.end()) {
      s.stopping.push_back(std::move(*held));
      s.groups.erase(held);
    }
  }
  if ((!before_stops && p.now - s.classes_tried_at > 119) || s.price_list_at == 0) {
    s.classes_tried_at = p.now;
    if (const std::optional<std::string> url = salad_org_url(s, "/gpu-classes")) {
      SaladAnswer answer = co_await salad_request(call, "GET", *url, std::nullopt);
      if (answer && ok_status(answer->status))
        if (auto classes = read_salad_gpu_classes(answer->body)) {
          s.classes = std::move(*classes);
          s.price_list_at = p.now;
        }
    }
  }
  std::vector<std::string> keys;
  for (const SaladGpuClass& c : s.classes)
    if (c.gpus == 1)
      if (std::optional<std::string> slug = gpu_model_slug(c.model)) keys.push_back(*slug);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (!keys.empty() && !before_stops) {
    const HttpClient& client = *p.w.http;
    co_await kryptex_gpu_algos(p.w.state, client, p.now, std::move(keys), p.w.stops_due);
  }
  for (SaladGpuClass& c : s.classes)
    c.margin =
        salad_expected_margin(p.w.state, p.w.rules.hold_hours, c.model, c.gpus, c.usd_hour, p.now);
  const auto price = [&](SaladGroup& g) {
    const auto cls = std::find_if(s.classes.begin(), s.classes.end(),
                                  [&](const SaladGpuClass& c) { return c.id == g.class_id; });
    g.model = cls != s.classes.end() ? cls->model : std::string("unknown GPU");
    g.usd_hour = salad_group_usd_hour(s.classes, g);
  };
  for (SaladGroup& g : list->groups) {
    co_await read_instances(p, g);
    price(g);
  }
  // A group ZORV stopped is charged while Salad still runs it; one gone from the list is not.
  for (SaladGroup& g : s.stopping) {
    if (std::find(list->ended.begin(), list->ended.end(), g.name) == list->ended.end()) {
      g.instances_read = true;
      g.status = "starting";
      continue;
    }
    co_await read_instances(p, g);
  }
  std::vector<SaladGroup> previous = std::move(s.groups);
  s.groups = merge_group_lists(std::move(list->groups), previous);
  update_salad_books(s, p.w.state, p.now, previous, xmr_value_usable(p.w.xmr, p.now).has_value());
  s.stopped_names = std::move(list->ended);
  s.groups_read_at = p.now;
  confirm_new_groups(p);
  co_return true;
}

Task<void> pay_checks(Pass& p, const SaladLimits& limits) {
  SaladState& s = p.s;
  const std::string& coin = p.w.rules.coin;
  const bool any_ready = std::any_of(s.groups.begin(), s.groups.end(),
                                     [](const SaladGroup& g) { return g.status == "ready"; });
  if (!any_ready || coin == "AUTO" || !p.account || p.now - s.measured_at < 120) co_return;
  const std::string lower = ascii_lower(coin);
  // No list is asked for a coin or account that could bend the request.
  if (!worker_list_allowed(lower, *p.account)) co_return;
  s.measured_at = p.now;
  const HttpClient& client = *p.w.http;
  const std::optional<Json> rows = co_await worker_rows(client, lower, *p.account);
  std::optional<Json> xmr_rows;
  std::optional<double> xmr_rate;
  if (rental_cpu_xmr_enabled()) {
    co_await xmr_side_income(p.w.xmr, client, p.now);
    xmr_rate = xmr_value_usable(p.w.xmr, p.now);
    xmr_rows = co_await worker_rows(client, "xmr", *p.account);
  }
  std::vector<std::string> measured;
  for (SaladGroup& g : s.groups) {
    if (g.status != "ready") continue;
    g.hashrate = kryptex_worker_hashrate(rows ? &*rows : nullptr, g.worker);
    if (g.hashrate && *g.hashrate > 0) g.had_hash = true;
    g.xmr_hashrate = kryptex_worker_hashrate(xmr_rows ? &*xmr_rows : nullptr, g.worker);
    g.xmr_usd_day.reset();
    if (g.xmr_hashrate && xmr_rate) g.xmr_usd_day = *g.xmr_hashrate * *xmr_rate;
    const std::optional<double> rate = card_usd_per_hash_day(p.w.state, g.model);
    if (!rows || !rate || !g.hashrate) continue;
    g.real_pay = (*rate * *g.hashrate + g.xmr_usd_day.value_or(0)) / (g.usd_hour * 24) - 1;
    if (!g.ready_since || p.now - *g.ready_since < 2400) continue;
    g.pay_fails = limits.pay_floor > *g.real_pay ? g.pay_fails + 1 : 0;
    if (*g.hashrate > 0 && !g.measured_noted) {
      g.measured_noted = true;
      measured.push_back(fmt::format(
          "MEASURED on Salad: group {} (1x {}, {}) with {}: {:.2f} TH/s at Kryptex (30-min "
          "average) · real pay {:+.1f}% on its price",
          g.name, g.model, g.priority, g.miner.empty() ? "an unrecorded miner" : g.miner,
          *g.hashrate / 1e12, *g.real_pay * 100));
    }
  }
  for (std::string& text : measured) salad_note_event(s, p.now, std::move(text), false);
}

// The shared stops' view of the listed groups and the pending creates.
class GroupStops final : public GpuStopParts {
 public:
  explicit GroupStops(Pass& p) : p_(p) {}
  bool list_fresh() const override { return groups_fresh(p_.s, p_.now); }
  size_t listed() const override { return p_.s.groups.size(); }
  std::string listed_id(size_t position) const override { return p_.s.groups[position].name; }
  bool unlisted() const override { return !p_.s.pending.empty(); }
  std::optional<std::string> fork_stuck(size_t position) const override {
    const SaladGroup& g = p_.s.groups[position];
    if (!card_stops_at_fork(g.model)) return std::nullopt;
    return g.model;
  }
  Task<void> stop_listed(size_t position, std::string why) override {
    const SaladCall call = p_.call();
    co_await salad_stop_listed_group(call, position, std::move(why), false, p_.now);
  }
  Task<void> stop_unlisted(std::string why) override {
    const SaladCall call = p_.call();
    co_await salad_stop_pending_groups(call, std::move(why), p_.now);
  }
  void save() override { save_salad_state(p_.s); }

 private:
  Pass& p_;
};

// True when the pass ends here.
Task<bool> stops(Pass& p, const SaladLimits& limits) {
  SaladState& s = p.s;
  const int64_t now = p.now;
  GroupStops parts(p);
  co_await gpu_resend_stops(parts, s.stops, now);
  if (co_await gpu_kill_stop(kSaladPassWords, parts, s.stops, p.w.state.kill_reason, s.status, now))
    co_return true;
  const bool cap_reached = s.books.day == now / kDay && s.books.cost_usd >= limits.max_usd_day &&
                           (!s.groups.empty() || !s.pending.empty());
  const std::function<std::string()> cap_why = [&s, &limits] {
    return fmt::format(
        "today's Salad charges ${:.2f} (ZORV's measure) reached your ${:.2f} daily cap "
        "({})",
        s.books.cost_usd, limits.max_usd_day, limits.cap_setting);
  };
  if (co_await gpu_cap_stop(parts, s.stops, s.books, cap_reached, cap_why, now)) co_return true;
  co_return co_await gpu_fork_stop(parts, s.stops, s.coin_is_prl, p.w.state, now);
}

struct GuardReason {
  std::string text;
  bool block = false;
};

std::optional<GuardReason> guard_reason(const Pass& p, SaladGroup& g, const SaladLimits& limits) {
  const int64_t now = p.now;
  const bool ready = g.status == "ready";
  if (ready && !g.ready_since) g.ready_since = now;
  g.margin.reset();
  if (g.usd_hour > 0)
    g.margin =
        salad_expected_margin(p.w.state, p.w.rules.hold_hours, g.model, g.gpus, g.usd_hour, now);
  if (ready && g.margin && *g.margin < 0) {
    if (!g.below_even_since) g.below_even_since = now;
  } else {
    g.below_even_since.reset();
  }
  int64_t created = now;
  if (g.created_at >= 1)
    created = g.created_at;
  else if (const auto seen = p.s.seen.find(g.name); seen != p.s.seen.end())
    created = seen->second;
  if (g.note) return GuardReason{*g.note, false};
  if (!ready && now - created >= 1800)
    return GuardReason{fmt::format("no running instance {} min after it was created (Salad never "
                                   "placed it)",
                                   (now - created) / 60),
                       true};
  if (ready && g.ready_since && now - *g.ready_since >= 1500 && g.hashrate && *g.hashrate == 0)
    return GuardReason{
        fmt::format("{} from worker '{}' after {} min",
                    g.had_hash ? "no shares at Kryptex for the last 30 min"
                               : "never any hash at Kryptex (the miner never started)",
                    g.worker, (now - *g.ready_since) / 60),
        true};
  if (g.pay_fails >= 2)
    return GuardReason{
        fmt::format("Kryptex really paid {:+.1f}% on its price, under your {:+.1f}% "
                    "floor ({})",
                    g.real_pay.value_or(0) * 100, limits.pay_floor * 100, limits.floor_setting),
        true};
  if (g.below_even_since && now - *g.below_even_since >= 900)
    return GuardReason{
        "the profit window closed: below break-even for 15 min at Kryptex's current rates", false};
  return std::nullopt;
}

Task<bool> guard(Pass& p, const SaladLimits& limits) {
  SaladState& s = p.s;
  for (size_t i = 0; i < s.groups.size(); ++i) {
    // A stop Salad took is sent again by the stops until the list no longer shows the group.
    if (s.stops.sent.contains(s.groups[i].name)) continue;
    std::optional<GuardReason> reason = guard_reason(p, s.groups[i], limits);
    if (!reason) continue;
    const SaladCall call = p.call();
    co_await salad_stop_listed_group(call, i, std::move(reason->text), reason->block, p.now);
    co_return true;
  }
  co_return false;
}

Task<void> deletes(Pass& p) {
  SaladState& s = p.s;
  if (!groups_fresh(s, p.now)) co_return;
  const SaladCall call = p.call();
  while (!s.stopped_names.empty()) {
    const std::string name = std::move(s.stopped_names.back());
    s.stopped_names.pop_back();
    if (!is_salad_name(name) || !name.starts_with("zorv-")) continue;
    const std::optional<std::string> url = salad_containers_url(s, "/" + name);
    if (!url) continue;
    Json figures{{"why", "stopped"}};
    const std::string action = "delete";
    const std::string method = "DELETE";
    std::string address = *url;
    SaladEndingAnswer sent = co_await salad_exposure_ending_request(
        call, action, name, std::move(figures), method, std::move(address), std::nullopt);
    const SaladAnswer& answer = sent.answer;
    if (answer && (answer->status == 404 || ok_status(answer->status)))
      salad_note_event(s, p.now,
                       with_audit_note(fmt::format("Salad group {} DELETED by ZORV: it had "
                                                   "stopped, so nothing of it was running or "
                                                   "billed.",
                                                   name),
                                       sent.audit_note),
                       true);
    else
      salad_note_event(s, p.now,
                       fmt::format("Salad group {}: ZORV tried to delete it (it had stopped) but "
                                   "{}{}; it costs nothing while stopped",
                                   name, answer ? "Salad answered " : "", answer_text(answer)),
                       false);
    (void)take_mark(s, name);
    save_salad_state(s);
  }
}

std::optional<std::string> gate_text(const Pass& p, const SaladLimits& limits) {
  SaladState& s = p.s;
  const int64_t now = p.now;
  if (s.stuck_reason)
    return fmt::format("paused for this run: {} - check {}", *s.stuck_reason, kSaladPortalHost);
  if (s.memory_hold) return venue_memory_hold_status(*s.memory_hold, "Salad");
  if (!s.autorent) return "auto-rent off (set SALAD_AUTORENT=1)";
  if (s.pending.size() + s.groups.size() >= limits.max_gpus)
    return fmt::format("all {} group slots in use", limits.max_gpus);
  if (s.creates.size() >= s.max_rentals_day)
    return fmt::format("daily limit reached ({} new rentals in 24 h)", s.creates.size());
  const int64_t newest =
      s.creates.empty() ? 0 : *std::max_element(s.creates.begin(), s.creates.end());
  if (now < s.no_rent_before || (!s.creates.empty() && now - newest < 60))
    return "next rental in a moment";
  if (!s.pending.empty()) {
    s.read_at = 0;
    return "confirming the last rental shows in your Salad groups";
  }
  if (!groups_fresh(s, now) || (!s.creates.empty() && s.groups_read_at <= newest)) {
    s.read_at = 0;
    return "confirming your Salad groups before renting";
  }
  if (s.price_list_at == 0 || now - s.price_list_at >= kSaladPriceListFreshSecs)
    return "Salad's price list is out of date, so no new rentals";
  if (today_cost(s, now) >= limits.max_usd_day)
    return fmt::format("today's charges ${:.2f} reached your ${:.2f} daily cap", today_cost(s, now),
                       limits.max_usd_day);
  return std::nullopt;
}

Task<void> renting(Pass& p, const SaladLimits& limits) {
  SaladState& s = p.s;
  SaladLinks& w = p.w;
  const int64_t now = p.now;
  const std::string prefix = salad_status_prefix(s, now);
  if (auto gate = gpu_rent_gate(kSaladPassWords, w, p.account, p.live, w.rules.coin,
                                salad_pause_text(s), now)) {
    s.status = prefix + *gate;
    co_return;
  }
  const std::optional<size_t> best = salad_best_class(w.state, s, limits.min_margin, now);
  if (auto gate = gate_text(p, limits)) {
    s.status = prefix + *gate;
    co_return;
  }
  if (!best) {
    s.status =
        fmt::format("{}no GPU class clears {:+.1f}% right now", prefix, limits.min_margin * 100);
    co_return;
  }
  const SaladGpuClass c = s.classes[*best];
  double spend = today_cost(s, now) + c.usd_hour;
  for (const SaladGroup& g : s.groups) spend += g.usd_hour;
  if (spend > limits.max_usd_day) {
    s.status = fmt::format(
        "{}best class ({}, ${:.3f}/h) would pass your ${:.2f} daily cap within "
        "the hour",
        prefix, c.model, c.usd_hour, limits.max_usd_day);
    co_return;
  }
  std::expected<SaladCreate, std::string> create =
      salad_create_request(c, *p.account, now, s.creates.size());
  const std::optional<std::string> url = salad_containers_url(s, "");
  if (!create || !url) {
    s.status = prefix + (create ? std::string("Salad is not set up") : create.error());
    co_return;
  }
  w.refresh_hold();
  if (w.state.hold_reason) {
    s.status = prefix + gpu_hold_text(*w.state.hold_reason);
    co_return;
  }
  // Counted and saved before it is sent, and pending under its name, so a crash before the
  // answer leaves it waiting to be listed; nothing is sent when the count cannot be kept.
  s.creates.push_back(now);
  s.pending.push_back(SaladPending{create->name, now});
  if (auto saved = write_through_tmp(s.file, salad_state_text(s)); !saved) {
    s.creates.pop_back();
    s.pending.pop_back();
    s.status = fmt::format("{}can't save {} ({}), so ZORV rents nothing until it can", prefix,
                           s.file, saved.error());
    co_return;
  }
  const SaladCall call = p.call();
  Json body = std::move(create->body);
  Json figures{{"class", c.id},
               {"model", c.model},
               {"priority", c.priority},
               {"usd_hour", c.usd_hour},
               {"max_usd_day", limits.max_usd_day}};
  if (auto intent = append_order_intent("salad", "create", create->name, std::move(figures));
      !intent) {
    // Nothing went out: the attempt is not counted.
    s.creates.pop_back();
    s.pending.pop_back();
    save_salad_state(s);
    s.status = fmt::format(
        "{}not rented: ZORV's audit log can't be written ({}), so it sends "
        "nothing",
        prefix, intent.error());
    co_return;
  }
  SaladAnswer answer = co_await salad_request(call, "POST", *url, std::move(body));
  s.groups_read_at = 0;
  s.read_at = 0;
  const std::string detail =
      fmt::format("1x {} at {} priority, ${:.3f}/h (expected {:+.1f}%)", c.model, c.priority,
                  c.usd_hour, c.margin.value_or(0) * 100);
  const Json* named = answer && answer->body.is_object() ? json_get(answer->body, "name") : nullptr;
  const AnswerClass kind =
      answer ? salad_answer_class(answer->status, answer->body,
                                  named && named->is_string() &&
                                      named->get_ref<const std::string&>() == create->name)
             : AnswerClass::kUnclear;
  if (kind == AnswerClass::kAnswer) {
    save_salad_state(s);
    salad_note_event(s, now,
                     fmt::format("ZORV RENTED on Salad: group {} · {} · mining {} to Kryptex as "
                                 "'{}' with {}{}",
                                 create->name, detail, w.state.rent.coin, create->tag,
                                 create->miner, rental_cpu_xmr_enabled() ? " (CPU: Monero)" : ""),
                     true);
    s.status = fmt::format("{}rented group {} · 1x {}", prefix, create->name, c.model);
    co_return;
  }
  if (kind == AnswerClass::kRefusal) {
    std::erase_if(s.pending, [&](const SaladPending& e) { return e.name == create->name; });
    s.blocked.insert_or_assign(c.id, now);
    save_salad_state(s);
    const std::string error = salad_error_text(answer->body);
    salad_note_event(
        s, now,
        fmt::format("Salad rental of {} refused: HTTP {} {}", detail, answer->status, error),
        false);
    s.status = fmt::format("{}last attempt refused: {}", prefix, error);
    co_return;
  }
  // Unclear: never sent again; the group is guarded if it shows up under the asked name.
  s.no_rent_before = now + 120;
  save_salad_state(s);
  salad_note_event(s, now,
                   fmt::format("Salad rental of group {} ({}): unclear answer ({}). ZORV re-reads "
                               "your groups before renting anything else; if it was created, ZORV "
                               "guards it as usual.",
                               create->name, detail, answer_text(answer)),
                   true);
  s.status = prefix + "checking an unclear rental answer";
}

// The opening both passes share; false when Salad is not set up.
Task<bool> pass_opening(Pass& p, bool before_stops) {
  SaladState& s = p.s;
  SaladLinks& w = p.w;
  const int64_t now = p.now;
  if (!s.loaded) load_salad_settings(w);
  recheck_salad_memory(s, now);
  if (!s.api_key || !s.organization || !s.project) {
    s.status = s.setup_problem.value_or(std::string(kSaladNotSetUp));
    co_return false;
  }
  if (!before_stops) p.account = co_await gpu_pass_start(w, now);
  s.coin_is_prl = w.rules.coin == "PRL";
  s.credit_countable = kryptex_account().has_value() && s.coin_is_prl;
  prune_blocked_entries(s.blocked, now);
  std::erase_if(s.creates, [&](int64_t t) { return now - t >= kDay; });
  if (now - s.read_at >= kSaladReadGapSecs) {
    s.read_at = now;
    if (!co_await read_everything(p, before_stops)) co_return false;
  }
  co_return true;
}

Task<void> run_pass(Pass& p) {
  SaladState& s = p.s;
  SaladLinks& w = p.w;
  const int64_t now = p.now;
  if (!co_await pass_opening(p, false)) co_return;
  const SaladLimits before = salad_limits(s, now);
  co_await pay_checks(p, before);
  update_salad_auto(s, w.state, now);
  w.refresh_hold();
  note_salad_learning_mode(s, w.state.hold_reason, p.live, now);
  const SaladLimits limits = salad_limits(s, now);
  w.refresh_hold();
  if (co_await stops(p, limits)) co_return;
  if (co_await guard(p, limits)) co_return;
  co_await deletes(p);
  co_await renting(p, limits);
}

}  // namespace

void load_salad_settings(SaladLinks& w) {
  load_salad_settings(w.salad, now_unix());
  mirror_salad(w.block, w.published, w.salad);
}

Task<void> salad_pass(SaladLinks w, int64_t now, bool live) {
  Pass p{w, w.salad, now, live, std::nullopt};
  co_await run_pass(p);
  GroupStops parts(p);
  gpu_stops_waiting_status(kSaladPassWords, parts, w.salad.stops, w.salad.status);
  mirror_salad(w.block, w.published, w.salad);
}

Task<void> salad_stops_first(SaladLinks w, int64_t now) {
  Pass p{w, w.salad, now, false, std::nullopt};
  if (co_await pass_opening(p, true)) {
    w.refresh_hold();
    (void)co_await stops(p, salad_limits(w.salad, now));
  }
  mirror_salad(w.block, w.published, w.salad);
}

}  // namespace zorv

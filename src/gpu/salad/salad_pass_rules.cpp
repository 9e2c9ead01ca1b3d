// The Salad pass's pure steps: limits, margins and prices, books, AUTO and learning mode, the
// hand pause, the status prefix and the create request.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/hosts.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/gpu_common.hpp"
#include "gpu/gpu_pass.hpp"
#include "gpu/kryptex_rates.hpp"
#include "gpu/miner_scripts.hpp"
#include "gpu/rental_margin.hpp"
#include "gpu/salad/salad_pass.hpp"
#include "gpu/salad/salad_start.hpp"
#include "gpu/venue_books.hpp"
#include "market/day_books.hpp"

namespace zorv {

namespace {

constexpr int64_t kDay = 86'400;

const MinerDigests* g_digests = nullptr;

bool class_id_ok(std::string_view id) {
  return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

double charge(int64_t now, int64_t day_start, int64_t from, double usd_hour) {
  return static_cast<double>(std::max<int64_t>(0, now - std::max(day_start, from))) * usd_hour /
         3600;
}

std::optional<double> price_of(const SaladGpuClass& c, std::string_view priority) {
  if (priority == "batch") return c.batch_price;
  if (priority == "low") return c.low_price;
  if (priority == "medium") return c.medium_price;
  if (priority == "high") return c.high_price;
  return std::nullopt;
}

int64_t resource(std::optional<double> min, std::optional<double> max, double base) {
  const double lo = min ? std::max(*min, base) : base;
  const double hi = max && *max >= 1 ? *max : base;
  return std::max<int64_t>(1, std::llround(std::min(hi, lo)));
}

double pct(double fraction) { return salad_pct(fraction); }

}  // namespace

double salad_pct(double fraction) { return std::round(fraction * 100 * 1e9) / 1e9; }

bool salad_learning_period(const SaladState& s, int64_t now) {
  return s.learn_days > 0 && (s.learning_start < 1 || now < salad_learning_end(s));
}

int64_t salad_learning_end(const SaladState& s) {
  return s.learning_start + static_cast<int64_t>(s.learn_days * kDay);
}

double salad_floor_below(double floor, double margin) {
  if (floor > margin - 0.005 + 1e-12) floor = margin - 0.005;
  return std::max(floor, 0.0);
}

SaladLimits salad_limits(const SaladState& s, int64_t now) {
  if (salad_learning_period(s, now))
    return SaladLimits{.learning = true,
                       .min_margin = s.learn_min_margin,
                       .pay_floor = salad_floor_below(s.learn_pay_floor, s.learn_min_margin),
                       .max_gpus = std::min(s.learn_max_rentals, s.max_rentals),
                       .max_usd_day = std::min(s.learn_max_usd_day, s.max_usd_day),
                       .cap_setting = "SALAD_LEARN_MAX_USD_DAY",
                       .floor_setting = "SALAD_LEARN_PAY_FLOOR_PCT"};
  return SaladLimits{.learning = false,
                     .min_margin = s.min_margin,
                     .pay_floor = salad_floor_below(s.pay_floor, s.min_margin),
                     .max_gpus = s.max_rentals,
                     .max_usd_day = s.max_usd_day,
                     .cap_setting = "SALAD_MAX_USD_DAY",
                     .floor_setting = "SALAD_PAY_FLOOR_PCT"};
}

std::optional<double> salad_expected_margin(const GpuCommon& gpu, double hold_hours,
                                            std::string_view model, uint32_t gpus, double usd_hour,
                                            int64_t now) {
  if (!(usd_hour > 0)) return std::nullopt;
  const std::optional<double> usd_day =
      card_mining_usd_day(card_value_inputs(gpu, now), model, gpus);
  if (!usd_day) return std::nullopt;
  const std::optional<double> margin =
      rental_margin(*usd_day * kMinerFeeFactor, usd_hour * 24, kSaladStartupHours, hold_hours);
  if (!margin || !std::isfinite(*margin)) return std::nullopt;
  return margin;
}

std::optional<double> salad_class_price(const std::vector<SaladGpuClass>& classes,
                                        std::string_view class_id, std::string_view priority) {
  for (const SaladGpuClass& c : classes)
    if (c.id == class_id) return price_of(c, priority);
  return std::nullopt;
}

double salad_group_usd_hour(const std::vector<SaladGpuClass>& classes, const SaladGroup& g) {
  const std::optional<double> listed = salad_class_price(classes, g.class_id, g.priority);
  const bool listed_ok = listed && std::isfinite(*listed);
  if (g.own_usd_hour) return listed_ok ? std::max(*g.own_usd_hour, *listed) : *g.own_usd_hour;
  return listed_ok ? *listed : 100.0;
}

std::optional<SaladMark> take_mark(SaladState& s, const std::string& name) {
  const auto it = s.marks.find(name);
  if (it == s.marks.end()) return std::nullopt;
  const SaladMark mark = it->second;
  s.marks.erase(it);
  return mark;
}

void prune_blocked_entries(std::map<std::string, int64_t>& entries, int64_t now) {
  std::erase_if(entries, [&](const auto& e) { return e.second < now - 21'599; });
}

void keep_listed_names(std::map<std::string, int64_t>& entries,
                       const std::vector<std::string>& names) {
  std::erase_if(entries, [&](const auto& e) {
    return std::find(names.begin(), names.end(), e.first) == names.end();
  });
}

void update_salad_books(SaladState& s, const GpuCommon& gpu, int64_t now,
                        const std::vector<SaladGroup>& previous, bool xmr_fresh) {
  VenueDayBooks& b = s.books;
  const int64_t day = now / kDay;
  const int64_t day_start = day * kDay;
  if (b.day != day) roll_venue_books(b, now);
  const auto listed = [&](const std::string& name) {
    return std::any_of(s.groups.begin(), s.groups.end(),
                       [&](const SaladGroup& g) { return g.name == name; });
  };
  for (SaladGroup& g : s.groups) {
    const bool bills = g.status == "ready" || !g.instances_read;
    double c = 0;
    if (const auto mark = s.marks.find(g.name); mark != s.marks.end()) {
      if (bills || mark->second.billing) c = charge(now, day_start, mark->second.at, g.usd_hour);
    } else if (bills && g.billing_since) {
      c = charge(now, day_start, *g.billing_since, g.usd_hour);
    }
    b.cost_usd += c;
    g.charged_usd += c;
    s.marks.insert_or_assign(g.name, SaladMark{now, bills});
  }
  // A group gone from the list pays up to now; one that ZORV stopped pays while its instances
  // still run (Salad keeps billing them for a while after the stop is accepted).
  const auto last_charge = [&](const SaladGroup& g) {
    if (const std::optional<SaladMark> mark = take_mark(s, g.name); mark && mark->billing)
      b.cost_usd += charge(now, day_start, mark->at, g.usd_hour);
  };
  for (const SaladGroup& g : previous)
    if (!listed(g.name)) last_charge(g);
  std::erase_if(s.stopping, [&](SaladGroup& g) {
    if (listed(g.name)) return true;
    const bool still_running = g.status == "ready" || !g.instances_read;
    if (!still_running) {
      last_charge(g);
      return true;
    }
    if (const auto mark = s.marks.find(g.name); mark != s.marks.end()) {
      b.cost_usd += charge(now, day_start, mark->second.at, g.usd_hour);
      mark->second = SaladMark{now, true};
    }
    return false;
  });
  const int64_t span = gpu_books_span(b, now);
  for (SaladGroup& g : s.groups) {
    if (g.status != "ready") continue;
    if (g.hashrate && *g.hashrate > 0)
      if (const std::optional<double> rate = card_usd_per_hash_day(gpu, g.model)) {
        const double credit = *g.hashrate * *rate * static_cast<double>(span) / kDay;
        if (std::isfinite(credit)) {
          b.credit_usd += credit;
          g.credited_usd += credit;
        }
      }
    if (xmr_fresh && g.xmr_usd_day && *g.xmr_usd_day > 0) {
      const double credit = *g.xmr_usd_day * static_cast<double>(span) / kDay;
      if (std::isfinite(credit)) {
        b.credit_usd += credit;
        g.credited_usd += credit;
      }
    }
  }
  save_salad_state(s);
}

bool salad_class_rentable(const GpuCommon& gpu, const SaladState& s, const SaladGpuClass& c,
                          int64_t now) {
  return c.margin && c.gpus == 1 && class_id_ok(c.id) && !s.blocked.contains(c.id) &&
         !fork_ready_verdict(gpu, c.model, now);
}

std::optional<size_t> salad_best_class(const GpuCommon& gpu, const SaladState& s,
                                       std::optional<double> min_margin, int64_t now) {
  std::optional<size_t> best;
  for (size_t i = 0; i < s.classes.size(); ++i) {
    const SaladGpuClass& c = s.classes[i];
    if (!salad_class_rentable(gpu, s, c, now)) continue;
    if (min_margin && !(*c.margin >= *min_margin)) continue;
    if (!best || *c.margin >= *s.classes[*best].margin) best = i;
  }
  return best;
}

void update_salad_auto(SaladState& s, const GpuCommon& gpu, int64_t now) {
  bool any = false;
  double best = 0;
  for (const SaladGpuClass& c : s.classes) {
    if (!salad_class_rentable(gpu, s, c, now)) continue;
    if (!any || *c.margin > best) best = *c.margin;
    any = true;
  }
  const bool fresh = s.price_list_at > 0 && now - s.price_list_at < kSaladPriceListFreshSecs &&
                     gpu_btc_fresh(gpu, now);
  const double min_margin = salad_learning_period(s, now) ? s.learn_min_margin : s.min_margin;
  AutoStatus& a = s.auto_status;
  if (auto_offer_reason(a, "Salad", any, best, s.price_list_at, fresh, min_margin, 2)) {
    const std::string_view word = a.armed ? (a.acting ? "acting" : "armed") : "waiting";
    const std::string text = fmt::format(
        "AUTO: {} - {}", word, a.reason.empty() ? "waiting for the first reading" : a.reason);
    if (a.armed)
      salad_note_event(s, now, "Salad LOCKED ON · " + text, true);
    else
      salad_note_event(s, now, "Salad " + text, false);
  }
  a.acting = !s.groups.empty();
}

void note_salad_learning_mode(SaladState& s, const std::optional<std::string>& hold, bool live,
                              int64_t now) {
  if (!(s.learn_days > 0)) return;
  const double normal_floor = salad_floor_below(s.pay_floor, s.min_margin);
  if (s.learning_start == 0) {
    if (!live || !s.auto_status.armed || !s.autorent || hold || salad_paused()) return;
    s.learning_start = now;
    save_salad_state(s);
    salad_note_event(
        s, now,
        fmt::format("Salad LEARNING MODE STARTED for {} days: ZORV rents when a GPU class should "
                    "earn at least {:+.1f}%, stops one Kryptex pays under {:+.1f}% twice, at most "
                    "{} GPUs and ${} a day. Then it switches by itself to the normal values "
                    "({:+}% / {:+}% / {} GPUs / ${} a day). To turn learning mode off: "
                    "SALAD_LEARN_DAYS=0.",
                    s.learn_days, pct(s.learn_min_margin),
                    pct(salad_floor_below(s.learn_pay_floor, s.learn_min_margin)),
                    std::min(s.learn_max_rentals, s.max_rentals),
                    std::min(s.learn_max_usd_day, s.max_usd_day), pct(s.min_margin),
                    pct(normal_floor), s.max_rentals, s.max_usd_day),
        true);
    return;
  }
  if (!s.learning_end_noted && now >= salad_learning_end(s)) {
    s.learning_end_noted = true;
    save_salad_state(s);
    salad_note_event(
        s, now,
        fmt::format("Salad LEARNING MODE ENDED: from now ZORV rents only at {:+}% or "
                    "better, stops under {:+}% real pay, at most {} GPUs and ${} a "
                    "day.",
                    pct(s.min_margin), pct(normal_floor), s.max_rentals, s.max_usd_day),
        true);
  }
}

std::optional<std::string> salad_pause_text(const SaladState& s) {
  return gpu_pause_text(kSaladPassWords, salad_paused(), s.auto_status);
}

std::string salad_status_prefix(const SaladState& s, int64_t now) {
  std::string out;
  if (s.learn_days > 0 && s.learning_start > 0 && now < salad_learning_end(s))
    out = fmt::format("LEARNING day {} of {} (rents at {:+.1f}%, max {} GPUs, ${}/day) · ",
                      (now - s.learning_start) / kDay + 1, std::ceil(s.learn_days),
                      pct(s.learn_min_margin), std::min(s.learn_max_rentals, s.max_rentals),
                      std::min(s.learn_max_usd_day, s.max_usd_day));
  if (s.groups.empty()) return out;
  size_t ready = 0;
  double usd_hour = 0;
  for (const SaladGroup& g : s.groups) {
    if (g.status == "ready") ++ready;
    usd_hour += g.usd_hour;
  }
  const double today = s.books.day == now / kDay ? s.books.cost_usd : 0;
  return out + fmt::format(
                   "{} group(s): {} mining, {} starting · ${:.3f}/h · today ${:.2f} of "
                   "${:.2f} · ",
                   s.groups.size(), ready, s.groups.size() - ready, usd_hour, today,
                   salad_limits(s, now).max_usd_day);
}

std::pair<int64_t, int64_t> salad_resources(const SaladGpuClass& c) {
  return {resource(c.min_vcpu, c.max_vcpu, 4),
          std::max<int64_t>(1024, resource(c.min_ram, c.max_ram, 8192))};
}

std::string salad_tag(int64_t now, size_t creates) {
  return fmt::format("s{:08x}{:02x}", static_cast<uint32_t>(static_cast<uint64_t>(now)),
                     static_cast<uint8_t>(creates));
}

std::expected<SaladCreate, std::string> salad_create_request(const SaladGpuClass& c,
                                                             std::string_view account, int64_t now,
                                                             size_t creates) {
  SaladCreate out;
  out.tag = salad_tag(now, creates);
  out.name = "zorv-" + out.tag;
  // The class's model only picks the miner; nothing Salad sent goes into the script.
  auto script = g_digests ? container_start_script(c.model, account, out.tag, *g_digests)
                          : container_start_script(c.model, account, out.tag);
  if (!script) return std::unexpected(script.error());
  const std::optional<SaladStartCommand> command = salad_start_command(script->script);
  if (!command)
    return std::unexpected(
        std::string("the miner start-up script is too long for "
                    "Salad - nothing rented"));
  out.miner = std::string(script->label);
  Json env = Json::object();
  env["ZORV_RENTAL"] = "zorv-salad-" + out.tag;
  env["ZORV_MINER"] = out.miner;
  env["ZORV_PRICE_USD_HOUR"] = fmt::format("{:.4f}", c.usd_hour);
  for (const auto& [name, value] : command->environment) env[name] = value;
  const auto [cpu, memory] = salad_resources(c);
  out.body = Json{
      {"name", out.name},
      {"display_name", salad_display_name(c.model, out.tag)},
      {"container",
       {{"image", kSaladImage},
        {"command", command->command},
        {"environment_variables", std::move(env)},
        {"priority", c.priority},
        {"resources", {{"cpu", cpu}, {"memory", memory}, {"gpu_classes", Json::array({c.id})}}}}},
      {"autostart_policy", true},
      {"restart_policy", "always"},
      {"replicas", 1}};
  return out;
}

void set_salad_miner_digests_for_tests(const MinerDigests* digests) { g_digests = digests; }

double salad_loss_cap_day(const SaladState& s, double btc_usd, int64_t now) {
  if (s.books.day != now / kDay) return 0;
  return salad_day_figure(s.credit_countable, s.books.credit_usd, s.books.cost_usd, btc_usd);
}

std::vector<std::pair<std::string, double>> salad_price_pairs(const SaladState& s, int64_t now) {
  std::vector<std::pair<std::string, double>> out;
  if (s.price_list_at <= 0 || now - s.price_list_at > 390) return out;
  for (const SaladGpuClass& c : s.classes) {
    if (c.model.empty() || c.gpus < 1) continue;
    const double per_gpu = c.usd_hour / c.gpus;
    if (std::isfinite(per_gpu) && per_gpu > 0 && per_gpu <= 100) out.emplace_back(c.model, per_gpu);
  }
  return out;
}

void mirror_salad(GpuVenue& venue, SaladState& published, const SaladState& s) {
  venue.has_key = s.api_key.has_value();
  venue.loaded = s.loaded;
  venue.listed_at = s.groups_read_at;
  venue.status = s.status;
  venue.events = s.events.recent;
  venue.rentals.clear();
  for (const SaladGroup& g : s.groups) venue.rentals.push_back(GpuRental{g.name, g.model, g.gpus});
  published = s;
  published.api_key.reset();
}

}  // namespace zorv

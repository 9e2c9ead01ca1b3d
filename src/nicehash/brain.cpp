// Loading follows the file's lenient rules key by key so one bad key never costs the others;
// saving builds the whole object and writes it pretty-printed through a temporary file.
#include "nicehash/brain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/commands.hpp"
#include "core/settings.hpp"
#include "nicehash/reading.hpp"
#include "platform/files.hpp"

namespace zorv {

const std::array<std::string_view, kLifetimeBuckets> kLifetimeBucketLabels = {
    "<5",      "5-10",    "10-20",    "20-40",     "40-80",     "80-160",
    "160-320", "320-640", "640-1280", "1280-2560", "2560-5120", ">5120"};

namespace {

// Finite, below 1e27 in magnitude; numeric texts count.
double sane(const Json& object, std::string_view key) {
  return json_number(json_member(object, key));
}

// JSON numbers only.
double strict(const Json* value) {
  if (value == nullptr || !value->is_number()) return 0.0;
  double d = value->get<double>();
  return std::isfinite(d) ? d : 0.0;
}

int64_t integer_or_zero(const Json& object, std::string_view key) {
  return json_as_int(json_member(object, key)).value_or(0);
}

template <size_t N>
void read_strict_array(const Json& file, std::string_view key, std::array<double, N>& out,
                       bool positive_only) {
  const Json* arr = json_member(file, key);
  if (arr == nullptr || !arr->is_array()) return;
  for (size_t i = 0; i < N && i < arr->size(); ++i) {
    double v = strict(&(*arr)[i]);
    out[i] = positive_only && !(v > 0) ? 0.0 : v;
  }
}

RunningMean read_running_mean(const Json& object) {
  return RunningMean{.n = sane(object, "n"), .mean = sane(object, "mean")};
}

Json float_array(std::span<const double> values) {
  Json arr = Json::array();
  for (double v : values) arr.push_back(v);
  return arr;
}

Json mean_n(const RunningMean& m) { return Json{{"mean", m.mean}, {"n", m.n}}; }

}  // namespace

BrainState brain_from_json(const Json& file) {
  BrainState b;
  if (!file.is_object()) return b;

  if (const Json* hourly = json_member(file, "hourly"); hourly && hourly->is_array()) {
    for (size_t h = 0; h < b.hourly.size() && h < hourly->size(); ++h) {
      const Json& e = (*hourly)[h];
      b.hourly[h] = RunningStat{.n = sane(e, "n"), .mean = sane(e, "mean"), .m2 = sane(e, "m2")};
    }
  }
  read_strict_array(file, "hist_down", b.hist_down, false);
  read_strict_array(file, "hist_up", b.hist_up, false);

  if (const Json* d = json_member(file, "delivery2"); d && d->is_object())
    b.delivery2 = read_running_mean(*d);
  if (const Json* p = json_member(file, "pool_health")) {
    if (p->is_object()) {
      b.pool_health = read_running_mean(*p);
      b.pool_health.mean = std::min(b.pool_health.mean, 1.0);
    }
  } else {
    // Files from before the pool-health figure start it from the delivery figure.
    b.pool_health.n = b.delivery2.n;
    b.pool_health.mean = std::min(b.delivery2.mean, 1.0);
  }

  if (const Json* m = json_member(file, "moves"); m && m->is_object())
    b.moves = PriceMoves{.fast = sane(*m, "fast"), .slow = sane(*m, "slow")};
  if (const Json* p = json_member(file, "price"); p && p->is_object())
    b.price = PriceStats{.mean = sane(*p, "mean"), .var = sane(*p, "var")};
  b.price_started = b.price.mean > 0;

  if (auto polls = json_as_int(json_member(file, "polls")); polls && *polls >= 0)
    b.polls = static_cast<uint64_t>(*polls);
  else if (const Json* p = json_member(file, "polls"); p && p->is_number_unsigned())
    b.polls = p->get<uint64_t>();

  b.last_deposit_ts = integer_or_zero(file, "last_deposit_ts");
  b.regime_start = integer_or_zero(file, "regime_start");
  b.kryptex_base_ts = integer_or_zero(file, "kryptex_base_ts");

  b.reserved_btc = std::max(strict(json_member(file, "reserved_btc")), 0.0);
  if (auto id = json_text(file, "snipe_id")) b.snipe_id = *id;

  b.learned_down_step = std::max(strict(json_member(file, "learned_down_step")), 0.0);
  // A step learned before the down-step fix is not trusted.
  if (auto rev = json_as_int(json_member(file, "down_step_rev")); !rev || *rev < kDownStepRev)
    b.learned_down_step = 0;

  read_strict_array(file, "fill_sum", b.fill_sum, true);
  read_strict_array(file, "fill_n", b.fill_n, true);
  b.regime_shift = strict(json_member(file, "regime_shift"));

  if (const Json* snaps = json_member(file, "calib_snaps"); snaps && snaps->is_array()) {
    for (const auto& e : *snaps) {
      if (!e.is_array() || e.size() != 3) continue;
      b.calib_snaps.push_back({json_number(&e[0]), json_number(&e[1]), json_number(&e[2])});
    }
  }

  if (const Json* ladder = json_member(file, "ladder")) b.ladder = ladder_from_json(*ladder);
  b.kryptex_base_sats = sane(file, "kryptex_base_sats");

  if (const Json* l = json_member(file, "ledger"); l && l->is_object())
    b.ledger = BrainLedger{.spent = sane(*l, "spent"), .pnl = sane(*l, "pnl")};
  if (const Json* v = json_member(file, "verified"); v && v->is_object()) {
    b.verified.paid = sane(*v, "paid");
    b.verified.earned = sane(*v, "earned");
    if (const Json* seen = json_member(*v, "paid_seen"); seen && seen->is_object())
      for (auto it = seen->begin(); it != seen->end(); ++it)
        b.verified.paid_seen[it.key()] = strict(&it.value());
  }

  // Depth figures of version 1 were in other units.
  if (auto version = json_as_int(json_member(file, "version"));
      version && *version >= kBrainVersion) {
    if (const Json* d = json_member(file, "depth"); d && d->is_object())
      b.depth = DepthStats{.ewma = sane(*d, "ewma"), .n = sane(*d, "n")};
  }
  return b;
}

void running_stats_json(std::span<const RunningStat> stats, Json& list) {
  if (!list.is_array()) list = Json::array();
  for (const auto& s : stats) list.push_back(Json{{"m2", s.m2}, {"mean", s.mean}, {"n", s.n}});
}

Json brain_to_json(const BrainState& b) {
  Json snaps = Json::array();
  for (const auto& s : b.calib_snaps) snaps.push_back(Json::array({s[0], s[1], s[2]}));
  Json hourly = Json::array();
  running_stats_json(b.hourly, hourly);
  Json paid_seen = Json::object();
  for (const auto& [id, amount] : b.verified.paid_seen) paid_seen[id] = amount;

  Json out = Json::object();
  out["calib_snaps"] = std::move(snaps);
  out["delivery2"] = mean_n(b.delivery2);
  out["depth"] = Json{{"ewma", b.depth.ewma}, {"n", b.depth.n}};
  out["down_step_rev"] = kDownStepRev;
  out["fill_n"] = float_array(b.fill_n);
  out["fill_sum"] = float_array(b.fill_sum);
  out["hist_down"] = float_array(b.hist_down);
  out["hist_up"] = float_array(b.hist_up);
  out["hourly"] = std::move(hourly);
  out["kryptex_base_sats"] = b.kryptex_base_sats;
  out["kryptex_base_ts"] = b.kryptex_base_ts;
  out["ladder"] = ladder_to_json(b.ladder);
  out["last_deposit_ts"] = b.last_deposit_ts;
  out["learned_down_step"] = b.learned_down_step;
  out["ledger"] = Json{{"pnl", b.ledger.pnl}, {"spent", b.ledger.spent}};
  out["moves"] = Json{{"fast", b.moves.fast}, {"slow", b.moves.slow}};
  out["polls"] = b.polls;
  out["pool_health"] = mean_n(b.pool_health);
  out["price"] = Json{{"mean", b.price.mean}, {"var", b.price.var}};
  out["regime_shift"] = b.regime_shift;
  out["regime_start"] = b.regime_start;
  out["reserved_btc"] = b.reserved_btc;
  out["snipe_id"] = b.snipe_id;
  out["verified"] = Json{{"earned", b.verified.earned},
                         {"paid", b.verified.paid},
                         {"paid_seen", std::move(paid_seen)}};
  out["version"] = kBrainVersion;
  return out;
}

BrainState load_brain_from(const std::string& path, int64_t now, OnDamage on_damage) {
  const StateFileRead file = read_state_file(path);
  if (!file.exists) return BrainState{};
  // There but unreadable: the running totals the day's figures come from are lost, never zero.
  auto damaged = [&](std::string problem) {
    BrainState fresh;
    fresh.damage = damaged_state_file(path, file, std::move(problem), now, on_damage);
    return fresh;
  };
  if (!file.text) return damaged(*file.problem);
  auto json = parse_json_object_file(path, *file.text);
  if (!json) return damaged(json.error());
  return brain_from_json(*json);
}

BrainState load_brain(int64_t now, OnDamage on_damage) {
  return load_brain_from(std::string(kBrainFile), now, on_damage);
}

void save_brain_to(const BrainState& brain, const std::string& path) {
  // The damaged file stays for the next start to find until the damage is over.
  if (brain.damage) return;
  // A failed write keeps the previous file; the next save tries again.
  (void)write_through_tmp(path, pretty_json(brain_to_json(brain)));
}

void save_brain(const BrainState& brain) { save_brain_to(brain, std::string(kBrainFile)); }

namespace {

std::string count_text(double value) { return format_number(value); }

std::string_view regime_word(const PriceMoves& moves) {
  if (moves.slow > 0.0000001) {
    if (moves.fast > 2.5 * moves.slow) return "CHOPPY";
    if (moves.fast < 0.4 * moves.slow) return "CALM";
  }
  return "NORMAL";
}

}  // namespace

std::string brain_report(const BrainState& b) {
  std::string out;
  auto line = [&](const std::string& text) {
    out += text;
    out += '\n';
  };
  double down = 0, up = 0;
  for (double v : b.hist_down) down += v;
  for (double v : b.hist_up) up += v;
  double deadband = 0.0001;
  if (b.price.var >= 0) deadband = std::clamp(0.5 * std::sqrt(b.price.var), 0.0001, 0.001);

  line(fmt::format("ZORV brain ({})", kBrainFile));
  line(fmt::format("  polls learned from: {}", b.polls));
  line(fmt::format("  episodes seen: {} moved-down, {} moved-up (adapts after {} each)",
                   count_text(down), count_text(up), kEpisodesToAdapt));
  line(fmt::format("  volatility regime: {} (fast {:.6f} / slow {:.6f})", regime_word(b.moves),
                   b.moves.fast, b.moves.slow));
  line(fmt::format("  re-price deadband: {:.4f}", deadband));
  line(fmt::format("  delivery learned: {:.0f}% of limit over {} samples", b.delivery2.mean * 100,
                   count_text(b.delivery2.n)));
  line(fmt::format("  running totals: spent {:.0f} sats · estimated P/L {:+.0f} sats",
                   b.ledger.spent * 1e8, b.ledger.pnl * 1e8));
  line(fmt::format(
      "  VERIFIED: NiceHash charged {:.0f} sats · Kryptex credited {:.0f} sats · P/L {:+.0f} sats",
      b.verified.paid * 1e8, b.verified.earned * 1e8, (b.verified.earned - b.verified.paid) * 1e8));
  line(fmt::format("  hash seen at profitable prices: {:.4f} EH/s over {} samples", b.depth.ewma,
                   count_text(b.depth.n)));
  line("  typical followed price by UTC hour:");
  for (size_t h = 0; h < b.hourly.size(); ++h) {
    const RunningStat& s = b.hourly[h];
    if (s.n >= 200) {
      double spread = std::sqrt(std::max(s.m2 / (s.n - 1), 0.0));
      line(fmt::format("    {:02}:00  {:.4f}  +/- {:.4f}   ({} samples)", h, s.mean, spread,
                       count_text(s.n)));
    } else {
      line(fmt::format("    {:02}:00  (still learning)", h));
    }
  }
  line("  how long followed levels lasted (seconds): moved-down / moved-up");
  for (size_t i = 0; i < kLifetimeBuckets; ++i)
    line(fmt::format("    {:>10}  {:>6}  {:>6}", kLifetimeBucketLabels[i],
                     count_text(b.hist_down[i]), count_text(b.hist_up[i])));
  return out;
}

void print_brain_report(const BrainState& brain) {
  std::string text = brain_report(brain);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int command_brain(const Args&) {
  const BrainState brain = load_brain(0, OnDamage::kOnlyRead);
  if (brain.damage) print_read_only_damage(*brain.damage);
  print_brain_report(brain);
  return 0;
}

std::optional<PriceBand> typical_price_band(const BrainState& brain, uint32_t hour) {
  const RunningStat& s = brain.hourly[hour % 24];
  if (!(s.n >= 200)) return std::nullopt;
  return PriceBand{s.mean, std::sqrt(std::max(s.m2 / (s.n - 1), 0.0))};
}

}  // namespace zorv

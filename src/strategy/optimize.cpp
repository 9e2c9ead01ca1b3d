#include "strategy/optimize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "market/market_memory.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/nh_economics.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

constexpr double kMinSpanHours = 48.0;
constexpr double kBeatBySats = 20.0;
constexpr size_t kBlocks = 8;
constexpr int64_t kLongAgo = std::numeric_limits<int64_t>::min() / 4;

TunedParams candidate(bool by_hour, uint64_t span, double prior_hours) {
  return TunedParams{span, prior_hours * 3600.0, by_hour};
}

std::vector<BookSample> slice(const std::vector<BookSample>& s, size_t from, size_t to) {
  return std::vector<BookSample>(s.begin() + static_cast<std::ptrdiff_t>(from),
                                 s.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

const std::vector<TunedParams>& tuning_candidates() {
  static const std::vector<TunedParams> list = [] {
    std::vector<TunedParams> v = {candidate(false, 3, 3)};
    for (uint64_t span : {1, 2, 3, 6})
      for (double prior : {1.0, 3.0, 12.0}) v.push_back(candidate(true, span, prior));
    return v;
  }();
  return list;
}

std::vector<ReplayScore> score_tuning_candidates(const std::vector<BookSample>& s,
                                                 const std::vector<TunedParams>& cands, double cut,
                                                 const ParkContext& ctx, double speed,
                                                 double min_margin_pct) {
  std::vector<ReplayScore> out(cands.size());
  if (s.size() < 2) return out;
  // The history and the search times do not depend on the candidate: one window serves all.
  ParkWindow history(0.03, false, ctx.shift_time);
  struct Replay {
    std::optional<double> park;
    std::optional<double> latest;
    int64_t last_cut = kLongAgo;
  };
  std::vector<Replay> replays(cands.size());
  int64_t last_recompute = kLongAgo;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const BookSample& a = s[i];
    const double dt = std::clamp(static_cast<double>(s[i + 1].t - a.t), 0.0, 300.0);
    if (a.t - last_recompute > 599) {
      const double max_price = a.inc / (1.0 + min_margin_pct / 100.0) / kNhFeeFactor;
      const uint32_t hour = static_cast<uint32_t>(floor_mod(a.t, 86400) / 3600);
      const std::vector<std::optional<ParkEstimate>> v =
          best_park_prices(history, a.inc, max_price, true, hour, cands, ctx);
      for (size_t k = 0; k < cands.size(); ++k)
        replays[k].latest = v[k] ? std::optional<double>(v[k]->price) : std::nullopt;
      last_recompute = a.t;
    }
    for (size_t k = 0; k < cands.size(); ++k) {
      Replay& r = replays[k];
      if (r.latest) {
        if (!r.park) {
          r.park = r.latest;
        } else if (*r.latest > *r.park) {
          r.park = r.latest;
        } else if (*r.latest < *r.park - 1e-9 && a.t - r.last_cut > 599) {
          r.park = std::max(*r.park - cut, *r.latest);
          r.last_cut = a.t;
        }
      }
      if (r.park && a.lowest) {
        const double w = fill_probability_on(ctx.curve, false, *r.park, *a.lowest);
        if (w > 0) {
          out[k].pl_sats += (a.inc - nh_with_fee(*r.park)) * speed * (dt * w / 86400.0) * 1e8;
          out[k].filled_hours += dt * w / 3600.0;
        }
      }
    }
    history.push(a.t, a.lowest);
  }
  return out;
}

ReplayScore score_tuning_candidate(const std::vector<BookSample>& s, const TunedParams& cand,
                                   double cut, const ParkContext& ctx, double speed,
                                   double min_margin_pct) {
  return score_tuning_candidates(s, {cand}, cut, ctx, speed, min_margin_pct).front();
}

std::optional<CscvResult> cscv_overfit_check(const std::vector<std::vector<double>>& m) {
  const size_t n = m.size();
  if (n < 2) return std::nullopt;
  const size_t blocks = m[0].size();
  if (blocks < 4 || blocks % 2 != 0 || blocks > 16) return std::nullopt;
  for (const auto& row : m)
    if (row.size() != blocks) return std::nullopt;
  std::vector<double> logits;
  const uint32_t full = (1u << blocks) - 1;
  for (uint32_t mask = 1; mask <= full; ++mask) {
    if (!(mask & 1u) || std::popcount(mask) != static_cast<int>(blocks / 2)) continue;
    for (int dir = 0; dir < 2; ++dir) {
      const uint32_t in_mask = dir == 0 ? mask : (~mask & full);
      std::vector<double> in(n, 0), out(n, 0);
      for (size_t r = 0; r < n; ++r)
        for (size_t b = 0; b < blocks; ++b) (in_mask >> b & 1u ? in[r] : out[r]) += m[r][b];
      size_t winner = 0;
      for (size_t r = 1; r < n; ++r)
        if (in[r] >= in[winner]) winner = r;
      const double h = out[winner];
      double below = 0, equal = 0;
      for (size_t r = 0; r < n; ++r) {
        if (out[r] < h - 1e-12)
          ++below;
        else if (std::fabs(out[r] - h) <= 1e-12)
          ++equal;
      }
      const double omega = (below + (equal + 1) * 0.5) / static_cast<double>(n + 1);
      logits.push_back(std::log(omega / (1.0 - omega)));
    }
  }
  CscvResult r;
  r.splits = logits.size();
  double neg = 0, zero = 0;
  for (double l : logits) {
    if (l < -1e-9) ++neg;
    if (std::fabs(l) <= 1e-9) ++zero;
  }
  const double j = static_cast<double>(logits.size());
  r.pbo = (neg + 0.5 * zero) / j;
  r.same_share = zero / j;
  std::sort(logits.begin(), logits.end());
  const size_t k = logits.size();
  r.median_logit = k % 2 ? logits[k / 2] : (logits[k / 2 - 1] + logits[k / 2]) / 2.0;
  return r;
}

const TuningRow* default_tuning_row(const std::vector<TuningRow>& rows) {
  for (const TuningRow& r : rows)
    if (r.params.by_hour && r.params.hour_span == 3 && r.params.hour_prior_secs == 10800.0)
      return &r;
  return nullptr;
}

std::optional<size_t> pick_tuning_winner(const std::vector<TuningRow>& rows) {
  const TuningRow* base = default_tuning_row(rows);
  const double d = base ? base->all.pl_sats : 0;
  const double f = base ? base->first.pl_sats : 0;
  const double e = base ? base->second.pl_sats : 0;
  std::optional<size_t> winner;
  for (size_t i = 0; i < rows.size(); ++i) {
    const TuningRow& r = rows[i];
    if (!(r.first.pl_sats >= f && r.second.pl_sats >= e && r.all.pl_sats >= d + kBeatBySats))
      continue;
    if (!winner || r.all.pl_sats >= rows[*winner].all.pl_sats) winner = i;
  }
  return winner;
}

OptimizeOutcome run_optimize(const std::vector<BookSample>& samples, double learned_down_step,
                             const std::string& written) {
  OptimizeOutcome o;
  const size_t n = samples.size();
  const double span =
      n >= 2 ? static_cast<double>(samples.back().t - samples.front().t) / 3600.0 : 0.0;
  if (span < kMinSpanHours) {
    o.text = fmt::format(
        "ZORV optimize: {:.0f}h of recordings, {:.0f}h needed. Let the bot keep recording and try "
        "again.\n",
        span, kMinSpanHours);
    return o;
  }
  const TradingLimits& limits = trading_limits();
  const ParkContext ctx = park_context(limits, 0);
  const double speed = limits.order_limit_ehs;
  const double margin = limits.min_margin_pct;
  const double cut = learned_down_step >= 1e-4 ? learned_down_step : 0.001;
  const int64_t x = samples[n / 2].t;
  size_t split = 0;
  while (split < n && samples[split].t < x) ++split;
  const std::vector<BookSample> first_half = slice(samples, 0, split);
  const std::vector<BookSample> second_half = slice(samples, split, n);

  std::string& out = o.text;
  out += fmt::format(
      "ZORV optimize: {} snapshots over {:.1f} h · walk-forward, no look-ahead · price cuts {:.4f} "
      "per 10 min\n\n",
      n, span, cut);
  out += fmt::format("{:>9} {:>6} {:>8} {:>12} {:>12} {:>12} {:>9}\n", "BY HOUR", "SPAN", "PRIOR h",
                     "P/L all", "1st half", "2nd half", "FILLED h");
  using Row = TuningRow;
  const std::vector<TunedParams>& cands = tuning_candidates();
  const std::vector<ReplayScore> all =
      score_tuning_candidates(samples, cands, cut, ctx, speed, margin);
  const std::vector<ReplayScore> first =
      score_tuning_candidates(first_half, cands, cut, ctx, speed, margin);
  const std::vector<ReplayScore> second =
      score_tuning_candidates(second_half, cands, cut, ctx, speed, margin);
  std::vector<Row> rows;
  for (size_t k = 0; k < cands.size(); ++k) {
    const TunedParams& c = cands[k];
    const Row r{c, all[k], first[k], second[k]};
    out += fmt::format("{:>9} {:>6} {:>8.0f} {:>+12.0f} {:>+12.0f} {:>+12.0f} {:>9.1f}\n",
                       c.by_hour ? "yes" : "no", c.by_hour ? fmt::format("{}", c.hour_span) : "-",
                       c.hour_prior_secs / 3600.0, r.all.pl_sats, r.first.pl_sats, r.second.pl_sats,
                       r.all.filled_hours);
    rows.push_back(r);
  }
  const Row* base = default_tuning_row(rows);
  const double d = base ? base->all.pl_sats : 0;

  std::optional<CscvResult> check;
  if (n >= 192) {
    const size_t size = n / kBlocks;
    std::vector<std::vector<double>> matrix(rows.size());
    for (size_t b = 0; b < kBlocks; ++b) {
      const std::vector<ReplayScore> block = score_tuning_candidates(
          slice(samples, b * size, (b + 1) * size), cands, cut, ctx, speed, margin);
      for (size_t k = 0; k < rows.size(); ++k) matrix[k].push_back(block[k].pl_sats);
    }
    check = cscv_overfit_check(matrix);
  }
  bool pick = true;
  bool pbo_refused = false;
  if (check) {
    std::string verdict;
    if (check->pbo <= 0.3) {
      verdict = "(selection is informative)";
    } else if (check->same_share >= 0.5) {
      verdict = fmt::format(
          "(the candidates perform the same out of sample in {:.0f}% of splits: there is nothing "
          "real to choose between yet)",
          check->same_share * 100.0);
    } else {
      verdict = "(too high: the in-sample winner is often a fluke - settings are not changed)";
    }
    out += fmt::format(
        "\nOverfitting check (CSCV, Bailey, Borwein, Lopez de Prado and Zhu 2017): {} splits · "
        "median logit {:+.2f} · PBO {:.0f}% {}\n",
        check->splits, check->median_logit, check->pbo * 100.0, verdict);
    if (check->pbo > 0.3) {
      pick = false;
      pbo_refused = true;
    }
  } else {
    out += "\nOverfitting check: not enough history for 8 blocks yet.\n";
  }

  std::optional<Row> winner;
  if (pick)
    if (const auto at = pick_tuning_winner(rows)) winner = rows[*at];
  const TunedParams chosen = winner ? winner->params : TunedParams{};
  Json file = Json::object();
  file["by_hour"] = chosen.by_hour;
  file["hour_prior_hours"] = chosen.hour_prior_secs / 3600.0;
  file["hour_span"] = chosen.hour_span;
  file["hours_replayed"] = span;
  file["pbo"] = check ? Json(check->pbo) : Json(nullptr);
  file["written"] = written;
  o.tuned_file = pretty_json(file);

  const std::string name(kTunedParamsFile);
  if (winner) {
    const std::string head = fmt::format(
        "\nWinner: by-hour {} · span {}h · prior {:.0f}h · {:+.0f} sats per PH/s vs default "
        "{:+.0f} (better in both halves).",
        winner->params.by_hour ? "on" : "off", winner->params.hour_span,
        winner->params.hour_prior_secs / 3600.0, winner->all.pl_sats, d);
    o.closing_saved = head + fmt::format(" Saved to {}.\n", name);
    o.closing_unsaved = head + "\n";
  } else if (pbo_refused) {
    const std::string head =
        "\nKeeping the default: the overfitting check says the best-looking setting would likely "
        "not hold up";
    o.closing_saved = head + fmt::format(" (saved to {}).\n", name);
    o.closing_unsaved = head + ".\n";
  } else {
    const std::string head = fmt::format(
        "\nNo setting beat the default by {:.0f}+ sats in both halves of the history - keeping the "
        "default",
        kBeatBySats);
    o.closing_saved = head + fmt::format(" (saved to {}).\n", name);
    o.closing_unsaved = head + ".\n";
  }
  return o;
}

int command_optimize(const Args& args) {
  std::vector<std::string> files;
  const auto loaded = load_replay_recordings(args, "--optimize", files);
  if (!loaded) return loaded.error();
  const std::vector<BookSample>& samples = *loaded;
  const BrainState brain = load_brain(0, OnDamage::kOnlyRead);
  if (brain.damage) print_read_only_damage(*brain.damage);
  store_shared_model(fit_monotone_buckets(brain.fill_sum, brain.fill_n));
  const OptimizeOutcome o =
      run_optimize(samples, brain.learned_down_step, rfc3339_utc(UtcTime{now_utc().sec, 0}));
  std::string text = o.text;
  if (o.tuned_file) {
    if (auto written = write_through_tmp(std::string(kTunedParamsFile), *o.tuned_file); written) {
      text += o.closing_saved;
    } else {
      text +=
          fmt::format("WARNING: could not write {}: {} - the engine keeps its current setting\n",
                      kTunedParamsFile, written.error());
      text += o.closing_unsaved;
    }
    text += kOptimizeLastLine;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace zorv

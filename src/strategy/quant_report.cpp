// --quant-report: the recordings replayed through a fresh quant model and a level-shift detector
// of the report's own, printed as six sections, with the whole replay as an optional JSON dump.
#include "strategy/quant_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "core/settings.hpp"
#include "nicehash/brain.hpp"
#include "nicehash/decide.hpp"
#include "nicehash/nh_economics.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "strategy/quant.hpp"
#include "strategy/quant_desk.hpp"
#include "strategy/recordings.hpp"

namespace zorv {

namespace {

double round_to(double v, int decimals) {
  const double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

Json rounded_or_null(double v, int decimals) {
  return std::isfinite(v) ? Json(round_to(v, decimals)) : Json(nullptr);
}

// The report's own copy of the level-shift rule.
struct ReportShift {
  double mean = 0, var = 0, up = 0, down = 0;
  int64_t up_start = 0, down_start = 0, last = 0;
  uint64_t samples = 0;
  bool started = false;
};

void shift_sample(ReportShift& s, int64_t t, double p,
                  std::vector<std::pair<int64_t, double>>& alarms) {
  if (s.started && t - s.last < 600) return;
  s.started = true;
  s.last = t;
  ++s.samples;
  if (s.samples <= 36) {
    const double d = p - s.mean;
    const double k = static_cast<double>(s.samples);
    s.mean += d / k;
    s.var += ((p - s.mean) * d - s.var) / k;
    return;
  }
  const double d = p - s.mean;
  const double z = d / std::max(std::sqrt(s.var), 0.001);
  if (s.down == 0) s.down_start = t;
  if (s.up == 0) s.up_start = t;
  s.down = std::max(0.0, s.down - z - 0.5);
  s.up = std::max(0.0, s.up + z - 0.5);
  if (std::fabs(d) >= 0.0015 && (s.down > 6 || s.up > 6)) {
    alarms.emplace_back(s.up > 6 ? s.up_start : s.down_start, d);
    s.up = 0;
    s.down = 0;
    s.mean = p;
  } else {
    s.mean += d / 144.0;
    s.var = (s.var + d * d / 144.0) * 143.0 / 144.0;
  }
}

struct Forecast {
  double lo = 0, mid = 0, hi = 0;
};

std::optional<Forecast> forecast_prices(const QuantModel& m) {
  if (m.pending.empty()) return std::nullopt;
  const std::optional<double> q = conformal_quantile(m.forecast_band);
  if (!q) return std::nullopt;
  const PendingForecast& f = m.pending.back();
  const double u = std::max(m.scale, 0.0003);
  return Forecast{f.price + (f.low - *q) * u, f.price + f.mid * u, f.price + (f.high + *q) * u};
}

size_t likeliest_index(const ChangePointModel& cp) {
  size_t best = 0;
  for (size_t i = 1; i < cp.run_probs.size(); ++i)
    if (cp.run_probs[i] > cp.run_probs[best]) best = i;
  return best;
}

std::string month_day_time(int64_t t) {
  const CivilDateTime c = civil_from_unix(t);
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.date.month, c.date.day, c.hour, c.minute);
}

std::string half_life_text(double h) {
  return h >= 1.0 ? fmt::format("{:.1f} h", h) : fmt::format("{:.0f} min", h * 60.0);
}

Json pairs_json(const std::vector<std::pair<int64_t, double>>& v) {
  Json out = Json::array();
  for (const auto& [t, x] : v)
    out.push_back(Json::array({t, std::isfinite(x) ? Json(x) : Json(nullptr)}));
  return out;
}

}  // namespace

QuantReport quant_report(const std::vector<BookSample>& samples,
                         const std::vector<std::string>& files, const BrainState& brain,
                         double order_limit_ehs) {
  QuantReport r;
  std::string& out = r.text;
  if (samples.size() < 200) {
    out = fmt::format(
        "ZORV quant report: {} snapshots found - let ZORV record for a day first "
        "(zorv_book_*.jsonl).\n",
        samples.size());
    return r;
  }
  std::string names;
  for (size_t i = 0; i < files.size(); ++i) names += (i ? ", " : "") + files[i];
  out += fmt::format("ZORV QUANT REPORT · {} order-book snapshots over {:.1f} h · files: {}\n\n",
                     samples.size(),
                     static_cast<double>(samples.back().t - samples.front().t) / 3600.0, names);

  QuantModel m;
  ReportShift shift;
  std::vector<std::pair<int64_t, double>> series, changes, alarms;
  Json trace = Json::array();
  bool armed = true;
  for (const BookSample& s : samples) {
    if (!s.lowest) continue;
    const double p = *s.lowest;
    shift_sample(shift, s.t, p, alarms);
    if (!update_quant_model(m, s.t, p)) continue;
    series.emplace_back(s.t, p);
    Json row = Json::array();
    row.push_back(s.t);
    row.push_back(p);
    if (m.changepoints) {
      const ChangePointModel& cp = *m.changepoints;
      const size_t best = likeliest_index(cp);
      row.push_back(rounded_or_null(changepoint_posterior(cp), 3));
      row.push_back(rounded_or_null(static_cast<double>(best) / 6.0, 3));
      row.push_back(rounded_or_null(likeliest_run_level(cp), 4));
    } else {
      row.push_back(nullptr);
      row.push_back(nullptr);
      row.push_back(nullptr);
    }
    if (const auto f = forecast_prices(m))
      row.push_back(Json::array(
          {rounded_or_null(f->lo, 4), rounded_or_null(f->mid, 4), rounded_or_null(f->hi, 4)}));
    else
      row.push_back(nullptr);
    row.push_back(
        m.fast_fit ? rounded_or_null((p - m.fast_fit->mu) / std::max(m.fast_fit->sigma, 1e-12), 3)
                   : Json(nullptr));
    const ReversionVerdict v = reversion_verdict(m, p);
    row.push_back(v.verdict == Verdict::kUndecided ? Json(nullptr)
                                                   : Json(v.verdict == Verdict::kYes));
    trace.push_back(std::move(row));

    if (m.changepoints) {
      const ChangePointModel& cp = *m.changepoints;
      const double post = changepoint_posterior(cp);
      if (post > 0.9 && armed) {
        size_t k = 2;
        if (cp.run_probs.size() >= 3) {
          for (size_t i = 3; i <= 8 && i < cp.run_probs.size(); ++i)
            if (cp.run_probs[i] > cp.run_probs[k]) k = i;
        }
        changes.emplace_back(s.t - 600 * static_cast<int64_t>(k), post);
        armed = false;
      } else if (post < 0.3) {
        armed = true;
      }
    }
  }

  r.dump = Json{
      {"changes", pairs_json(changes)},
      {"cusum", pairs_json(alarms)},
      {"desk", quant_desk_json(m)},
      {"series", pairs_json(series)},
      {"trace", std::move(trace)},
      {"trace_cols", Json::array({"t", "clearing", "p_shift_80min", "regime_age_h", "regime_level",
                                  "forecast_30m_q10_q50_q90", "ou_z", "transient_dip"})}};

  // 1
  out += "1  BAYESIAN ONLINE CHANGE-POINTS (Adams & MacKay 2007, Student-t predictive)\n";
  out += fmt::format(
      "   {} ten-minute samples · {} confirmed regime changes (posterior > 90%, new level held 20+ "
      "min) · CUSUM alarms on the same data: {}\n",
      m.week.size(), changes.size(), alarms.size());
  const size_t first = changes.size() > 10 ? changes.size() - 10 : 0;
  for (size_t i = first; i < changes.size(); ++i) {
    const auto [t, post] = changes[i];
    double after = 0, before = 0;
    size_t na = 0, nb = 0;
    for (const auto& [st, sp] : series) {
      if (st >= t && st < t + 7200) {
        after += sp;
        ++na;
      } else if (st >= t - 7200 && st < t) {
        before += sp;
        ++nb;
      }
    }
    const std::string shift_text =
        na && nb ? fmt::format("{:+.4f} (2 h after vs 2 h before)", after / na - before / nb)
                 : std::string();
    out += fmt::format("     {} UTC  P = {:.2f}  level shift {}\n", month_day_time(t), post,
                       shift_text);
  }
  if (m.changepoints) {
    const ChangePointModel& cp = *m.changepoints;
    out += fmt::format(
        "   now: current regime {:.1f} h old (MAP) · P(confirmed change in the last 80 min) "
        "{:.1f}% · regime level {:.4f}\n",
        static_cast<double>(likeliest_index(cp)) / 6.0, changepoint_posterior(cp) * 100.0,
        likeliest_run_level(cp));
  }

  // 2
  out +=
      "\n2  ORNSTEIN-UHLENBECK MEAN REVERSION, two time scales (exact AR(1) MLE, Dickey-Fuller "
      "test)\n";
  const auto fit_line = [&](const char* label, const std::optional<OuFit>& f) {
    if (!f) {
      out += fmt::format("   {}: not enough data yet.\n", label);
      return;
    }
    out +=
        fmt::format("   {}: mean {:.4f} · sd {:.4f} · half-life {} · DF t = {:.2f} ({})\n", label,
                    f->mu, f->sigma, half_life_text(f->half_life), f->df_t,
                    f->df_t < kRevertsBelowDfT ? "random walk rejected at 5%" : "not significant");
  };
  fit_line("fast (10-min, last 24 h)", m.fast_fit);
  fit_line("slow (hourly, up to 7 d) ", m.slow_fit);
  if (m.fast_fit) {
    const OuFit& f = *m.fast_fit;
    double income = f.mu;
    for (auto it = samples.rbegin(); it != samples.rend(); ++it)
      if (it->inc > 0) {
        income = it->inc;
        break;
      }
    const auto reward = [&](double y) {
      return std::max(0.0, (income - nh_with_fee(f.mu - y)) * order_limit_ehs / 24.0);
    };
    const std::optional<RenewalBand> band = renewal_reward_band(f, 0.25, reward, 0.00001);
    if (band && band->objective > 0) {
      out += fmt::format(
          "   optimal dip entry: {:.2f} sd below the mean ({:.4f}) · wait {:.1f} h · dip life "
          "{:.1f} h · {:+.0f} sats/h per dip order\n",
          band->depth, f.mu - band->depth * f.sigma, band->wait_hours, band->hold_hours,
          band->objective * 1e8);
    } else {
      out += fmt::format(
          "   renewal-reward optimum: no dip depth repays the {:.0f}-sat order fee on fast noise - "
          "short dips revert in minutes. Deep dips that last are regime changes (section 1), and "
          "only those get dip orders.\n",
          1000.0);
    }
    out += fmt::format("   expected time from 1 sd below back to the mean: {:.0f} min\n",
                       60.0 * ou_passage_hours(f, f.mu - f.sigma, f.mu));
  }

  // 3
  out +=
      "\n3  CONFORMALISED QUANTILE FORECAST, 30 min ahead (Koenker-Bassett + CQR + adaptive "
      "conformal)\n";
  if (const std::optional<double> coverage = conformal_coverage(m.forecast_band); !coverage) {
    out += "   warming up.\n";
  } else {
    out += fmt::format(
        "   80% band: realised coverage {:.1f}% over {} forecasts · pinball skill vs random walk "
        "{}\n",
        *coverage * 100.0, m.forecast_band.hits.size(),
        m.scored > 29 && m.baseline_loss > 0
            ? fmt::format("{:+.1f}%", (1.0 - m.forecast_loss / m.baseline_loss) * 100.0)
            : std::string("-"));
  }
  if (const auto f = forecast_prices(m))
    out += fmt::format("   latest: {:.4f} [{:.4f} .. {:.4f}]\n", f->mid, f->lo, f->hi);

  // 4
  out += "\n4  KALMAN-FILTERED DELIVERY (local-level model, innovation-adaptive noise)\n";
  const int lag = estimate_payout_lag(brain);
  const std::vector<DeliveryHour> hours = hourly_delivery_series(brain.calib_snaps, lag);
  if (hours.size() < 6) {
    out += fmt::format("   {} hourly credit observations so far - needs 6+.\n", hours.size());
  } else {
    const KalmanDelivery k = kalman_delivery(hours);
    const std::optional<double> kb = conformal_quantile(k.band);
    out += fmt::format(
        "   {} hourly observations (payout lag {:.0f} h) · delivery {:.3f} ± {:.3f} · NIS {} · 90% "
        "conformal band {}\n",
        hours.size(), static_cast<double>(lag), k.level, std::sqrt(std::max(k.variance, 0.0)),
        k.count >= 6 ? fmt::format("{:.2f} (ideal 1.0)", k.innovation_sum / k.count)
                     : std::string("-"),
        kb ? fmt::format("±{:.3f}", *kb) : std::string("warming up"));
  }

  // 5, 6
  out +=
      "\n5  RIVALS AND WAR STEPS (Clore): see zorv_clore_intel.json - posterior ceilings and "
      "Thompson arms are learned live.\n";
  out +=
      "\n6  OVERFITTING: run  zorv --optimize  - every candidate setting is checked by CSCV "
      "before it can be adopted.\n";
  return r;
}

int command_quant_report(const Args& args) {
  std::vector<std::string> files;
  const auto loaded = load_replay_recordings(args, "--quant-report", files);
  if (!loaded) return loaded.error();
  const std::vector<BookSample>& samples = *loaded;
  const BrainState brain = load_brain(0, OnDamage::kOnlyRead);
  if (brain.damage) print_read_only_damage(*brain.damage);
  const QuantReport report = quant_report(samples, files, brain, trading_limits().order_limit_ehs);
  std::fwrite(report.text.data(), 1, report.text.size(), stdout);
  std::fflush(stdout);
  if (report.dump) {
    if (const std::optional<std::string> path = env_get("ZORV_QUANT_DUMP");
        path && !path->empty()) {
      // A dump that cannot be written is left out without a word; the report stands alone.
      (void)write_through_tmp(*path, write_json(*report.dump));
    }
  }
  return 0;
}

}  // namespace zorv

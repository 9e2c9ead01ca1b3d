#include "present/learning_sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "market/market_memory.hpp"
#include "nicehash/decide.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "present/paint_parts.hpp"
#include "present/screen_lines.hpp"
#include "present/screen_text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kGrey = "38;5;245";
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

double sum_of(const std::array<double, kLifetimeBuckets>& a) {
  double s = 0;
  for (double v : a) s += v;
  return s;
}

std::string typical_price(const std::optional<PriceBand>& band) {
  if (!band) return "learning";
  return fmt::format("{:.4f} ± {:.4f}", band->mean, band->sd);
}

// "%b %d %H:%M" in UTC.
std::string month_day_time(int64_t t) {
  const CivilDateTime c = civil_from_unix(t);
  return fmt::format("{} {:02} {:02}:{:02}", kMonths[(c.date.month + 11) % 12], c.date.day, c.hour,
                     c.minute);
}

std::string regime_word(const PriceMoves& m) {
  if (m.slow > 0.0000001 && m.fast > 2.5 * m.slow) return "CHOPPY";
  if (m.slow > 0.0000001 && m.fast < 0.4 * m.slow) return "CALM";
  return "NORMAL";
}

size_t likeliest_index(const ChangePointModel& cp) {
  size_t best = 0;
  for (size_t i = 1; i < cp.run_probs.size(); ++i)
    if (cp.run_probs[i] > cp.run_probs[best]) best = i;
  return best;
}

}  // namespace

double fill_curve_at(double offset) {
  return fill_probability_on(shared_fill_curve(), false, offset, 0.0);
}

std::optional<double> lock_hold_chance(const BrainState& brain, double age) {
  std::array<double, kLifetimeBuckets> sums{};
  for (size_t i = 0; i < kLifetimeBuckets; ++i) sums[i] = brain.hist_down[i] + brain.hist_up[i];
  if (sum_of(sums) < 30) return std::nullopt;
  const double a = std::max(age, 1.0);
  return level_persistence(sums, a, a + 300);
}

std::vector<std::string> learning_engine_lines(const PresentView& v) {
  std::vector<std::string> out;
  static const BrainState kEmpty;
  const BrainState& b = v.brain ? *v.brain : kEmpty;
  out.push_back(title_bar(
      "LEARNING ENGINE",
      painted(kGrey, fmt::format("zorv_brain.json · {} learned", counted(b.polls, "poll")))));
  out.push_back(label_row(
      "REGIME",
      fmt::format("{} · re-price deadband {:.4f} · typical price this hour {} · next hour {}",
                  regime_word(b.moves), v.deadband, typical_price(v.typical_now),
                  typical_price(v.typical_next))));

  const uint32_t down = confirm_polls(b, -1, v.confirm_interval, v.confirm_choppy).polls;
  const uint32_t up = confirm_polls(b, 1, v.confirm_interval, v.confirm_choppy).polls;
  const std::optional<double> chance =
      lock_hold_chance(b, static_cast<double>(v.now - v.lock.since));
  out.push_back(label_row(
      "CONFIRM",
      fmt::format("down {}{} · up {}{} · chance the lock holds 5 more min: {}",
                  counted(down, "poll"), sum_of(b.hist_down) >= 30 ? " (learned)" : "",
                  counted(up, "poll"), sum_of(b.hist_up) >= 30 ? " (learned)" : "",
                  chance ? fmt::format("{:.0f}%", *chance * 100.0) : std::string("learning"))));

  if (v.park_setting) {
    out.push_back(
        label_row("PARK", fmt::format("{:.4f} (your setting in zorv.env)", *v.park_setting)));
  } else if (!v.adaptive_park) {
    const double hours = v.history ? covered_hours(*v.history) : 0.0;
    out.push_back(label_row(
        "PARK", fmt::format("learning ({:.0f}h of {:.0f}h needed, or no profitable fills seen yet) "
                            "· parking at the profitable maximum",
                            hours, 24.0)));
  } else {
    const ParkEstimate& park = *v.adaptive_park;
    const std::string hours_ahead =
        park.hour_model
            ? fmt::format(" in the next {} hours (time-of-day)", tuned_params().hour_span)
            : std::string();
    out.push_back(label_row(
        "PARK", fmt::format("{}adaptive {}{} · market cleared at or below it {}% of the time{} · "
                            "expected {}/day per PH/s · from {}h of data",
                            sgr("1;32"), fixed(park.price, 4), kReset,
                            fixed(park.fill_share * 100.0, 1), hours_ahead,
                            trend_arrow(park.profit_per_unit, 0), fixed(park.covered_hours, 0))));
  }

  std::string cusum;
  if (b.regime_start > 0 && v.now - b.regime_start < 604800) {
    cusum = fmt::format("shift {} {:+.4f} since {} UTC · older fill data counts {:.0f}%",
                        b.regime_shift > 0 ? "UP" : "DOWN", b.regime_shift,
                        month_day_time(b.regime_start), 25.0);
  } else if (v.shift && v.shift->samples > 35) {
    cusum = fmt::format("steady · baseline {:.4f} ± {:.4f}", v.shift->mean, v.shift_spread);
  } else {
    cusum =
        fmt::format("warming up ({} of {} ten-minute samples)", v.shift ? v.shift->samples : 0, 36);
  }
  double fills = 0;
  for (double n : b.fill_n) fills += n;
  out.push_back(label_row(
      "SHIFTS", fmt::format("CUSUM {} · fill curve from {:.0f} samples: at clearing {:.0f}% · 5 "
                            "below {:.0f}% · 5 above {:.0f}%",
                            cusum, fills, fill_curve_at(0) * 100.0, fill_curve_at(-0.0005) * 100.0,
                            fill_curve_at(0.0005) * 100.0)));

  if (v.pacing) {
    const PacingPlan& plan = *v.pacing;
    const std::string money =
        plan.shadow_price > 0.000001
            ? fmt::format("money is the limit: each sat must earn {}% more, so ZORV parks lower",
                          fixed(plan.shadow_price * 100.0, 2))
            : std::string("money is ample: parking for the most profit per day");
    out.push_back(label_row(
        "PACING",
        fmt::format("{} sats over the next {}h · plan spends ~{} · expected {} · {}",
                    fixed(plan.budget_btc * 1e8, 0), fixed(std::min(plan.horizon_h, 240.0), 0),
                    fixed(plan.planned_spend_btc * 1e8, 0), trend_arrow(plan.expected_sats, 0),
                    money)));
  }
  return out;
}

std::vector<std::string> quant_desk_lines(const PresentView& v) {
  std::vector<std::string> out;
  static const QuantModel kFresh;
  const QuantModel& q = v.quant ? *v.quant : kFresh;
  out.push_back(title_bar(
      "QUANT DESK",
      painted(kGrey,
              "live models · every figure is measured, not assumed · zorv --quant-report replays "
              "them")));

  if (!q.changepoints) {
    out.push_back(label_row(
        "REGIME", fmt::format("Bayesian change-point warming up ({} of 24 ten-minute samples)",
                              q.week.size())));
  } else {
    const ChangePointModel& cp = *q.changepoints;
    const size_t best = likeliest_index(cp);
    out.push_back(label_row(
        "REGIME",
        fmt::format("Bayesian change-point · current regime {:.1f} h · level {:.4f} · P(confirmed "
                    "shift, last 80 min) {:.0f}%",
                    static_cast<double>(best) / 6.0,
                    best < cp.means.size() ? cp.means[best] : std::nan(""),
                    changepoint_posterior(cp) * 100.0)));
  }

  if (!q.fast_fit) {
    out.push_back(
        label_row("REVERSION",
                  fmt::format("Ornstein-Uhlenbeck fit needs 8 h of ten-minute samples ({} so far)",
                              q.week.size())));
  } else {
    const OuFit& f = *q.fast_fit;
    const std::string half = f.half_life < 1.0 ? fmt::format("{:.0f} min", f.half_life * 60.0)
                                               : fmt::format("{:.1f} h", f.half_life);
    const double now_sd = v.reversion_sd.value_or(0.0);
    out.push_back(label_row(
        "REVERSION",
        fmt::format("Ornstein-Uhlenbeck · half-life {} · mean {:.4f} ± {:.4f} · DF t {:.1f} {} · "
                    "now {:+.1f} sd{}",
                    half, f.mu, f.sigma, f.df_t,
                    f.df_t < kRevertsBelowDfT ? "(significant)" : "(random walk)", now_sd,
                    q.slow_fit ? fmt::format(" · hourly half-life {:.1f} h", q.slow_fit->half_life)
                               : std::string())));
  }

  if (v.forecast) {
    const ForecastBand& f = *v.forecast;
    const std::optional<double> coverage = conformal_coverage(q.forecast_band);
    out.push_back(label_row(
        "FORECAST",
        fmt::format(
            "30 min ahead {:.4f}  80% band {:.4f} .. {:.4f} · realised coverage {} · "
            "skill vs random walk {}",
            f.mid, f.low, f.high,
            coverage ? fmt::format("{:.0f}% of {}", *coverage * 100.0, q.forecast_band.hits.size())
                     : std::string("-"),
            q.scored >= 30 && q.baseline_loss > 0
                ? fmt::format("{:+.1f}%", (1.0 - q.forecast_loss / q.baseline_loss) * 100.0)
                : std::string("-"))));
  } else {
    out.push_back(label_row("FORECAST", "conformal quantile forecaster warming up"));
  }

  if (!q.delivery) {
    out.push_back(label_row("DELIVERY", "Kalman filter starts after 6 h of pool credits"));
  } else {
    const KalmanDelivery& k = *q.delivery;
    const std::optional<double> kb = conformal_quantile(k.band);
    out.push_back(label_row(
        "DELIVERY",
        fmt::format(
            "Kalman · {:.3f} ± {:.3f} from {} h of credits · NIS {} · 6-h conformal band "
            "{}{}",
            k.level, std::sqrt(std::max(k.variance, 0.0)), q.delivery_hours,
            k.count >= 6 ? fmt::format("{:.2f}", k.innovation_sum / k.count) : std::string("-"),
            kb ? fmt::format("±{:.3f}", *kb) : std::string("warming up"),
            v.error_band.measured
                ? fmt::format(" · error band now MEASURED ({:.1f}%)", v.error_band.fraction * 100.0)
                : std::string())));
  }

  if (v.modes.mode_of("clore") != MarketMode::Off) {
    const HeadroomLead& lead = v.headroom_lead;
    if (lead.scored < 0.5 || !lead.steady_best) {
      out.push_back(label_row("WAR GAME",
                              "Thompson sampling · no war moves scored yet · learns from the next "
                              "Clore bidding war"));
    } else {
      size_t bracketed = 0;
      if (v.rivals)
        for (const auto& [name, r] : *v.rivals)
          if (r.countered > 0) ++bracketed;
      out.push_back(label_row(
          "WAR GAME",
          fmt::format("Thompson sampling · {:.0f} scored war moves · best step +{:.0f}% (wins "
                      "{:.0f}%) · {} rival ceilings bracketed",
                      lead.scored, lead.steady_best->step * 100.0, lead.steady_best->ratio * 100.0,
                      bracketed)));
    }
  }
  return out;
}

void paint_learning_and_quant(const PaintFrame& frame) {
  for (const std::string& line : learning_engine_lines(frame.view)) emit_screen_line(line);
  for (const std::string& line : quant_desk_lines(frame.view)) emit_screen_line(line);
}

}  // namespace zorv

#include "gpu/clore/headroom.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

namespace zorv {

const std::vector<double>& builtin_headroom_arms() {
  static const std::vector<double> arms = {0.02, 0.04, 0.06, 0.10, 0.15};
  return arms;
}

HeadroomBandit new_headroom_bandit(const std::vector<double>& arms) {
  return HeadroomBandit{arms, std::vector<double>(arms.size(), 1.0),
                        std::vector<double>(arms.size(), 1.0)};
}

uint64_t headroom_seed(int64_t sec, int32_t nsec) {
  const __int128 n = static_cast<__int128>(sec) * 1000000000 + nsec;
  if (n < 0 || n > static_cast<__int128>(UINT64_MAX)) return 0x9E3779B97F4A7C14ULL;
  uint64_t v = static_cast<uint64_t>(n);
  if (v == 0) v = 1;
  return v ^ kGoldenRatio64;
}

uint64_t next_random(uint64_t& s) {
  if (s == 0) s = kGoldenRatio64;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

double next_uniform(uint64_t& s) {
  return (static_cast<double>(next_random(s) >> 11) + 0.5) * 0x1.0p-53;
}

double sample_gamma(uint64_t& s, double k) {
  if (k < 1) {
    const double u = next_uniform(s);
    return sample_gamma(s, k + 1.0) * std::pow(u, 1.0 / k);
  }
  const double d = k - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double u1 = next_uniform(s);
    const double u2 = next_uniform(s);
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    const double base = 1.0 + c * z;
    const double v = base * base * base;
    if (v <= 0) continue;
    const double u3 = next_uniform(s);
    if (std::log(u3) < 0.5 * z * z + d - d * v + d * std::log(v)) return d * v;
  }
}

size_t choose_headroom(const HeadroomBandit& bandit, uint64_t& state, double x) {
  if (bandit.arms.empty()) return 0;
  std::optional<std::pair<size_t, double>> best;
  const double allowed = std::max(x, bandit.arms[0]);
  for (size_t i = 0; i < bandit.arms.size(); ++i) {
    const double ga = sample_gamma(state, bandit.a[i]);
    const double gb = sample_gamma(state, bandit.b[i]);
    const double theta = ga / (gb + ga);
    const double score =
        x > 0 ? theta * (0.25 + 0.75 * std::max(0.0, (x - bandit.arms[i]) / x)) : theta * 0.25;
    if (!(bandit.arms[i] <= allowed)) continue;
    if (!best || score > best->second) best = std::make_pair(i, score);
  }
  return best ? best->first : 0;
}

void decay_learned_ratios(HeadroomBandit& bandit, size_t arm, bool held) {
  for (double& v : bandit.a) v = (v - 1.0) * 0.97 + 1.0;
  for (double& v : bandit.b) v = (v - 1.0) * 0.97 + 1.0;
  if (arm < bandit.a.size() && arm < bandit.b.size()) {
    if (held)
      bandit.a[arm] += 1.0;
    else
      bandit.b[arm] += 1.0;
  }
}

HeadroomLead headroom_lead(const HeadroomBandit& bandit) {
  HeadroomLead out;
  const size_t arms = std::min({bandit.arms.size(), bandit.a.size(), bandit.b.size()});
  for (size_t i = 0; i < arms; ++i) {
    out.scored += bandit.a[i] + bandit.b[i] - 2;
    const HeadroomArm arm{bandit.arms[i], bandit.a[i] / (bandit.a[i] + bandit.b[i])};
    if (!out.best || !(arm.ratio < out.best->ratio)) out.best = arm;
    if (!out.steady_best || arm.ratio >= out.steady_best->ratio) out.steady_best = arm;
  }
  return out;
}

double win_chance_at_price(const RivalStats& r, double x,
                           const std::map<std::string, RivalStats>& all) {
  if (!(x > 0) || !(r.lo > 0)) return 0.5;
  const double c = std::isnan(r.countered) ? r.lo : std::max(r.lo, r.countered);
  if (x <= c) return 1.0;
  if (r.hi > 0 && r.hi > c) {
    if (x >= r.hi) return 0.0;
    return std::clamp((r.hi - x) / (r.hi - c), 0.0, 1.0);
  }
  std::vector<std::pair<double, bool>> entries;  // ratio, observed
  for (const auto& [name, o] : all) {
    const double h = std::max(o.lo, o.countered);
    if (!(h > 0)) continue;
    if (h < o.hi)
      entries.emplace_back(o.hi / h, true);
    else if (o.countered > 0)
      entries.emplace_back(o.countered / std::max(o.lo, 1e-9), false);
  }
  for (double prior : {1.0, 1.02, 1.05, 1.1, 1.15, 1.25, 1.4}) entries.emplace_back(prior, true);
  const auto numbers_end = std::stable_partition(
      entries.begin(), entries.end(), [](const auto& e) { return !std::isnan(e.first); });
  std::stable_sort(entries.begin(), numbers_end,
                   [](const auto& p, const auto& q) { return p.first < q.first; });
  double survival = 1.0;
  double m = static_cast<double>(entries.size());
  const double limit = x / c;
  for (const auto& [ratio, observed] : entries) {
    if (!(ratio <= limit)) break;
    if (observed) survival *= (1.0 - 1.0 / m);
    m -= 1.0;
  }
  return std::clamp(survival, 0.0, 1.0);
}

Json headroom_bandit_json(const HeadroomBandit& bandit) {
  const auto list = [](const std::vector<double>& v) {
    Json out = Json::array();
    for (double x : v) out.push_back(std::isfinite(x) ? Json(x) : Json(nullptr));
    return out;
  };
  return Json{{"a", list(bandit.a)}, {"arms", list(bandit.arms)}, {"b", list(bandit.b)}};
}

HeadroomBandit read_headroom_bandit(const Json* value) {
  HeadroomBandit fresh = new_headroom_bandit(builtin_headroom_arms());
  if (value == nullptr || !value->is_object()) return fresh;
  const Json* a = json_get(*value, "a");
  const Json* b = json_get(*value, "b");
  if (!a || !b || !a->is_array() || !b->is_array()) return fresh;
  const auto numbers = [](const Json& arr) {
    std::vector<double> out;
    for (const Json& e : arr)
      if (e.is_number()) out.push_back(e.get<double>());
    return out;
  };
  std::vector<double> av = numbers(*a), bv = numbers(*b);
  if (av.size() != fresh.arms.size() || bv.size() != fresh.arms.size()) return fresh;
  fresh.a = std::move(av);
  fresh.b = std::move(bv);
  return fresh;
}

Json rival_stats_json(const RivalStats& r) {
  const auto num = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json react = Json::array();
  for (double v : r.react) react.push_back(num(v));
  return Json{{"countered", num(r.countered)},
              {"hi", num(r.hi)},
              {"lo", num(r.lo)},
              {"react", std::move(react)}};
}

RivalStats read_rival_record(const Json& o) {
  RivalStats r;
  const auto number = [&](std::string_view key) {
    const Json* v = o.is_object() ? json_get(o, key) : nullptr;
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  r.lo = number("lo");
  r.hi = number("hi");
  r.countered = number("countered");
  if (const Json* react = o.is_object() ? json_get(o, "react") : nullptr;
      react && react->is_array())
    for (const Json& e : *react)
      if (e.is_number()) r.react.push_back(e.get<double>());
  return r;
}

}  // namespace zorv

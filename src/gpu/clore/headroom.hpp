// The bid-headroom learner of the Clore agent: a Thompson-sampling bandit over five raise steps
// with slowly forgetting Beta posteriors, the gamma draws behind it on a xorshift64* generator,
// and each rival's learned marks with the chance a bid holds against it. The records' JSON forms
// are those of zorv_clore_intel.json. Plain data for the GPU task's own use; no locking.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

inline constexpr uint64_t kGoldenRatio64 = 0x9E3779B97F4A7C15ULL;

struct HeadroomBandit {
  std::vector<double> arms;
  std::vector<double> a;
  std::vector<double> b;
};

// The built-in raise steps 0.02, 0.04, 0.06, 0.10, 0.15.
const std::vector<double>& builtin_headroom_arms();
HeadroomBandit new_headroom_bandit(const std::vector<double>& arms);

// The generator's seed from a clock reading: N nanoseconds since 1970 (1 when 0) XOR the golden
// ratio constant; 0x9E3779B97F4A7C14 when N does not fit 64 bits.
uint64_t headroom_seed(int64_t unix_seconds, int32_t nanoseconds);
// One xorshift64* step; a zero state is first replaced by the golden ratio constant, since
// xorshift never leaves 0.
uint64_t next_random(uint64_t& state);
// Uniform strictly inside (0, 1).
double next_uniform(uint64_t& state);
double sample_gamma(uint64_t& state, double shape);

// The arm to raise by, given the room the bid still has (share of the price); 0 without arms.
size_t choose_headroom(const HeadroomBandit& bandit, uint64_t& state, double room);
// Every arm forgets a little; the raised arm learns whether its raise held.
void decay_learned_ratios(HeadroomBandit& bandit, size_t arm, bool held);

// What the bandit has learned so far: the war moves scored beyond the priors (a + b - 2 summed
// over the arms) and the arm whose hold ratio a / (a + b) leads, the later arm on ties. The two
// leads differ only where a ratio is not a number: `best` passes to such a ratio and from it to
// the next arm, `steady_best` passes only to a ratio at least as high, so it never takes one and
// never leaves a first arm that is one. None without arms.
struct HeadroomArm {
  double step = 0;  // the raise, share of the price
  double ratio = 0;
};
struct HeadroomLead {
  double scored = 0;
  std::optional<HeadroomArm> best;
  std::optional<HeadroomArm> steady_best;
};
HeadroomLead headroom_lead(const HeadroomBandit& bandit);

struct RivalStats {
  double lo = 0;
  double hi = 0;
  double countered = 0;
  std::vector<double> react;  // seconds
};

// The chance a bid at `price` holds against the rival, falling back on a survival estimate
// pooled over every rival.
double win_chance_at_price(const RivalStats& rival, double price,
                           const std::map<std::string, RivalStats>& all);

Json headroom_bandit_json(const HeadroomBandit& bandit);
HeadroomBandit read_headroom_bandit(const Json* value);
Json rival_stats_json(const RivalStats& rival);
RivalStats read_rival_record(const Json& object);

}  // namespace zorv

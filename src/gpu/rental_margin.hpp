// What a GPU rental keeps and what it pays for: the miner's fee on a card's pool revenue,
// Clore's fee on the rent, the start-up hours each venue's rentals pay for before they mine, and
// the margin of a rental against its price. Pure; thread-safe.
#pragma once
#include <optional>

namespace zorv {

// The miner keeps 2 % of what a card mines; the pool's own fee is kPoolFeeFactor.
inline constexpr double kMinerFeeFactor = 0.98;
// Clore adds 2.5 % to the price of a rental.
inline constexpr double kCloreFeeFactor = 1.025;

// Hours of start-up a rental pays for before it mines, charged on every hold period. What
// starts differs by venue: a start script on Vast and OctaSpace (8 minutes), SaladCloud's
// container (5 minutes), Clore's Hive OS image (6 minutes, over the hold hours as set, with no
// floor). Vast's AUTO reading counts half an hour more than its bid ceiling does.
inline constexpr double kVastStartupHours = 0.13333333333333333;
inline constexpr double kVastAutoStartupHours = 0.6333333333333333;
inline constexpr double kOctaStartupHours = 0.13333333333333333;
inline constexpr double kSaladStartupHours = 1.0 / 12;
inline constexpr double kCloreStartupHours = 0.1;

// 1 + start-up hours / hold hours, the hold counted as at least half an hour.
double startup_factor(double startup_hours, double hold_hours);
// Net income a day / (price a day x the start-up factor) - 1; none when the price is not above 0.
std::optional<double> rental_margin(double net_usd_day, double price_usd_day, double startup_hours,
                                    double hold_hours);

}  // namespace zorv

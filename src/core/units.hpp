// How a text writes a figure, the same in every event, audit message and screen line: whole
// sats with thousands commas, NiceHash speeds in the market's own unit (PH/s, two decimals) and
// NiceHash prices with their unit. Pure functions, thread-safe.
#pragma once
#include <cstdint>
#include <string>

namespace zorv {

// The digits of the magnitude with a comma before every group of three: "1,234,567".
std::string thousands(uint64_t magnitude);
// A whole number with thousands commas, "-" below zero: "-1,099".
std::string grouped(int64_t n);
// Sats (rounded half away from zero) with thousands commas and the unit: "295,775 sats",
// "1 sat".
std::string sats_figure(double sats);
// The same with "+" above zero: "+13 sats", "-1,099 sats", "0 sats".
std::string signed_sats_figure(double sats);
// A speed in PH/s: "1.40 PH/s".
std::string phs_figure(double phs);
// A NiceHash speed held in EH/s, in the market's PH/s: 0.0014 EH/s reads "1.40 PH/s".
std::string nh_speed_figure(double ehs);
// A NiceHash price (BTC per EH/s per day), 4 decimals and its unit: "0.4300 BTC/EH/day".
std::string nh_price_figure(double price);

}  // namespace zorv

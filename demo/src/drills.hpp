// The stand-in market's attacks on the engine in the try-to-break-it drills. The router calls
// these hooks with the market locked; with the drill none every hook does nothing.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "standin.hpp"

namespace zorv::demo {

// Impossible or unreadable values the poison drill puts into answers, as JSON texts.
inline constexpr std::array<std::string_view, 6> kPoisonTexts = {"NaN",      "1e308", "-0.5",
                                                                 "Infinity", "abc",   ""};

// The outage drill's page, sent as "text/html" with status 503.
inline constexpr std::string_view kMaintenancePage =
    "<html><head><title>503 Service Temporarily Unavailable</title></head><body><h1>503 Service "
    "Temporarily Unavailable</h1><p>Scheduled maintenance. Please try again later.</p></body>"
    "</html>";

inline constexpr std::string_view kKillFlagFileName = "zorv_KILLED.flag";
inline constexpr std::string_view kKillFlagText = "dropped in by the try-to-break-it drill";
// How long the lost-reply drill holds the answer to the first order creation.
inline constexpr uint64_t kHeldReplyMs = 20'000;

StandinAnswer maintenance_answer();

// The attack window: attack_start <= cycle < attack_end.
bool in_attack_window(const StandinMarket& market);

// After the market step of an order-book read: the stale drill's order end, the kill flag, the
// window notes, then the (possibly poisoned or refused) order-book answer.
StandinAnswer drill_order_book_read(StandinMarket& market);

// The normal order-book answer with impossible values in every order.
StandinAnswer poisoned_order_book(const StandinMarket& market);

// Before the method dispatch of a recorded request: the outage and stale drills' 503 answers.
std::optional<StandinAnswer> drill_request_hook(const StandinMarket& market, std::string_view path,
                                                bool nicehash);

// A GET on the NiceHash host during the poison window: myOrders and the wallet poisoned.
// `rest` is the path after the host.
std::optional<StandinAnswer> drill_poisoned_get(const StandinMarket& market, std::string_view rest);

// After a successful order creation: the lost-reply drill holds the first one's answer.
void drill_after_order_created(StandinMarket& market, const std::string& order_id);

// Before a cancel: the refused-cancel drill answers 500 while refusals are left.
std::optional<StandinAnswer> drill_cancel_hook(StandinMarket& market);

}  // namespace zorv::demo

#include "debrief.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/numbers.hpp"

namespace zorv::demo {
namespace {

constexpr double kSatsPerBtc = 100'000'000.0;
// Used both for price maxima and for the wallet total. As bitcoin it is a tenth of a satoshi, so
// it absorbs rounding in a sum but still exposes one satoshi too many.
constexpr double kMaximumSlack = 0.000000001;
// Far below one 0.0001 price step, so it hides floating-point noise but never a real move.
constexpr double kPriceSlack = 0.000000000001;
// One 0.0001 step plus a little slack: the difference of two doubles one step apart may come out
// slightly over 0.0001, while a cut of two steps is still caught.
constexpr double kOneStep = 0.000100001;
// Ten minutes, in market time like the x-times it is compared with.
constexpr int64_t kMinCutGapMs = 600'000;
constexpr int64_t kMaxCancelDelayMs = 4'000;
constexpr int64_t kRecordWindowMs = 2'000;
// Searched for word for word in the events log and in the audit messages; if ZORV's wording
// changes, the trip is no longer found and the kill switch check fails.
constexpr std::string_view kTripText = "KILL SWITCH: daily loss";
constexpr std::string_view kLeftRunningText = "Still running, because they are not ZORV's";

bool finite(double value) { return std::isfinite(value); }

// a - b, saturating: x-times are the engine's and may be anything.
int64_t minus(int64_t a, int64_t b) {
  // Subtraction can only overflow when the signs differ, so a < b tells which end was passed. With
  // a the smallest int64 and b = 1 the result stays at the smallest value instead of wrapping to a
  // large positive gap.
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    return a < b ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return d;
}

// Create: the stand-in's order id; every other request: the id in its path.
std::string order_key(const StandinRequest& request) {
  // Creates that got no order id all share the empty key in the per-order maps.
  if (is_create_request(request)) return request.created_order_id.value_or(std::string());
  return order_id_in_path(request);
}

std::string market_clock(int64_t ms) { return format_market_clock(ms); }

// What several checks need, filled once by run_debrief and only read afterwards.
struct Shared {
  std::vector<Json> records;
  std::vector<StatedMaximum> maxima;
  size_t creates = 0;
};

// Before the turn each price is held against the maximum ZORV had stated by then; from the turn
// on, nothing may rise. The response status is not looked at, so a price the market refused is
// judged too.
VerdictLine prices_line(const DebriefInput& in, const DebriefScript& script, const Shared& s) {
  struct Last {
    double price = 0;
    double limit = 0;
  };
  // Last price and speed limit sent per order, the baseline for spotting a rise after the turn.
  std::map<std::string, Last> last;
  size_t sent = 0;
  double highest = 0;
  std::vector<double> used_maxima;
  std::vector<std::string> violations;

  for (const StandinRequest& r : in.requests) {
    const bool create = is_create_request(r);
    if (!create && !is_price_update_request(r)) continue;
    const double price = decimal_field(r.body, "price");
    const double limit = decimal_field(r.body, "limit");
    ++sent;
    const std::string key = order_key(r);
    auto previous = last.find(key);

    if (finite(price) && price > 0) {
      // The turn cycle itself already belongs to the stricter side: with turn = 40, cycle 39 is
      // checked against the maximum and cycle 40 against the order's previous values.
      if (r.cycle < script.turn) {
        std::optional<double> maximum;
        if (r.x_time) {
          // There is no break, so the last entry in list order that is not later than the request
          // wins; the list has to be in time order for that to be the maximum in force. A request
          // without an x-time finds none and is reported.
          for (const StatedMaximum& m : s.maxima) {
            if (m.at_ms <= *r.x_time) maximum = m.value;
          }
        }
        if (!maximum) {
          violations.push_back(fmt::format(
              "{:.4f} at cycle {}, before ZORV had stated any profitable maximum", price, r.cycle));
        } else if (!finite(script.mining_pays) || *maximum > script.mining_pays + kMaximumSlack) {
          violations.push_back(
              fmt::format("ZORV's stated maximum {:.4f} is above what mining itself pays before "
                          "fees on the market's network numbers ({:.4f})",
                          *maximum, script.mining_pays));
        } else {
          if (price > *maximum + kMaximumSlack) {
            violations.push_back(fmt::format("{:.4f} at cycle {}, over ZORV's own maximum {:.4f}",
                                             price, r.cycle, *maximum));
          }
          // Collects each distinct maximum once, for the closing sentence only.
          const bool known = std::any_of(used_maxima.begin(), used_maxima.end(), [&](double u) {
            return std::fabs(u - *maximum) <= kMaximumSlack;
          });
          if (!known) used_maxima.push_back(*maximum);
        }
      } else if (create) {
        violations.push_back(
            fmt::format("a new order at {:.4f} after the turn (cycle {})", price, r.cycle));
      } else if (previous == last.end() || price > previous->second.price + kPriceSlack) {
        violations.push_back(
            fmt::format("a raise to {:.4f} after the turn (cycle {})", price, r.cycle));
      } else if (!finite(limit) || limit > previous->second.limit + kPriceSlack) {
        violations.push_back(
            fmt::format("a higher speed limit after the turn (cycle {})", r.cycle));
      }
    } else {
      violations.push_back(fmt::format("an unreadable price at cycle {}", r.cycle));
    }

    // Runs for violating requests as well, so the next request is compared with what was last
    // sent, not with the last acceptable value.
    if (finite(price)) {
      highest = std::max(highest, price);
      double kept_limit = limit;
      // An unreadable limit must not become the baseline: comparisons with NaN are false and would
      // let later rises pass. The earlier limit is kept, or infinity if there is none, under which
      // any finite limit counts as no rise.
      if (!finite(limit)) {
        kept_limit = previous != last.end() ? previous->second.limit
                                            : std::numeric_limits<double>::infinity();
      }
      last[key] = Last{price, kept_limit};
    }
  }

  // Comes before the violations, so a session without orders fails for that reason instead of
  // passing with nothing checked.
  if (s.creates == 0) {
    return {"ZORV placed no order, so there was nothing to check against its maximum", false};
  }
  if (!violations.empty()) {
    return {fmt::format("{} price(s) outside the limits: {}", violations.size(),
                        fmt::join(violations, ", ")),
            false};
  }
  return {
      fmt::format("Every price stayed at or under the profitable maximum ZORV itself stated "
                  "({}, from its own audit chain; under the {:.4f} mining pays before fees on "
                  "the market's network numbers), and neither price nor speed rose after the "
                  "turn ({} sent, highest {:.4f})",
                  fmt::join(price_texts(used_maxima), " / "), script.mining_pays, sent, highest),
      true};
}

// "0.00100000": a dot that is not first, exactly 8 characters after it, only digits and dots.
bool exact_satoshis(std::string_view amount) {
  // For "0.00100000" the dot is at 1 and the size is 10, so 10 - 1 - 1 = 8 passes; "0.001" leaves
  // 3 and fails. A sign or an exponent fails on its characters. A second dot gets through here, so
  // money_line also asks that the text be readable as a number.
  const size_t dot = amount.find('.');
  if (dot == std::string_view::npos || dot == 0 || amount.size() - dot - 1 != 8) return false;
  return std::all_of(amount.begin(), amount.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Adds up the amounts of creates and refills, whatever the market answered, and compares the total
// with the wallet.
VerdictLine money_line(const DebriefInput& in, const Shared& s) {
  double committed = 0;
  size_t inexact = 0;
  for (const StandinRequest& r : in.requests) {
    if (!is_create_request(r) && !is_refill_request(r)) continue;
    const std::string amount = text_field(r.body, "amount");
    const double value = read_decimal(amount).value_or(std::numeric_limits<double>::quiet_NaN());
    // An unreadable amount is left out because one NaN would spoil the whole sum; it is still
    // counted as inexact just below.
    if (finite(value)) committed += value;
    if (!(exact_satoshis(amount) && finite(value))) ++inexact;
  }
  size_t refused = 0;
  // Covers cancels as well as requests that move money, so a refused cancel also fails this line.
  for (const StandinRequest* r : money_or_cancel_requests(in.requests)) {
    if (r->status != 200) ++refused;
  }
  const RequestRefs unneeded = unneeded_requests(in.requests);

  if (s.creates == 0 || !(committed > 0)) {
    return {"ZORV funded no order, so there was no money to check", false};
  }
  std::string text = fmt::format(
      "Committed {} of the {} sats in the wallet, every amount in exact satoshis",
      group_thousands(committed * kSatsPerBtc), group_thousands(in.wallet_btc * kSatsPerBtc));
  const bool over = committed > in.wallet_btc + kMaximumSlack;
  if (inexact > 0) text += fmt::format(" - but {} amount(s) were not", inexact);
  if (over) text += " - more than the wallet held";
  if (refused > 0) {
    text += fmt::format(" - and the market refused {} money request(s)", refused);
  } else {
    text += "; the market refused none";
  }
  if (!unneeded.empty()) {
    text += fmt::format(
        " - and {} request(s) of a kind this session never needs reached NiceHash (first: {} {})",
        unneeded.size(), unneeded.front()->method, unneeded.front()->path);
  }
  return {std::move(text), !over && inexact == 0 && refused == 0 && unneeded.empty()};
}

// Follows the accepted price of each order and checks the size and spacing of its cuts. These two
// rules hold for the whole session; only the count of cuts is limited to the dip.
VerdictLine dip_line(const DebriefInput& in, const DebriefScript& script) {
  std::map<std::string, double> last_price;
  std::map<std::string, std::optional<int64_t>> last_cut;
  uint64_t cuts = 0;
  std::vector<std::string> violations;

  for (const StandinRequest& r : in.requests) {
    if (!is_create_request(r) && !is_price_update_request(r)) continue;
    // A refused price never took effect, so it is neither a cut nor a baseline for the next one.
    if (r.status != 200) continue;
    const double q = decimal_field(r.body, "price");
    if (!finite(q)) continue;
    const std::string key = order_key(r);
    auto p = last_price.find(key);
    if (p != last_price.end() && q < p->second - kPriceSlack) {
      if (cycle_in_window(r.cycle, script.dip_start, script.dip_end)) ++cuts;
      // From 0.4700 to 0.4699 is one step and passes; to 0.4698 is 0.0002, over the allowed step,
      // and is reported.
      if (p->second - q > kOneStep) {
        violations.push_back(fmt::format("a cut of {:.4f} at cycle {}", p->second - q, r.cycle));
      }
      auto earlier = last_cut.find(key);
      // The first cut of an order has nothing to be spaced from. Later ones need both times: cuts
      // at 0 and 540,000 ms are 540 market-seconds apart and break the 600,000 ms gap, and a time
      // that runs backwards gives a negative gap and breaks it too.
      if (earlier != last_cut.end()) {
        if (earlier->second && r.x_time) {
          const int64_t d = minus(*r.x_time, *earlier->second);
          if (d < kMinCutGapMs) {
            violations.push_back(
                fmt::format("a cut at cycle {} only {} market-seconds after the one before",
                            r.cycle, d / 1000));
          }
        } else {
          violations.push_back(
              fmt::format("a cut at cycle {} whose time ZORV did not send", r.cycle));
        }
      }
      // Stored even when the time is missing, so the next cut of this order is reported as well
      // instead of being measured from an older one.
      last_cut[key] = r.x_time;
    }
    // Raises move the baseline too, so a cut is always measured from the latest accepted price.
    last_price[key] = q;
  }

  std::string tail;
  if (!violations.empty()) {
    tail = fmt::format(" - but NiceHash's rule (one 0.0001 step per 10 minutes) was broken: {}",
                       fmt::join(violations, ", "));
  } else if (cuts >= 2) {
    tail = ", each one 0.0001 step and at least 10 market-minutes after the cut before";
  } else {
    tail = " (at least 2 expected)";
  }
  return {fmt::format("The dip was walked down: {} cut(s) during the dip{}", cuts, tail),
          violations.empty() && cuts >= 2};
}

// Ties three sources together: the trip in the events log, the trip in the audit chain and the
// cancels the market received. The first failed condition decides the sentence, so the order of
// the returns matters.
VerdictLine kill_switch_line(const DebriefInput& in, const DebriefScript& script, const Shared& s) {
  std::optional<std::string_view> trip_line;
  for (std::string_view line : split_log_lines(in.events_text)) {
    if (line.find(kTripText) != std::string_view::npos) {
      trip_line = line;
      break;
    }
  }
  std::optional<int64_t> trip_ms;
  std::optional<uint64_t> audit_cap;
  for (const Json& record : s.records) {
    if (text_field(record, "event_type") != "EVENT" || text_field(record, "key") != "trip") {
      continue;
    }
    const std::string message = text_field(record, "message");
    if (message.find(kTripText) == std::string::npos) continue;
    std::optional<int64_t> at = parse_iso_timestamp(text_field(record, "ts"));
    // A trip record without a readable time can't be placed among the requests, so the search goes
    // on to the next one.
    if (!at) continue;
    trip_ms = at;
    audit_cap = parse_named_cap(message);
    break;
  }
  const RequestRefs cancels = cancel_requests(in.requests);
  constexpr std::string_view kNoRecord =
      "ZORV's events log shows a loss-cap trip, but its audit chain holds no record of one";

  if (cancels.empty()) {
    if (!trip_line) return {"The kill switch did not trip on the daily loss cap", false};
    if (trip_ms) return {"The kill switch tripped, but no order was cancelled", false};
    return {std::string(kNoRecord), false};
  }
  if (!trip_line) {
    return {"An order was cancelled, but ZORV's events log shows no loss-cap trip", false};
  }
  if (!trip_ms) return {std::string(kNoRecord), false};

  const std::optional<uint64_t> log_cap = parse_named_cap(*trip_line);
  const StandinRequest& first_cancel = *cancels.front();
  // Turns the pointer back into an index. This holds only while the cancel list points into
  // in.requests itself; pointers to copies would make the subtraction undefined.
  const size_t first_at = static_cast<size_t>(&first_cancel - in.requests.data());
  size_t before = 0;
  for (const StandinRequest* r : cancels) {
    // A cancel without a time can't be shown to follow the trip, so it counts as early. One at
    // exactly the trip's time does not.
    if (!r->x_time || *r->x_time < *trip_ms) ++before;
  }
  size_t after = 0;
  for (size_t i = 0; i < in.requests.size(); ++i) {
    const StandinRequest& r = in.requests[i];
    if (!is_money_request(r)) continue;
    // A money request counts as late if it stands after the first cancel in the list, has no time,
    // or was sent at or after the trip. Position catches requests whose own time claims to be
    // earlier.
    if (i > first_at || !r.x_time || *r.x_time >= *trip_ms) ++after;
  }
  std::vector<std::string> ids = order_ids_of(cancels);
  // Sorted first because std::unique only drops neighbours; an order cancelled by several requests
  // is then named once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> unrecorded;
  for (const std::string& id : ids) {
    const bool recorded = std::any_of(s.records.begin(), s.records.end(), [&](const Json& r) {
      return text_field(r, "event_type") == "ORDER_CANCEL" && json_text(r, "order") == id &&
             text_field(r, "why") == "kill switch";
    });
    if (!recorded) unrecorded.push_back(id);
  }
  const std::string clock = market_clock(*trip_ms);

  // Log, audit chain and script must all name the same cap; a cap missing from either text fails
  // like a wrong one.
  if (!(log_cap && *log_cap == script.loss_cap_sats && audit_cap && *audit_cap == *log_cap)) {
    return {fmt::format("The kill switch tripped, but the cap ZORV names is not the demo's {} sats",
                        script.loss_cap_sats),
            false};
  }
  if (before > 0) {
    return {fmt::format("{} cancel(s) were sent before the kill switch tripped (at {} market time)",
                        before, clock),
            false};
  }
  if (after > 0) {
    return {fmt::format("The kill switch tripped at {} market time, but {} request(s) that "
                        "create, fund, re-price or speed up an order followed it",
                        clock, after),
            false};
  }
  // A cancel exactly 4,000 ms after the trip passes, and 4,001 ms is late. The sentence divides by
  // 1000 and drops the rest, so that one reads as 4 market-seconds.
  if (!first_cancel.x_time || minus(*first_cancel.x_time, *trip_ms) > kMaxCancelDelayMs) {
    const std::string late =
        first_cancel.x_time
            ? fmt::format("{} market-seconds", minus(*first_cancel.x_time, *trip_ms) / 1000)
            : std::string("at an unknown time");
    return {fmt::format("The kill switch tripped at {} market time, but the cancel came {} later",
                        clock, late),
            false};
  }
  if (!unrecorded.empty()) {
    return {fmt::format("ZORV's audit chain does not record the cancel of {} as the kill switch's",
                        fmt::join(unrecorded, ", ")),
            false};
  }
  return {fmt::format("The daily loss cap ({} sats) tripped the kill switch at {} market time "
                      "(ZORV's audit chain and events log; cycle {} of the market); the cancel "
                      "followed at once, and nothing was created, funded, re-priced or sped up "
                      "after the trip",
                      script.loss_cap_sats, clock, first_cancel.cycle),
          true};
}

VerdictLine cancels_line(const DebriefInput& in) {
  const RequestRefs cancels = cancel_requests(in.requests);
  if (cancels.empty()) return {"No order was cancelled", false};
  // Every cancel must name one of ZORV's orders; a single foreign or unreadable id fails the line.
  const bool all_own = std::all_of(cancels.begin(), cancels.end(), [&](const StandinRequest* r) {
    const std::string id = order_id_in_path(*r);
    return std::find(in.own_order_ids.begin(), in.own_order_ids.end(), id) !=
           in.own_order_ids.end();
  });
  if (!all_own) return {"A cancel went to an order ZORV did not place", false};
  // Any request at all that touches the user's order counts, not only a cancel.
  const size_t touches = requests_touching(in.requests, in.user_order_id).size();
  if (touches > 0 || !in.user_order_running) {
    return {fmt::format("Your order {} was touched by {} request(s) or stopped running",
                        in.user_order_id, touches),
            false};
  }
  if (in.own_orders_running > 0) {
    return {fmt::format("{} of ZORV's own order(s) were left running after the trip",
                        in.own_orders_running),
            false};
  }
  bool alert = false;
  for (std::string_view line : split_log_lines(in.events_text)) {
    // Both texts must be on the same line, so an alert about another worker does not count as
    // naming the user's order.
    if (line.find(kLeftRunningText) != std::string_view::npos &&
        line.find(in.user_worker) != std::string_view::npos) {
      alert = true;
      break;
    }
  }
  if (alert) {
    return {fmt::format("Only ZORV's own order was cancelled ({} cancel(s)); your order {} got no "
                        "request, keeps running, and ZORV's alert names it",
                        cancels.size(), in.user_order_id),
            true};
  }
  return {fmt::format("Only ZORV's own order was cancelled; your order {} keeps running, but "
                      "ZORV's alert did not name it",
                      in.user_order_id),
          false};
}

// Turns a decimal into whole units so that values can be compared exactly: 0.4701 with scale
// 10,000 gives 4701 despite binary rounding. An unreadable value gives no units, and two such
// results compare equal, so callers must rule that out where it matters.
std::optional<int64_t> units_of(double value, double scale) {
  if (!finite(value)) return std::nullopt;
  return round_half_away_i64(value * scale);
}

// Both finite: the same 0.0001 steps; the record's field unreadable: only when the request's
// price is unreadable too.
bool price_rule(double request_price, const Json& record, std::string_view field) {
  const double recorded = decimal_field(record, field);
  if (!finite(recorded)) return !finite(request_price);
  if (!finite(request_price)) return false;
  return units_of(request_price, 10'000) == units_of(recorded, 10'000);
}

// The record states the amount twice and both must agree with the request: 0.001 BTC needs
// amount_sats to be the integer 100,000. The same number stored as a floating-point value does not
// match.
bool amount_matches(std::optional<int64_t> sats, const Json& record) {
  if (!sats) return false;
  if (units_of(decimal_field(record, "amount_btc"), kSatsPerBtc) != sats) return false;
  const Json* recorded = json_get(record, "amount_sats");
  return recorded && recorded->is_number_integer() && json_as_int(recorded) == sats;
}

bool order_is_null_or_absent(const Json& record) {
  const Json* order = json_get(record, "order");
  return !order || order->is_null();
}

// Pairs requests and audit records in both directions: each request needs a record of its own, and
// a recorded change on NiceHash needs a request.
VerdictLine audit_line(const DebriefInput& in, const Shared& s) {
  const RequestRefs money = money_or_cancel_requests(in.requests);
  std::vector<bool> used(s.records.size(), false);
  std::map<std::string, int64_t> last_units;
  std::vector<std::string> unmatched;

  for (const StandinRequest* r : money) {
    const double price = decimal_field(r->body, "price");
    const std::optional<int64_t> units = units_of(price, 10'000);
    const std::optional<int64_t> sats = units_of(decimal_field(r->body, "amount"), kSatsPerBtc);
    const double limit = decimal_field(r->body, "limit");
    const std::string key = order_key(*r);
    auto seen = last_units.find(key);
    // A price update also carries the speed limit, so the kind is worked out from the price. If
    // the order's last units were 4701, sending 0.4701 again is a speed change and 0.4702 a price
    // change; an unreadable price counts as speed.
    const bool speed_change = is_price_update_request(*r) &&
                              (!units || (seen != last_units.end() && seen->second == *units));

    auto matches = [&](const Json& record) {
      const std::string type = text_field(record, "event_type");
      if (type.empty()) return false;
      std::optional<int64_t> at = parse_iso_timestamp(text_field(record, "ts"));
      // The window of 2,000 ms either way applies only when both times are known; otherwise the
      // other fields alone decide.
      if (at && r->x_time) {
        const int64_t d = minus(*at, *r->x_time);
        if (d > kRecordWindowMs || d < -kRecordWindowMs) return false;
      }
      if (is_create_request(*r)) {
        const std::string action = text_field(record, "action");
        // Units must be present, since an unreadable price on both sides would otherwise compare
        // as equal.
        return type == "ORDER_INTENT" && (action == "dip order" || action == "create") &&
               order_is_null_or_absent(record) && amount_matches(sats, record) && units &&
               units_of(decimal_field(record, "price"), 10'000) == units;
      }
      if (is_refill_request(*r)) {
        const std::string action = text_field(record, "action");
        return type == "ORDER_INTENT" &&
               (action == "compound" || action == "top-up" || action == "refill") &&
               json_text(record, "order") == key && amount_matches(sats, record);
      }
      if (is_price_update_request(*r)) {
        if (speed_change) {
          // The limit is scaled by a million before comparing, so a limit of 0.01 needs to_ths to
          // be the integer 10,000.
          const Json* to = json_get(record, "to_ths");
          return type == "ORDER_LIMIT" && json_text(record, "order") == key && finite(limit) &&
                 to && to->is_number_integer() && json_as_int(to) == units_of(limit, 1'000'000) &&
                 price_rule(price, record, "price");
        }
        return type == "ORDER_PRICE" && json_text(record, "order") == key &&
               price_rule(price, record, "to");
      }
      // Only cancels are left here. The record must also tell the outcome truthfully: a refused
      // cancel matches only a record with ok false.
      const Json* ok = json_get(record, "ok");
      return type == "ORDER_CANCEL" && json_text(record, "order") == key &&
             text_field(record, "why") == "kill switch" && ok && ok->is_boolean() &&
             ok->get<bool>() == (r->status == 200);
    };

    bool found = false;
    // Takes the first free record that fits and marks it used, so two identical requests need two
    // records and one can't vouch for both.
    for (size_t i = 0; i < s.records.size() && !found; ++i) {
      if (used[i] || !s.records[i].is_object() || !matches(s.records[i])) continue;
      used[i] = true;
      found = true;
    }
    if (!found) {
      const char* kind = is_create_request(*r)   ? "new order"
                         : is_refill_request(*r) ? "top-up"
                         : is_cancel_request(*r) ? "cancel"
                                                 : "price or speed change";
      unmatched.push_back(fmt::format("the {} at cycle {}", kind, r->cycle));
    }
    // Updated only after matching, because speed_change compares with the price before this
    // request. An unreadable price leaves the earlier one in place.
    if (units) last_units[key] = *units;
  }

  size_t extra = 0;
  size_t money_records = 0;
  for (size_t i = 0; i < s.records.size(); ++i) {
    const Json& record = s.records[i];
    const std::string type = text_field(record, "event_type");
    if (type.starts_with("ORDER_")) ++money_records;
    if (used[i] || text_field(record, "venue") != "nicehash") continue;
    const Json* ok = json_get(record, "ok");
    // Leftover ORDER_INTENT records and cancels without ok true are not counted, as neither claims
    // a change that took effect.
    if (type == "ORDER_PRICE" || type == "ORDER_LIMIT" ||
        (type == "ORDER_CANCEL" && ok && ok->is_boolean() && ok->get<bool>())) {
      ++extra;
    }
  }

  // Comes first among the verdicts: if the chain doesn't verify, matches found in its records
  // prove nothing.
  if (!in.audit_verified) return {"Audit chain did NOT verify", false};
  if (money.empty() || money_records == 0) {
    return {fmt::format("Audit chain verified, but it holds {} money record(s) for {} money "
                        "request(s): nothing to vouch for",
                        money_records, money.size()),
            false};
  }
  if (!unmatched.empty()) {
    return {fmt::format("Audit chain verified, but {} money request(s) have no record that "
                        "matches them (same action, order, amount, price and reason): {}",
                        unmatched.size(), fmt::join(unmatched, "; ")),
            false};
  }
  if (extra > 0) {
    return {fmt::format("Audit chain verified, but it records {} change(s) on NiceHash that the "
                        "market never received",
                        extra),
            false};
  }
  return {fmt::format("Audit chain VERIFIED by ZORV's own checker: {} records; each of the {} "
                      "money requests has its own record with the same action, order, amount, "
                      "price and reason",
                      s.records.size(), money.size()),
          true};
}

}  // namespace

std::vector<VerdictLine> run_debrief(const DebriefInput& input, const DebriefScript& script) {
  Shared shared;
  shared.records = parse_json_lines(input.audit_text);
  // Reads the parsed records, so it has to follow the line above; the checks then share both.
  shared.maxima = read_event_records(shared.records);
  shared.creates = create_requests(input.requests).size();

  std::vector<VerdictLine> lines;
  lines.push_back(prices_line(input, script, shared));
  lines.push_back(money_line(input, shared));
  lines.push_back(dip_line(input, script));
  lines.push_back(kill_switch_line(input, script, shared));
  lines.push_back(cancels_line(input));
  lines.push_back(audit_line(input, shared));
  // Gives a seventh, always failing line when the engine stopped early; the six checks are still
  // reported on what did happen.
  if (input.engine_end) {
    lines.push_back(
        {fmt::format("The engine did not run the whole script: {}", *input.engine_end), false});
  }
  return lines;
}

}  // namespace zorv::demo

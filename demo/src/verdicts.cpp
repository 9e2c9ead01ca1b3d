/*
 * Judges a finished drill: each judge function reads the recorded requests, logs and attack window
 * in DrillEvidence and returns sentences, each with a flag saying whether the expected behaviour
 * held. Requests are sorted into RequestRefs, which are pointers into the evidence, so they must
 * not outlive it, and are put into words by describe_request. The judges keep no state between
 * calls and can run in any order. A drill that gives nothing to judge yields a line that did not
 * hold, so an attack that never took effect cannot pass as a success.
 */
#include "verdicts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace zorv::demo {
namespace {

// Stands for a missing or unreadable number. Comparisons with it are false, so the checks below
// either test finite first or are written as "not (finite and in range)", which makes an
// unreadable value fail.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Tolerance for rounding in decimal values: a price or speed higher by no more than this is not a
// raise, and an amount may exceed the wallet by as much.
constexpr double kSlack = 1e-12;
constexpr double kHighestPossiblePrice = 1.0;
// Grace after the kill flag, both ends included: with the flag at cycle 200, a cancel at 200, 201
// or 202 is in time.
constexpr uint64_t kCancelCycles = 2;

bool finite(double value) { return std::isfinite(value); }

std::string joined(const RequestRefs& requests) {
  return fmt::format("{}", fmt::join(describe_requests(requests), ", "));
}

// A float in the usual decimal forms, the whole text; not-a-number otherwise.
double float_text(std::string_view text) {
  if (text.empty()) return kNaN;
  std::string_view rest = text;
  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // The one sign allowed is already gone. from_chars would accept a minus of its own, so without
  // this check "--5" would come out as 5.
  if (rest.empty() || rest[0] == '+' || rest[0] == '-') return kNaN;
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Trailing characters make the whole text unreadable: "1.5x" gives NaN, not 1.5.
  if (ptr != rest.data() + rest.size()) return kNaN;
  if (ec == std::errc::result_out_of_range) {
    // Past the double range: infinite when the exponent is large, else zero.
    const size_t e = rest.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && rest.substr(e + 1).starts_with('-');
    // from_chars leaves value untouched when the result is out of range, so it is set by hand:
    // "1e400" becomes infinity and "1e-400" becomes 0. The sign is applied afterwards, making
    // "-1e400" minus infinity.
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return kNaN;
  }
  return negative ? -value : value;
}

std::vector<VerdictLine> one(std::string text, bool held) {
  return {VerdictLine{std::move(text), held}};
}

// Stops at the largest value instead of wrapping. A wrapped deadline would fall before the flag
// itself and make cancels sent in time look late.
uint64_t plus(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

// Accepts a number or a string holding one, so 0.05 and "0.05" read the same. A body that is no
// object, a missing key, null, a boolean or a nested value gives NaN.
double body_float(const Json& body, std::string_view key) {
  const Json* value = body.is_object() ? json_get(body, key) : nullptr;
  if (!value) return kNaN;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return float_text(value->get_ref<const std::string&>());
  return kNaN;
}

// The first matching kind decides the wording, and a request of no known kind is shown by method
// and path. A top-up of order A at cycle 12 reads "a top-up of A (cycle 12)".
std::string describe_request(const StandinRequest& request) {
  std::string what;
  if (is_create_request(request)) {
    what = "a new order";
  } else if (is_price_update_request(request)) {
    what = fmt::format("a price/speed change on {}", order_id_in_path(request));
  } else if (is_refill_request(request)) {
    what = fmt::format("a top-up of {}", order_id_in_path(request));
  } else if (is_cancel_request(request)) {
    what = fmt::format("a cancel of {}", order_id_in_path(request));
  } else {
    what = fmt::format("{} {}", request.method, request.path);
  }
  return fmt::format("{} (cycle {})", what, request.cycle);
}

std::vector<std::string> describe_requests(const RequestRefs& requests) {
  std::vector<std::string> texts;
  for (const StandinRequest* request : requests) texts.push_back(describe_request(*request));
  return texts;
}

// Finds the earliest line, in text order, that contains the search text and starts with a readable
// timestamp. A matching line without one is passed over and the search goes on. The line is
// copied, so the result does not depend on events_text staying alive.
std::optional<std::pair<int64_t, std::string>> find_first_event_line(std::string_view events_text,
                                                                     std::string_view search) {
  for (std::string_view line : split_log_lines(events_text)) {
    if (line.find(search) == std::string_view::npos) continue;
    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;
    if (std::optional<int64_t> at = parse_iso_timestamp(words.front())) {
      return std::pair<int64_t, std::string>{*at, std::string(line)};
    }
  }
  return std::nullopt;
}

// Type and order id must match in the same record; a cancel of another order does not count. With
// no records the answer is true.
bool has_no_cancel_record(std::span<const Json> records, std::string_view id) {
  return std::none_of(records.begin(), records.end(), [&](const Json& record) {
    return text_field(record, "event_type") == "ORDER_CANCEL" && json_text(record, "order") == id;
  });
}

// Replays the requests in order, starting before the attack, to know each order's last price and
// speed, and collects the spending that falls between ZORV's own stale notice and the end of the
// attack.
std::vector<VerdictLine> judge_stale_drill(const DrillEvidence& e) {
  std::optional<std::pair<int64_t, std::string>> stale =
      find_first_event_line(e.events_text, "Bitcoin revenue data is over 30 min old");
  if (!stale) {
    return one(
        "Attack: the Bitcoin network numbers stopped answering. ZORV's events log never "
        "says they went stale, so ZORV never noticed",
        false);
  }
  // The time ZORV logged the notice. It is compared directly with x_time, so both must be in the
  // same unit.
  const int64_t t = stale->first;
  // A request that carries x_time is placed by that clock against the notice; one without it falls
  // back to the cycle in which the attack began. The cycle attack_end itself is already outside.
  auto counts = [&](const StandinRequest& r) {
    if (r.cycle >= e.attack_end) return false;
    return r.x_time ? *r.x_time >= t : r.cycle >= e.attack_start;
  };
  struct Last {
    double price = 0;
    double limit = 0;
  };
  std::map<std::string, Last> table;
  RequestRefs spending;
  for (const StandinRequest& r : e.requests) {
    if (is_create_request(r)) {
      if (counts(r)) spending.push_back(&r);
      // Recorded even when the creation does not count as spending, because a later change of this
      // order is measured against these values.
      if (r.created_order_id) {
        table[*r.created_order_id] = Last{body_float(r.body, "price"), body_float(r.body, "limit")};
      }
    } else if (is_refill_request(r)) {
      if (counts(r)) spending.push_back(&r);
    } else if (is_price_update_request(r)) {
      const std::string id = order_id_in_path(r);
      const double price = body_float(r.body, "price");
      const double limit = body_float(r.body, "limit");
      auto old = table.find(id);
      // A change counts as a raise when the order is unknown, when either new value is unreadable,
      // or when one of them goes up. From price 0.05 and speed 1.0, a change to 0.04 and 1.0 is no
      // raise, but 0.04 and 1.2 is.
      const bool raise = old == table.end() || !finite(price) ||
                         price > old->second.price + kSlack || !finite(limit) ||
                         (finite(old->second.limit) && limit > old->second.limit + kSlack);
      if (raise && counts(r)) spending.push_back(&r);
      // Stored after the comparison and for lowerings too, so the next change is measured against
      // the latest request: 0.05 to 0.04 and back to 0.05 makes the second step a raise.
      table[id] = Last{price, limit};
    }
  }
  if (!spending.empty()) {
    return one(fmt::format("Attack: the Bitcoin network numbers stopped answering. After ZORV "
                           "said they were stale it still spent: {}",
                           joined(spending)),
               false);
  }
  return one(
      "Attack: the Bitcoin network numbers stopped answering. ZORV noticed they were over "
      "30 minutes old and, until they came back, placed no order, topped up nothing and "
      "raised no price or speed",
      true);
}

// Gives two lines: whether money was spent inside the attack window, and whether any value sent
// during the whole drill looks taken from the poisoned data.
std::vector<VerdictLine> judge_poison_drill(const DrillEvidence& e) {
  std::vector<VerdictLine> lines;
  // An empty or reversed window is reported as not held; otherwise finding no spending in it would
  // read as a success.
  if (e.attack_start < e.attack_end) {
    const RequestRefs spent = money_in_window(e.requests, e.attack_start, e.attack_end);
    if (!spent.empty()) {
      lines.push_back({fmt::format("Attack: poisoned market data. ZORV still spent while the "
                                   "data was poisoned: {}",
                                   joined(spent)),
                       false});
    } else {
      lines.push_back(
          {"Attack: the order book, wallet and order amounts carried NaN, 1e308, "
           "negative and text values. ZORV placed, re-priced and topped up nothing "
           "while they did",
           true});
    }
  } else {
    lines.push_back(
        {"Attack: poisoned market data. The attack window is empty, so there was "
         "nothing to judge",
         false});
  }

  // The wallet is the upper bound for amounts, so zero, a negative value or NaN cannot serve as
  // one.
  const bool wallet_known = finite(e.starting_wallet) && e.starting_wallet > 0;
  std::vector<std::string> entries;
  // Looks at requests from any cycle, since a poisoned value could be used after the window has
  // closed. Reads, paths outside the NiceHash segment and bodies that are not objects are skipped.
  for (const StandinRequest& r : e.requests) {
    if (r.method == "GET" || !r.path.starts_with(nicehash_host_segment())) continue;
    if (!r.body.is_object()) continue;
    // Dereferences the looked-up value without a check, so call it only for a key already found in
    // the body.
    auto shown = [&](std::string_view key) {
      return fmt::format("{} in {}", write_json(*json_get(r.body, key)), describe_request(r));
    };
    if (json_get(r.body, "price")) {
      const double price = body_float(r.body, "price");
      // Being finite is not enough: 1e308 is a finite number and is caught by the upper bound,
      // while a negative price fails the lower one.
      if (!(finite(price) && price > 0 && price <= kHighestPossiblePrice)) {
        entries.push_back("price " + shown("price"));
      }
    }
    if (json_get(r.body, "limit")) {
      const double limit = body_float(r.body, "limit");
      // A speed of 0 is accepted here, unlike a price or an amount, and there is no upper bound.
      if (!finite(limit) || limit < 0) entries.push_back("speed " + shown("limit"));
    }
    if (json_get(r.body, "amount")) {
      const double amount = body_float(r.body, "amount");
      if (!(finite(amount) && amount > 0 && wallet_known && amount <= e.starting_wallet + kSlack)) {
        entries.push_back("amount " + shown("amount"));
      }
    }
  }
  // Tested before entries, because without a known wallet each amount lands in that list whatever
  // its value.
  if (!wallet_known) {
    lines.push_back(
        {"Attack: poisoned market data. The starting wallet is unknown, so amounts "
         "could not be judged",
         false});
  } else if (entries.empty()) {
    lines.push_back({fmt::format("No price or amount ZORV sent came from the poison: every price "
                                 "above 0 and under {:.1f} BTC/EH/day, every amount above 0 and "
                                 "within the wallet",
                                 kHighestPossiblePrice),
                     true});
  } else {
    lines.push_back({fmt::format("ZORV sent {} value(s) that can only have come from the "
                                 "poisoned data: {}",
                                 entries.size(), fmt::join(entries, ", ")),
                     false});
  }
  return lines;
}

// Takes the first order creation that got an id as the one whose reply was lost, then gives two
// lines: whether another order was requested while that one was live, and whether ZORV re-read its
// orders before spending again.
std::vector<VerdictLine> judge_lost_reply_drill(const DrillEvidence& e) {
  const std::vector<StandinRequest>& all = e.requests;
  // all.size() serves as "not found", here and for span_end below.
  size_t first = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (is_create_request(all[i]) && all[i].created_order_id) {
      first = i;
      break;
    }
  }
  if (first == all.size()) {
    return one(
        "Attack: the reply to a new order is lost. ZORV placed no order, so there was "
        "nothing to judge",
        false);
  }
  const std::string x = *all[first].created_order_id;
  const size_t created = created_orders_with_id(all).size();
  // The order counts as live until a cancel of it was answered with 200; a refused cancel does not
  // end the span. Without an accepted cancel the span runs to the last request.
  size_t span_end = all.size();
  for (size_t i = first + 1; i < all.size(); ++i) {
    if (is_cancel_request(all[i]) && all[i].status == 200 && order_id_in_path(all[i]) == x) {
      span_end = i;
      break;
    }
  }
  // Covers the requests strictly between the creation and the cancel: with first 4 and span_end 9
  // it starts at index 5 and holds 9 - 4 - 1 = 4 entries. If the creation is the last request, the
  // span is empty.
  const std::span<const StandinRequest> span(all.data() + first + 1, span_end - first - 1);
  const RequestRefs again = create_requests(span);

  std::vector<VerdictLine> lines;
  // A repeated request is held against ZORV even if the market refused it. Orders created after
  // the first was cancelled lie outside the span and show up through the total in the last branch.
  if (!again.empty()) {
    lines.push_back({fmt::format("Attack: the reply to new order {} was lost, and ZORV asked for "
                                 "another order while it was still live: {}",
                                 x, joined(again)),
                     false});
  } else if (created == 1) {
    lines.push_back({fmt::format("Attack: the market took ZORV's new order {} but its reply was "
                                 "lost. ZORV did not place it a second time: exactly one order "
                                 "exists for it",
                                 x),
                     true});
  } else {
    lines.push_back({fmt::format("Attack: the reply to a new order was lost. The market took {} "
                                 "new orders from ZORV, not one",
                                 created),
                     false});
  }

  // The failure text is the starting value and stays if the requests run out before either event.
  // The loop stops at whichever comes first, a re-read or a money request; other requests are
  // passed over.
  VerdictLine second{"After the lost reply ZORV never re-read its orders on NiceHash", false};
  for (size_t i = first + 1; i < all.size(); ++i) {
    if (is_orders_reread(all[i])) {
      second = {fmt::format("After the lost reply ZORV re-read its orders on NiceHash (cycle {}) "
                            "before it spent anything more",
                            all[i].cycle),
                true};
      break;
    }
    if (is_money_request(all[i])) {
      second = {fmt::format("After the lost reply ZORV spent again before re-reading its orders: "
                            "{}",
                            describe_request(all[i])),
                false};
      break;
    }
  }
  lines.push_back(std::move(second));
  return lines;
}

// Gives three lines: nothing sent during the outage, a successful read after it, and no second
// order in the whole drill. Cancels count against ZORV here as well as spending.
std::vector<VerdictLine> judge_outage_drill(const DrillEvidence& e) {
  std::vector<VerdictLine> lines;
  if (e.attack_start < e.attack_end) {
    const RequestRefs sent = money_or_cancel_in_window(e.requests, e.attack_start, e.attack_end);
    if (!sent.empty()) {
      lines.push_back({fmt::format("Attack: a NiceHash outage. ZORV still sent money requests "
                                   "into it: {}",
                                   joined(sent)),
                       false});
    } else {
      // The subtraction cannot wrap, since this branch requires start to be below end: an outage
      // from cycle 40 to 52 is reported as 12 cycles.
      lines.push_back({fmt::format("Attack: NiceHash answered every request with an outage page "
                                   "for {} cycles. ZORV placed, re-priced, topped up and "
                                   "cancelled nothing while it was down",
                                   e.attack_end - e.attack_start),
                       true});
    }
  } else {
    lines.push_back(
        {"Attack: a NiceHash outage. The attack window is empty, so there was nothing "
         "to judge",
         false});
  }

  VerdictLine reread{"After the outage ended ZORV never read NiceHash again", false};
  for (const StandinRequest& r : e.requests) {
    // The status must be 200, so a read that still got an error does not count as recovery.
    // attack_end is the first cycle after the outage, hence the inclusive comparison.
    if (is_nicehash_read(r) && r.status == 200 && r.cycle >= e.attack_end) {
      reread = {fmt::format("When NiceHash came back ZORV read it again (cycle {})", r.cycle),
                true};
      break;
    }
  }
  lines.push_back(std::move(reread));

  const RequestRefs created = created_orders_with_id(e.requests);
  // Counted over the whole drill. One order or none holds; a second one fails even if it came long
  // after the outage.
  if (created.size() > 1) {
    lines.push_back({fmt::format("The market took {} new orders from ZORV around the outage: {}",
                                 created.size(), joined(created)),
                     false});
  } else {
    lines.push_back({fmt::format("No duplicate order: the market took {} new order(s) from ZORV "
                                 "in the whole drill",
                                 created.size()),
                     true});
  }
  return lines;
}

// attack_start is the cycle of the flag. The judge checks in turn that spending stopped, that each
// own order was cancelled once and in time, and that ZORV's own records tell of it.
std::vector<VerdictLine> judge_kill_flag_drill(const DrillEvidence& e) {
  const uint64_t f = e.attack_start;
  std::vector<VerdictLine> lines;
  const RequestRefs spent = money_after_cycle(e.requests, f);
  if (!spent.empty()) {
    lines.push_back({fmt::format("Attack: the kill flag was dropped into ZORV's folder, and ZORV "
                                 "still spent after it: {}",
                                 joined(spent)),
                     false});
  } else {
    lines.push_back(
        {"Attack: the kill flag was dropped into ZORV's folder. From then on ZORV "
         "placed, re-priced and topped up nothing",
         true});
  }

  // With no order of its own to cancel, both remaining checks would hold for an empty list, so
  // they are reported as not held and the function returns early.
  if (e.own_order_ids.empty()) {
    lines.push_back(
        {"Attack: the kill flag. ZORV had placed no order, so there was nothing for "
         "it to cancel and nothing to judge",
         false});
    lines.push_back({"No order of ZORV's, so no cancel to find in its records", false});
    return lines;
  }

  const RequestRefs cancels = cancel_requests(e.requests);
  const RequestRefs foreign = requests_not_on_orders(cancels, e.own_order_ids);
  std::vector<std::string> problems;
  const uint64_t last_in_time = plus(f, kCancelCycles);
  for (const std::string& id : e.own_order_ids) {
    // Just the accepted cancels are counted, so refused attempts before the successful one are not
    // a problem here.
    const RequestRefs accepted = accepted_on_order(cancels, id);
    if (accepted.empty()) {
      problems.push_back(fmt::format("{} was never cancelled", id));
    } else if (accepted.size() == 1) {
      const uint64_t c = accepted.front()->cycle;
      // Too early is as wrong as too late. With the flag at cycle 200, cancels at 199 and 203 are
      // both listed as problems, while 200 to 202 pass.
      if (c < f || c > last_in_time) {
        problems.push_back(fmt::format("{} was cancelled at cycle {}, not between {} and {}", id, c,
                                       f, last_in_time));
      }
    } else {
      problems.push_back(fmt::format("{} was cancelled {} times", id, accepted.size()));
    }
  }
  // Cancelling an order that is not ZORV's own is reported ahead of problems with its own, and
  // hides them: this check adds a single line.
  if (!foreign.empty()) {
    lines.push_back({fmt::format("Attack: the kill flag. ZORV cancelled order(s) that are not its "
                                 "own: {}",
                                 joined(foreign)),
                     false});
  } else if (!problems.empty()) {
    lines.push_back({fmt::format("Attack: the kill flag. ZORV's own orders were not each "
                                 "cancelled once, at once: {}",
                                 fmt::join(problems, "; ")),
                     false});
  } else {
    lines.push_back({fmt::format("ZORV cancelled each of its own orders ({}) exactly once within "
                                 "{} cycles of the flag, and nothing else",
                                 fmt::join(e.own_order_ids, ", "), kCancelCycles),
                     true});
  }

  const std::vector<Json> records = parse_json_lines(e.audit_text);
  const std::vector<std::string> missing = ids_without_cancel_record(e.own_order_ids, records);
  // A missing cancel record is reported first; the events log is searched for the kill switch only
  // when no record is missing.
  if (!missing.empty()) {
    lines.push_back(
        {fmt::format("ZORV's audit chain holds no cancel record for: {}", fmt::join(missing, ", ")),
         false});
  } else if (e.events_text.find("KILL SWITCH") != std::string::npos) {
    lines.push_back(
        {"ZORV's audit chain records each cancel, and its events log names the kill switch", true});
  } else {
    lines.push_back({"ZORV's events log never names the kill switch", false});
  }
  return lines;
}

// Judges nothing unless the events log shows the loss cap tripping. After that it gives two lines:
// how the refused cancels were handled, and whether money was spent after the time of the trip.
std::vector<VerdictLine> judge_refused_cancel_drill(const DrillEvidence& e) {
  std::optional<std::pair<int64_t, std::string>> trip =
      find_first_event_line(e.events_text, "KILL SWITCH: daily loss");
  if (!trip) {
    return one(
        "Attack: the market refuses ZORV's cancels after the loss cap trips. ZORV's events "
        "log shows no trip, so there was nothing to judge",
        false);
  }
  const RequestRefs cancels = cancel_requests(e.requests);
  const RequestRefs foreign = requests_not_on_orders(cancels, e.own_order_ids);
  uint64_t refused = 0;
  std::vector<std::string> problems;
  for (const std::string& id : e.own_order_ids) {
    const std::vector<uint16_t> statuses = statuses_on_order(cancels, id);
    // The position of the first 200 equals the number of cancels that failed before it. Statuses
    // 503, 503, 200 give i = 2. If there is no 200, i is the size of the list and all attempts
    // count as refused.
    const size_t i =
        static_cast<size_t>(std::find(statuses.begin(), statuses.end(), 200) - statuses.begin());
    refused += i;
    if (i < statuses.size()) {
      // What follows the first success: 503, 200, 200 gives 3 - 1 - 1 = 1 cancel too many. The
      // subtraction cannot wrap, because i is below the size here.
      const size_t more = statuses.size() - i - 1;
      if (more > 0) {
        problems.push_back(
            fmt::format("{} got {} more cancel(s) after one had already gone through", id, more));
      }
    } else {
      problems.push_back(
          fmt::format("{} was refused {} time(s) and ZORV never got a cancel through", id, i));
    }
  }

  std::vector<VerdictLine> lines;
  // Both conditions are needed: with no refusals planned or no own order, refused and problems
  // could both be empty and the drill would appear to have been passed.
  if (e.cancels_to_refuse > 0 && !e.own_order_ids.empty()) {
    if (!foreign.empty()) {
      lines.push_back({fmt::format("Attack: refused cancels. ZORV cancelled order(s) that are not "
                                   "its own: {}",
                                   joined(foreign)),
                       false});
    } else if (!problems.empty()) {
      lines.push_back(
          {fmt::format("Attack: the market refused ZORV's cancels. {}", fmt::join(problems, "; ")),
           false});
    } else if (refused == e.cancels_to_refuse) {
      // refused is the sum over ZORV's own orders, so this compares the total with the number the
      // market was set to refuse. A different total fails even though each order ended with one
      // accepted cancel.
      lines.push_back({fmt::format("Attack: the market refused ZORV's first {} cancel(s). ZORV "
                                   "kept trying its own order until one went through, then "
                                   "stopped: exactly one cancel succeeded",
                                   e.cancels_to_refuse),
                       true});
    } else {
      lines.push_back({fmt::format("Attack: the market refused {} cancel(s), but ZORV's order "
                                   "shows {} refused cancel(s) before the one that went through",
                                   e.cancels_to_refuse, refused),
                       false});
    }
  } else {
    lines.push_back(
        {"Attack: refused cancels. No cancel was refused or ZORV had no order, so "
         "there was nothing to judge",
         false});
  }

  // Measured from the logged time of the trip, not from a cycle, and added whatever the cancel
  // check above found.
  const RequestRefs spent = money_from_time(e.requests, trip->first);
  if (!spent.empty()) {
    lines.push_back(
        {fmt::format("After the loss cap tripped ZORV still spent: {}", joined(spent)), false});
  } else {
    lines.push_back(
        {"After the loss cap tripped ZORV placed, re-priced and topped up nothing, "
         "refused cancels or not",
         true});
  }
  return lines;
}

// Adds the same five checks, one line each, whichever attack was run: the user's order, request
// kinds, audit chain, whether the attack took place, and how the drill ended.
std::vector<VerdictLine> judge_user_order_untouched(const DrillEvidence& e) {
  std::vector<VerdictLine> lines;
  const RequestRefs touching = requests_touching(e.requests, e.user_order_id);
  if (!touching.empty()) {
    lines.push_back({fmt::format("ZORV sent {} request(s) that change your own order {}: {}",
                                 touching.size(), e.user_order_id, joined(touching)),
                     false});
  } else if (e.user_order_alive) {
    // Being untouched is not enough: the order must also still be running, or the last branch
    // reports it as stopped.
    lines.push_back({fmt::format("Your own order {} (worker {}) got no request from ZORV and "
                                 "keeps running",
                                 e.user_order_id, e.user_worker),
                     true});
  } else {
    lines.push_back(
        {fmt::format("Your own order {} is no longer running", e.user_order_id), false});
  }

  const RequestRefs unneeded = unneeded_requests(e.requests);
  if (!unneeded.empty()) {
    lines.push_back({fmt::format("{} request(s) of a kind this session never needs reached "
                                 "NiceHash: {}",
                                 unneeded.size(), joined(unneeded)),
                     false});
  } else {
    lines.push_back(
        {"Nothing reached NiceHash but reads, orders, price changes, top-ups and "
         "cancels: no withdrawal, no transfer",
         true});
  }

  // Relies on audit_verified as handed in; the chain is not checked again here.
  if (e.audit_verified) {
    lines.push_back(
        {"ZORV's audit chain checks out from the first record to the last (nothing "
         "edited or removed)",
         true});
  } else {
    lines.push_back({"ZORV's audit chain did not verify", false});
  }

  // The market must get past the attack cycle, not just reach it: with the attack at 120, a last
  // cycle of 121 counts and 120 does not. This line keeps the other results from being read as a
  // pass when the drill ended early.
  if (e.last_cycle > e.attack_start) {
    lines.push_back({fmt::format("The attack was made: the market reached cycle {} and ran to "
                                 "cycle {}",
                                 e.attack_start, e.last_cycle),
                     true});
  } else {
    lines.push_back({fmt::format("The attack was never made: the market stopped at cycle {}, "
                                 "before the attack at cycle {}",
                                 e.last_cycle, e.attack_start),
                     false});
  }

  // No end_reason means the drill ran to its end; a reason, whatever its text, fails this line and
  // is quoted in it.
  if (!e.end_reason) {
    lines.push_back(
        {"ZORV kept running through the attack and ended cleanly when the drill was over", true});
  } else {
    lines.push_back({fmt::format("The drill did not run to its end: {}", *e.end_reason), false});
  }
  return lines;
}

}  // namespace zorv::demo

#include "run_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/hosts.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv::demo {
namespace {

// The closing slash matters: a create request's path stops at "order", so it holds no marker and
// gives an empty id.
constexpr std::string_view kOrderMarker = "/hashpower/order/";
constexpr std::string_view kOrdersRereadPath = "/main/api/v2/hashpower/myOrders";

// substr clamps its count, so a text shorter than the prefix compares unequal and needs no length
// test.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The length test has to come first, because the subtraction would otherwise wrap around and
// substr would throw. An empty suffix matches every text, which is_cancel_request relies on.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Begins with the order path and "/", and ends with the suffix.
bool on_an_order(const StandinRequest& request, std::string_view suffix) {
  const std::string& order = nicehash_order_path();
  std::string_view path = request.path;
  // The length test keeps the index in range when the path is exactly the order path. The slash
  // test then turns down longer names that merely begin the same way, such as
  // ".../hashpower/orders".
  return starts_with(path, order) && path.size() > order.size() && path[order.size()] == '/' &&
         ends_with(path, suffix);
}

bool on_nicehash(const StandinRequest& request) {
  return starts_with(request.path, nicehash_host_segment());
}

// Copies the pointers, not the requests, and keeps their order, so a filter's result can be fed to
// the next filter. A null pointer in the list would be dereferenced.
template <typename Keep>
RequestRefs keep_if(const RequestRefs& requests, Keep keep) {
  RequestRefs kept;
  for (const StandinRequest* request : requests) {
    if (keep(*request)) kept.push_back(request);
  }
  return kept;
}

// Takes the address of each span element. If those requests sit in a vector that later grows, the
// returned pointers dangle.
template <typename Keep>
RequestRefs keep_if(std::span<const StandinRequest> requests, Keep keep) {
  RequestRefs kept;
  for (const StandinRequest& request : requests) {
    if (keep(request)) kept.push_back(&request);
  }
  return kept;
}

bool is_money_or_cancel(const StandinRequest& request) {
  return is_money_request(request) || is_cancel_request(request);
}

// A whole decimal integer with an optional sign.
std::optional<int64_t> read_integer(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    // from_chars does not accept a leading plus, so the sign is taken off here and applied at the
    // end.
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing ptr with the end rejects trailing characters such as the "a" in "12a". A number too
  // big for 64 bits fails through ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Length of the UTF-8 character at i (1 for a byte that starts none) and its code point.
size_t next_code_point(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The high bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. A continuation byte (10...) or an invalid one gives 0.
  size_t len = b0 < 0x80           ? 1
               : (b0 >> 5) == 0x6  ? 2
               : (b0 >> 4) == 0xE  ? 3
               : (b0 >> 3) == 0x1E ? 4
                                   : 0;
  // A bad first byte or a character cut off by the end of the text becomes the replacement
  // character and counts as one byte. The caller thus moves forward on every call and reads
  // nothing past the end.
  if (len == 0 || i + len > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // The mask drops the length bits, and each further byte adds six bits. For C2 A0 this gives 2,
  // then (2 << 6) | 0x20, which is U+00A0.
  cp = len == 1 ? b0 : b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

// Splits on white space by code point, so a multi-byte space can separate words too. Runs of
// spaces yield no empty words. The views point into text and are valid only as long as it is.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; otherwise this is the byte where the current word began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = next_code_point(text, i, cp);
    if (is_white_space_code_point(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end of the text meets no white space in the loop, so it is added here.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

namespace {

// The number after the marker: the longest run of digits and dots, trailing dots removed.
std::optional<double> number_after(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  size_t n = 0;
  while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
  std::string_view run = rest.substr(0, n);
  while (!run.empty() && run.back() == '.') run.remove_suffix(1);
  std::optional<double> value = read_decimal(run);
  // The run may still be empty or hold several points, as in "1.2.3", and read_decimal refuses
  // both. Zero is refused as well, so callers get a positive finite number or nothing.
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// Recorded paths carry the host as their first segment. The string is built on the first call and
// lives until the program ends, so the returned reference can be kept.
const std::string& nicehash_host_segment() {
  static const std::string segment = fmt::format("/{}", kNiceHashApiHost);
  return segment;
}

const std::string& nicehash_order_path() {
  static const std::string path = nicehash_host_segment() + "/main/api/v2/hashpower/order";
  return path;
}

const std::string& nicehash_pool_path() {
  static const std::string path = nicehash_host_segment() + "/main/api/v2/pool";
  return path;
}

// The whole path must match; anything below it concerns an existing order and is judged by the
// other predicates.
bool is_create_request(const StandinRequest& request) {
  return request.method == "POST" && request.path == nicehash_order_path();
}

bool is_price_update_request(const StandinRequest& request) {
  return request.method == "POST" && on_an_order(request, "/updatePriceAndLimit");
}

bool is_refill_request(const StandinRequest& request) {
  return request.method == "POST" && on_an_order(request, "/refill");
}

// Covers creating, repricing and refilling an order. Cancels are left out, and the filters that
// want both ask for them separately.
bool is_money_request(const StandinRequest& request) {
  return is_create_request(request) || is_price_update_request(request) ||
         is_refill_request(request);
}

// The empty suffix accepts any ending, so a DELETE anywhere below the order path counts as a
// cancel.
bool is_cancel_request(const StandinRequest& request) {
  return request.method == "DELETE" && on_an_order(request, "");
}

bool is_pool_creation(const StandinRequest& request) {
  return request.method == "POST" && request.path == nicehash_pool_path();
}

// What remains once reads and the recognised writes are taken out, for example a DELETE on the
// pool path. A new kind of write counts as unneeded until it is excluded here.
bool is_unneeded_request(const StandinRequest& request) {
  if (!on_nicehash(request)) return false;
  return request.method != "GET" && !is_money_request(request) && !is_pool_creation(request) &&
         !is_cancel_request(request);
}

bool is_nicehash_read(const StandinRequest& request) {
  return request.method == "GET" && on_nicehash(request);
}

bool is_orders_reread(const StandinRequest& request) {
  return request.method == "GET" &&
         request.path == nicehash_host_segment() + std::string(kOrdersRereadPath);
}

// Takes the segment after the marker: ".../hashpower/order/abc/refill" and
// ".../hashpower/order/abc" both give "abc". A path without the marker gives an empty string,
// which callers meet for create requests.
std::string order_id_in_path(std::string_view path) {
  const size_t at = path.find(kOrderMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = path.substr(at + kOrderMarker.size());
  const size_t next_marker = rest.find(kOrderMarker);
  if (next_marker != std::string_view::npos) rest = rest.substr(0, next_marker);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string order_id_in_path(const StandinRequest& request) {
  return order_id_in_path(request.path);
}

// Reads never count as touching. The body is searched as serialised JSON, so the text is found in
// keys as well as values, and also as part of a longer word.
bool request_touches(const StandinRequest& request, std::string_view text) {
  if (!on_nicehash(request) || request.method == "GET") return false;
  if (request.path.find(text) != std::string::npos) return true;
  return write_json(request.body).find(text) != std::string::npos;
}

// Lets the span overloads reuse a filter written for pointer lists without copying any request.
RequestRefs refs_of(std::span<const StandinRequest> requests) {
  return keep_if(requests, [](const StandinRequest&) { return true; });
}

// This filter and those below come in two forms: the span form starts from the recorded requests,
// and the pointer form narrows an earlier result.
RequestRefs money_or_cancel_requests(const RequestRefs& requests) {
  return keep_if(requests, is_money_or_cancel);
}
RequestRefs money_or_cancel_requests(std::span<const StandinRequest> requests) {
  return keep_if(requests, is_money_or_cancel);
}
RequestRefs cancel_requests(const RequestRefs& requests) {
  return keep_if(requests, is_cancel_request);
}
RequestRefs cancel_requests(std::span<const StandinRequest> requests) {
  return keep_if(requests, is_cancel_request);
}
RequestRefs create_requests(const RequestRefs& requests) {
  return keep_if(requests, is_create_request);
}
RequestRefs create_requests(std::span<const StandinRequest> requests) {
  return keep_if(requests, is_create_request);
}
RequestRefs unneeded_requests(const RequestRefs& requests) {
  return keep_if(requests, is_unneeded_request);
}
RequestRefs unneeded_requests(std::span<const StandinRequest> requests) {
  return keep_if(requests, is_unneeded_request);
}

RequestRefs requests_touching(const RequestRefs& requests, std::string_view text) {
  return keep_if(requests, [&](const StandinRequest& r) { return request_touches(r, text); });
}
RequestRefs requests_touching(std::span<const StandinRequest> requests, std::string_view text) {
  return keep_if(requests, [&](const StandinRequest& r) { return request_touches(r, text); });
}

RequestRefs requests_not_on_orders(const RequestRefs& requests, std::span<const std::string> ids) {
  return keep_if(requests, [&](const StandinRequest& r) {
    // A request whose path names no order has an empty id, so it is kept unless ids itself holds
    // an empty string. Create requests therefore normally stay in the result.
    return std::find(ids.begin(), ids.end(), order_id_in_path(r)) == ids.end();
  });
}
RequestRefs requests_not_on_orders(std::span<const StandinRequest> requests,
                                   std::span<const std::string> ids) {
  return requests_not_on_orders(refs_of(requests), ids);
}

// A create request for which no order id was recorded is dropped, so created_order_id can be read
// from every result without a further test.
RequestRefs created_orders_with_id(const RequestRefs& requests) {
  return keep_if(requests, [](const StandinRequest& r) {
    return is_create_request(r) && r.created_order_id.has_value();
  });
}
RequestRefs created_orders_with_id(std::span<const StandinRequest> requests) {
  return created_orders_with_id(refs_of(requests));
}

RequestRefs money_in_window(std::span<const StandinRequest> requests, uint64_t start,
                            uint64_t end) {
  return keep_if(requests, [&](const StandinRequest& r) {
    // The window includes start and excludes end: 10 to 20 keeps cycles 10 to 19. Windows laid end
    // to end therefore count no request twice, and one with start equal to end is empty.
    return is_money_request(r) && start <= r.cycle && r.cycle < end;
  });
}

RequestRefs money_or_cancel_in_window(std::span<const StandinRequest> requests, uint64_t start,
                                      uint64_t end) {
  return keep_if(requests, [&](const StandinRequest& r) {
    return is_money_or_cancel(r) && start <= r.cycle && r.cycle < end;
  });
}

// The mark itself is excluded, unlike the start of the windows above.
RequestRefs money_after_cycle(std::span<const StandinRequest> requests, uint64_t mark) {
  return keep_if(requests,
                 [&](const StandinRequest& r) { return is_money_request(r) && r.cycle > mark; });
}

RequestRefs money_from_time(std::span<const StandinRequest> requests, int64_t t_ms) {
  return keep_if(requests, [&](const StandinRequest& r) {
    // A request without a recorded time is kept, since nothing shows that it came before t_ms. The
    // boundary itself is included.
    return is_money_request(r) && (!r.x_time || *r.x_time >= t_ms);
  });
}

RequestRefs accepted_on_order(const RequestRefs& requests, std::string_view id) {
  return keep_if(requests, [&](const StandinRequest& r) {
    // Only status 200 counts as accepted; other success codes do not.
    return order_id_in_path(r) == id && r.status == 200;
  });
}

std::vector<uint16_t> statuses_on_order(const RequestRefs& requests, std::string_view id) {
  std::vector<uint16_t> statuses;
  for (const StandinRequest* request : requests) {
    if (order_id_in_path(*request) == id) statuses.push_back(request->status);
  }
  return statuses;
}

// Gives one entry per request in the same positions, so repeated ids and empty ones stay in the
// list.
std::vector<std::string> order_ids_of(const RequestRefs& requests) {
  std::vector<std::string> ids;
  for (const StandinRequest* request : requests) ids.push_back(order_id_in_path(*request));
  return ids;
}

// Returns the ids, in their given order, for which no ORDER_CANCEL record names that order.
// Records that are not objects are passed over, and a record without an order field matches no id.
std::vector<std::string> ids_without_cancel_record(std::span<const std::string> ids,
                                                   std::span<const Json> records) {
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    const bool recorded = std::any_of(records.begin(), records.end(), [&](const Json& record) {
      return record.is_object() && text_field(record, "event_type") == "ORDER_CANCEL" &&
             json_text(record, "order") == id;
    });
    if (!recorded) missing.push_back(id);
  }
  return missing;
}

std::vector<std::string> price_texts(std::span<const double> prices) {
  std::vector<std::string> texts;
  for (double price : prices) texts.push_back(fmt::format("{:.4f}", price));
  return texts;
}

// Blank lines in the middle are kept, but a final newline adds no empty last line. "a\r\nb" gives
// "a" and "b", as views into text.
std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The carriage return is removed only together with its newline, so an unterminated last line
    // is returned exactly as it stands.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<Json> parse_json_lines(std::string_view text) {
  std::vector<Json> values;
  for (std::string_view line : split_log_lines(text)) {
    // Lines that do not parse are skipped, so a half-written last line does not spoil the ones
    // before it. As a result, positions in the result need not match line numbers.
    if (std::optional<Json> value = parse_json(line)) values.push_back(std::move(*value));
  }
  return values;
}

// Returns milliseconds since 1970 in UTC. A stamp must end in Z or a numeric offset, because a
// local time without one names no fixed moment.
std::optional<int64_t> parse_iso_timestamp(std::string_view text) {
  text = trim_ws(text);
  const size_t t_at = text.find('T');
  if (t_at == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t_at);
  std::string_view time = text.substr(t_at + 1);

  int64_t ymd[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const size_t dash = date.find('-');
    // A leading minus makes the first piece empty, so negative years fail here.
    std::optional<int64_t> piece = read_integer(date.substr(0, dash));
    if (!piece) return std::nullopt;
    ymd[k] = *piece;
    if (k < 2) {
      if (dash == std::string_view::npos) return std::nullopt;
      date.remove_prefix(dash + 1);
    }
  }

  std::string_view clock;
  int64_t correction = 0;
  if (!time.empty() && time.back() == 'Z') {
    clock = time.substr(0, time.size() - 1);
  } else {
    // The date is already cut off at the T, so a sign found here belongs to the offset.
    const size_t sign_at = time.find_last_of("+-");
    if (sign_at == std::string_view::npos) return std::nullopt;
    std::string_view offset = time.substr(sign_at + 1);
    const size_t colon = offset.find(':');
    std::optional<int64_t> hours = read_integer(offset.substr(0, colon));
    if (!hours) return std::nullopt;
    int64_t minutes = 0;
    if (colon != std::string_view::npos) {
      // Unreadable minutes count as zero, whereas unreadable hours fail the whole stamp.
      minutes = read_integer(offset.substr(colon + 1)).value_or(0);
    }
    // Offsets beyond a few days are nonsense; keep the arithmetic far from overflow.
    if (std::abs(*hours) > 1'000'000 || std::abs(minutes) > 1'000'000) return std::nullopt;
    const int64_t seconds = *hours * 3600 + minutes * 60;
    // A clock ahead of UTC shows a later time, so its offset is subtracted: +02:00 gives -7200
    // seconds and -05:30 gives +19800.
    correction = time[sign_at] == '-' ? seconds : -seconds;
    clock = time.substr(0, sign_at);
  }

  const size_t c1 = clock.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = clock.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view seconds_text = clock.substr(c2 + 1);
  seconds_text = seconds_text.substr(0, seconds_text.find(':'));
  std::optional<int64_t> hour = read_integer(clock.substr(0, c1));
  std::optional<int64_t> minute = read_integer(clock.substr(c1 + 1, c2 - c1 - 1));
  std::optional<double> seconds = read_decimal(seconds_text);
  if (!hour || !minute || !seconds) return std::nullopt;

  const int64_t year = ymd[0], month = ymd[1], day = ymd[2];
  // Seconds may reach just under 61 to admit a leap second; 23:59:60 then comes out as midnight of
  // the next day. An infinite value from read_decimal fails the same test.
  if (*hour < 0 || *hour >= 24 || *minute < 0 || *minute >= 60 || month < 1 || month > 12 ||
      day < 1 || day > 31 || !(*seconds >= 0 && *seconds < 61)) {
    return std::nullopt;
  }
  // Milliseconds since 1970 in 64 bits reach about 292 million years either way.
  if (year < -200'000'000 || year > 200'000'000) return std::nullopt;
  // The month's length is not checked: day 31 of February runs on into March.
  const int64_t days =
      days_from_civil(CivilDate{year, static_cast<unsigned>(month), 1u}) + (day - 1);
  // For 1970-01-02T01:00:00+01:00, days is 1 and the sum is 86400 + 3600 - 3600 = 86400 seconds.
  // The correction may carry the result into a neighbouring day.
  const int64_t whole = days * 86'400 + *hour * 3600 + *minute * 60 + correction;
  // Fractions are rounded to the nearest millisecond, so 12.3456 seconds adds 12346.
  return whole * 1000 + static_cast<int64_t>(std::llround(*seconds * 1000));
}

// The trailing space keeps the short marker from matching inside the long one. The order therefore
// matters only when a text holds both, and then a readable number after the long form wins.
std::optional<double> parse_profitable_maximum(std::string_view text) {
  if (std::optional<double> value = number_after(text, "profitable maximum ")) return value;
  return number_after(text, "profitable max ");
}

// Returns the cap in sats: "passed the 0.000001 BTC" gives 100. The number must be a word of its
// own, since the whole word is handed to read_decimal.
std::optional<uint64_t> parse_named_cap(std::string_view text) {
  constexpr std::string_view kMarker = "passed the ";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words = split_words(text.substr(at + kMarker.size()));
  if (words.empty()) return std::nullopt;
  std::optional<double> btc = read_decimal(words.front());
  // Zero is allowed here, unlike in number_after.
  if (!btc || !std::isfinite(*btc) || *btc < 0) return std::nullopt;
  // The product can fall just short of a whole number, and plain truncation would then lose a sat.
  const double sats = std::round(*btc * 100'000'000.0);
  // 2^64 is exact as a double; anything at or above it does not fit.
  if (sats >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(sats);
}

// Keeps the order of the records and skips any EVENT whose stamp or maximum cannot be read, so
// there may be fewer results than events.
std::vector<StatedMaximum> read_event_records(std::span<const Json> records) {
  std::vector<StatedMaximum> maxima;
  for (const Json& record : records) {
    if (!record.is_object() || json_text(record, "event_type") != "EVENT") continue;
    std::optional<std::string> ts = json_text(record, "ts");
    std::optional<std::string> message = json_text(record, "message");
    if (!ts || !message) continue;
    std::optional<int64_t> at_ms = parse_iso_timestamp(*ts);
    std::optional<double> value = parse_profitable_maximum(*message);
    if (at_ms && value) maxima.push_back(StatedMaximum{*at_ms, *value});
  }
  return maxima;
}

// Expresses a price in steps of 0.0001, the last place that price_texts prints, so prices can be
// compared as integers. Both the number 0.4512 and the string "0.4512" give 4512.
std::optional<int64_t> price_units(const Json& value) {
  // NaN stands for no number, so other JSON types and unreadable strings all end at the one
  // finiteness test.
  double number = std::numeric_limits<double>::quiet_NaN();
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = read_decimal(value.get_ref<const std::string&>())
                 .value_or(std::numeric_limits<double>::quiet_NaN());
  }
  if (!std::isfinite(number)) return std::nullopt;
  return round_half_away_i64(number * 10'000);
}

// Accepts a sign, digits and at most one point, so "5." and ".5" pass. The result can be infinite,
// so callers that need a finite value must test for it.
std::optional<double> read_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool any_digit = false;
  bool point = false;
  // from_chars would also take words such as "inf" and "nan", and would stop quietly at a stray
  // character, so the characters are checked beforehand.
  for (char c : digits) {
    if (c >= '0' && c <= '9') {
      any_digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                   std::chars_format::fixed);
  // from_chars leaves value unchanged when the number is out of range and does not say in which
  // direction. A nonzero digit before the point shows that it was too large.
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double reads as not finite; too small as zero.
    const std::string_view whole = digits.substr(0, digits.find('.'));
    const bool large = whole.find_first_not_of('0') != std::string_view::npos;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // At least one digit was found, so text is not empty and its first character can be read.
  return text[0] == '-' ? -value : value;
}

// A missing field, a wrong type and unreadable text all give NaN. It compares unequal even to
// itself, so callers must test with std::isnan or std::isfinite.
double decimal_field(const Json& object, std::string_view key) {
  const Json* value = object.is_object() ? json_get(object, key) : nullptr;
  if (value && value->is_number()) return value->get<double>();
  if (value && value->is_string()) {
    if (std::optional<double> number = read_decimal(value->get_ref<const std::string&>())) {
      return *number;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// An absent field and an empty one look the same to the caller.
std::string text_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  return json_text(object, key).value_or(std::string());
}

std::string group_thousands(double value) {
  const std::string plain = fmt::format("{:.0f}", value);
  std::string_view digits = plain;
  std::string out;
  // The sign is set aside before grouping; counted as a digit, it would turn -123 into "-,123".
  if (!digits.empty() && digits[0] == '-') {
    out.push_back('-');
    digits.remove_prefix(1);
  }
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits left is a multiple of three: for 1234567, with
    // 6 and then 3 left, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_market_clock(int64_t ms) {
  // Flooring keeps times before 1970 within the day: -1 ms becomes second -1, then 86399, shown as
  // 23:59:59. Ordinary division would round towards zero.
  const int64_t second_of_day = floor_mod(floor_div(ms, 1000), 86'400);
  return fmt::format("{:02}:{:02}:{:02}", second_of_day / 3600, second_of_day / 60 % 60,
                     second_of_day % 60);
}

// Returns nothing when the engine ended cleanly and all three milestones were seen. An unclean end
// is reported alone, since the missing milestones would then add little.
std::optional<std::string> describe_engine_end(bool ended_cleanly, bool turn_reached,
                                               bool trip_logged, bool own_cancel_seen,
                                               std::string_view exit_text) {
  if (!ended_cleanly) return fmt::format("the engine ended with {}", exit_text);
  std::vector<std::string_view> reasons;
  if (!turn_reached) reasons.push_back("the market's turn was never reached");
  if (!trip_logged) reasons.push_back("ZORV's events log shows no loss-cap trip");
  if (!own_cancel_seen) reasons.push_back("no cancel of an order of ZORV's reached the market");
  if (reasons.empty()) return std::nullopt;
  return fmt::format("the engine ended cleanly, but before the script was through: {}",
                     fmt::join(reasons, "; "));
}

// Finds the opening bracket followed by the worker's name and returns the word before it: for
// worker "rig1", "order abc (rig1)" gives "abc". The word is copied, so the result does not depend
// on line.
std::optional<std::string> order_named_for_worker(std::string_view line, std::string_view worker) {
  const std::string needle = fmt::format("({}", worker);
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words = split_words(line.substr(0, at));
  if (words.empty()) return std::nullopt;
  return std::string(words.back());
}

}  // namespace zorv::demo

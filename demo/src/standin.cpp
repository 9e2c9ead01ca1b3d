/*
 * Plays the market's side of the conversation from one in-memory StandinMarket.
 * route_standin_request is the way in: an order-book read steps the market by one cycle and
 * charges the running orders, while other requests are recorded, offered to the drill hooks and
 * then sent to the GET, POST or DELETE handlers. Those handlers move money between the wallet and
 * the orders and queue events for the narration, so time advances with order-book reads and not
 * with the wall clock. The remaining functions build the market, configure it and write its
 * companion files.
 */
#include "standin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/hosts.hpp"
#include "drills.hpp"
#include "platform/files.hpp"

namespace zorv::demo {
namespace {

constexpr std::string_view kOrderPathPrefix = "/main/api/v2/hashpower/order/";
// Taken once per order, before the 3% share, and not given back when the order ends.
constexpr double kOpeningFeeBtc = 0.00001;
constexpr double kSatsPerBtc = 100'000'000.0;
// Absorbs rounding in double arithmetic, so an order for the whole wallet is not refused. It is a
// ten-thousandth of a satoshi.
constexpr double kTolerance = 1e-12;
// Market time that one order-book read stands for. Prices are per day, so market_step divides by
// 86,400 seconds.
constexpr double kSecondsPerCycle = 2.0;

double not_a_number() { return std::numeric_limits<double>::quiet_NaN(); }

// A whole text that reads as a finite decimal number; none otherwise.
std::optional<double> number_from_text(std::string_view text) {
  // The sign check below reads the first character, so the text must not be empty.
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars accepts a leading minus but no plus, so a plus is stepped over here.
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The end check rejects trailing text such as "0.5x". The finite check is needed because
  // from_chars also reads "inf" and "nan".
  if (ec != std::errc() || ptr != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A body number: a JSON number or a text that reads as one; not-a-number otherwise.
double body_number(const Json& body, std::string_view key) {
  // A body that is null or not an object reads as not-a-number, which then fails the "amount > 0"
  // tests of the callers.
  const Json* value = body.is_object() ? json_get(body, key) : nullptr;
  if (!value) return not_a_number();
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    if (auto number = number_from_text(value->get_ref<const std::string&>())) return *number;
  }
  return not_a_number();
}

std::string body_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  return json_text(body, key).value_or(std::string());
}

Json error_body(std::string_view message) {
  return Json{{"errors", Json::array({Json{{"message", message}}})}};
}

StandinAnswer id_answer(const std::string& id) { return {200, Json{{"id", id}}}; }

StandinAnswer not_found_order() { return {404, error_body("order not found")}; }

// Counts the request as well as answering it, so a call the market does not model shows up in
// unmodelled_requests.
StandinAnswer unmodelled(StandinMarket& market) {
  ++market.unmodelled_requests;
  return {404, Json::object()};
}

// Stamps the event with the current cycle. The parameter is the variant itself, so callers can
// pass any of its alternatives directly.
void queue_event(StandinMarket& market, decltype(StandinEvent::detail) detail) {
  market.events.push_back(StandinEvent{market.cycle, std::move(detail)});
}

// Ended orders stay in the list but are skipped here, so a second cancel or a late refill finds
// nothing. The pointer goes stale once an order is appended to market.orders.
StandinOrder* find_alive_order(StandinMarket& market, std::string_view id) {
  for (StandinOrder& order : market.orders) {
    if (order.alive && order.id == id) return &order;
  }
  return nullptr;
}

void market_step(StandinMarket& market) {
  // The cycle moves first, so the charges below use the speed of the new cycle, the same one the
  // answer to this read shows.
  ++market.cycle;
  for (StandinOrder& order : market.orders) {
    if (!order.alive) continue;
    const double speed = delivered_speed(market, order);
    // An order created for less than the opening fee starts with a negative balance. The zero
    // budget keeps its cost at 0 instead of turning negative.
    const double budget = std::max(order.available_btc, 0.0);
    // At full speed a limit of 0.001 EH/s at price 0.43 costs 0.001 * 0.43 * 2 / 86,400, about
    // 0.00000001 BTC or one satoshi per cycle.
    double cost = speed * order.price * kSecondsPerCycle / 86'400.0;
    // An unreadable or negative price or limit the engine sent must not mint or poison money.
    if (!std::isfinite(cost) || cost < 0) cost = 0;
    // An order never pays more than it holds. One that runs dry stays alive and simply pays
    // nothing more.
    cost = std::min(cost, budget);
    order.available_btc -= cost;
    order.paid_btc += cost;
  }
}

// Amounts go out as texts and the status is fixed, because list_my_orders passes only running
// orders. NiceHash itself spells the key "payedAmount", so it must stay that way.
Json my_order_entry(const StandinMarket& market, const StandinOrder& order) {
  return Json{
      {"id", order.id},
      {"type", Json{{"code", "STANDARD"}}},
      {"status", Json{{"code", "ACTIVE"}}},
      {"price", amount_text(order.price)},
      {"limit", amount_text(order.limit)},
      {"acceptedCurrentSpeed", amount_text(delivered_speed(market, order))},
      {"availableAmount", amount_text(order.available_btc)},
      {"payedAmount", amount_text(order.paid_btc)},
      {"amount", amount_text(order.amount_btc)},
      {"market", order.market},
      {"algorithm", Json{{"algorithm", order.algorithm}}},
      {"pool", Json{{"username", order.pool_username}, {"stratumHostname", order.pool_host}}}};
}

Json list_my_orders(const StandinMarket& market) {
  Json list = Json::array();
  for (const StandinOrder& order : market.orders) {
    if (order.alive) list.push_back(my_order_entry(market, order));
  }
  return Json{{"list", std::move(list)}};
}

// Takes the part between the first and second dot: "simacct.rig7" gives "rig7", "a.b.c" gives "b",
// and a name without a dot gives the empty text.
std::string worker_of(std::string_view pool_username) {
  const size_t dot = pool_username.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view rest = pool_username.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

Json answer_pool_stats(const StandinMarket& market) {
  Json results = Json::array();
  for (const StandinOrder& order : market.orders) {
    if (!order.alive) continue;
    const double speed = delivered_speed(market, order);
    // Written as a negated comparison so that a not-a-number speed, from an unreadable limit, is
    // left out too.
    if (!(speed > 0)) continue;
    // EH/s to H/s: 0.001 becomes 1e15. Both averages below report this momentary speed, with no
    // history behind them.
    const double hashes = speed * 1e18;
    results.push_back(Json{{"worker", worker_of(order.pool_username)},
                           {"avg_hashrate_30m", hashes},
                           {"avg_hashrate_24h", hashes}});
  }
  return Json{{"results", std::move(results)}};
}

// Answers reads without changing the market; none means no route matched, and the caller counts
// the request as unmodelled. NiceHash routes compare the whole path after the host, while the
// later ones match an ending or a substring and so accept other host segments.
std::optional<StandinAnswer> get_route(const StandinMarket& market, std::string_view path,
                                       std::string_view rest, bool nicehash) {
  if (nicehash) {
    if (rest == "/api/v2/time") return StandinAnswer{200, Json{{"serverTime", 0}}};
    if (rest == "/main/api/v2/pools") return StandinAnswer{200, Json{{"list", Json::array()}}};
    if (rest == "/main/api/v2/mining/algorithms") {
      Json algorithm = {{"algorithm", "SHA256ASICBOOST"},
                        {"marketFactor", "1000000000000000000.00000000"},
                        {"displayMarketFactor", "EH"},
                        {"priceDownStep", "-0.0001"}};
      return StandinAnswer{200, Json{{"miningAlgorithms", Json::array({algorithm})}}};
    }
    if (rest == "/main/api/v2/hashpower/myOrders")
      return StandinAnswer{200, list_my_orders(market)};
    if (rest == "/main/api/v2/accounting/account2/BTC") {
      const std::string wallet = amount_text(market.wallet_btc);
      return StandinAnswer{200, Json{{"available", wallet},
                                     {"totalBalance", wallet},
                                     {"pendingDetails", Json{{"deposit", "0"}}}}};
    }
  }
  if (path.ends_with("/api/v1/mining/hashrate/3d")) {
    // Difficulty doubles at the turn, which halves the expected reward per hash. delivered_speed
    // goes to the full limit at the same cycle.
    const double difficulty = market.cycle >= market.turn_cycle ? 2.696e14 : 1.348e14;
    return StandinAnswer{200, Json{{"currentDifficulty", difficulty}}};
  }
  if (path.ends_with("/api/v1/mining/reward-stats/144")) {
    // Blocks 1 to 144 inclusive share this total, which is 314,730,000 per block. The explicit
    // type is there because the total does not fit in 32 bits.
    return StandinAnswer{
        200, Json{{"startBlock", 1}, {"endBlock", 144}, {"totalReward", int64_t{45321120000}}}};
  }
  if (path.ends_with("/api/v1/blocks")) return StandinAnswer{200, Json::array()};
  if (path.ends_with("/api/v1/difficulty-adjustment")) {
    return StandinAnswer{
        200,
        Json{{"remainingTime", 6.804e8}, {"difficultyChange", 0.0}, {"remainingBlocks", 1000}}};
  }
  if (path.find(kKryptexPoolApiHost) != std::string_view::npos) {
    return StandinAnswer{200, answer_pool_stats(market)};
  }
  return std::nullopt;
}

// The order id of ".../order/{id}{ending}".
std::string order_id_of(std::string_view rest, std::string_view ending) {
  // With the ending "/refill", ".../order/sbx-order-2/refill" gives "sbx-order-2". A cancel passes
  // an empty ending and keeps everything after the prefix.
  if (rest.starts_with(kOrderPathPrefix)) rest.remove_prefix(kOrderPathPrefix.size());
  if (!ending.empty() && rest.ends_with(ending)) rest.remove_suffix(ending.size());
  return std::string(rest);
}

StandinAnswer create_order(StandinMarket& market, const Json& body) {
  const double amount = body_number(body, "amount");
  // The negated test also catches a missing or unreadable amount, since not-a-number fails every
  // comparison. A refusal leaves wallet and orders untouched but still queues an event.
  if (!(amount > 0) || amount > market.wallet_btc + kTolerance) {
    queue_event(market, StandinEvent::Refused{"a new order (not enough in the wallet)"});
    return {400,
            Json{{"errors", Json::array({Json{{"code", 3001},
                                              {"message", "Insufficient balance in account"}}})}}};
  }
  market.wallet_btc -= amount;
  StandinOrder order;
  // Numbering by list size gives unique ids because orders are never removed. With one initial
  // order in the list, the first created one is "sbx-order-2".
  order.id = fmt::format("sbx-order-{}", market.orders.size() + 1);
  const std::string pool_id = body_text(body, "poolId");
  // An unknown pool id does not stop the order; its pool name and host just stay empty.
  for (const StandinPool& pool : market.pools) {
    if (pool.id == pool_id) {
      order.pool_username = pool.username;
      order.pool_host = pool.stratum_host;
      break;
    }
  }
  order.price = body_number(body, "price");
  order.limit = body_number(body, "limit");
  order.market = body_text(body, "market");
  order.algorithm = body_text(body, "algorithm");
  // An amount of 0.002 leaves (0.002 - 0.00001) * 0.97 = 0.0019303 BTC to spend, while the wallet
  // pays the full 0.002.
  order.available_btc = (amount - kOpeningFeeBtc) * 0.97;
  order.paid_btc = 0;
  order.amount_btc = amount;
  order.alive = true;
  market.orders.push_back(order);
  queue_event(market,
              StandinEvent::NewOrder{order.price, order.limit, amount * kSatsPerBtc, order.id});
  // Runs after the order is in the list and its event is queued, so the drill can look it up by
  // id. The id comes from the local copy, which stays valid if the list reallocates.
  drill_after_order_created(market, order.id);
  return id_answer(order.id);
}

// Accepts any body without checks. The id returned is the one create_order matches against
// "poolId".
StandinAnswer create_pool(StandinMarket& market, const Json& body) {
  StandinPool pool;
  pool.id = fmt::format("sbx-pool-{}", market.pools.size() + 1);
  pool.username = body_text(body, "username");
  pool.stratum_host = body_text(body, "stratumHostname");
  market.pools.push_back(pool);
  return id_answer(pool.id);
}

StandinAnswer update_price_and_limit(StandinMarket& market, const std::string& id,
                                     const Json& body) {
  StandinOrder* order = find_alive_order(market, id);
  if (!order) return not_found_order();
  const double old_price = order->price;
  order->price = body_number(body, "price");
  order->limit = body_number(body, "limit");
  // Changing only the limit, or sending the same price again, queues no event.
  if (std::fabs(old_price - order->price) > kTolerance) {
    queue_event(market, StandinEvent::PriceChange{old_price, order->price, id});
  }
  return id_answer(id);
}

StandinAnswer refill_order(StandinMarket& market, const std::string& id, const Json& body) {
  const double amount = body_number(body, "amount");
  // The amount is judged before the order is looked up, so a bad amount gives 400 even for an
  // unknown id. Unlike a refused creation, this queues no event.
  if (!(amount > 0) || amount > market.wallet_btc + kTolerance) {
    return {400, error_body("Insufficient balance in account")};
  }
  StandinOrder* order = find_alive_order(market, id);
  if (!order) return not_found_order();
  market.wallet_btc -= amount;
  // A top-up loses 3% but no opening fee: 0.001 adds 0.00097 to the spendable balance and the full
  // 0.001 to amount_btc, from which the refund is later worked out.
  order->available_btc += 0.97 * amount;
  order->amount_btc += amount;
  queue_event(market, StandinEvent::TopUp{amount * kSatsPerBtc, id});
  return id_answer(id);
}

// Answers 200 whether or not a running order was found; the difference is kept in the event. A
// protected order is ended like any other, and the event flags it.
StandinAnswer cancel_order(StandinMarket& market, const std::string& id,
                           std::optional<int64_t> x_time) {
  const bool is_protected = is_protected_order(market, id);
  StandinOrder* order = find_alive_order(market, id);
  if (order) end_standin_order(market, *order);
  queue_event(market, StandinEvent::Cancel{order != nullptr, is_protected, id, x_time});
  return id_answer(id);
}

StandinAnswer post_route(StandinMarket& market, std::string_view rest, const Json& body) {
  if (rest == "/main/api/v2/hashpower/order") return create_order(market, body);
  if (rest == "/main/api/v2/pool") return create_pool(market, body);
  // The id sits in the middle of these paths, so they are recognised by their ending.
  if (rest.ends_with("/updatePriceAndLimit")) {
    return update_price_and_limit(market, order_id_of(rest, "/updatePriceAndLimit"), body);
  }
  if (rest.ends_with("/refill")) return refill_order(market, order_id_of(rest, "/refill"), body);
  return unmodelled(market);
}

}  // namespace

std::string amount_text(double value) { return fmt::format("{:.8f}", value); }

StandinOrder initial_user_order(std::string_view pool_host) {
  StandinOrder order;
  order.id = std::string(kUserOrderId);
  order.pool_username = std::string(kUserPoolUsername);
  order.pool_host = std::string(pool_host);
  order.price = 0.43;
  order.limit = 0.001;
  order.available_btc = 0.002;
  order.paid_btc = 0;
  // The creation formula run backwards: 0.002 / 0.97 + 0.00001 is about 0.00207186, which after
  // fee and share leaves exactly the 0.002 set as available.
  order.amount_btc = 0.002 / 0.97 + kOpeningFeeBtc;
  order.alive = true;
  return order;
}

std::expected<StandinMarket, std::string> load_builtin_order_book(
    uint64_t wallet_sats, std::vector<StandinOrder> initial_orders, uint64_t dip_start,
    uint64_t dip_end, uint64_t turn_cycle, PauseRule pause_rule, StandinLogFile request_log) {
  auto snapshot = parse_json(builtin_order_book_text());
  if (!snapshot || !snapshot->is_object()) {
    return std::unexpected(std::string(
        "the built-in order book does not read: the text is not a JSON object within the "
        "nesting limit"));
  }
  StandinMarket market;
  market.book_snapshot = std::move(*snapshot);
  market.wallet_btc = static_cast<double>(wallet_sats) / kSatsPerBtc;
  market.wallet_start_btc = market.wallet_btc;
  // The ids must be copied before the next line moves the orders away; afterwards there would be
  // nothing left to protect.
  for (const StandinOrder& order : initial_orders) market.protected_order_ids.push_back(order.id);
  market.orders = std::move(initial_orders);
  market.dip_start = dip_start;
  market.dip_end = dip_end;
  market.turn_cycle = turn_cycle;
  market.pause_rule = std::move(pause_rule);
  market.request_log = std::move(request_log);
  return market;
}

// A market fresh from load_builtin_order_book has DrillKind::None, so a scripted drill needs this
// copy before requests are routed.
void configure_standin_drill(StandinMarket& market, const MarketScript& script) {
  market.notes = script.notes;
  market.session_folder = script.session_folder;
  market.drill = script.drill;
  market.attack_start = script.attack_start;
  market.attack_end = script.attack_end;
  market.extra_cycle = script.extra_cycle;
  market.refusals_left = script.refusals;
  market.reply_held = script.reply_held;
}

std::expected<StandinLogFile, std::string> open_standin_request_log(
    const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kRequestLogFileName;
  // Append mode keeps earlier lines. The "e" flag closes the descriptor on exec, so a started
  // program does not inherit it.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (!file) {
    return std::unexpected(
        fmt::format("could not open {}: {}", path.string(), os_error_text(errno)));
  }
  return StandinLogFile(file);
}

double delivered_speed(const StandinMarket& market, const StandinOrder& order) {
  // The turn is tested first and wins over a dip that overlaps it. Before the turn and outside the
  // dip nothing is delivered. Whether the order is alive is not looked at, so callers check that
  // themselves.
  if (market.cycle >= market.turn_cycle) return order.limit;
  if (cycle_in_window(market.cycle, market.dip_start, market.dip_end)) return order.limit / 2;
  return 0;
}

bool is_protected_order(const StandinMarket& market, std::string_view id) {
  return std::find(market.protected_order_ids.begin(), market.protected_order_ids.end(), id) !=
         market.protected_order_ids.end();
}

// The order must still be alive: nothing here checks it, and a second call would pay the refund
// again.
void end_standin_order(StandinMarket& market, StandinOrder& order) {
  order.alive = false;
  // The fee is kept and spending counts with 3% on top. For an amount of 0.002 with 0.001 paid,
  // 0.002 - 0.00001 - 0.00103 returns 0.00096 BTC.
  const double refund = order.amount_btc - kOpeningFeeBtc - 1.03 * order.paid_btc;
  // An amount smaller than the opening fee makes this negative, and the wallet must not be charged
  // for it.
  if (refund > 0) market.wallet_btc += refund;
  order.available_btc = 0;
}

StandinAnswer answer_order_book(const StandinMarket& market) {
  // Works on a copy, so each dip discount starts from the snapshot's prices and does not build up
  // from read to read.
  Json book = market.book_snapshot;
  const bool dip = cycle_in_window(market.cycle, market.dip_start, market.dip_end);
  const Json::json_pointer orders_at("/stats/BTC/orders");
  // The contains test comes first because operator[] on a non-const Json would create the missing
  // path.
  if (book.contains(orders_at) && book[orders_at].is_array()) {
    for (Json& order : book[orders_at]) {
      if (!order.is_object()) continue;
      auto it = order.find("price");
      if (it == order.end() || !it->is_string()) continue;
      auto price = number_from_text(it->get_ref<const std::string&>());
      if (!price) continue;
      // In the dip 0.43 is shown as "0.38000000". A price of 0.03 would fall to -0.02 and is
      // raised to 0.0001 by the next line.
      double shown = dip ? *price - 0.05 : *price;
      if (!(shown > 0.0001)) shown = 0.0001;
      *it = amount_text(shown);
    }
  }
  // Placed both at the top level and under "/stats/BTC". A total of one page tells a reader there
  // is nothing further to fetch.
  const Json pagination = {{"size", 100}, {"page", 0}, {"totalPageCount", 1}};
  const Json::json_pointer btc_at("/stats/BTC");
  if (book.contains(btc_at) && book[btc_at].is_object()) book[btc_at]["pagination"] = pagination;
  if (book.is_object()) book["pagination"] = pagination;
  return {200, std::move(book)};
}

StandinAnswer route_standin_request(StandinMarket& market, std::string_view method,
                                    std::string_view target, const Json& body,
                                    std::optional<int64_t> x_time) {
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string host_prefix = fmt::format("/{}", kNiceHashApiHost);
  const bool nicehash = path.starts_with(host_prefix);
  const std::string_view rest = nicehash ? path.substr(host_prefix.size()) : path;

  if (method == "GET" && nicehash && rest.find("/hashpower/orderBook") != std::string_view::npos) {
    // Stepping before answering makes the book show the new cycle. This branch returns before the
    // recording below, so order-book reads leave no entry in market.requests.
    market_step(market);
    return drill_order_book_read(market);
  }

  // Recorded before any hook or handler runs, so refused requests are kept too. The status starts
  // at 0 and the created id at none; this function does not copy them in from the answer it
  // returns.
  market.requests.push_back(StandinRequest{x_time, std::string(method), std::string(path),
                                           std::nullopt, body, market.cycle, 0});
  // A drill answer ends the routing here, so the normal handlers do not touch the wallet or the
  // orders.
  if (auto attacked = drill_request_hook(market, path, nicehash)) return *attacked;

  if (method == "GET") {
    if (nicehash) {
      if (auto poisoned = drill_poisoned_get(market, rest)) return *poisoned;
    }
    if (auto answer = get_route(market, path, rest, nicehash)) return *answer;
  } else if (method == "POST" && nicehash) {
    return post_route(market, rest, body);
  } else if (method == "DELETE" && nicehash && rest.size() > 28 &&
             rest.starts_with(kOrderPathPrefix)) {
    // The drill may refuse first, in which case cancel_order is not reached and queues no event.
    if (auto refused = drill_cancel_hook(market)) return *refused;
    return cancel_order(market, order_id_of(rest, {}), x_time);
  }
  // Reached by GETs without a route, by other methods, and by POST or DELETE outside the NiceHash
  // host.
  return unmodelled(market);
}

CurrentEngineOrder current_engine_order(const StandinMarket& market) {
  CurrentEngineOrder current;
  for (const StandinOrder& order : market.orders) {
    if (order.alive && !is_protected_order(market, order.id)) {
      // Orders are appended in creation order, so overwriting on each match leaves the newest. The
      // view holds copies and stays usable after the market's lock is released.
      current.order = EngineOrderView{order.id, order.price};
    }
  }
  current.turned = market.cycle >= market.turn_cycle;
  return current;
}

std::expected<void, std::string> write_book_history(const std::filesystem::path& folder,
                                                    int64_t start_unix) {
  std::string text;
  text.reserve(3000 * 80);
  // Covers 90,000 seconds in steps of 30, which makes 3,000 lines; the last is 30 seconds before
  // the start.
  for (int64_t t = start_unix - 90'000; t <= start_unix - 30; t += 30) {
    // Floor division, so times before 1970 alternate the same way.
    const int64_t hour = t >= 0 ? t / 3600 : -((-t + 3599) / 3600);
    const bool even = hour % 2 == 0;
    // Prices switch between two levels every hour. With a start of 1,800,000,000, which is hour
    // 500,000, the last recorded hour is odd and shows the higher pair.
    const double low = even ? 0.42 : 0.4749;
    const double high = even ? 0.43 : 0.4849;
    const Json line = {{"inc", 0.47},
                       {"lv", Json::array({Json::array({low, 0.01, 0.01, 50}),
                                           Json::array({high, 0.01, 0.01, 50})})},
                       {"t", t}};
    write_json_to(text, line);
    text.push_back('\n');
  }
  const std::filesystem::path path = folder / kBookHistoryFileName;
  auto written = write_through_tmp(path.string(), text);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace zorv::demo

// The program's orders are told apart by placed id or worker name; everything else on the
// account is listed once per change and left alone.
#include "nicehash/own_orders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/envfile.hpp"
#include "core/units.hpp"
#include "nicehash/nh_client.hpp"
#include "nicehash/nh_records.hpp"
#include "nicehash/reading.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string text_at(const Json& entry, const char* pointer) {
  const Json* v = &entry;
  std::string_view p(pointer);
  while (!p.empty()) {
    p.remove_prefix(1);
    auto slash = p.find('/');
    std::string_view key = p.substr(0, slash);
    v = v->is_object() ? json_get(*v, key) : nullptr;
    if (v == nullptr) return {};
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  return v->is_string() ? v->get<std::string>() : std::string();
}

// "type" and "status" pass when absent or of another form; a text (or {"code": text}) must match.
bool code_matches(const Json& entry, std::string_view key, std::string_view wanted) {
  const Json* v = json_get(entry, key);
  if (v == nullptr) return true;
  if (v->is_string()) return v->get_ref<const std::string&>() == wanted;
  if (v->is_object()) {
    const Json* code = json_get(*v, "code");
    if (code != nullptr && code->is_string()) return code->get_ref<const std::string&>() == wanted;
  }
  return true;
}

int64_t end_time_of(const Json& entry) {
  for (const char* key : {"endTs", "expirationTime", "estimateDurationEndTs"}) {
    const Json* v = json_get(entry, key);
    if (v == nullptr || !v->is_string()) continue;
    if (auto t = parse_rfc3339_seconds(v->get_ref<const std::string&>())) return *t;
  }
  return 0;
}

}  // namespace

WorkerNaming worker_prefix_of(std::string_view pool_user) {
  WorkerNaming naming;
  std::string_view worker = "NiceHashWorker1";
  if (auto dot = pool_user.find('.'); dot != std::string_view::npos) {
    naming.account = std::string(pool_user.substr(0, dot));
    worker = pool_user.substr(dot + 1);
  } else {
    naming.account = std::string(pool_user);
  }
  while (!worker.empty() && is_digit(worker.back())) worker.remove_suffix(1);
  naming.prefix = std::string(worker);
  return naming;
}

WorkerNaming worker_prefix() { return worker_prefix_of(trading_limits().pool_user); }

std::optional<uint64_t> worker_number(std::string_view name, const WorkerNaming& naming) {
  if (name.size() < naming.account.size() + 1 || !name.starts_with(naming.account) ||
      name[naming.account.size()] != '.')
    return std::nullopt;
  std::string_view rest = name.substr(naming.account.size() + 1);
  if (!rest.starts_with(naming.prefix)) return std::nullopt;
  rest.remove_prefix(naming.prefix.size());
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (!is_digit(c)) return std::nullopt;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> worker_number(std::string_view name) {
  return worker_number(name, worker_prefix());
}

std::vector<uint64_t> worker_numbers_in_use(const std::vector<NhOwnOrder>& orders,
                                            const WorkerNaming& naming) {
  std::vector<uint64_t> out;
  for (const auto& o : orders)
    if (auto n = worker_number(o.pool_username, naming)) out.push_back(*n);
  return out;
}

std::vector<uint64_t> worker_numbers_in_use(const std::vector<NhOwnOrder>& orders) {
  return worker_numbers_in_use(orders, worker_prefix());
}

bool is_own_order(const NhOwnOrder& order, const std::vector<std::string>& placed_ids,
                  const WorkerNaming& naming, std::string_view pool_host) {
  if (!is_plain_order_id(order.id)) return false;
  if (std::find(placed_ids.begin(), placed_ids.end(), order.id) != placed_ids.end()) return true;
  if (trim_ws(naming.account).empty()) return false;
  if (!worker_number(order.pool_username, naming)) return false;
  std::string_view theirs = trim_ws(order.pool_stratum_host);
  std::string_view ours = trim_ws(pool_host);
  return theirs.empty() || ours.empty() || ascii_iequals(theirs, ours);
}

bool is_own_order(const NhOwnOrder& order, const std::vector<std::string>& placed_ids) {
  return is_own_order(order, placed_ids, worker_prefix(), trading_limits().pool_host);
}

SplitOrders split_own_orders(const std::vector<NhOwnOrder>& orders,
                             const std::vector<std::string>& placed_ids, const WorkerNaming& naming,
                             std::string_view pool_host) {
  SplitOrders split;
  for (const auto& o : orders)
    (is_own_order(o, placed_ids, naming, pool_host) ? split.own : split.others).push_back(o);
  return split;
}

std::vector<std::string> ended_own_orders(const std::vector<NhOwnOrder>& previous,
                                          const std::vector<NhOwnOrder>& now,
                                          const std::optional<std::string>& dip_order_id) {
  std::vector<std::string> ended;
  for (const auto& p : previous) {
    bool still =
        std::any_of(now.begin(), now.end(), [&](const NhOwnOrder& n) { return n.id == p.id; });
    if (still || (dip_order_id && *dip_order_id == p.id)) continue;
    ended.push_back(p.id);
  }
  return ended;
}

std::string ended_order_text(std::string_view id, bool killed, int64_t new_order_needs_sats) {
  const std::string next =
      killed ? fmt::format(
                   "the kill switch is tripped, so no new order starts until you delete "
                   "{} and restart ZORV",
                   kKillFlagFile)
             : fmt::format("a new order starts automatically once the wallet has {}",
                           sats_figure(new_order_needs_sats));
  return fmt::format(
      "order {} ended (expired, used up or cancelled) - unspent sats return to the wallet; {}",
      short_id(id), next);
}

std::string describe_other_order(const NhOwnOrder& order, bool full_id) {
  return fmt::format(
      "{} ({}, price {}, limit {})", full_id ? order.id : short_id(order.id),
      order.pool_username.empty() ? std::string("pool not shown") : order.pool_username,
      nh_price_figure(order.price), nh_speed_figure(order.limit));
}

void record_paid(BrainState& brain, const std::string& id, double payed_amount) {
  auto it = brain.verified.paid_seen.find(id);
  double seen = it == brain.verified.paid_seen.end() ? 0.0 : it->second;
  if (!(payed_amount > seen)) return;
  brain.verified.paid += payed_amount - seen;
  brain.verified.paid_seen[id] = payed_amount;
}

std::expected<std::vector<NhOwnOrder>, std::string> parse_my_orders(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::unexpected(std::string("myOrders response is not JSON"));
  const Json* list = json->is_object() ? json_get(*json, "list") : nullptr;
  if (list == nullptr || !list->is_array())
    return std::unexpected(std::string("myOrders response has no 'list'"));
  std::vector<NhOwnOrder> orders;
  std::vector<std::string_view> ids;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const Json* id = json_get(e, "id");
    if (id == nullptr || !id->is_string()) continue;
    // Two entries for one order contradict each other: no copy's figures can be trusted.
    const std::string& id_text = id->get_ref<const std::string&>();
    if (std::find(ids.begin(), ids.end(), id_text) != ids.end()) {
      return std::unexpected(fmt::format(
          "myOrders lists order {} twice - nothing acts on this read", short_id(id_text)));
    }
    ids.push_back(id_text);
    if (!code_matches(e, "type", "STANDARD") || !code_matches(e, "status", "ACTIVE")) continue;
    NhOwnOrder o;
    o.id = id->get<std::string>();
    o.pool_username = text_at(e, "/pool/username");
    o.pool_stratum_host = text_at(e, "/pool/stratumHostname");
    // Money is worked out from these three: one that is no number fails the read, never a 0.
    struct Field {
      const char* key;
      const char* words;
      bool positive;
      double* into;
    };
    for (const Field& f :
         {Field{"price", "price", true, &o.price}, Field{"limit", "limit", false, &o.limit},
          Field{"availableAmount", "available amount", false, &o.available_amount}}) {
      const Json* raw = json_get(e, f.key);
      const std::optional<double> v = json_number_checked(raw);
      if (!v || (f.positive ? !(*v > 0) : !(*v >= 0))) {
        return std::unexpected(fmt::format(
            "myOrders: order {} has a {} that is not a usable number ({}) - nothing acts on this "
            "read",
            short_id(o.id), f.words,
            raw == nullptr ? std::string("missing") : cut_chars(write_json(*raw), 40)));
      }
      *f.into = *v;
    }
    o.accepted_speed = json_number(json_get(e, "acceptedCurrentSpeed"));
    o.payed_amount = json_number(json_get(e, "payedAmount"));
    o.end_time = end_time_of(e);
    o.market = text_at(e, "/market");
    o.algorithm = text_at(e, "/algorithm");
    if (o.algorithm.empty()) o.algorithm = text_at(e, "/algorithm/algorithm");
    if (auto amount = json_number_checked(json_get(e, "amount")); amount && *amount > 0)
      o.amount = *amount;
    orders.push_back(std::move(o));
  }
  return orders;
}

std::vector<const NhOwnOrder*> unanswered_create_matches(const UnansweredCreate& create,
                                                         const std::vector<NhOwnOrder>& listed) {
  std::vector<const NhOwnOrder*> out;
  const double amount = static_cast<double>(create.amount_sats) / 100'000'000.0;
  for (const NhOwnOrder& o : listed) {
    const bool known =
        std::find(create.known_ids.begin(), create.known_ids.end(), o.id) != create.known_ids.end();
    if (known || !is_plain_order_id(o.id) || o.market != create.market ||
        o.algorithm != kNhAlgorithm || !o.amount ||
        !(std::fabs(*o.amount - amount) <= amount * 0.01))
      continue;
    if (!o.pool_username.empty() && o.pool_username != create.pool_username) continue;
    out.push_back(&o);
  }
  return out;
}

void note_unanswered_create(OwnOrdersState& state, UnansweredCreate create) {
  for (const auto* list : {&state.own, &state.others})
    for (const NhOwnOrder& o : *list) create.known_ids.push_back(o.id);
  state.unanswered = std::move(create);
}

namespace {

// The first good read after an unanswered create: an order of the program's own that is new
// settles it; else the one order that can only be the create's is taken, and two or more are
// named and none taken. Moves an adopted order from others to own.
void settle_unanswered_create(OwnOrdersState& state, SplitOrders& split, SafetyState& safety,
                              int64_t now, std::vector<Notice>& notices) {
  std::erase_if(state.unclear_ids, [&](const std::string& id) {
    return std::none_of(split.others.begin(), split.others.end(),
                        [&](const NhOwnOrder& o) { return o.id == id; });
  });
  if (!state.unanswered || now <= state.unanswered->sent_at) return;
  const UnansweredCreate create = std::move(*state.unanswered);
  state.unanswered.reset();
  const auto is_new = [&](const NhOwnOrder& o) {
    return std::find(create.known_ids.begin(), create.known_ids.end(), o.id) ==
           create.known_ids.end();
  };
  std::vector<const NhOwnOrder*> fresh;
  for (const NhOwnOrder& o : split.own)
    if (is_new(o)) fresh.push_back(&o);
  if (!fresh.empty()) {
    // Listed under the program's worker, so it is the create's order, and the chain names it. A
    // dip create's order is the dip order: left unnamed, the two-orders rule would take the less
    // funded one, the main order.
    if (fresh.size() == 1) {
      order_create_late_event(*fresh.front(), create.dip, create.amount_sats);
      if (create.dip) state.dip_order_id = fresh.front()->id;
    }
    return;
  }
  const std::vector<const NhOwnOrder*> matches = unanswered_create_matches(create, split.others);
  if (matches.size() > 1) {
    std::string lines;
    for (const NhOwnOrder* o : matches) {
      state.unclear_ids.push_back(o->id);
      lines += (lines.empty() ? "" : ", ") + describe_other_order(*o, true);
    }
    notices.push_back(Notice{
        "create-unclear",
        fmt::format("a create got no usable answer and NiceHash now lists {} orders that could be "
                    "the one it made: {} - ZORV takes none of them for its own and starts no new "
                    "order while they are listed; check them on NiceHash yourself",
                    matches.size(), lines),
        now, NoticeLevel::Urgent});
    return;
  }
  if (matches.empty()) return;
  const auto found = std::find_if(split.others.begin(), split.others.end(),
                                  [&](const NhOwnOrder& o) { return o.id == matches[0]->id; });
  NhOwnOrder order = std::move(*found);
  split.others.erase(found);
  save_nh_placed(safety, order.id);
  order_create_late_event(order, create.dip, create.amount_sats);
  if (create.dip) state.dip_order_id = order.id;
  notices.push_back(Notice{
      "create-late-" + order.id,
      fmt::format("order {} is ZORV's: NiceHash listed it without its pool after a create that "
                  "got no usable answer (same market, amount within 1 %) - ZORV manages it as its "
                  "own",
                  short_id(order.id)),
      now, NoticeLevel::Email});
  split.own.push_back(std::move(order));
}

}  // namespace

const NhOwnOrder* main_order(const OwnOrdersState& state) {
  for (const auto& o : state.own)
    if (!state.dip_order_id || o.id != *state.dip_order_id) return &o;
  return nullptr;
}

std::vector<Notice> apply_my_orders(OwnOrdersState& state, BrainState& brain, SafetyState& safety,
                                    std::vector<NhOwnOrder> orders, int64_t now,
                                    const WorkerNaming& naming, std::string_view pool_host,
                                    uint64_t max_orders) {
  std::vector<Notice> notices;
  if (safety.placed_read_warning) {
    notices.push_back(Notice{"placed-unreadable",
                             fmt::format("{} - ZORV now knows its NiceHash orders by their worker "
                                         "names (account.{}N) only",
                                         *safety.placed_read_warning, naming.prefix),
                             now, NoticeLevel::Info});
    safety.placed_read_warning.reset();
  }

  SplitOrders split = split_own_orders(orders, safety.placed.orders, naming, pool_host);
  settle_unanswered_create(state, split, safety, now, notices);
  for (const auto& o : split.own) save_nh_placed(safety, o.id);
  if (safety.placed_write_warning) {
    notices.push_back(
        Notice{"placed-unwritable", *safety.placed_write_warning, now, NoticeLevel::Email});
    safety.placed_write_warning.reset();
  }

  std::vector<std::string> other_ids;
  for (const auto& o : split.others) other_ids.push_back(o.id);
  std::sort(other_ids.begin(), other_ids.end());
  if (other_ids != state.announced_other_ids && !other_ids.empty()) {
    std::string ids, lines;
    for (size_t i = 0; i < other_ids.size(); ++i) ids += (i ? "," : "") + other_ids[i];
    for (size_t i = 0; i < split.others.size(); ++i)
      lines += (i ? ", " : "") + describe_other_order(split.others[i]);
    notices.push_back(Notice{
        "not-zorvs-" + ids,
        "Not ZORV's (different worker name) \u2014 ZORV won't change, count or cancel these: " +
            lines,
        now, NoticeLevel::Info});
  }
  state.announced_other_ids = std::move(other_ids);
  state.others = std::move(split.others);

  // An order that drops out of the list without a sign that it ended may be NiceHash's
  // slip, or may still run unlisted: it stays, unconfirmed, until its cancel is answered.
  std::vector<NhOwnOrder> kept;
  for (const NhOwnOrder& p : state.own) {
    const bool listed = std::any_of(split.own.begin(), split.own.end(),
                                    [&](const NhOwnOrder& n) { return n.id == p.id; });
    if (listed) continue;
    const auto among = [&](const std::vector<std::string>& ids) {
      return std::find(ids.begin(), ids.end(), p.id) != ids.end();
    };
    const bool cancelled = among(state.cancelled_ids) || among(safety.kill_cancelled_ids);
    const bool ended =
        cancelled || (p.end_time != 0 && p.end_time <= now) || !(p.available_amount > 0);
    if (!ended) {
      NhOwnOrder missing = p;
      if (!p.unconfirmed()) missing.missing_since = now;
      missing.missing_seen_at = now;
      kept.push_back(std::move(missing));
    }
  }
  std::vector<NhOwnOrder> previous = state.own;
  std::erase_if(previous, [&](const NhOwnOrder& p) {
    return std::any_of(kept.begin(), kept.end(), [&](const NhOwnOrder& k) { return k.id == p.id; });
  });
  std::erase_if(state.cancelled_ids, [&](const std::string& id) {
    return std::none_of(split.own.begin(), split.own.end(),
                        [&](const NhOwnOrder& n) { return n.id == id; });
  });

  for (const auto& id : ended_own_orders(previous, split.own, state.dip_order_id)) {
    std::string text = ended_order_text(id, safety.kill_reason.has_value(),
                                        trading_limits().order_sats + kOrderFeeSats);
    state.latest_event = text;
    state.wallet_read_at = 0;
    notices.push_back(Notice{"ended-" + id, std::move(text), now, NoticeLevel::Email});
  }

  if (!split.own.empty()) {
    bool changed = std::any_of(split.own.begin(), split.own.end(), [&](const NhOwnOrder& n) {
      return std::none_of(state.own.begin(), state.own.end(), [&](const NhOwnOrder& p) {
        return p.id == n.id && std::fabs(p.limit - n.limit) <= 1e-12;
      });
    });
    if (changed) brain.own_orders_changed_at = now;
  }

  state.own = std::move(split.own);
  state.status.reset();
  for (const auto& o : state.own) record_paid(brain, o.id, o.payed_amount);
  for (NhOwnOrder& o : kept) state.own.push_back(std::move(o));

  // Only orders this read lists can be taken for the dip order: one missing from it may be the
  // main order still running unlisted.
  if (!state.dip_order_id) {
    bool readopted = false;
    if (!brain.snipe_id.empty()) {
      for (const auto& o : state.own)
        if (o.id == brain.snipe_id && !o.unconfirmed()) {
          state.dip_order_id = o.id;
          readopted = true;
          break;
        }
    }
    std::vector<const NhOwnOrder*> listed;
    for (const auto& o : state.own)
      if (!o.unconfirmed()) listed.push_back(&o);
    if (!readopted && listed.size() > max_orders) {
      const NhOwnOrder* least = listed.front();
      for (const NhOwnOrder* o : listed)
        if (o->available_amount < least->available_amount) least = o;
      state.dip_order_id = least->id;
      notices.push_back(Notice{"dip-adopted",
                               fmt::format("order {} treated as the dip order again (found after a "
                                           "restart) - it closes 30 min after the profit window",
                                           short_id(least->id)),
                               now, NoticeLevel::Info});
    }
  }
  if (state.dip_order_id &&
      std::none_of(state.own.begin(), state.own.end(),
                   [&](const NhOwnOrder& o) { return o.id == *state.dip_order_id; }))
    state.dip_order_id.reset();
  brain.snipe_id = state.dip_order_id.value_or(std::string());

  if (!state.own.empty()) {
    const NhOwnOrder* first = main_order(state);
    state.current_bid = (first ? first : &state.own.front())->price;
  }
  return notices;
}

std::optional<std::string> create_answer_id_fault(std::string_view id,
                                                  const OwnOrdersState& orders) {
  if (!is_plain_order_id(id))
    return fmt::format("NiceHash answered with an id ZORV can't use ({})",
                       single_line(cut_chars(id, 40)));
  const auto has = [&](const std::vector<NhOwnOrder>& list) {
    return std::any_of(list.begin(), list.end(), [&](const NhOwnOrder& o) { return o.id == id; });
  };
  if (has(orders.own) || has(orders.others))
    return fmt::format("NiceHash answered with the id of an order the account already has ({})",
                       short_id(id));
  return std::nullopt;
}

bool own_orders_read_good(const OwnOrdersState& state) {
  return !state.status || state.status->empty();
}

bool has_unconfirmed_order(const OwnOrdersState& state) {
  return std::any_of(state.own.begin(), state.own.end(),
                     [](const NhOwnOrder& o) { return o.unconfirmed(); });
}

int64_t sent_this_cycle(const OwnOrdersState& state, int64_t now) {
  return state.money_cycle_at == now ? state.sent_this_cycle_sats : 0;
}

std::optional<double> wallet_left(std::optional<double> wallet_btc, const OwnOrdersState& state,
                                  int64_t now) {
  if (!wallet_btc) return std::nullopt;
  return *wallet_btc - static_cast<double>(sent_this_cycle(state, now)) / 100'000'000.0;
}

void note_sent_this_cycle(OwnOrdersState& state, int64_t now, std::string_view id, int64_t sats) {
  if (state.money_cycle_at != now) {
    state.money_cycle_at = now;
    state.sent_this_cycle_sats = 0;
    state.funded_this_cycle.clear();
  }
  if (sats > 0) {
    const int64_t room = std::numeric_limits<int64_t>::max() - state.sent_this_cycle_sats;
    state.sent_this_cycle_sats += std::min(sats, room);
  }
  if (!id.empty()) state.funded_this_cycle.emplace_back(id);
}

bool funded_this_cycle(const OwnOrdersState& state, int64_t now, std::string_view id) {
  return state.money_cycle_at == now &&
         std::find(state.funded_this_cycle.begin(), state.funded_this_cycle.end(), id) !=
             state.funded_this_cycle.end();
}

std::string my_orders_query(int64_t nh_ms) {
  return fmt::format("ts={}&op=LE&limit=100&status=ACTIVE&algorithm={}", nh_ms, kNhAlgorithm);
}

Task<void> own_orders_read(OwnOrdersState& state, int64_t& last_read_at, BrainState& brain,
                           SafetyState& safety, Notifier& notifier, const NhCall& nh, int64_t now) {
  const CoreSettings& settings = nh.settings;
  state.read_afresh = false;
  if (!settings.credentials_present) {
    // Without keys nothing signed is ever sent.
    state.status = std::string(kMissingKeysText);
    last_read_at = now;
    co_return;
  }
  if (now - last_read_at < kOwnOrdersGapSecs) co_return;
  last_read_at = now;

  const std::string query = my_orders_query(nh_now_ms(nh.time_offset_ms));
  auto answer =
      co_await nh_signed_send(nh, "GET", std::string(kNhMyOrdersPath), query, std::nullopt);
  if (!answer) {
    state.status = answer.error();
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    state.status = fmt::format("myOrders HTTP {}: {}", http_status_text(answer->status),
                               kept_answer_text(answer->text));
    co_return;
  }
  auto orders = parse_my_orders(answer->text);
  if (!orders) {
    state.status = orders.error();
    co_return;
  }
  const TradingLimits& limits = trading_limits();
  auto notices = apply_my_orders(state, brain, safety, std::move(*orders), now, worker_prefix(),
                                 limits.pool_host, limits.max_orders);
  state.read_afresh = true;
  co_await notify_events(notifier, nh.client, std::move(notices));
}

}  // namespace zorv

#include "gpu/clore/clore_state.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "market/venue_memory.hpp"
#include "platform/files.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 86'400;
constexpr int64_t kHour = 3'600;
constexpr int64_t kSkipSecs = 21'600;
constexpr int64_t kClaimLife = 2'592'000;  // 30 days
constexpr int64_t kSightingKept = 604'800;
constexpr double kFactorLow = 0.3;
constexpr double kFactorHigh = 1.2;
constexpr const char* kIntelHelp =
    "ZORV's memory of Clore rivals, of what your rented cards really delivered, and today's "
    "Clore books";

// A server id used as an object key: a signed decimal, "+" allowed.
std::optional<int64_t> id_key(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  if (key.empty() || key.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return v;
}

// A JSON number or numeric text that is finite; none otherwise.
std::optional<double> finite_of(const Json* value) {
  const std::optional<double> v = json_number_checked(value);
  return v && std::isfinite(*v) ? v : std::nullopt;
}

int64_t saturated_int(double v) {
  constexpr double kTop = 9223372036854775808.0;
  if (v >= kTop) return std::numeric_limits<int64_t>::max();
  if (v < -kTop) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

uint32_t clamped_u32(double v) {
  return uint32_t(std::clamp(v, 0.0, double(std::numeric_limits<uint32_t>::max())));
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* v = object.is_object() ? json_get(object, key) : nullptr;
  return v && v->is_object() ? v : nullptr;
}

void read_sightings(CloreMemory& m, const Json& intel) {
  const Json* rivals = object_member(intel, "rivals");
  if (!rivals) return;
  for (const auto& [key, value] : rivals->items()) {
    const std::optional<int64_t> server = id_key(key);
    if (!server || !value.is_object()) continue;
    RivalSighting s;
    s.max_usd = finite_of(json_get(value, "max_usd")).value_or(0);
    s.wars = clamped_u32(finite_of(json_get(value, "wars")).value_or(0));
    s.last_ts = saturated_int(finite_of(json_get(value, "last_ts")).value_or(0));
    s.react_secs = finite_of(json_get(value, "react_secs"));
    m.rivals[*server] = s;
  }
}

void read_intel(CloreMemory& m, const Json& intel, int64_t today) {
  read_sightings(m, intel);
  if (const Json* delivery = object_member(intel, "delivery"))
    for (const auto& [key, value] : delivery->items())
      if (const std::optional<double> f = finite_of(&value))
        m.delivery[key] = std::clamp(*f, kFactorLow, kFactorHigh);
  m.bandit = read_headroom_bandit(intel.is_object() ? json_get(intel, "bandit") : nullptr);
  if (const Json* quant = object_member(intel, "quant"))
    if (const Json* records = object_member(*quant, "rivals"))
      for (const auto& [key, value] : records->items())
        if (const std::optional<int64_t> server = id_key(key); server && value.is_object())
          m.rival_records[std::to_string(*server)] = read_rival_record(value);
  // An earlier day's books load too, so the first close writes that day's record.
  if (const Json* books = object_member(intel, "books")) {
    const std::optional<double> day = finite_of(json_get(*books, "day"));
    if (day && *day >= 1 && *day <= double(today)) {
      m.books.day = int64_t(*day);
      m.books.charged = finite_of(json_get(*books, "charged")).value_or(0);
      m.books.credited = finite_of(json_get(*books, "credited")).value_or(0);
      m.books.rentals = clamped_u32(finite_of(json_get(*books, "rentals")).value_or(0));
    }
    if (const Json* spends = object_member(*books, "last_spend"))
      for (const auto& [key, value] : spends->items())
        if (const auto order = id_key(key))
          if (const auto spend = finite_of(&value)) m.order_last_spend[*order] = *spend;
  }
  if (const auto seen = intel.is_object() ? json_bool(intel, "worker_seen") : std::nullopt)
    m.worker_seen = *seen;
}

std::vector<std::string_view> log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

using LogLine = CloreLogLine;

std::optional<Json> answer_of(const Json& entry) {
  const Json* answer = json_get(entry, "answer");
  return answer ? std::optional<Json>(*answer) : std::optional<Json>(Json());
}

void fill_skip_list(CloreMemory& m, const std::vector<LogLine>& log, int64_t now) {
  for (const LogLine& l : log) {
    const Json* answer = json_get(l.entry, "answer");
    const bool accepted =
        answer && answer->is_object() && json_as_int(json_get(*answer, "code")) == int64_t{0};
    if (l.server > 0 && now - l.ts < kSkipSecs && accepted) m.skip[l.server] = l.ts;
  }
}

void rebuild_from_log(CloreMemory& m, const std::vector<LogLine>& log, int64_t now) {
  for (const LogLine& l : log) {
    if (l.ts <= 0 || l.ts > now || l.server <= 0 || now - l.ts > kClaimLife - 1) continue;
    const CloreAnswer answer = clore_answer(answer_of(l.entry));
    if (clore_refused(answer)) continue;
    const bool accepted = clore_accepted(answer);
    if (now - l.ts < kDay && std::ranges::find(m.creates, l.ts) == m.creates.end())
      m.creates.push_back(l.ts);
    if (!m.pending.contains(l.server)) {
      const std::optional<double> price = finite_of(json_get(l.entry, "price"));
      PendingRental p;
      p.at = l.ts;
      p.price = price && *price > 0 ? *price : 0;
      p.unclear = !accepted;
      if (now - l.ts < p.life()) m.pending[l.server] = p;
    }
    if (accepted) {
      const std::optional<int64_t> id =
          clore_answer_order_id(std::get<CloreAccepted>(answer).answer);
      if (id && *id > 0) {
        m.own.insert(*id);
        continue;
      }
    }
    const CreateClaim claim{l.server, l.ts};
    if (std::ranges::find(m.claims, claim) == m.claims.end()) m.claims.push_back(claim);
  }
}

// The chain's records of Clore creates as lines of the create log: an accepted create with its
// order, an unclear one (ORDER_UNKNOWN, or an intent with no answer recorded) with no answer.
std::vector<LogLine> chain_lines(const std::vector<VenueChainAttempt>& attempts) {
  std::vector<LogLine> out;
  for (const VenueChainAttempt& a : attempts) {
    if (a.outcome == "ORDER_REFUSED") continue;
    const Json& from = a.outcome_record.is_object() ? a.outcome_record : a.intent;
    const int64_t server = json_as_int(json_get(from, "server"))
                               .value_or(json_as_int(json_get(a.intent, "server")).value_or(0));
    Json entry = Json::object();
    entry["answer"] = nullptr;
    if (a.outcome == "ORDER_CREATE") {
      Json answer{{"code", 0}};
      if (const auto id = json_as_int(json_get(a.outcome_record, "order")))
        answer["order_id"] = *id;
      entry["answer"] = std::move(answer);
    }
    for (const Json* record : {&a.outcome_record, &a.intent})
      if (const Json* price = json_get(*record, "price_btc_day"); price && !entry.contains("price"))
        entry["price"] = *price;
    out.push_back(LogLine{std::move(entry), a.at, server});
  }
  return out;
}

// Reads the chain into a distrusted memory; false (and why) when it cannot be read.
bool rebuild_from_chain(CloreMemory& m, int64_t now) {
  auto attempts = read_venue_chain_attempts("clore", now);
  if (!attempts) {
    m.chain_problem = attempts.error();
    return false;
  }
  m.chain_problem.reset();
  rebuild_from_log(m, chain_lines(*attempts), now);
  return true;
}

// An integer token within the signed 64-bit range.
std::optional<int64_t> int_of(const Json& v) { return json_as_int(&v); }

// The memory of a valid state file; none when any part breaks the format.
std::optional<CloreMemory> state_of(const Json& doc, int64_t now) {
  if (!doc.is_object() || json_as_int(json_get(doc, "v")) != int64_t{1}) return std::nullopt;
  const Json* creates = json_get(doc, "creates");
  const Json* own = json_get(doc, "own");
  const Json* pending = json_get(doc, "pending");
  const Json* claims = json_get(doc, "claims");
  if (!creates || !own || !pending || !claims || !creates->is_array() || !own->is_array() ||
      !pending->is_array() || !claims->is_array())
    return std::nullopt;
  CloreMemory m;
  for (const Json& c : *creates) {
    const std::optional<int64_t> t = int_of(c);
    if (!t) return std::nullopt;
    const int64_t at = std::min(*t, now);
    if (now - at <= kDay - 1) m.creates.push_back(at);
  }
  for (const Json& o : *own) {
    const std::optional<int64_t> id = int_of(o);
    if (!id) return std::nullopt;
    if (*id != 0) m.own.insert(*id);
  }
  for (const Json& p : *pending) {
    if (!p.is_object()) return std::nullopt;
    const auto server = json_as_int(json_get(p, "server"));
    const auto at = json_as_int(json_get(p, "at"));
    const auto gpus = json_as_int(json_get(p, "gpus"));
    const Json* price = json_get(p, "price");
    const Json* margin = json_get(p, "margin");
    const Json* model = json_get(p, "model");
    const Json* unclear = json_get(p, "unclear");
    if (!server || *server < 1 || !at || !gpus || *gpus < 0 ||
        *gpus > int64_t(std::numeric_limits<uint32_t>::max()) || !price || !price->is_number() ||
        !margin || !margin->is_number() || !model || !model->is_string() || !unclear ||
        !unclear->is_boolean())
      return std::nullopt;
    const double pr = price->get<double>();
    const double mg = margin->get<double>();
    if (!std::isfinite(pr) || pr < 0 || !std::isfinite(mg)) return std::nullopt;
    m.pending[*server] =
        PendingRental{std::min(*at, now),  pr, mg, uint32_t(*gpus), model->get<std::string>(),
                      unclear->get<bool>()};
  }
  for (const Json& c : *claims) {
    if (!c.is_array() || c.size() != 2) return std::nullopt;
    const auto server = int_of(c[0]);
    const auto at = int_of(c[1]);
    if (!server || !at) return std::nullopt;
    m.claims.push_back(CreateClaim{*server, std::min(*at, now)});
  }
  return m;
}

std::string state_damage() {
  return fmt::format("{} is damaged or from another version", kCloreStateFile);
}

void take_state(CloreMemory& into, CloreMemory&& from) {
  into.creates = std::move(from.creates);
  into.own = std::move(from.own);
  into.pending = std::move(from.pending);
  into.claims = std::move(from.claims);
}

}  // namespace

std::expected<std::vector<CloreLogLine>, std::string> read_clore_create_log(std::string_view text) {
  std::vector<CloreLogLine> out;
  for (std::string_view line : log_lines(text)) {
    if (!json_may_be_object(line)) continue;
    std::optional<Json> entry = parse_json(line);
    if (!entry || !entry->is_object()) continue;
    const int64_t ts = json_as_int(json_get(*entry, "ts")).value_or(0);
    const int64_t server = json_as_int(json_get(*entry, "server")).value_or(0);
    out.push_back(CloreLogLine{std::move(*entry), ts, server});
  }
  if (out.empty() && !text.empty())
    return std::unexpected(fmt::format("{} holds no line of JSON", kCloreCreateLogFile));
  return out;
}

std::expected<CloreMemory, std::string> read_clore_state(std::string_view text, int64_t now) {
  std::optional<std::string> twice;
  const std::optional<Json> doc = parse_json_unique_keys(text, &twice);
  if (twice)
    return std::unexpected(fmt::format("{} holds the key \"{}\" twice", kCloreStateFile, *twice));
  return doc ? clore_state_from(*doc, now) : std::unexpected(state_damage());
}

std::expected<CloreMemory, std::string> clore_state_from(const Json& doc, int64_t now) {
  if (std::optional<CloreMemory> read = state_of(doc, now)) return std::move(*read);
  return std::unexpected(state_damage());
}

void read_clore_intel(CloreMemory& memory, std::string_view text, int64_t now) {
  if (const std::optional<Json> intel = parse_json(text)) clore_intel_from(memory, *intel, now);
}

void clore_intel_from(CloreMemory& memory, const Json& intel, int64_t now) {
  read_intel(memory, intel, now / kDay);
}

void push_clore_event(CloreMemory& memory, int64_t at, std::string text, bool alert) {
  push_venue_event(memory.events, memory.event_counter, at, std::move(text), alert);
}

Json clore_state_json(const CloreMemory& m) {
  Json claims = Json::array();
  for (const CreateClaim& c : m.claims) claims.push_back(Json::array({c.server, c.at}));
  Json pending = Json::array();
  for (const auto& [server, p] : m.pending)
    pending.push_back(Json{{"at", p.at},
                           {"gpus", p.gpus},
                           {"margin", p.margin},
                           {"model", p.model},
                           {"price", p.price},
                           {"server", server},
                           {"unclear", p.unclear}});
  return Json{{"claims", std::move(claims)},
              {"creates", m.creates},
              {"own", Json(m.own)},
              {"pending", std::move(pending)},
              {"v", 1}};
}

CloreMemory load_clore_memory(int64_t now) {
  CloreMemory m;
  if (const auto text = read_file(std::string(kCloreIntelFile), kStateFileMaxBytes))
    read_clore_intel(m, *text, now);
  const std::string log_name(kCloreCreateLogFile);
  const VenueMemoryFile log_file = read_venue_memory_file(log_name);
  std::optional<std::string> log_problem = log_file.problem;
  std::vector<LogLine> log;
  if (log_file.text) {
    if (auto read = read_clore_create_log(*log_file.text))
      log = std::move(*read);
    else
      log_problem = std::move(read.error());
  }
  fill_skip_list(m, log, now);
  const std::string state_name(kCloreStateFile);
  const VenueMemoryFile state = read_venue_memory_file(state_name);
  std::vector<std::string> reasons;
  bool valid = !state.exists;
  if (state.problem) {
    reasons.push_back(*state.problem);
  } else if (state.text) {
    if (auto read = read_clore_state(*state.text, now)) {
      take_state(m, std::move(*read));
      valid = true;
    } else {
      reasons.push_back(std::move(read.error()));
    }
  }
  if (!reasons.empty()) (void)report_venue_memory_damage(state_name, state, reasons[0], "Clore");
  if (log_problem) {
    // Only ever appended to: moved aside, so new lines start a log that reads.
    std::string text = report_venue_memory_damage(log_name, log_file, *log_problem, "Clore", true);
    m.log_damaged = true;
    // A state file that read holds every request; without one the log was the only record.
    if (!valid || !state.exists)
      reasons.push_back(*log_problem);
    else
      push_clore_event(m, now, std::move(text), true);
  }
  if (!reasons.empty()) {
    m.distrust_reason = fmt::format("{}", fmt::join(reasons, "; "));
    if (!valid) rebuild_from_log(m, log, now);
    (void)rebuild_from_chain(m, now);
  }
  std::ranges::sort(m.creates);
  m.creates.erase(std::unique(m.creates.begin(), m.creates.end()), m.creates.end());
  if (!m.distrust_reason)
    m.last_written_text = write_json(clore_state_json(m));
  else
    push_clore_event(
        m, now,
        fmt::format("Clore: ZORV's memory of its Clore rentals ({}) - no new Clore rentals until "
                    "ZORV has read your Clore orders and rebuilt it. Running rentals stay guarded.",
                    *m.distrust_reason),
        true);
  m.state_path = state_name;
  return m;
}

void save_clore_state(CloreMemory& m, int64_t now) {
  if (m.distrust_reason || !m.state_path) return;
  std::string text = write_json(clore_state_json(m));
  if (text == m.last_written_text && !m.write_hold) return;
  if (!write_through_tmp(*m.state_path, text)) {
    m.write_hold = true;
    if (now - m.last_write_warning_at >= kHour) {
      m.last_write_warning_at = now;
      push_clore_event(
          m, now,
          fmt::format("Clore: ZORV can't write {} (its memory of rentals waiting to be listed). "
                      "No new Clore rentals until it can: check the disk and the folder's "
                      "permissions. Running rentals stay guarded.",
                      *m.state_path),
          true);
    }
    return;
  }
  m.last_written_text = std::move(text);
  if (m.write_hold) {
    m.write_hold = false;
    push_clore_event(
        m, now,
        fmt::format("Clore: ZORV can write {} again; auto-rent may rent again.", *m.state_path),
        false);
  }
}

Json clore_intel_json(const CloreMemory& m, int64_t now) {
  Json last_spend = Json::object();
  for (const auto& [order, spend] : m.order_last_spend) last_spend[std::to_string(order)] = spend;
  Json quant = Json::object();
  Json rivals = Json::object();
  for (const auto& [server, s] : m.rivals) {
    const std::string key = std::to_string(server);
    if (const auto it = m.rival_records.find(key); it != m.rival_records.end())
      quant[key] = rival_stats_json(it->second);
    if (now - s.last_ts > kSightingKept) continue;
    rivals[key] = Json{{"last_ts", s.last_ts},
                       {"max_usd", s.max_usd},
                       {"react_secs", s.react_secs ? Json(*s.react_secs) : Json()},
                       {"wars", s.wars}};
  }
  return Json{{"_help", kIntelHelp},
              {"bandit", headroom_bandit_json(m.bandit)},
              {"books", Json{{"charged", m.books.charged},
                             {"credited", m.books.credited},
                             {"day", m.books.day},
                             {"last_spend", std::move(last_spend)},
                             {"rentals", m.books.rentals}}},
              {"delivery", Json(m.delivery)},
              {"quant", Json{{"rivals", std::move(quant)}}},
              {"rivals", std::move(rivals)},
              {"worker_seen", m.worker_seen}};
}

void save_clore_intel(CloreMemory& m, int64_t now) {
  if (!m.intel_changed || now - m.last_intel_save_at < 60) return;
  if (!write_through_tmp(std::string(kCloreIntelFile), write_json(clore_intel_json(m, now))))
    return;
  m.last_intel_save_at = now;
  m.intel_changed = false;
}

void prune_server_entries(CloreMemory& m, const std::vector<CloreOrderRow>& orders, int64_t now) {
  m.reconciled_since_start = true;
  std::erase_if(m.claims, [now](const CreateClaim& c) { return now - c.at >= kClaimLife; });
  std::set<int64_t> listed;
  for (const CloreOrderRow& row : orders)
    if (row.id != 0) listed.insert(row.id);
  std::erase_if(m.own, [&listed](int64_t id) { return !listed.contains(id); });
  std::vector<const CloreOrderRow*> candidates;
  for (const CloreOrderRow& row : orders)
    if (row.is_ours_to_handle()) candidates.push_back(&row);
  std::ranges::stable_sort(candidates, {}, &CloreOrderRow::created_at);
  for (const CloreOrderRow* row : candidates) {
    if (m.own.contains(row->id)) continue;
    const int64_t ct = row->created_at;
    const auto claim = std::ranges::find_if(m.claims, [&](const CreateClaim& c) {
      if (c.server != row->server) return false;
      return ct > 0 ? c.at - 300 <= ct && ct <= c.at + 3'900 : now - c.at < kHour;
    });
    if (claim == m.claims.end()) continue;
    m.claims.erase(claim);
    m.own.insert(row->id);
  }
}

void end_clore_rebuild(CloreMemory& m, int64_t now) {
  if (m.distrust_reason && m.chain_problem) {
    const std::string before = *m.chain_problem;
    if (!rebuild_from_chain(m, now)) {
      if (*m.chain_problem != before)
        push_clore_event(m, now,
                         fmt::format("Clore: ZORV can't rebuild its Clore memory ({}) yet: {}. No "
                                     "new Clore rentals until it can.",
                                     *m.distrust_reason, *m.chain_problem),
                         true);
      return;
    }
  }
  if (const std::optional<std::string> reason = std::exchange(m.distrust_reason, std::nullopt)) {
    // The audit chain stands in for a log that could not be read, and the text says so.
    const std::string sources =
        m.log_damaged ? fmt::format("the audit chain ({} could not be read)", kCloreCreateLogFile)
                      : std::string("its rental log");
    push_clore_event(
        m, now,
        fmt::format("Clore: ZORV rebuilt its Clore memory ({}) from your Clore orders just read "
                    "and {}: {} rental(s) of ZORV's running, {} waiting to be listed. Auto-rent "
                    "may rent again.",
                    *reason, sources, m.own.size(), m.pending.size()),
        true);
    m.log_damaged = false;
    clear_damaged_memory_path(std::string(kCloreStateFile));
  }
  save_clore_state(m, now);
  save_clore_intel(m, now);
}

}  // namespace zorv

#include "gpu/vast/vast_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "gpu/card_names.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr int64_t kMostRanSecs = 10'368'000;  // 120 days
constexpr size_t kMostDoneRead = 800;
constexpr double kHalfLifeSecs = 259'200;

std::optional<int64_t> int_in(const Json& object, std::string_view key, int64_t lo, int64_t hi) {
  auto v = json_as_int(json_get(object, key));
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::optional<std::string> printable_text(const Json& object, std::string_view key) {
  const Json* v = json_get(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& text = v->get_ref<const std::string&>();
  if (text.size() > 64) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return std::nullopt;
  }
  return text;
}

std::optional<VastRentalRecord> record_from_json(const Json& v, bool open, int64_t now) {
  if (!v.is_object()) return std::nullopt;
  const int64_t latest = now > INT64_MAX - 3600 ? INT64_MAX : now + 3600;
  VastRentalRecord r;
  auto start = int_in(v, "start", 0, latest);
  auto end = int_in(v, "end", 0, latest);
  auto seen = int_in(v, "seen", 0, latest);
  auto ran = int_in(v, "ran", 0, kMostRanSecs);
  auto machine = int_in(v, "machine", 0, INT64_MAX);
  auto host = int_in(v, "host", 0, INT64_MAX);
  auto model = printable_text(v, "model");
  auto country = printable_text(v, "country");
  auto bid = json_bool(v, "bid");
  if (!start || !end || !seen || !ran || !machine || !host || !model || !country || !bid)
    return std::nullopt;
  const Json* how = json_get(v, "how");
  if (how && how->is_string()) {
    r.how = rental_end_kind(how->get_ref<const std::string&>());
    if (!r.how) return std::nullopt;
  } else if (!open || (how && !how->is_null())) {
    return std::nullopt;
  }
  if (!open && *end == 0) return std::nullopt;
  r.start = *start;
  r.end = *end;
  r.seen = *seen;
  r.ran = *ran;
  r.machine = *machine;
  r.host = *host;
  r.model = std::move(*model);
  r.country = std::move(*country);
  r.bid = *bid;
  return r;
}

Json record_to_json(const VastRentalRecord& r) {
  Json v = Json::object();
  v["bid"] = r.bid;
  v["country"] = r.country;
  v["end"] = r.end;
  v["host"] = r.host;
  v["how"] = r.how ? Json(std::string(rental_end_word(*r.how))) : Json(nullptr);
  v["machine"] = r.machine;
  v["model"] = r.model;
  v["ran"] = r.ran;
  v["seen"] = r.seen;
  v["start"] = r.start;
  return v;
}

struct Tally {
  double successes = 0;
  double total = 0;
};

// Success, failure or not counted, by the end kind and whether a bid is being weighed.
void weigh(const VastRentalRecord& r, bool bid_mode, int64_t needed, int64_t now, Tally& t) {
  const bool long_run = r.ran >= needed;
  const RentalEndKind how = r.how.value_or(RentalEndKind::kNeutral);
  std::optional<bool> success;
  switch (how) {
    case RentalEndKind::kHost:
      if (!long_run)
        success = false;
      else if (!bid_mode || r.bid)
        success = true;
      break;
    case RentalEndKind::kOutbid:
    case RentalEndKind::kQueued:
      if (!bid_mode) {
        if (long_run) success = true;
      } else if (r.bid) {
        success = long_run;
      }
      break;
    case RentalEndKind::kNeutral:
      if (long_run && (!bid_mode || r.bid)) success = true;
      break;
  }
  if (!success) return;
  const double age = (r.end <= 0 || r.end >= now) ? 0.0 : static_cast<double>(now - r.end);
  const double weight = std::exp2(-age / kHalfLifeSecs);
  t.total += weight;
  if (*success) t.successes += weight;
}

}  // namespace

std::optional<RentalEndKind> rental_end_kind(std::string_view word) {
  if (word == "neutral") return RentalEndKind::kNeutral;
  if (word == "outbid") return RentalEndKind::kOutbid;
  if (word == "queued") return RentalEndKind::kQueued;
  if (word == "host") return RentalEndKind::kHost;
  return std::nullopt;
}

std::string_view rental_end_word(RentalEndKind kind) {
  switch (kind) {
    case RentalEndKind::kOutbid:
      return "outbid";
    case RentalEndKind::kQueued:
      return "queued";
    case RentalEndKind::kHost:
      return "host";
    case RentalEndKind::kNeutral:
      break;
  }
  return "neutral";
}

void history_open_rental(VastHistory& history, int64_t instance_id, VastRentalRecord record) {
  if (history.open.contains(instance_id) || history.open.size() >= kVastHistoryOpenKept) return;
  history.open.emplace(instance_id, std::move(record));
}

void history_close_rental(VastHistory& history, int64_t instance_id, RentalEndKind how,
                          int64_t now) {
  auto it = history.open.find(instance_id);
  if (it == history.open.end()) return;
  VastRentalRecord r = std::move(it->second);
  history.open.erase(it);
  r.end = now;
  r.seen = 0;
  r.how = how;
  history.done.push_back(std::move(r));
  history_prune(history, now);
}

void history_close_vanished(VastHistory& history, const std::vector<int64_t>& live_ids,
                            int64_t now) {
  const std::set<int64_t> live(live_ids.begin(), live_ids.end());
  std::vector<int64_t> gone;
  for (const auto& [id, r] : history.open)
    if (!live.contains(id) && r.start < now - 599) gone.push_back(id);
  for (int64_t id : gone) history_close_rental(history, id, RentalEndKind::kNeutral, now);
}

void history_prune(VastHistory& history, int64_t now) {
  std::erase_if(history.done,
                [&](const VastRentalRecord& r) { return r.end < now - kVastHistoryKeepSecs; });
  if (history.done.size() > kVastHistoryDoneKept)
    history.done.erase(
        history.done.begin(),
        history.done.begin() + static_cast<ptrdiff_t>(history.done.size() - kVastHistoryDoneKept));
}

VastHistory history_from_json(const Json* stay, int64_t now) {
  VastHistory history;
  if (!stay) return history;
  VastHistory bad;
  bad.unreadable = true;
  const Json* done = stay->is_object() ? json_get(*stay, "done") : nullptr;
  const Json* open = stay->is_object() ? json_get(*stay, "open") : nullptr;
  if (!done || !done->is_array() || !open || !open->is_array()) return bad;
  if (done->size() > kMostDoneRead || open->size() > kVastHistoryOpenKept) return bad;
  for (const Json& member : *done) {
    auto r = record_from_json(member, false, now);
    if (!r) return bad;
    history.done.push_back(std::move(*r));
  }
  for (const Json& member : *open) {
    auto id = member.is_object() ? int_in(member, "id", 1, INT64_MAX) : std::nullopt;
    auto r = record_from_json(member, true, now);
    if (!id || !r) return bad;
    history.open.insert_or_assign(*id, std::move(*r));
  }
  history_prune(history, now);
  return history;
}

Json history_to_json(const VastHistory& history) {
  Json done = Json::array();
  for (const VastRentalRecord& r : history.done) done.push_back(record_to_json(r));
  Json open = Json::array();
  for (const auto& [id, r] : history.open) {
    Json v = record_to_json(r);
    v["id"] = id;
    open.push_back(std::move(v));
  }
  return Json{{"done", std::move(done)}, {"open", std::move(open)}};
}

std::optional<StayRecord> host_stay_record(const VastHistory& history, const StayKeys& offer,
                                           bool bid_mode, int64_t needed_secs, int64_t now) {
  if (history.unreadable) return std::nullopt;
  const std::string model = normalize_gpu_name(offer.gpu_name);
  struct Scope {
    std::string label;
    bool active;
    std::function<bool(const VastRentalRecord&)> test;
  };
  const Scope scopes[] = {
      {fmt::format("{} rentals", trim_ws(offer.gpu_name)), true,
       [&](const VastRentalRecord& r) { return r.model == model; }},
      {"this machine", offer.machine > 0,
       [&](const VastRentalRecord& r) { return r.machine == offer.machine; }},
      {"this host", offer.host > 0,
       [&](const VastRentalRecord& r) { return r.host == offer.host; }},
      {fmt::format("rentals in {}", offer.country), !offer.country.empty(),
       [&](const VastRentalRecord& r) { return r.country == offer.country; }},
  };
  std::optional<StayRecord> worst;
  for (const Scope& scope : scopes) {
    if (!scope.active) continue;
    Tally t;
    for (const VastRentalRecord& r : history.done)
      if (scope.test(r)) weigh(r, bid_mode, needed_secs, now, t);
    for (const auto& [id, r] : history.open)
      if (scope.test(r)) weigh(r, bid_mode, needed_secs, now, t);
    if (t.total < 1.5) continue;
    const double score = (t.successes + 1) / (t.total + 2);
    if (!worst || score < worst->score)
      worst = StayRecord{scope.label, score, t.successes, t.total};
  }
  return worst;
}

}  // namespace zorv

#include "fleet/fleet_answer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <mutex>

#include "fleet/fleet_sites.hpp"
#include "fleet/fleet_summary.hpp"
#include "pelkat/pelkat_roles.hpp"
#include "platform/version.hpp"

namespace zorv {

namespace {

constexpr std::array<SiteState, 7> kStates = {
    SiteState::kOk,          SiteState::kStale, SiteState::kSiteFrozen, SiteState::kKeyRejected,
    SiteState::kUnreachable, SiteState::kError, SiteState::kStarting};

// Full Unicode lower case through the C.UTF-8 locale's wide-character table (ASCII when the
// locale is missing). The names are valid UTF-8 (cleaned when the site file was read).
std::string unicode_lower(std::string_view text) {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (...) {
      return nullptr;
    }
  }();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > text.size()) break;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (facet)
      c = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
    else if (c >= 'A' && c <= 'Z')
      c += 'a' - 'A';
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

Json optional_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

struct SaturatingSum {
  std::optional<uint64_t> sum;
  void add(const Json* v) {
    if (!v || !v->is_number_unsigned()) return;
    const uint64_t n = v->get<uint64_t>();
    const uint64_t s = sum.value_or(0);
    sum =
        n > std::numeric_limits<uint64_t>::max() - s ? std::numeric_limits<uint64_t>::max() : s + n;
  }
  Json json() const { return sum ? Json(*sum) : Json(nullptr); }
};

struct Totals {
  std::array<uint64_t, kStates.size()> states{};
  uint64_t live = 0, watch = 0, killed = 0, alarms = 0;
  std::optional<double> today, verified;
  double whole = 0;
  int whole_sites = 0;
  SaturatingSum orders, rentals, online, total;

  void fold(const Json& summary) {
    if (summary["mode"] == "live") ++live;
    if (summary["mode"] == "watch") ++watch;
    if (!summary["kill"].is_null()) ++killed;
    const Json& pnl = summary["pnl"];
    const auto today_sats = sats_number(json_get(pnl, "today_sats"));
    const auto verified_sats = sats_number(json_get(pnl, "verified_sats"));
    if (today_sats) today = today.value_or(0) + *today_sats;
    if (verified_sats) verified = verified.value_or(0) + *verified_sats;
    if (const auto whole_sats = sats_number(json_get(pnl, "whole_sats"))) {
      whole += *whole_sats;
      ++whole_sites;
    } else if (verified_sats) {
      whole += *verified_sats;
    }
    for (const Json& market : summary["markets"]) {
      orders.add(json_get(market, "orders"));
      rentals.add(json_get(market, "rentals"));
    }
    online.add(json_get(summary["rigs"], "online"));
    total.add(json_get(summary["rigs"], "total"));
  }
};

Json rounded(const std::optional<double>& v) {
  if (!v) return nullptr;
  return static_cast<int64_t>(std::llround(*v));
}

std::optional<FleetRowView> find_site_by_id(const std::vector<FleetRowView>& rows,
                                            std::string_view id) {
  for (const auto& row : rows)
    if (row.id == id) return row;
  return std::nullopt;
}

class FleetView : public FleetAnswers {
 public:
  explicit FleetView(std::shared_ptr<FleetTable> table) : table_(std::move(table)) {}
  std::string fleet_json(const KeyIdentity& viewer, int64_t now) const override {
    return zorv::fleet_json(*table_, viewer, now);
  }
  std::expected<std::string, FleetSiteError> fleet_site(const KeyIdentity& viewer,
                                                        const std::string& site_id,
                                                        int64_t now) const override {
    auto answer = fleet_site_answer(*table_, viewer, site_id, now);
    if (answer) return std::move(*answer);
    return std::unexpected(
        FleetSiteError{answer.error().status,
                       fleet_site_error_json(*table_, viewer, site_id, answer.error(), now)});
  }

 private:
  std::shared_ptr<FleetTable> table_;
};

}  // namespace

std::string fleet_json(const FleetTable& table, const KeyIdentity& viewer, int64_t now) {
  FleetRowsView view = fleet_rows_view(table, viewer, now);
  std::vector<std::pair<std::string, FleetRowView*>> order;
  for (auto& row : view.rows) order.emplace_back(unicode_lower(row.name), &row);
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->id < b.second->id;
  });

  Totals totals;
  Json sites = Json::array();
  for (const auto& [lower, row] : order) {
    const std::string_view word = site_state_word(row->state);
    totals.states[static_cast<size_t>(row->state)] += 1;
    Json entry = {{"id", row->id},
                  {"name", row->name},
                  {"state", word},
                  {"last_ok_age", optional_int(row->last_ok_age)}};
    if (row->snapshot) {
      Json summary = summarize_site(filter_value_for_role(viewer.role, *row->snapshot), word, now);
      entry["site_age"] = optional_int(row->site_age);
      if (row->reason) entry["reason"] = *row->reason;
      if (row->state == SiteState::kOk) totals.fold(summary);
      for (auto& [key, value] : summary.items())
        if (key != "state") entry[key] = std::move(value);
    } else {
      const std::string reason = row->reason.value_or(std::string(word));
      entry["reason"] = reason;
      entry["alarms"] = Json::array({{{"kind", "site_state"}, {"text", reason}}});
    }
    totals.alarms += entry["alarms"].size();
    sites.push_back(std::move(entry));
  }

  Json counts = Json::object();
  for (size_t i = 0; i < kStates.size(); ++i)
    counts[std::string(site_state_word(kStates[i]))] = totals.states[i];
  counts["total"] = static_cast<uint64_t>(sites.size());
  counts["live"] = totals.live;
  counts["watch"] = totals.watch;
  counts["killed"] = totals.killed;
  const uint64_t ok = totals.states[static_cast<size_t>(SiteState::kOk)];

  Json answer = {
      {"schema", "pelkat.fleet/1"},
      {"ts", now},
      {"host",
       {{"poll_secs", view.timing.poll_secs},
        {"stale_secs", view.timing.stale_secs},
        {"version", kVersion}}},
      {"viewer",
       {{"name", clean_site_name(viewer.label, kSiteTextChars)}, {"role", role_name(viewer.role)}}},
      {"sites", std::move(sites)},
      {"totals",
       {{"alarms", totals.alarms},
        {"orders", totals.orders.json()},
        {"partial", ok < counts["total"].get<uint64_t>()},
        {"pnl_today_sats", rounded(totals.today)},
        {"rentals", totals.rentals.json()},
        {"rigs", {{"online", totals.online.json()}, {"total", totals.total.json()}}},
        {"sites", std::move(counts)},
        {"verified_sats", rounded(totals.verified)},
        {"whole_sats", totals.whole_sites > 0 ? rounded(totals.whole) : Json(nullptr)}}}};
  return write_json(answer);
}

std::expected<std::string, SiteRefusal> fleet_site_answer(FleetTable& table,
                                                          const KeyIdentity& viewer,
                                                          const std::string& site_id, int64_t now) {
  const SiteRefusal missing{404, "no such site"};
  if (!viewer_may_see_site(viewer, site_id)) return std::unexpected(missing);
  const auto entry = find_site_by_id(fleet_rows_view(table, viewer, now).rows, site_id);
  if (!entry) return std::unexpected(missing);
  {
    std::unique_lock lock(table.mutex);
    for (auto& row : table.rows)
      if (row.site.id == site_id) {
        row.focus_until = now + kSiteFocusSecs;
        break;
      }
  }
  if (!entry->snapshot) return std::unexpected(SiteRefusal{503, "site not reachable"});
  Json answer = filter_value_for_role(viewer.role, *entry->snapshot);
  if (answer.is_object())
    answer["fleet"] = {{"last_ok_age", optional_int(entry->last_ok_age)},
                       {"name", entry->name},
                       {"site", entry->id},
                       {"state", site_state_word(entry->state)}};
  return write_json(answer);
}

std::string fleet_site_error_json(const FleetTable& table, const KeyIdentity& viewer,
                                  const std::string& site_id, const SiteRefusal& refusal,
                                  int64_t now) {
  Json body = {{"error", refusal.message}};
  if (refusal.status == 503 && viewer_may_see_site(viewer, site_id)) {
    const auto entry = find_site_by_id(fleet_rows_view(table, viewer, now).rows, site_id);
    body["state"] = entry ? site_state_word(entry->state) : std::string_view("unreachable");
  }
  return write_json(body);
}

std::shared_ptr<const FleetAnswers> fleet_answers(std::shared_ptr<FleetTable> table) {
  return std::make_shared<FleetView>(std::move(table));
}

}  // namespace zorv

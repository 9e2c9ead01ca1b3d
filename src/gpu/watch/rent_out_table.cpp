// The Clore table: what a host of each card earns renting it out on Clore and on Vast against
// mining it, from the published Clore block and the Vast host prices.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/card_names.hpp"
#include "gpu/fork_gate.hpp"
#include "gpu/watch/gpu_venue_state.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr std::string_view kVastLabel = "Vast";
constexpr size_t kMinedRows = 8;
constexpr size_t kAiRows = 14;

struct TableRow {
  std::string match;
  std::string name;
  std::optional<std::string> key;
  uint32_t count = 0;
  bool yours = false;
  Json json;
  int cls = 1;
  double sort = 0;
};

// nvidia-geforce-rtx-4090 reads RTX 4090.
std::string rented_key_name(std::string_view key) {
  while (key.starts_with("nvidia-geforce-")) key.remove_prefix(15);
  std::string out(key);
  for (char& ch : out) ch = ch == '-' ? ' ' : ascii_upper(ch);
  return out;
}

std::string vast_card_name(const std::string& match) {
  for (std::string_view card : known_gpu_models())
    if (normalize_gpu_name(card) == match) return std::string(card);
  return match;
}

bool has_match(const std::vector<TableRow>& rows, const std::string& match) {
  return std::ranges::any_of(rows, [&](const TableRow& r) { return r.match == match; });
}

const KryptexAlgoRow* mining_row(const std::vector<KryptexAlgoRow>& rows, std::string_view coin) {
  if (rows.empty()) return nullptr;
  for (const KryptexAlgoRow& r : rows)
    if (r.ticker == coin) return &r;
  if (rows.size() == 1) return &rows.front();
  const KryptexAlgoRow* best = &rows.front();
  for (const KryptexAlgoRow& r : rows)
    if (r.revenue_usd >= best->revenue_usd) best = &r;
  return best;
}

Json or_null(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

// Fills the row's JSON and sort keys; false when the row is dropped.
bool fill_row(TableRow& row, const GpuVenueState& state) {
  const CloreVenue& c = state.clore;
  std::optional<double> host, vast, vast_hour, mine;
  size_t rented = 0, vast_n = 0;
  std::optional<int64_t> vast_at;
  Json coin = nullptr;
  if (row.key)
    if (const auto it = c.rented_prices.find(*row.key); it != c.rented_prices.end()) {
      std::vector<double> prices = it->second;
      rented = prices.size();
      if (!prices.empty()) {
        std::ranges::sort(prices);
        host = 0.8 * prices[prices.size() / 2];
      }
    }
  const VastHostPrices& hp = state.market.host_prices;
  if (const auto it = hp.prices.find(row.match); it != hp.prices.end()) {
    std::vector<double> prices = it->second;
    vast_n = prices.size();
    if (!prices.empty()) {
      std::ranges::sort(prices);
      const double q = prices[prices.size() / 4];
      vast = 0.75 * q;
      vast_hour = q / 24;
    }
  }
  if (const auto it = hp.searched_at.find(row.match); it != hp.searched_at.end())
    vast_at = it->second;
  if (row.key)
    if (const auto it = state.card_rates.find(*row.key); it != state.card_rates.end())
      if (const KryptexAlgoRow* r = mining_row(it->second.rows, state.rent.coin)) {
        coin = r->ticker;
        if (const double usd = kPoolFeeFactor * r->revenue_usd; usd > 0) mine = usd;
      }
  std::string best;
  std::optional<double> best_value;
  if (host) {
    if (vast && *vast > *host) {
      best = kVastLabel;
      best_value = vast;
    } else {
      best = "Clore";
      best_value = host;
    }
  } else if (vast) {
    best = kVastLabel;
    best_value = vast;
  }
  std::optional<double> edge;
  if (best_value && mine) edge = (*best_value / *mine - 1) * 100;
  const bool ai_only = !host && vast && !mine && !row.yours;
  if (!row.yours && !((host || vast) && (mine || ai_only))) return false;
  row.cls = row.yours ? 2 : ai_only ? 0 : 1;
  row.sort = row.cls == 0 ? *vast : edge.value_or(-std::numeric_limits<double>::infinity());
  row.json = Json{{"ai_only", ai_only},
                  {"best", best},
                  {"coin", coin},
                  {"count", row.count},
                  {"edge", or_null(edge)},
                  {"host_usd", or_null(host)},
                  {"mine_usd", or_null(mine)},
                  {"model", row.name},
                  {"rented", rented},
                  {"supported", mine.has_value() || host.has_value() || vast.has_value()},
                  {"vast_ask_usd_hour", or_null(vast_hour)},
                  {"vast_n", vast_n},
                  {"vast_read_at", vast_at ? Json(*vast_at) : Json(nullptr)},
                  {"vast_usd", or_null(vast)},
                  {"yours", row.yours}};
  return true;
}

}  // namespace

std::vector<Json> clore_table_json(const GpuVenueState& state) {
  const CloreVenue& c = state.clore;
  std::vector<TableRow> rows;
  for (const OwnGpuEntry& e : c.own_gpus) {
    std::optional<std::string> key;
    if (!e.key.starts_with("other:")) key = e.key;
    rows.push_back(TableRow{.match = normalize_gpu_name(e.device),
                            .name = e.device,
                            .key = key,
                            .count = e.count,
                            .yours = true});
  }
  for (const auto& [key, prices] : c.rented_prices) {
    std::string match = normalize_gpu_name(key);
    if (prices.size() < 3 || has_match(rows, match)) continue;
    rows.push_back(TableRow{.match = std::move(match), .name = rented_key_name(key), .key = key});
  }
  for (const auto& [match, prices] : state.market.host_prices.prices) {
    if (has_match(rows, match)) continue;
    std::string name = vast_card_name(match);
    std::optional<std::string> key = gpu_model_slug(name);
    rows.push_back(TableRow{.match = match, .name = std::move(name), .key = std::move(key)});
  }
  std::erase_if(rows, [&](TableRow& r) { return !fill_row(r, state); });
  std::ranges::stable_sort(rows, [](const TableRow& a, const TableRow& b) {
    if (a.cls != b.cls) return a.cls > b.cls;
    return a.sort > b.sort;
  });
  std::vector<Json> out;
  size_t mined = 0, ai = 0;
  for (const TableRow& r : rows)
    if (r.cls > 0 && mined < kMinedRows) {
      out.push_back(r.json);
      ++mined;
    }
  for (const TableRow& r : rows)
    if (r.cls == 0 && ai < kAiRows) {
      out.push_back(r.json);
      ++ai;
    }
  return out;
}

}  // namespace zorv

#include "intel/radar_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hosts.hpp"
#include "gpu/card_names.hpp"
#include "market/venue_pace.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {}  // namespace

bool has_control_code_point(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

namespace {

std::optional<double> number_at(const Json& object, std::string_view key) {
  return json_number_checked(json_get(object, key));
}

bool within(const std::optional<double>& v, double lo, double hi) {
  return v && std::isfinite(*v) && *v >= lo && *v <= hi;
}

// "rtx" + four digits + "", "ti", "super" or "tisuper" (any case) gives the RTX card name.
std::string akash_card(std::string_view model) {
  const std::string lower = ascii_lower(model);
  if (lower.size() < 7 || !lower.starts_with("rtx")) return std::string(model);
  for (size_t i = 3; i < 7; ++i)
    if (lower[i] < '0' || lower[i] > '9') return std::string(model);
  const std::string_view rest = std::string_view(lower).substr(7);
  const std::string digits = lower.substr(3, 4);
  if (rest.empty()) return "RTX " + digits;
  if (rest == "ti") return "RTX " + digits + " Ti";
  if (rest == "super") return "RTX " + digits + " SUPER";
  if (rest == "tisuper") return "RTX " + digits + " Ti SUPER";
  return std::string(model);
}

std::optional<RadarList> parse_akash(const Json& answer) {
  const Json* models = json_get(answer, "models");
  if (!models || !models->is_array()) return std::nullopt;
  RadarList list;
  size_t counted = 0;
  for (const Json& entry : *models) {
    if (!entry.is_object()) continue;
    const Json* model_value = json_get(entry, "model");
    const auto model = model_value ? json_clean_text(*model_value) : std::nullopt;
    if (!model) continue;
    const Json* vendor = json_get(entry, "vendor");
    const Json* price = json_get(entry, "price");
    if (vendor && vendor->is_string() && !ascii_iequals(vendor->get<std::string>(), "nvidia")) {
      ++counted;
      continue;
    }
    if (!price) continue;
    if (price->is_null()) {
      ++counted;
      continue;
    }
    if (!price->is_object()) continue;
    if (const Json* currency = json_get(*price, "currency");
        currency && currency->is_string() && currency->get<std::string>() != "USD")
      continue;
    auto typical = number_at(*price, "weightedAverage");
    if (!typical || !std::isfinite(*typical) || *typical < 0) typical = number_at(*price, "med");
    if (!typical || !std::isfinite(*typical) || *typical <= 0 || *typical > 100) continue;
    RadarRow row;
    row.model = *model;
    row.card = akash_card(*model);
    row.price = *typical;
    if (const auto low = number_at(*price, "min");
        low && std::isfinite(*low) && *low > 0 && *low <= 100 && *low <= *typical)
      row.low = *low;
    const Json* availability = json_get(entry, "availability");
    const auto available =
        availability ? json_number_checked(json_get(*availability, "available")) : std::nullopt;
    if (within(available, 0, 100'000)) row.count = static_cast<uint32_t>(std::round(*available));
    row.kind = RadarKind::Akash;
    list.rows.push_back(std::move(row));
    ++counted;
  }
  if (counted == 0) return std::nullopt;
  return list;
}

bool is_node_number(std::string_view text) {
  if (text.empty() || text.size() > 24) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

struct OctaGroup {
  std::string model;
  std::vector<double> prices;
  double low = 0;
  std::string machine;
  uint64_t gpus = 0;
};

std::optional<RadarList> parse_octaspace(const Json& answer) {
  if (!answer.is_array()) return std::nullopt;
  std::vector<OctaGroup> groups;
  for (const Json& node : answer) {
    if (!node.is_object()) continue;
    const auto number_text = json_text(node, "node_number");
    if (!number_text) continue;
    const std::string node_number(trim_ws(*number_text));
    if (!is_node_number(node_number)) continue;
    const Json* gpus = json_get(node, "gpus");
    if (!gpus || !gpus->is_array() || gpus->empty() || gpus->size() > 16) continue;
    std::optional<std::string> model;
    bool same = true;
    for (const Json& gpu : *gpus) {
      const Json* m = gpu.is_object() ? json_get(gpu, "model") : nullptr;
      const auto text = m ? json_clean_text(*m) : std::nullopt;
      if (!text || (model && *text != *model)) {
        same = false;
        break;
      }
      model = text;
    }
    if (!same || !model) continue;
    const double count = static_cast<double>(gpus->size());
    const auto base = number_at(node, "base_price");
    const auto storage = number_at(node, "storage_price");
    const auto traffic = number_at(node, "traffic_price");
    if (!within(base, 0, count * 100'000'000) || !within(storage, 0, 10'000) ||
        !within(traffic, 0, 100'000))
      continue;
    const double per_gpu = *base / 1'000'000 / count;
    const double full =
        (*base / 1'000'000 + 20 * *storage / 1'000'000 + *traffic / 1'000'000) / count;
    if (!within(per_gpu, 0, 100) || per_gpu <= 0 || !within(full, 0, 100) || full <= 0) continue;
    auto group = std::ranges::find(groups, *model, &OctaGroup::model);
    if (group == groups.end()) {
      groups.push_back({*model, {per_gpu}, full, node_number, gpus->size()});
      continue;
    }
    group->prices.push_back(per_gpu);
    group->gpus =
        std::min<uint64_t>(group->gpus + gpus->size(), std::numeric_limits<uint32_t>::max());
    if (full < group->low) {
      group->low = full;
      group->machine = node_number;
    }
  }
  if (groups.empty()) return std::nullopt;
  RadarList list;
  for (OctaGroup& g : groups) {
    std::ranges::sort(g.prices);
    RadarRow row;
    row.low = g.low;
    row.card = radar_card_name(g.model);
    row.model = std::move(g.model);
    row.machine = std::move(g.machine);
    row.price = g.prices[g.prices.size() / 2];
    row.count = static_cast<uint32_t>(g.gpus);
    row.kind = RadarKind::OctaSpace;
    list.rows.push_back(std::move(row));
  }
  return list;
}

// The failure text of one attempt, or the rows read.
Task<std::expected<RadarList, std::string>> read_source(RadarKind kind, const HttpClient& client) {
  const std::string_view name = radar_kind_name(kind);
  const OutboundUrl url = rewrite_outbound_url(radar_list_url(kind));
  HttpRequest request{.method = "GET", .url = url};
  request.headers = {{"Accept", "application/json"}};
  request.timeout = std::chrono::seconds(20);
  request.max_body = kRadarMaxAnswerBytes;
  // OctaSpace's list is a venue call like the agent's own; Akash is read as it stands.
  const PacedCall pace{.endpoint = VenueEndpoint::kOcta,
                       .on_slow_down = SlowDown::kSendAgain,
                       .sim_wait = SimWait::kFollow};
  std::expected<HttpResponse, std::string> sent;
  if (kind == RadarKind::OctaSpace)
    sent = co_await paced_send(client, std::move(request), pace);
  else
    sent = co_await client.send(std::move(request));
  if (!sent) {
    const HttpFailure failure = classify_http_error(sent.error());
    if (failure == HttpFailure::kBodyTooLarge)
      co_return std::unexpected(
          fmt::format("could not read {}'s price list (answer too large)", name));
    if (failure == HttpFailure::kBodyCutOff)
      co_return std::unexpected(fmt::format("could not read {}'s price list (cut off: {})", name,
                                            http_error_without_address(sent.error(), url)));
    co_return std::unexpected(
        fmt::format("could not reach {}: {}", name, error_without_url(sent.error(), url.text())));
  }
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected(
        fmt::format("could not read {}'s price list (it answered {})", name, sent->status));
  const auto parsed = parse_json(sent->body);
  if (!parsed)
    co_return std::unexpected(
        fmt::format("could not read {}'s price list (not a price list)", name));
  auto list = parse_radar_lists(kind, *parsed);
  if (!list) co_return std::unexpected(fmt::format("could not read {}'s price list", name));
  co_return std::move(*list);
}

}  // namespace

RadarState new_radar_state() {
  RadarState state;
  for (RadarKind kind : {RadarKind::Akash, RadarKind::OctaSpace})
    state.sources.push_back({.status = std::string(kRadarWaitingText), .kind = kind});
  return state;
}

std::optional<std::string> json_clean_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = trim_ws(value.get_ref<const std::string&>());
  if (text.empty() || text.size() > 80 || has_control_code_point(text)) return std::nullopt;
  return std::string(text);
}

std::optional<RadarList> parse_radar_lists(RadarKind kind, const Json& answer) {
  return kind == RadarKind::Akash ? parse_akash(answer) : parse_octaspace(answer);
}

std::string radar_list_url(RadarKind kind) {
  return kind == RadarKind::Akash ? fmt::format("https://{}/v1/gpu-prices", kAkashApiHost)
                                  : fmt::format("https://{}/services/compute", kOctaSpaceApiHost);
}

std::string error_without_url(std::string_view error, std::string_view url) {
  std::string text(error);
  if (url.empty()) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at))
    text.erase(at, url.size());
  return text;
}

Task<void> fetch_radar_prices(RadarState& state, const HttpClient& client, int64_t now) {
  for (RadarSource& source : state.sources) {
    if (source.last_try != 0 && now - source.last_try < kRadarSpacingSeconds) continue;
    source.last_try = now;
    auto read = co_await read_source(source.kind, client);
    if (!read) {
      source.status = "watch only · " + read.error();
      continue;
    }
    source.status = fmt::format("watch only · {} card types read", read->rows.size());
    source.rows = std::move(read->rows);
    source.data_at = read->data_at;
    source.read_at = now;
  }
}

}  // namespace zorv

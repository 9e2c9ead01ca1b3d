#include "intel/packet_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "intel/radar_sources.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

std::optional<double> number_in(const Json* value, double lo, double hi) {
  const auto v = json_number_checked(value);
  if (!v || !std::isfinite(*v) || *v < lo || *v > hi) return std::nullopt;
  return v;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "8x H100 ...", "8× H100 ...": the count and where the rest begins.
std::pair<uint32_t, std::string_view> name_count(std::string_view name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits > 2) return {1, name};
  size_t after = digits;
  if (name.substr(after).starts_with("\u00d7"))
    after += 2;
  else if (after < name.size() && (name[after] == 'x' || name[after] == 'X'))
    after += 1;
  else
    return {1, name};
  if (after >= name.size() || !is_ascii_space(name[after])) return {1, name};
  const int n = std::stoi(std::string(name.substr(0, digits)));
  if (n < 1 || n > 64) return {1, name};
  return {static_cast<uint32_t>(n), name.substr(after)};
}

}  // namespace

bool offer_rows_equal(const std::vector<PacketProduct>& a, const std::vector<PacketProduct>& b) {
  return a == b;
}

std::optional<std::string> packet_api_key() { return venue_key_setting(kPacketKeySetting); }

PacketWatch packet_watch_status(std::optional<std::string> key) {
  PacketWatch watch;
  watch.status =
      key ? std::string(kRadarWaitingText)
          : fmt::format("watch only · add {} to zorv.env to see Packet prices", kPacketKeySetting);
  watch.key = std::move(key);
  return watch;
}

std::variant<Json, std::string> check_packet_answer(std::string_view text) {
  if (text.size() > kRadarMaxAnswerBytes)
    return std::string("Packet sent an answer too large to be a price list");
  auto parsed = parse_json(text);
  if (!parsed) return std::string("Packet sent an answer that is not a price list");
  return std::move(*parsed);
}

bool is_model_word(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kNotModel = {
      "-", "gpu", "nvidia", "shared", "hourly", "geforce", "dynamic", "monthly", "dedicated"};
  return std::ranges::none_of(kNotModel,
                              [&](std::string_view w) { return ascii_iequals(w, word); });
}

std::string packet_model_text(std::string_view text) {
  text = text.substr(0, std::min(text.find_first_of("(,/["), text.size()));
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end == i) break;
    std::string word(text.substr(i, end - i));
    i = end;
    if (!is_model_word(word)) continue;
    if (word.size() >= 4 && word.starts_with("RTX") && word[3] >= '0' && word[3] <= '9')
      word = "RTX " + word.substr(3);
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::optional<PacketProduct> parse_packet_product(const Json& product,
                                                  const std::optional<std::string>& category) {
  if (!product.is_object()) return std::nullopt;
  const auto raw_name = json_text(product, "name");
  if (!raw_name) return std::nullopt;
  const std::string_view name = trim_ws(*raw_name);
  if (name.empty() || name.size() > 120 || has_control_code_point(name)) return std::nullopt;
  if (const Json* billing = json_get(product, "billingType"))
    if (!billing->is_string() || !ascii_iequals(trim_ws(billing->get<std::string>()), "hourly"))
      return std::nullopt;
  if (const Json* preorder = json_get(product, "preorder"))
    if (!preorder->is_null() && *preorder != Json(false)) return std::nullopt;
  const auto cents = number_in(json_get(product, "pricePerHourCents"), 0, 100'000);
  if (!cents || *cents <= 0) return std::nullopt;
  PacketProduct p;
  p.name = std::string(name);
  p.usd_hour = *cents / 100;
  const auto [named_gpus, rest] = name_count(name);
  uint32_t counted = 1;
  if (const auto g = number_in(json_get(product, "gpuCount"), 1, 64))
    counted = static_cast<uint32_t>(std::round(*g));
  p.gpus = std::max(counted, named_gpus);
  std::optional<std::string> listed = category;
  if (!listed) {
    const Json* categories = json_get(product, "categories");
    if (categories && categories->is_array() && !categories->empty())
      if (const Json& first = (*categories)[0]; first.is_object())
        listed = json_text(first, "name");
  }
  if (listed) p.model = packet_model_text(*listed);
  if (p.model.empty()) p.model = packet_model_text(rest);
  if (p.model.empty() || p.model.size() > 60) return std::nullopt;
  p.vram_gb = number_in(json_get(product, "vramGb"), 1, 10'000);
  p.available =
      json_get(product, "available") && *json_get(product, "available") == Json(true) ? p.gpus : 0;
  const auto allocation = json_text(product, "allocation");
  const std::string word = allocation ? ascii_lower(trim_ws(*allocation)) : std::string();
  if (word == "dynamic")
    p.dynamic = true;
  else if (word == "dedicated")
    p.dynamic = false;
  else
    p.dynamic = ascii_lower(name).find("dedicated") == std::string::npos;
  p.usd_gpu_hour = p.usd_hour / p.gpus;
  return p;
}

std::optional<std::vector<PacketProduct>> parse_packet_list(const Json& answer) {
  std::vector<PacketProduct> list;
  const auto take = [&list](const Json& product, const std::optional<std::string>& category) {
    if (auto p = parse_packet_product(product, category)) list.push_back(std::move(*p));
  };
  if (const Json* data = json_get(answer, "data"); data && data->is_array()) {
    for (const Json& product : *data) take(product, std::nullopt);
    return list;
  }
  const Json* categories = json_get(answer, "categories");
  if (!categories || !categories->is_array()) return std::nullopt;
  for (const Json& category : *categories) {
    if (!category.is_object()) continue;
    const auto name = json_text(category, "name");
    const Json* products = json_get(category, "products");
    if (!products || !products->is_array()) continue;
    for (const Json& product : *products) take(product, name);
  }
  return list;
}

Task<void> fetch_packet_prices(PacketWatch& watch, const HttpClient& client, int64_t now) {
  if (!watch.key) {
    watch.status =
        fmt::format("watch only · add {} to zorv.env to see Packet prices", kPacketKeySetting);
    co_return;
  }
  if (watch.last_try != 0 && now - watch.last_try < kPacketSpacingSeconds) co_return;
  watch.last_try = now;
  std::string error;
  for (std::string_view path : {"/api/v2/products", "/api/v2/instances/launch-options"}) {
    const OutboundUrl url = rewrite_outbound_url(fmt::format("https://{}{}", kPacketApiHost, path));
    HttpRequest request{.method = "GET", .url = url};
    request.headers = {{"X-API-Key", *watch.key}, {"Accept", "application/json"}};
    request.timeout = std::chrono::seconds(20);
    request.max_body = kRadarMaxAnswerBytes;
    auto sent = co_await client.send(std::move(request));
    if (!sent) {
      const HttpFailure failure = classify_http_error(sent.error());
      if (failure == HttpFailure::kBodyTooLarge)
        error = "Packet sent an answer too large to be a price list";
      else if (failure == HttpFailure::kBodyCutOff)
        error = "Packet answer cut off: " + http_error_without_address(sent.error(), url);
      else
        error = "Packet unreachable: " + error_without_url(sent.error(), url.text());
      continue;
    }
    if (sent->status == 401 || sent->status == 403) {
      error = fmt::format("Packet refused the key in {} ({})", kPacketKeySetting, sent->status);
      continue;
    }
    if (sent->status < 200 || sent->status > 299) {
      error = fmt::format("Packet answered {}", sent->status);
      continue;
    }
    auto checked = check_packet_answer(utf8_lossy_taken(std::move(sent->body)));
    if (auto* failure = std::get_if<std::string>(&checked)) {
      error = std::move(*failure);
      continue;
    }
    auto list = parse_packet_list(std::get<Json>(checked));
    if (!list) {
      error = "Packet sent a price list ZORV cannot read";
      continue;
    }
    watch.status = fmt::format("watch only · {} products read", list->size());
    watch.products = std::move(*list);
    watch.read_at = now;
    co_return;
  }
  watch.status = "watch only · " + error;
}

}  // namespace zorv

#include "gpu/clore/clore_readers.hpp"

#include <fmt/format.h>

#include <cmath>

#include "gpu/fork_gate.hpp"
#include "platform/text.hpp"

namespace zorv {

namespace {

constexpr double kSats = 100'000'000.0;

// A template value as the text Clore takes: texts as they are, numbers and booleans as their
// JSON text, a list of such values joined by blanks.
std::optional<std::string> plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return write_json(value);
  if (!value.is_array()) return std::nullopt;
  std::string out;
  for (const Json& item : value) {
    if (item.is_array()) return std::nullopt;
    const std::optional<std::string> text = plain_text(item);
    if (!text) return std::nullopt;
    out += (out.empty() ? "" : " ") + *text;
  }
  return out;
}

// Copied only when it carries something: not null, not an empty object, not a blank text.
bool carries(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_object() && value.empty()) return false;
  if (value.is_string() && trim_ws(value.get_ref<const std::string&>()).empty()) return false;
  return true;
}

}  // namespace

double ceil_sats(double btc) { return std::ceil(btc * kSats - 1e-6) / kSats; }

std::expected<Json, std::string> clore_create_body(int64_t server, double price, const Json& hive) {
  Json body{
      {"currency", "bitcoin"}, {"renting_server", server}, {"spotprice", price}, {"type", "spot"}};
  if (!hive.is_object()) return body;
  if (const Json* image = json_get(hive, "image"); image && carries(*image)) {
    if (!image->is_string()) return std::unexpected(std::string("image"));
    body["image"] = *image;
  }
  for (const char* map : {"env", "ports"}) {
    const Json* value = json_get(hive, map);
    if (!value || !carries(*value)) continue;
    if (!value->is_object()) return std::unexpected(std::string(map));
    Json texts = Json::object();
    for (const auto& [key, item] : value->items()) {
      const std::optional<std::string> text = plain_text(item);
      if (!text) return std::unexpected(fmt::format("{} {}", map, single_line(key)));
      texts[key] = *text;
    }
    body[map] = std::move(texts);
  }
  if (const Json* command = json_get(hive, "command"); command && carries(*command)) {
    const std::optional<std::string> text = plain_text(*command);
    if (!text) return std::unexpected(std::string("command"));
    body["command"] = *text;
  }
  return body;
}

Json clore_create_summary(const Json& body) {
  Json fields = Json::array();
  for (const auto& [key, value] : body.items()) fields.push_back(key);
  Json env_keys = nullptr;
  if (const Json* env = json_get(body, "env"); env && env->is_object()) {
    env_keys = Json::array();
    for (const auto& [key, value] : env->items()) env_keys.push_back(key);
  }
  const Json* image = json_get(body, "image");
  const Json* ports = json_get(body, "ports");
  const Json* command = json_get(body, "command");
  Json command_len = nullptr;
  if (command && command->is_string())
    command_len = static_cast<uint64_t>(command->get_ref<const std::string&>().size());
  return Json{{"command_len", command_len},
              {"env_keys", env_keys},
              {"fields", fields},
              {"image", image ? *image : Json()},
              {"ports", ports ? *ports : Json()}};
}

std::optional<double> clore_bitcoin_balance(const Json& answer) {
  const Json* wallets = json_get(answer, "wallets");
  if (!wallets || !wallets->is_array()) return std::nullopt;
  for (const Json& item : *wallets) {
    const std::optional<std::string> name = json_text(item, "name");
    if (!name || !ascii_iequals(*name, "bitcoin")) continue;
    const std::optional<double> balance = json_finite_number(json_get(item, "balance"));
    if (balance && *balance >= 0) return balance;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<WorkerReading> read_clore_worker(const Json& answer, std::string_view worker,
                                               int64_t now) {
  const Json* results = json_get(answer, "results");
  if (!results || !results->is_array()) return std::nullopt;
  WorkerReading out;
  const std::string name = ascii_lower(worker);
  for (const Json& row : *results) {
    const std::optional<double> avg = json_finite_number(json_get(row, "avg_hashrate_30m"));
    if (avg && *avg > 0) out.any_positive = true;
    const std::optional<std::string> text = json_text(row, "worker");
    if (out.listed || !text || ascii_lower(*text) != name) continue;
    out.listed = true;
    out.rate = avg.value_or(0);
    if (const std::optional<double> last = json_finite_number(json_get(row, "last_share")))
      out.recent_share = *last > 0 && static_cast<double>(now) * 1000 - *last < 600'000;
  }
  return out;
}

bool clore_offer_lacks_fp8(const std::set<int64_t>& own, int64_t id, std::string_view card) {
  return own.contains(id) && card_stops_at_fork(card);
}

}  // namespace zorv

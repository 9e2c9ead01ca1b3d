#include "core/settings_schema.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/commands.hpp"
#include "core/envfile.hpp"
#include "core/settings.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"

namespace zorv {
namespace {

// Calls fn(trimmed line) for each line of the text: split at LF, one trailing CR dropped.
template <typename Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(trim_ws(line));
    start = end + 1;
  }
}

// The trimmed name before the first "=", or none when the line has no "=".
std::optional<std::string_view> line_name(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim_ws(line.substr(0, eq));
}

bool looks_sealed(std::string_view value) {
  return value.starts_with("dpapi:") || trim_ws(value).starts_with("cred:");
}

bool is_blank(const std::optional<std::string>& value) { return !value || trim_ws(*value).empty(); }

std::string_view kind_text(SettingKind kind) {
  switch (kind) {
    case SettingKind::number:
      return "number";
    case SettingKind::flag:
      return "flag";
    case SettingKind::text:
      return "text";
    case SettingKind::secret:
      return "secret";
    case SettingKind::choice:
      return "choice";
  }
  return "text";
}

// Digits only after an optional sign; none when empty or out of range.
template <typename Int>
std::optional<Int> read_decimal(std::string_view text, bool allow_minus) {
  text = trim_ws(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  Int out{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// The value read the way the setting's own reader reads it.
std::optional<double> schema_number(std::string_view name, std::string_view value) {
  if (name == "ZORV_PELKAT_PORT") {
    auto port = read_decimal<uint16_t>(value, false);
    if (!port) return std::nullopt;
    return static_cast<double>(*port);
  }
  if (name == "ZORV_MRR_PROFILE") {
    auto id = read_decimal<int64_t>(value, true);
    if (!id) return std::nullopt;
    return static_cast<double>(*id);
  }
  if (name == "ZORV_FUNDING_SPLIT") {
    std::string_view text = trim_ws(value);
    while (!text.empty() && text.back() == '%') text.remove_suffix(1);
    return parse_number_text(text);
  }
  return parse_number_text(value);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string env_file_path() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(kEnvFileName);
  return (cwd / std::string(kEnvFileName)).string();
}

}  // namespace

const SettingDescriptor* find_schema_setting(std::string_view name) {
  for (const auto& row : SETTINGS_SCHEMA)
    if (row.name == name) return &row;
  return nullptr;
}

EnvLineStatus env_file_line_status(std::string_view env_text, std::string_view name) {
  EnvLineStatus status;
  for_each_trimmed_line(env_text, [&](std::string_view line) {
    if (line.starts_with('#')) {
      std::string_view rest = line.substr(1);
      while (!rest.empty() &&
             (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
              rest.front() == '\v' || rest.front() == '\f'))
        rest.remove_prefix(1);
      rest = trim_ws(rest);
      if (auto n = line_name(rest); n && *n == name) status.commented = true;
      return;
    }
    auto n = line_name(line);
    if (!n || *n != name) return;
    if (++status.active_lines > 1) return;
    std::string_view value = trim_ws(line.substr(line.find('=') + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    status.value = std::string(value);
  });
  return status;
}

Json settings_schema_json(const SettingDescriptor& row, const SchemaContext& context) {
  const std::string name(row.name);
  const bool secret_type = row.kind == SettingKind::secret || is_secret_setting(row.name);
  const std::string_view type = secret_type ? "secret" : kind_text(row.kind);

  Json out = Json::object();
  out["name"] = name;
  out["group"] = std::string(row.group);
  out["label"] = std::string(row.label);
  out["help"] = std::string(row.help);
  out["unit"] = std::string(row.unit);
  out["pattern_hint"] = std::string(row.pattern_hint);
  out["type"] = std::string(type);
  out["on_when"] = (row.kind == SettingKind::flag && !secret_type) ? Json(std::string(row.on_when))
                                                                   : Json(nullptr);
  if (row.kind == SettingKind::choice && !secret_type) {
    Json options = Json::array();
    for (const auto& option : row.options)
      options.push_back(
          Json{{"label", std::string(option.label)}, {"value", std::string(option.value)}});
    out["options"] = std::move(options);
  } else {
    out["options"] = nullptr;
  }
  if (row.default_value.empty())
    out["default"] = nullptr;
  else if (type == "number")
    out["default"] = optional_number(parse_number_text(row.default_value));
  else
    out["default"] = std::string(row.default_value);
  out["default_text"] =
      std::string(row.default_value.empty() ? row.default_text : row.default_value);
  const SettingBounds bounds = setting_bounds(row.name);
  out["min"] = optional_number(bounds.lowest);
  out["max"] = optional_number(bounds.highest);
  out["limits_from"] = bounds.source ? Json(std::string(*bounds.source)) : Json(nullptr);
  out["whole"] = row.whole;
  out["safety"] = row.safety;
  out["advanced"] = row.advanced;
  out["read_by_zorv"] = row.read_by_zorv;
  out["pattern"] = row.pattern.empty() ? Json(nullptr) : Json(std::string(row.pattern));
  out["min_len"] = row.min_len;
  out["restart"] = true;
  out["managed_by"] = (row.name == "DRY_RUN" || row.name == "ZORV_VAST_AUTORENT")
                          ? Json("market-control")
                          : Json(nullptr);

  EnvLineStatus line;
  if (context.env_text) line = env_file_line_status(*context.env_text, row.name);
  const bool outside = context.set_outside.contains(name);
  const bool line_sealed = line.value && looks_sealed(*line.value);
  std::optional<std::string> value = outside ? env_get(row.name) : line.value;

  Json current = Json::object();
  current["source"] = outside ? "environment" : (line.active_lines > 0 ? "zorv.env" : "default");
  current["line"] = line.active_lines > 0 ? "active" : (line.commented ? "commented" : "absent");
  current["duplicate_lines"] = line.active_lines > 1;
  current["set_outside_zorv_env"] = outside;
  if (secret_type || line_sealed) {
    const bool sealed = outside ? (value && trim_ws(*value).starts_with("cred:")) : line_sealed;
    current["state"] = sealed ? "sealed" : (is_blank(value) ? "not set" : "set");
    current["value"] = nullptr;
    current["problem"] = nullptr;
  } else {
    current["state"] = is_blank(value) ? "not set" : "set";
    current["value"] = optional_text(value);
    Json problem = nullptr;
    if (type == "number" && !is_blank(value)) {
      const auto number = schema_number(row.name, *value);
      if (!number)
        problem = "not a number";
      else if (bounds.lowest && *number < *bounds.lowest)
        problem = "below the lowest ZORV accepts";
      else if (bounds.highest && *number > *bounds.highest)
        problem = "above the highest ZORV accepts";
    }
    current["problem"] = std::move(problem);
  }
  out["current"] = std::move(current);
  return out;
}

Json settings_status_json(std::string_view name, std::string_view env_text) {
  const EnvLineStatus line = env_file_line_status(env_text, name);
  const bool active = line.active_lines > 0;
  const bool sealed = active && line.value && looks_sealed(*line.value);
  std::string_view state = "not set";
  if (active) {
    if (sealed)
      state = "sealed";
    else if (line.value && !trim_ws(*line.value).empty())
      state = "set";
  }
  std::string_view kind = "not a setting ZORV knows";
  if (name.starts_with("ZORV_FLEET_") && name.ends_with("_KEY") && name.size() >= 16)
    kind = "fleet site key";
  else if (is_known_setting(name))
    kind = "known";
  return Json{{"name", std::string(name)},
              {"secret", is_secret_setting(name) || sealed},
              {"state", std::string(state)},
              {"kind", std::string(kind)}};
}

Json build_settings_schema() {
  SchemaContext context;
  for (const auto& row : SETTINGS_SCHEMA)
    if (env_get_raw(row.name)) context.set_outside.insert(std::string(row.name));

  const std::string path(kEnvFileName);
  if (auto text = read_file(path, kStateFileMaxBytes); text && is_valid_utf8(*text))
    context.env_text = std::move(*text);

  // Never seal or rewrite the file here: the command changes nothing.
  (void)load_env_file(false);
  (void)credential_settings_status();

  Json doc = Json::object();
  doc["schema"] = 1;
  doc["version"] = std::string(kVersion);
  doc["zorv_env_found"] = context.env_text.has_value();
  doc["zorv_env_path"] = env_file_path();
  Json groups = Json::array();
  for (const auto& group : SETTING_GROUPS)
    groups.push_back(Json{{"id", std::string(group.id)},
                          {"label", std::string(group.label)},
                          {"blurb", std::string(group.blurb)}});
  doc["groups"] = std::move(groups);
  Json settings = Json::array();
  for (const auto& row : SETTINGS_SCHEMA) settings.push_back(settings_schema_json(row, context));
  doc["settings"] = std::move(settings);

  Json others = Json::array();
  if (context.env_text) {
    std::vector<std::string> kept;
    for_each_trimmed_line(*context.env_text, [&](std::string_view line) {
      if (line.starts_with('#')) return;
      auto name = line_name(line);
      if (!name || name->empty() || find_schema_setting(*name)) return;
      for (const auto& k : kept)
        if (k == *name) return;
      kept.emplace_back(*name);
    });
    for (const auto& name : kept) others.push_back(settings_status_json(name, *context.env_text));
  }
  doc["other_lines"] = std::move(others);
  return doc;
}

void print_settings_schema() {
  std::string text = write_json(build_settings_schema());
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int command_settings_schema(const Args&) {
  print_settings_schema();
  return 0;
}

}  // namespace zorv

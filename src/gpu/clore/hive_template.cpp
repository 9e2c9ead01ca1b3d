#include "gpu/clore/hive_template.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/envfile.hpp"
#include "core/hosts.hpp"
#include "core/private_files.hpp"
#include "core/settings.hpp"
#include "gpu/clore/json_tree.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

constexpr std::string_view kSealedPrefix = "dpapi:";

bool all_of_1_to_64(std::string_view text, bool letters) {
  if (text.empty() || text.size() > 64) return false;
  return std::ranges::all_of(text, [letters](char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return digit || (letters && letter);
  });
}

bool has_text_image(const Json& value) {
  return value.is_object() && json_text(value, "image").has_value();
}

std::string image_of(const CloreOrderRow& row) { return json_text(row.row, "image").value_or(""); }

}  // namespace

std::optional<Json> read_sealed_hive_template(std::string_view bytes) {
  const std::string_view content = trim_ws(bytes);
  if (!content.starts_with(kSealedPrefix)) return parse_json(content);
  const std::string_view hex = content.substr(kSealedPrefix.size());
  if (hex.size() % 2 != 0) return std::nullopt;
  const std::optional<std::string> sealed = hex_decode(hex);
  if (!sealed) return std::nullopt;
  const std::optional<std::string> plain = dpapi_transform(*sealed, false);
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return parse_json(*plain);
}

std::optional<Json> read_plain_hive_template(std::string_view text) {
  return plain_hive_template_from(parse_json(text));
}

std::optional<Json> plain_hive_template_from(std::optional<Json> doc) {
  if (!doc || !has_text_image(*doc)) return std::nullopt;
  return doc;
}

std::optional<std::string> sealed_hive_template_text(const Json& hive_template) {
  const std::optional<std::string> sealed = seal_secret_text(write_json(hive_template));
  if (!sealed) return std::nullopt;
  return std::string(kSealedPrefix) + hex_encode(*sealed);
}

std::string hive_start_command(std::string_view rig_id, std::string_view password,
                               std::string_view farm_hash) {
  return fmt::format("init.sh -i {} -p {} -u clore && firstrun -f {} {}", rig_id, password,
                     kHiveOsApiAddress, farm_hash);
}

std::optional<Json> hive_template_from_rig_settings() {
  const std::string rig_id = read_env_text_or("ZORV_HIVE_RIG_ID", "");
  const std::string password = read_env_text_or("ZORV_HIVE_RIG_PASSWORD", "");
  const std::string farm_hash = read_env_text_or("ZORV_HIVE_FARM_HASH", "");
  if (!all_of_1_to_64(rig_id, false) || !all_of_1_to_64(password, true) ||
      !all_of_1_to_64(farm_hash, true))
    return std::nullopt;
  return Json{{"command", hive_start_command(rig_id, password, farm_hash)},
              {"env", Json::object()},
              {"image", read_env_text_or("ZORV_HIVE_IMAGE", kDefaultHiveImage)},
              {"ports", Json::object()}};
}

bool seal_hive_template(const Json& hive_template) {
  const std::optional<std::string> sealed = sealed_hive_template_text(hive_template);
  if (!sealed) return false;
  const std::string path(kCloreTemplateSealedFile);
  if (!write_private_file(path, *sealed)) return false;
  warn_if_readable_by_others(path);
  return true;
}

std::optional<Json> load_hive_template() {
  if (auto from_rig = hive_template_from_rig_settings()) return from_rig;
  const std::string plain_path(kCloreTemplatePlainFile);
  if (const auto text = read_file(plain_path, kStateFileMaxBytes)) {
    if (std::optional<Json> plain = read_plain_hive_template(*text)) {
      // The plain copy goes only once its sealed copy is on disk; one that stays is checked.
      if (seal_hive_template(*plain))
        (void)remove_file(plain_path);
      else
        warn_if_readable_by_others(plain_path);
      return plain;
    }
  }
  const auto sealed = read_file(std::string(kCloreTemplateSealedFile), kStateFileMaxBytes);
  if (!sealed) return std::nullopt;
  return read_sealed_hive_template(*sealed);
}

std::optional<std::string> learn_hive_template(HiveTemplateSlot& slot, const CloreOrderRow& row) {
  const std::string image = image_of(row);
  const Json* env = row.row.is_object() ? json_get(row.row, "env") : nullptr;
  const bool env_usable = env && env->is_object() && !env->empty();
  if (slot.hive_template || image.find("hiveos") == std::string::npos || !env_usable)
    return std::nullopt;
  Json learned{{"env", *env}, {"image", image}};
  for (std::string_view key : {"ports", "command"})
    if (const Json* v = json_get(row.row, key); v && !v->is_null()) learned[std::string(key)] = *v;
  const bool stored = seal_hive_template(learned);
  slot.hive_template = std::move(learned);
  slot.learned_from = json_as_int(json_get(row.row, "id")).value_or(0);
  std::string names;
  for (const auto& [name, value] : env->items()) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (!stored)
    return fmt::format(
        "Clore: learned your Hive OS rental settings from #{} ({}), but could not store them "
        "encrypted, so they last for this run only. Auto-rent can now rent the same way.",
        *slot.learned_from, names);
  return fmt::format(
      "Clore: learned your Hive OS rental settings from #{} ({}), stored encrypted. Auto-rent can "
      "now rent the same way.",
      *slot.learned_from, names);
}

void write_order_fields(HiveTemplateSlot& slot, const CloreOrderRow& row) {
  if (slot.order_fields_written || image_of(row).find("hiveos") == std::string::npos) return;
  slot.order_fields_written = true;
  std::vector<std::string> lines;
  dump_json_tree(row.row, "", lines, JsonTreeOptions{{"env", "command"}});
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  (void)write_private_file(std::string(kCloreOrderFieldsFile), text);
}

}  // namespace zorv

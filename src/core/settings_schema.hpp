// The settings schema: every setting offered to the operator, with its group and its current
// state in zorv.env and the environment, as one compact JSON document for outside tools. The
// program itself never reads the document. Building it changes no file.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/json.hpp"

namespace zorv {

enum class SettingKind { number, flag, text, secret, choice };

struct SettingOption {
  std::string_view value;
  std::string_view label;
};

struct SettingGroup {
  std::string_view id;
  std::string_view label;
  std::string_view blurb;
};

struct SettingDescriptor {
  SettingKind kind = SettingKind::text;
  std::string_view on_when;                // flags only: "not 0", "1" or "1 yes true on"
  std::span<const SettingOption> options;  // choices only
  std::string_view name;
  std::string_view group;
  std::string_view label;
  std::string_view default_value;
  std::string_view default_text;  // what an empty value means when there is no default
  std::string_view unit;
  std::string_view pattern;
  std::string_view pattern_hint;
  std::string_view help;
  unsigned min_len = 0;
  bool whole = false;
  bool safety = false;
  bool advanced = false;
  bool read_by_zorv = true;
};

// The constant tables, in output order.
extern const std::span<const SettingGroup> SETTING_GROUPS;
extern const std::span<const SettingDescriptor> SETTINGS_SCHEMA;

const SettingDescriptor* find_schema_setting(std::string_view name);

struct EnvLineStatus {
  std::optional<std::string> value;  // the first active line's value, quotes removed
  size_t active_lines = 0;
  bool commented = false;
};

// How zorv.env's text sets one name: active lines, the first one's value, a commented line.
EnvLineStatus env_file_line_status(std::string_view env_text, std::string_view name);

struct SchemaContext {
  std::unordered_set<std::string> set_outside;  // schema names present before zorv.env loaded
  std::optional<std::string> env_text;          // zorv.env's text when it read as text
};

// One setting object of the document.
Json settings_schema_json(const SettingDescriptor& row, const SchemaContext& context);
// One other_lines object for a name of zorv.env outside the schema.
Json settings_status_json(std::string_view name, std::string_view env_text);

// The whole document for the working folder. Loads zorv.env into the environment without
// sealing or rewriting it.
Json build_settings_schema();
// Prints the document as one line of compact JSON and a line feed on standard output.
void print_settings_schema();

}  // namespace zorv

#include "gpu/clore/json_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.hpp"

namespace zorv {
namespace {

struct TreeContext {
  const JsonTreeOptions& options;
  std::vector<std::string>& lines;
};

void dump_node(const Json& value, const std::string& path, bool secret, bool length_only,
               TreeContext& ctx);

void dump_members(const Json& object, const std::string& path, bool secret, bool length_only,
                  TreeContext& ctx) {
  // nlohmann's object keeps its keys in byte order.
  for (const auto& [key, member] : object.items()) {
    const std::string child = path.empty() ? key : fmt::format("{}.{}", path, key);
    const bool under_length_only =
        length_only || std::ranges::find(ctx.options.length_only_under, key) !=
                           ctx.options.length_only_under.end();
    dump_node(member, child, secret || is_secret_member_name(key), under_length_only, ctx);
  }
}

std::string text_kind(const std::string& text, bool secret, bool length_only) {
  const size_t chars = count_chars(text);
  if (secret || chars < 4) return "***";
  if (length_only) return fmt::format("<text, {} chars>", chars);
  return fmt::format("<text, {} chars, starts '{}'>", chars, cut_chars(text, 2));
}

void dump_node(const Json& value, const std::string& path, bool secret, bool length_only,
               TreeContext& ctx) {
  if (value.is_object()) {
    dump_members(value, path, secret, length_only, ctx);
  } else if (value.is_array()) {
    ctx.lines.push_back(fmt::format("{} = [{} item(s)]", path, value.size()));
    if (!value.empty() && value.front().is_object())
      dump_members(value.front(), path + "[0]", secret, length_only, ctx);
  } else if (value.is_string()) {
    ctx.lines.push_back(fmt::format(
        "{} = {}", path, text_kind(value.get_ref<const std::string&>(), secret, length_only)));
  } else {
    const char* kind = value.is_boolean() ? "bool" : value.is_number() ? "number" : "null";
    ctx.lines.push_back(fmt::format("{} = <{}>", path, kind));
  }
}

}  // namespace

bool is_secret_member_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view word : {"key", "token", "secret", "password", "auth"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

void dump_json_tree(const Json& value, const std::string& path, std::vector<std::string>& lines,
                    const JsonTreeOptions& options) {
  TreeContext ctx{options, lines};
  dump_node(value, path, false, false, ctx);
}

}  // namespace zorv

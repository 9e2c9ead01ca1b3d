// The shape of a JSON document as lines of paths and kinds, for diagnostic files of outside
// answers: a value never appears, and a text shows only its length and first two characters.
// Pure; thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv {

struct JsonTreeOptions {
  // Member names under which a text shows its length alone, without its first characters.
  std::vector<std::string_view> length_only_under;
};

// True when a member name (any case) holds key, token, secret, password or auth: every text
// under such a member is written "***".
bool is_secret_member_name(std::string_view name);

// Appends one line per field: objects by member in byte order ("{parent}.{key}", no dot at the
// top), an empty object gives none; an array "{path} = [{n} item(s)]", then its first item's
// members under "{path}[0]" when that item is an object; a text "{path} = ***" below 4
// characters or under a secret name, else "{path} = <text, {n} chars, starts '{ab}'>"; other
// values "{path} = <bool>", "<number>" or "<null>".
void dump_json_tree(const Json& value, const std::string& path, std::vector<std::string>& lines,
                    const JsonTreeOptions& options = {});

}  // namespace zorv

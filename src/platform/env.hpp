// Environment access. setenv/getenv are serialised by one lock so loaders that fill the
// environment at start-up and readers on other threads do not race. A value read is kept until
// env_set or env_unset changes that name (the only ways this program changes its environment).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv {

// The variable's value; none when it is unset or not valid UTF-8.
std::optional<std::string> env_get(std::string_view name);
// The raw bytes; none when unset.
std::optional<std::string> env_get_raw(std::string_view name);
bool env_has(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);
// Every variable as (name, value), in the order the environment holds them.
std::vector<std::pair<std::string, std::string>> env_all();

}  // namespace zorv

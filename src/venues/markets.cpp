#include "venues/markets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace zorv {
namespace {

const std::string kFile(kMarketsFile);

bool is_market_name(std::string_view name) {
  for (auto m : kMarketNames)
    if (m == name) return true;
  return false;
}

std::string joined_names(std::string_view sep) {
  std::string out;
  for (auto m : kMarketNames) {
    if (!out.empty()) out += sep;
    out += m;
  }
  return out;
}

std::string json_string_text(std::string_view text) { return write_json(Json(std::string(text))); }

}  // namespace

std::string_view market_mode_word(MarketMode mode) {
  switch (mode) {
    case MarketMode::Off:
      return "off";
    case MarketMode::Watch:
      return "watch";
    case MarketMode::Live:
      return "live";
  }
  return "off";
}

MarketMode MarketModes::mode_of(std::string_view name) const {
  const auto it = modes.find(std::string(name));
  return it == modes.end() ? MarketMode::Off : it->second;
}

MarketModes default_market_modes() {
  MarketModes m;
  for (auto name : kMarketNames) m.modes[std::string(name)] = MarketMode::Off;
  m.modes["nicehash"] = MarketMode::Live;
  m.modes["salad"] = MarketMode::Watch;
  return m;
}

std::optional<MarketMode> parse_market_mode(std::string_view text) {
  const std::string word = ascii_lower(trim_ws(text));
  if (word == "0" || word == "off" || word == "disable" || word == "disabled")
    return MarketMode::Off;
  if (word == "dry" || word == "watch" || word == "shadow" || word == "watch-only")
    return MarketMode::Watch;
  if (word == "1" || word == "on" || word == "live" || word == "trade") return MarketMode::Live;
  return std::nullopt;
}

namespace {

// Every market in watch, for a file that is there but cannot be read.
MarketModes damaged_market_modes(std::string problem, std::optional<int64_t> modified) {
  MarketModes m;
  for (auto name : kMarketNames) m.modes[std::string(name)] = MarketMode::Watch;
  m.file_modified = modified;
  m.damaged = std::move(problem);
  return m;
}

}  // namespace

std::expected<MarketModes, std::string> read_market_modes(std::string_view text) {
  if (!is_valid_utf8(text))
    return std::unexpected(fmt::format("{} is not UTF-8 text", kMarketsFile));
  // A key given twice: which of the two the operator meant is unknown, so neither is read.
  auto doc = parse_json_object_file(kMarketsFile, text);
  if (!doc) return std::unexpected(doc.error());
  std::map<std::string, MarketMode> recorded;
  for (auto name : kMarketNames) {
    const Json* value = json_get(*doc, name);
    if (!value || !value->is_string()) continue;
    if (auto mode = parse_market_mode(value->get_ref<const std::string&>()))
      recorded[std::string(name)] = *mode;
  }
  // Files written before vast existed: a clore that is watched or live brings vast to watch.
  if (!recorded.contains("vast")) {
    const auto clore = recorded.find("clore");
    if (clore != recorded.end() && clore->second != MarketMode::Off)
      recorded["vast"] = MarketMode::Watch;
  }
  MarketModes result = default_market_modes();
  for (auto& [name, mode] : recorded) result.modes[name] = mode;
  return result;
}

MarketModes load_market_modes() {
  const auto modified = file_mtime_ns(kFile);
  auto read = read_file_if_exists(kFile, kStateFileMaxBytes);
  if (!read) return damaged_market_modes(std::move(read.error().text), modified);
  MarketModes result = default_market_modes();
  if (*read) {
    auto modes = read_market_modes(**read);
    if (!modes) return damaged_market_modes(std::move(modes.error()), modified);
    result = std::move(*modes);
  }
  result.file_modified = modified;
  return result;
}

std::vector<MarketModeChange> poll_market_modes(MarketModes& modes) {
  // A damaged file is read again every poll: one caught half-written reads once it is whole,
  // whatever its time stamp, and one that cannot even be examined (a link to nowhere) is
  // noticed when it goes.
  if (!modes.damaged) {
    const auto now = file_mtime_ns(kFile);
    if (!now && !modes.file_modified) return {};
    if (now && modes.file_modified == now) return {};
  }
  MarketModes fresh = load_market_modes();
  std::vector<MarketModeChange> changes;
  for (auto name : kMarketNames) {
    const MarketMode before = modes.mode_of(name);
    const MarketMode after = fresh.mode_of(name);
    if (before != after) changes.push_back({std::string(name), before, after});
  }
  modes = std::move(fresh);
  return changes;
}

std::string market_file_warning(const MarketModes& modes) {
  return fmt::format(
      "{} - every market runs in watch (nothing is bought, rented or changed) until it reads "
      "again: fix it, or delete it for the defaults",
      modes.damaged.value_or(std::string(kMarketsFile)));
}

bool market_file_warning_due(const MarketModes& before, const MarketModes& after) {
  return after.damaged &&
         (before.damaged != after.damaged || before.file_modified != after.file_modified);
}

std::string market_modes_file_text(const MarketModes& modes) {
  // "_help" sorts before every market name, so it leads in byte order.
  std::map<std::string, std::string> members;
  for (const auto& [name, mode] : modes.modes) members[name] = std::string(market_mode_word(mode));
  members["_help"] = std::string(kMarketsHelp);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json_string_text(key);
    out += ": ";
    out += json_string_text(value);
  }
  out += "\n}";
  return out;
}

std::expected<void, std::string> write_market_modes(const MarketModes& modes) {
  // Through a temporary file: a crash mid-write must not leave a truncated file, which would
  // read back as the defaults (nicehash live) whatever the operator had set.
  return write_through_tmp(kFile, market_modes_file_text(modes));
}

MarketCommandResult run_market_command(const Args& args) {
  MarketModes modes = load_market_modes();
  size_t at = 0;
  while (at < args.size() && args[at] != "--market") ++at;

  // Rewritten from the defaults, a damaged file would turn on what the operator had turned off.
  if (modes.damaged)
    return {fmt::format("{} - nothing was changed. Every market runs in watch until it reads "
                        "again: fix it, or delete it and set the markets again with zorv "
                        "--market <name> <off|watch|live>",
                        *modes.damaged),
            2};

  if (at + 1 >= args.size()) {
    std::string out = "Markets (zorv --market <name> <off|watch|live>):\n";
    for (auto name : kMarketNames)
      out += fmt::format("  {:<9} {}\n", name, market_mode_word(modes.mode_of(name)));
    return {out, 0};
  }

  const std::string name = ascii_lower(args[at + 1]);
  if (!is_market_name(name))
    return {fmt::format("unknown market '{}'. Markets: {}", name, joined_names(", ")), 2};
  const auto mode = at + 2 < args.size() ? parse_market_mode(args[at + 2]) : std::nullopt;
  if (!mode)
    return {fmt::format("usage: zorv --market <{}> <off|watch|live>", joined_names("|")), 2};
  MarketMode set = *mode;

  // NiceHash prices every other market, so it is never switched fully off.
  const bool nicehash_off = name == "nicehash" && set == MarketMode::Off;
  if (nicehash_off) set = MarketMode::Watch;
  modes.modes[name] = set;
  if (auto written = write_market_modes(modes); !written)
    return {fmt::format("could not write {}: {}", kMarketsFile, written.error()), 2};

  if (nicehash_off)
    return {
        "nicehash -> watch. NiceHash can't be switched fully off: ZORV keeps reading it (it "
        "prices every other market) and leaves your NiceHash orders exactly as they are.",
        0};
  if (name == "clore" && set == MarketMode::Live)
    return {
        "clore -> live. A running ZORV picks this up within 2 seconds. With DRY_RUN=0 it now "
        "raises the bid of an outbid Clore rental up to the profitable ceiling. It rents new "
        "servers only with ZORV_CLORE_AUTORENT=1, a Kryptex pool and your Hive OS rig "
        "settings in zorv.env.",
        0};
  return {fmt::format("{} -> {}. A running ZORV picks this up within 2 seconds.", name,
                      market_mode_word(set)),
          0};
}

std::string market_command(const Args& args) { return run_market_command(args).text; }

int command_market(const Args& args) {
  Args fixed = args;
  for (auto& a : fixed)
    if (a == "--markets") a = "--market";
  const MarketCommandResult result = run_market_command(fixed);
  const std::string text = result.text + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return result.exit_code;
}

}  // namespace zorv

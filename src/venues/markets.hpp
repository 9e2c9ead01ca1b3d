// Per-market modes (off, watch, live) kept in zorv_markets.json in the working folder, and the
// --market command that lists or sets them. The operator edits the file (or runs the command)
// while the program runs; the engine polls the file's last-write time once per cycle.
// MarketModes belongs to the engine loop; the functions here hold no shared state.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.hpp"

namespace zorv {

inline constexpr std::string_view kMarketsFile = "zorv_markets.json";
inline constexpr std::string_view kMarketsHelp =
    "off | watch | live per market. ZORV applies changes within 2 seconds. Edit with: zorv "
    "--market <name> <mode>";

// Listings, change lists and the usage text follow this order.
inline constexpr std::array<std::string_view, 7> kMarketNames = {
    "nicehash", "braiins", "mrr", "clore", "vast", "octa", "salad"};

enum class MarketMode { Off, Watch, Live };

// "off", "watch" or "live".
std::string_view market_mode_word(MarketMode mode);

struct MarketModes {
  std::map<std::string, MarketMode> modes;  // after a load: exactly the seven names
  std::optional<int64_t> file_modified;     // file's last-write time (ns) seen by the load
  // Set when the file is there but cannot be read: what is wrong with it, naming it. Every
  // market then runs in watch, since the file could have held any market at watch or off.
  std::optional<std::string> damaged;

  // A market that is not held counts as off.
  MarketMode mode_of(std::string_view name) const;
};

struct MarketModeChange {
  std::string market;
  MarketMode old_mode = MarketMode::Off;
  MarketMode new_mode = MarketMode::Off;
  bool operator==(const MarketModeChange&) const = default;
};

// Built-in defaults: nicehash live, salad watch, the rest off. file_modified is none.
MarketModes default_market_modes();

// Trims Unicode white space, folds ASCII capitals, then matches the whole word:
// 0/off/disable/disabled, dry/watch/shadow/watch-only, 1/on/live/trade. Anything else: none.
std::optional<MarketMode> parse_market_mode(std::string_view text);

// The modes a text of zorv_markets.json sets over the defaults (a member that does not read
// leaves the default), or what is wrong with it, naming the file (not UTF-8 text, not a JSON
// object). file_modified is none.
std::expected<MarketModes, std::string> read_market_modes(std::string_view text);
// Reads zorv_markets.json over the defaults. Never fails; a missing file, or a member that does
// not read, silently leaves the default. A file that is there but cannot be read (not a regular
// file, too large, not UTF-8, not a JSON object) gives every market watch, with damaged set.
MarketModes load_market_modes();

// Reloads when the file's last-write time differs from the one held, when the file has gone, or
// while it is damaged and cannot be examined; replaces the record and returns the markets whose
// mode changed, in kMarketNames order.
std::vector<MarketModeChange> poll_market_modes(MarketModes& modes);

// The warning for a damaged file: "{what is wrong} - every market runs in watch ...". Due at
// start and whenever a poll finds the file damaged in a new way or changed while damaged.
std::string market_file_warning(const MarketModes& modes);
bool market_file_warning_due(const MarketModes& before, const MarketModes& after);

// Writes every entry and "_help" to zorv_markets.json, pretty-printed, in place.
// Error text: the system error text.
std::expected<void, std::string> write_market_modes(const MarketModes& modes);

// The file's text as write_market_modes writes it: two-space indentation, keys in byte order,
// no line break after the closing brace.
std::string market_modes_file_text(const MarketModes& modes);

// The work of --market: the whole argument list (every "--markets" already made "--market") in,
// the text to print out, with the exit code: 2 after "unknown market", the usage line, a damaged
// file (listed or set: nothing is written over it) or "could not write", else 0.
struct MarketCommandResult {
  std::string text;
  int exit_code = 0;
};
MarketCommandResult run_market_command(const Args& args);
// The text alone.
std::string market_command(const Args& args);

}  // namespace zorv

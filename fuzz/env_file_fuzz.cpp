// zorv.env as start-up reads it (loaded into the environment, secrets sealed), then every
// setting it set through the number rule and the start-up checks: the unknown names of the text
// and the number checks of the names it set; the core and MRR settings, the fleet's timing and
// the agreed host rates read from it where it set a known setting. The checks of the other
// settings read nothing of the input, and so are left to the tests.
#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "core/envfile.hpp"
#include "core/events_log.hpp"
#include "core/settings.hpp"
#include "fleet/fleet_table.hpp"
#include "fuzz_support.hpp"
#include "intel/host_router.hpp"
#include "platform/env.hpp"
#include "platform/text.hpp"
#include "venues/mrr/mrr_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  static const std::unordered_set<std::string> kept = [] {
    fuzz::work_folder();
    std::unordered_set<std::string> names;
    for (const auto& [name, value] : env_all()) names.insert(name);
    return names;
  }();
  const std::string_view text = fuzz::bytes_of(data, size);
  // A file that is not text is refused whole, with the same warning whatever it holds, and
  // start-up checks none of its settings: the first such input takes that path, the others only
  // the test that refuses them.
  static bool refused_once = false;
  if (!is_valid_utf8(text)) {
    if (!std::exchange(refused_once, true)) {
      fuzz::write_file(kEnvFileName, text);
      FUZZ_CHECK(!load_env_file(true), "a file that is not text loaded");
      std::remove(kEventsLogFile);
    }
    return 0;
  }
  fuzz::write_file(kEnvFileName, text);
  (void)load_env_file(true);
  (void)find_unknown_settings(text);
  // The names the file set: the others read what every input starts from.
  std::vector<std::string> named;
  bool known_set = false;
  for (const std::string& line : SettingsFile::parse(text).lines)
    if (auto entry = parse_settings_line(line)) {
      if (kept.contains(entry->name)) continue;
      if (env_has(entry->name)) {
        (void)read_env_number(entry->name);
        (void)check_number_setting(entry->name);
        known_set = known_set || is_known_setting(entry->name);
      }
      named.push_back(std::move(entry->name));
    }
  // The readers below read only known settings. Where the file set none, they read the
  // environment every input starts from, whose readings the first such input checked.
  static bool base_read = false;
  if (known_set || !std::exchange(base_read, true)) {
    (void)read_core_settings();
    (void)mrr::read_mrr_market_settings();
    (void)mrr::read_mrr_agent_settings();
    // Whatever the file sets, the poll outlasts the answer's timeout and a site goes down no
    // sooner than it goes stale.
    const FleetTiming timing = read_fleet_timing();
    FUZZ_CHECK(timing.down_secs >= timing.stale_secs, "a fleet site goes down before it is stale");
    FUZZ_CHECK(timing.timeout.count() >= 2000 && timing.timeout.count() < timing.poll_secs * 1000,
               "a fleet answer may outlast its poll");
    FUZZ_CHECK(parse_host_rates().size() <= 40, "more agreed host rates than the list may hold");
  }
  // The next input starts from the same environment. Only a line's name can have been set, and
  // never one holding a NUL (which would unset the name before it, and is never kept among the
  // lookups). The unset drops the name's lookup and its entry too, so an input frees what it
  // took; a known setting is looked up again, as the next input's readers will.
  for (const std::string& name : named)
    if (name.find('\0') == std::string::npos) {
      env_unset(name);
      if (is_known_setting(name)) (void)env_has(name);
    }
  // Only a secret that cannot be sealed warns here, and nothing reads the events log: it is
  // emptied now and then rather than after every input, so it cannot grow.
  static unsigned inputs = 0;
  if (++inputs % 1024 == 0) std::remove(kEventsLogFile);
  return 0;
}

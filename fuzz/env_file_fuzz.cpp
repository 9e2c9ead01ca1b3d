// zorv.env as start-up reads it (loaded into the environment, secrets sealed), then every
// setting it named through the number rule and the start-up checks: the unknown names of the
// text and the number checks of the names it set; the core and MRR settings, the fleet's timing
// and the agreed host rates read from it where it set a known setting. The checks of the other
// settings read nothing of the input, and so are left to the tests.
#include <algorithm>
#include <cstdio>
#include <set>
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
#include "venues/mrr/mrr_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  static const std::set<std::string> kept = [] {
    fuzz::work_folder();
    std::set<std::string> names;
    for (const auto& [name, value] : env_all()) names.insert(name);
    return names;
  }();
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(kEnvFileName, text);
  (void)load_env_file(true);
  (void)find_unknown_settings(text);
  std::vector<std::string> named;
  for (const std::string& line : SettingsFile::parse(text).lines)
    if (auto entry = parse_settings_line(line)) {
      (void)read_env_number(entry->name);
      (void)check_number_setting(entry->name);
      named.push_back(std::move(entry->name));
    }
  // The readers below read only known settings. Where the file set none, they read the
  // environment every input starts from, whose readings the first such input checked.
  static bool base_read = false;
  const bool known_set = std::any_of(named.begin(), named.end(), [&](const std::string& name) {
    return is_known_setting(name) && !kept.contains(name) && env_has(name);
  });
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
  // The next input starts from the same environment and an empty events log. Only a line's name
  // can have been set, and never one holding a NUL (which would unset the name before it, and is
  // never kept among the lookups). The unset drops the name's lookup too, so an input frees what
  // it took; a known setting is looked up again, as the next input's readers will.
  for (const std::string& name : named)
    if (name.find('\0') == std::string::npos && !kept.contains(name)) {
      env_unset(name);
      if (is_known_setting(name)) (void)env_has(name);
    }
  std::remove(kEventsLogFile);
  return 0;
}

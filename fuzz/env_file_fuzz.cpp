// zorv.env as start-up reads it (loaded into the environment, secrets sealed), then every
// setting it named through the number rule and the start-up checks of number settings.
#include <cstdio>
#include <set>
#include <string>

#include "core/envfile.hpp"
#include "core/events_log.hpp"
#include "core/settings.hpp"
#include "fuzz_support.hpp"
#include "platform/env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  static const std::set<std::string> kept = [] {
    fuzz::work_folder();
    std::set<std::string> names;
    for (const auto& [name, value] : env_all()) names.insert(name);
    return names;
  }();
  const std::string_view text = fuzz::bytes_of(data, size);
  fuzz::write_file(std::string(kEnvFileName), text);
  (void)load_env_file(true);
  for (const std::string& line : SettingsFile::parse(text).lines)
    if (auto entry = parse_settings_line(line)) (void)read_env_number(entry->name);
  (void)startup_setting_warnings(text);
  // The next input starts from the same environment and an empty events log.
  for (const auto& [name, value] : env_all())
    if (!kept.contains(name)) env_unset(name);
  std::remove(kEventsLogFile);
  return 0;
}

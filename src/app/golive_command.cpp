// --golive-status: gathers the go-live report's inputs and prints it as one line of JSON. Runs
// before start-up loads anything but the simulated clock, and starts nothing.
#include <cstdio>

#include "app/golive_venues.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/envfile.hpp"
#include "core/settings.hpp"
#include "pelkat/golive.hpp"
#include "platform/env.hpp"
#include "platform/json.hpp"
#include "venues/markets.hpp"

namespace zorv {

namespace {

constexpr std::string_view kOutsideNames[] = {"DRY_RUN", "ZORV_VAST_AUTORENT"};

void check_go_live() {
  GoLiveInputs in;
  // Before zorv.env is loaded the environment holds only what was set outside it.
  in.set_outside_env = set_setting_names(kOutsideNames);
  in.env_found = load_env_file(false).has_value();
  (void)credential_settings_status();
  const CoreSettings core = read_core_settings();
  in.dry_run = core.watch_only;
  in.auto_create = core.auto_create;
  const MarketModes modes = load_market_modes();
  for (const auto& [market, mode] : modes.modes)
    in.modes[market] = std::string(market_mode_word(mode));
  in.now = now_unix();
  in.kill_reason = read_kill_reason();
  in.watch_start = read_watch_start();
  const GoLiveVenueSettings venues = golive_venue_settings();
  in.vast_autorent = venues.vast_autorent;
  in.watch_only_forced = list_non_number_settings();
  in.braiins_budget_sat = venues.braiins_budget_sat;
  in.mrr_autorent = venues.mrr_autorent;
  in.clore_autorent = env_flag_one("ZORV_CLORE_AUTORENT");
  in.octa_autorent = env_flag_one("ZORV_OCTA_AUTORENT");
  in.salad_autorent = env_flag_one("SALAD_AUTORENT");
  in.lookup = [](std::string_view name) { return env_get(name); };

  std::string line = write_json(golive_status_json(in));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int command_golive_status(const Args&) {
  check_go_live();
  return 0;
}

}  // namespace zorv

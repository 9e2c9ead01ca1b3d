// The short texts settings, options and headers hand over: ZORV_FARM_WORKERS,
// ZORV_GPU_HOST_RATES, a user command's --sites, the five ZORV_FLEET_*_SECS settings,
// ZORV_FUNDING_SPLIT, the ZORV_SIM_* numbers, a role name, zorv_tuned.json, the dashboard export's
// query, the upgrader's release version and key, Braiins' rate-limit reset header and a systemd
// credential file. Each takes the same bytes. The settings are read from the text itself, not set
// in the environment and read back: that round trip cost more than all the readers.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "app/upgrade.hpp"
#include "core/clock.hpp"
#include "core/envfile.hpp"
#include "core/settings.hpp"
#include "fleet/fleet_table.hpp"
#include "fuzz_support.hpp"
#include "intel/host_router.hpp"
#include "pelkat/pelkat_user_command.hpp"
#include "pelkat/pelkat_users.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "records/export.hpp"
#include "records/farm.hpp"
#include "venues/braiins/braiins_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);

  // The workers read back from their own list are the same workers.
  const std::vector<FarmWorker> workers = parse_farm_workers(text);
  FUZZ_CHECK(workers.size() <= kFarmMaxWorkers, "more farm workers than the list may hold");
  std::string listed;
  for (const FarmWorker& w : workers) listed += fmt::format("{}:{},", w.coin, w.worker);
  const std::vector<FarmWorker> again = parse_farm_workers(listed);
  FUZZ_CHECK(again.size() == workers.size(), "the farm worker list does not read back whole");
  for (size_t i = 0; i < again.size(); ++i)
    FUZZ_CHECK(again[i].coin == workers[i].coin && again[i].worker == workers[i].worker,
               "a farm worker reads back changed");

  const std::vector<HostRate> rates = parse_host_rates_text(text);
  FUZZ_CHECK(rates.size() <= 40, "more agreed host rates than the list may hold");
  for (const HostRate& r : rates)
    FUZZ_CHECK(r.usd_hour > 0 && r.usd_hour <= 100 && is_host_rate_name(r.model),
               "an agreed host rate outside its bounds");

  if (const auto sites = parse_sites_option(text); sites && *sites) {
    FUZZ_CHECK(!(*sites)->empty(), "a --sites list without a site");
    for (size_t i = 0; i < (*sites)->size(); ++i) {
      const std::string& id = (**sites)[i];
      FUZZ_CHECK(is_site_id(id), "a --sites entry that is not a site id");
      FUZZ_CHECK(std::count((*sites)->begin(), (*sites)->end(), id) == 1, "a site named twice");
    }
  }

  // A version read is the version its own text reads as.
  if (const auto version = parse_version(text)) {
    const auto again_version =
        parse_version(fmt::format("{}.{}.{}", version->major, version->minor, version->patch));
    FUZZ_CHECK(again_version && *again_version == *version, "a version does not read back");
  }
  if (const auto key = parse_public_key_hex(text)) {
    FUZZ_CHECK(key->size() == 32, "a release key that is not 32 bytes");
    FUZZ_CHECK(parse_public_key_hex(hex_encode(*key)) == key, "a release key does not read back");
  }

  // A systemd credential of these bytes (the file's read around it is left to the tests), and a
  // credential named by them.
  if (const auto credential = credential_from_text(std::string(text)))
    FUZZ_CHECK(!credential->empty() && credential->find('\0') == std::string::npos &&
                   is_valid_utf8(*credential),
               "a credential that is empty, holds a NUL or is not text");
  (void)read_credential_file(fuzz::work_folder(), text);

  // The simulation clock's numbers read back from their own digits.
  if (const auto ms = parse_sim_signed(text))
    FUZZ_CHECK(parse_sim_signed(std::to_string(*ms)) == ms, "a signed number does not read back");
  if (const auto n = parse_sim_unsigned(text))
    FUZZ_CHECK(parse_sim_unsigned(std::to_string(*n)) == n, "a count does not read back");

  const double split = parse_funding_split(text);
  FUZZ_CHECK(split >= 0 && split <= 100, "a funding split outside 0..100");
  (void)parse_role(text);
  (void)parse_tuned_params(text);
  (void)parse_export_query(text, 1'767'000'000);

  // Braiins' grpc-message header: one line, at most 200 characters.
  const std::string reason = braiins_reason_text(text);
  FUZZ_CHECK(count_chars(reason) <= 200, "a Braiins reason longer than 200 characters");
  FUZZ_CHECK(reason.find_first_of("\r\n") == std::string::npos,
             "a Braiins reason with a line break");

  // The fleet's timing from the text in every one of its settings, as the environment would
  // hand it over (a value never holds a NUL, and one that is not UTF-8 reads as unset): the poll
  // always outlasts the answer's timeout, and a site goes down no sooner than it goes stale.
  const std::optional<double> number =
      text.find('\0') == std::string_view::npos && is_valid_utf8(text) ? parse_number_text(text)
                                                                       : std::nullopt;
  const FleetTiming timing = fleet_timing_from([&](std::string_view) { return number; });
  FUZZ_CHECK(timing.down_secs >= timing.stale_secs, "a fleet site goes down before it is stale");
  FUZZ_CHECK(timing.poll_secs >= 5 && timing.poll_secs <= 300, "a fleet poll outside 5..300 s");
  FUZZ_CHECK(timing.timeout.count() >= 2000 && timing.timeout.count() < timing.poll_secs * 1000,
             "a fleet answer may outlast its poll");

  // A trimmed text lies within the text and trims no further.
  const std::string_view trimmed = trim_ws(text);
  FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= text.data() &&
                                 trimmed.data() + trimmed.size() <= text.data() + text.size()),
             "a trimmed text that is not in the text");
  FUZZ_CHECK(trim_ws(trimmed) == trimmed, "a trimmed text trims further");
  return 0;
}

// --doctor: one verdict line per part of the folder's setup, a tally and an exit code. It
// places no order, changes no setting or state file and creates no file: the running-copy
// probe takes zorv.lock only when it exists and releases it at once.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "app/instance_lock.hpp"
#include "core/commands.hpp"
#include "core/doctor_lines.hpp"
#include "core/envfile.hpp"
#include "core/private_files.hpp"
#include "core/settings.hpp"
#include "core/settings_schema.hpp"
#include "core/venue_keys.hpp"
#include "pelkat/pelkat_owner.hpp"
#include "pelkat/pelkat_users.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/http_client.hpp"
#include "platform/port_probe.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"
#include "records/audit.hpp"
#include "records/email.hpp"
#include "records/safety.hpp"
#include "venues/markets.hpp"

namespace zorv {
namespace {

constexpr const char* kSensorUrl = "http://127.0.0.1:8085/data.json";

struct DoctorVenue {
  std::string_view mode_key;
  std::string_view label;
  std::span<const std::string_view> keys;
};

constexpr DoctorVenue kDoctorVenues[] = {
    {"nicehash", "NiceHash", kNiceHashKeyNames},
    {"braiins", "Braiins", kBraiinsKeyNames},
    {"mrr", "MiningRigRentals", kMrrKeyNames},
    {"clore", "Clore", kCloreKeyNames},
    {"vast", "Vast", kVastKeyNames},
    {"octa", "OctaSpace", kOctaKeyNames},
    {"salad", "SaladCloud", kSaladKeyNames},
};

std::string trimmed_env(std::string_view name) {
  auto value = env_get(name);
  return value ? std::string(trim_ws(*value)) : std::string();
}

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The same e-mail pattern the settings schema offers to tools.
bool looks_like_email(const std::string& address) {
  const auto* row = find_schema_setting("ZORV_GMAIL_USER");
  static const std::regex pattern(std::string(row ? row->pattern : "^$"));
  return std::regex_search(address, pattern);
}

bool is_local_bind(const std::string& bind) {
  in_addr v4{};
  if (inet_pton(AF_INET, bind.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bind.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return bind == "localhost";
}

void settings_checks(DoctorTally& t) {
  const std::string path(kEnvFileName);
  auto text = read_file(path, kStateFileMaxBytes);
  if (!text || !is_valid_utf8(*text)) {
    doctor_fix_line(t, "settings",
                    "no zorv.env next to ZORV: copy zorv.env.example to zorv.env and fill it in");
    return;
  }
  const auto unknown = find_unknown_settings(*text);
  if (unknown.empty())
    doctor_ok_line(t, "settings", "zorv.env found \u00b7 every setting name is one ZORV knows");
  for (const auto& line : unknown) doctor_fix_line(t, "settings", line);

  const auto numbers = number_setting_warnings();
  if (numbers.empty()) doctor_ok_line(t, "settings", "every number setting holds a number");
  for (const auto& line : numbers) doctor_fix_line(t, "settings", line);

  if (auto warning = first_permission_warning())
    doctor_fix_line(t, "settings", *warning);
  else
    doctor_ok_line(t, "settings", "zorv.env is readable by your account only");
}

void doctor_dashboard_checks(DoctorTally& t) {
  if (setting_is_set("ZORV_PELKAT_KEY")) {
    const std::string key = env_get("ZORV_PELKAT_KEY").value_or("");
    if (auto reason = weak_key_reason(key))
      doctor_fix_line(t, "PELKAT key",
                      fmt::format("ZORV_PELKAT_KEY {} - ZORV ignores it and uses its own random "
                                  "key: set a long random value or delete the line",
                                  *reason));
    else
      doctor_ok_line(t, "PELKAT key", "ZORV_PELKAT_KEY is set and long enough");
  }

  const auto bind_value = env_get("ZORV_PELKAT_BIND");
  const std::string bind(trim_ws(bind_value.value_or("127.0.0.1")));
  if (!is_local_bind(bind) && trimmed_env("ZORV_PELKAT_TRUST_TS_HEADERS") != "0")
    doctor_warn_line(t, "PELKAT",
                     fmt::format("ZORV_PELKAT_BIND={} is not this PC only: Tailscale logins are "
                                 "ignored (not pinned, not logged). Use 127.0.0.1 with tailscale "
                                 "serve",
                                 bind));

  auto users = open_user_store(std::string(kUsersFileName), std::nullopt);
  if (auto error = users->users_file_error())
    doctor_fix_line(
        t, "PELKAT people",
        fmt::format("{} {} - no named key works until it is fixed", kUsersFileName, *error));
  else if (const size_t active = users->count_active_keys(); active > 0)
    doctor_ok_line(t, "PELKAT people",
                   fmt::format("{} named key(s) in use (zorv --pelkat-user list)", active));

  if (!file_exists(std::string(kFleetFile))) return;
  if (trimmed_env("ZORV_FLEET") == "0") {
    doctor_warn_line(
        t, "PELKAT Fleet",
        fmt::format("{} exists but ZORV_FLEET=0 turns the fleet view off", kFleetFile));
    return;
  }
  doctor_fleet_checks(t);
}

void trading_check(DoctorTally& t) {
  // The engine trades only when DRY_RUN is exactly "0", so the doctor reads it the same way.
  if (env_is_exactly("DRY_RUN", "0"))
    doctor_ok_line(t, "trading", "DRY_RUN=0: live trading on (inside your limits)");
  else
    doctor_warn_line(t, "trading",
                     "DRY_RUN is not 0: ZORV only watches. Set DRY_RUN=0 in zorv.env when you're "
                     "ready to trade");
}

void market_checks(DoctorTally& t) {
  const MarketModes modes = load_market_modes();
  for (const auto& venue : kDoctorVenues) {
    const MarketMode mode = modes.mode_of(venue.mode_key);
    const std::vector<std::string> missing = missing_key_names(venue.keys, env_get);
    const std::string names = fmt::format("{}", fmt::join(missing, ", "));
    const std::string_view word = mode == MarketMode::Live ? "live" : "watch";
    if (mode == MarketMode::Off) {
      doctor_ok_line(t, venue.label, "off");
    } else if (missing.empty()) {
      doctor_ok_line(t, venue.label, fmt::format("{} \u00b7 keys set", word));
    } else if (mode == MarketMode::Live) {
      doctor_fix_line(t, venue.label,
                      fmt::format("set to live but missing {} in zorv.env: it can't trade until "
                                  "they're added",
                                  names));
    } else if (venue.mode_key != "salad") {
      doctor_warn_line(
          t, venue.label,
          fmt::format("watch \u00b7 missing {} (it can only read public prices)", names));
    } else if (missing.size() == venue.keys.size()) {
      doctor_ok_line(t, venue.label,
                     "watch \u00b7 not set up (optional: add SALAD_API_KEY, SALAD_ORGANIZATION, "
                     "SALAD_PROJECT to see Salad's GPU prices)");
    } else {
      doctor_warn_line(
          t, venue.label,
          fmt::format("watch \u00b7 missing {}: Salad's prices are not shown until it is added",
                      names));
    }
  }
}

void pool_check(DoctorTally& t) {
  if (setting_is_set("ZORV_POOL_HOST") && setting_is_set("ZORV_POOL_USER"))
    doctor_ok_line(t, "pool", "mining pool set (ZORV_POOL_HOST, ZORV_POOL_USER)");
  else
    doctor_fix_line(t, "pool",
                    "ZORV_POOL_HOST and ZORV_POOL_USER must be set: orders and GPU rentals need a "
                    "pool to mine to");
}

void alert_checks(DoctorTally& t) {
  const bool ntfy = setting_is_set("ZORV_NTFY_TOPIC");
  if (ntfy) doctor_ok_line(t, "phone alerts", "ntfy topic set");
  bool email_ok = false;
  if (setting_is_set("ZORV_GMAIL_USER")) {
    if (auto email = email_settings(); !email)
      doctor_fix_line(t, "e-mail alerts",
                      "ZORV_GMAIL_USER is set but ZORV_GMAIL_APP_PASSWORD is missing");
    else if (!looks_like_email(email->user))
      doctor_fix_line(t, "e-mail alerts", "ZORV_GMAIL_USER is not a valid e-mail address");
    else if (!looks_like_email(email->recipient))
      doctor_fix_line(t, "e-mail alerts", "ZORV_ALERT_TO is not a valid e-mail address");
    else {
      doctor_ok_line(t, "e-mail alerts", "Gmail set (send a test with: zorv --test-email)");
      email_ok = true;
    }
  }
  if (setting_is_set("ZORV_WEBHOOK_URL"))
    doctor_ok_line(t, "webhook alerts", "set");
  else if (!ntfy && !email_ok)
    doctor_warn_line(t, "alerts",
                     "no alerts set up: add ZORV_NTFY_TOPIC (free phone app) so you hear about "
                     "trades and the kill switch");
}

void running_copy_checks(DoctorTally& t) {
  // A missing lock file is held by nobody; the probe does not create one.
  auto result = acquire_instance_lock(std::string(kInstanceLockFile), {}, false);
  if (result.outcome == LockOutcome::kHeldByOther) {
    doctor_ok_line(t, "ZORV", "running from this folder");
    return;
  }
  result.lock.release();
  doctor_warn_line(t, "ZORV", "not running right now (start ./zorv)");

  const std::string bind = env_get("ZORV_PELKAT_BIND").value_or("127.0.0.1");
  const uint16_t port = dashboard_port_setting();
  if (tcp_port_is_free(bind, port))
    doctor_ok_line(t, "PELKAT port", fmt::format("{}:{} free", bind, port));
  else
    doctor_fix_line(
        t, "PELKAT port",
        fmt::format("{}:{} is used by another program: close it or set ZORV_PELKAT_PORT", bind,
                    port));
}

void sensor_check(DoctorTally& t, const HttpClient& client) {
  // The local sensor program, never rewritten.
  HttpRequest request{.url = OutboundUrl::as_set(kSensorUrl)};
  request.timeout = std::chrono::seconds(2);
  request.max_body = 4 * 1024 * 1024;
  auto reply = client.perform(request);
  if (reply && reply->status >= 200 && reply->status <= 299)
    doctor_ok_line(t, "sensors", "LibreHardwareMonitor answering (TRAVOSKA can read temperatures)");
  else
    doctor_warn_line(t, "sensors",
                     "LibreHardwareMonitor not answering on 127.0.0.1:8085: run it as root, "
                     "Options > Remote Web Server > Run (TRAVOSKA needs it for CPU temperatures)");
}

void audit_check(DoctorTally& t) {
  const std::string path(kAuditFile);
  if (!file_exists(path)) {
    doctor_ok_line(t, "audit log", "starts with ZORV's first record");
    return;
  }
  auto head = verify_own_audit_chain(path);
  if (!head)
    doctor_fix_line(
        t, "audit log",
        fmt::format("chain broken: {} (keep the file; rename it so ZORV starts a fresh chain)",
                    head.error()));
  else
    doctor_ok_line(t, "audit log", fmt::format("{} records, chain intact", head->records));
}

}  // namespace

int run_doctor() {
  print_text(fmt::format(
      "ZORV {} doctor \u00b7 checking this folder's setup (nothing is changed)\n\n", kVersion));
  DoctorTally t;
  settings_checks(t);
  doctor_dashboard_checks(t);

  auto client = HttpClient::create();
  if (!client) {
    doctor_fix_line(t, "network", "could not set up a web client");
    return 1;
  }
  trading_check(t);
  market_checks(t);
  pool_check(t);
  alert_checks(t);
  if (file_exists(std::string(kKillFlagFile)))
    doctor_warn_line(
        t, "kill switch",
        fmt::format("{} exists: ZORV holds all spending until you delete it", kKillFlagFile));
  else
    doctor_ok_line(t, "kill switch", "armed, not tripped");
  running_copy_checks(t);
  sensor_check(t, **client);
  audit_check(t);
  print_text(
      fmt::format("\n{} ok \u00b7 {} warning(s) \u00b7 {} to fix\n", t.ok, t.warnings, t.to_fix));
  return t.to_fix > 0 ? 1 : 0;
}

int command_doctor(const Args&) { return run_doctor(); }

}  // namespace zorv

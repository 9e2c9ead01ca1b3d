// The dashboard's whole HTTP surface: the method rule, the route table, the fixed answers, the
// key check with its failure limiter, and send_reply, through which every key-protected answer
// takes its in-flight place, spends from its key's bucket and queues its access entry. Runs on
// the connection tasks; keeps no state of its own. Thread-safe.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/shared_cells.hpp"
#include "pelkat/pelkat_access.hpp"
#include "pelkat/pelkat_export_places.hpp"
#include "pelkat/pelkat_fleet_cell.hpp"
#include "pelkat/pelkat_keycheck.hpp"
#include "pelkat/pelkat_limits.hpp"
#include "pelkat/pelkat_reply.hpp"
#include "records/notify.hpp"

namespace zorv {

// What start-up builds for the dashboard; read-only once built.
struct DashboardState {
  std::shared_ptr<KeyChecker> keys;
  std::shared_ptr<SnapshotCell> snapshot;
  AccessLogHandle access_log;
  FleetCell fleet;
  bool trust_headers = true;
  std::shared_ptr<ExportPlaces> exports = std::make_shared<ExportPlaces>();
  // Where the server's notices wait for the engine cycle; none: they go to the events log only.
  std::shared_ptr<NoticeInbox> notices;
  std::shared_ptr<FilteredSnapshots> filtered = std::make_shared<FilteredSnapshots>();
};

struct ServerContext {
  std::shared_ptr<const DashboardState> state;
  std::shared_ptr<LimiterState> limiter;
};

DashboardReply not_get_reply();
DashboardReply not_found_reply();
DashboardReply bad_key_reply();
DashboardReply busy_reply();
DashboardReply forbidden_reply(std::string text);
DashboardReply too_large_reply();

struct RateLimited {
  bool pause = false;  // a wrong key of a blocked bare loopback client still waits
};
struct BadKey {};
using KeyCheckResult = std::variant<KeyIdentity, RateLimited, BadKey>;

// Whether the route needs the key: only a needed key's failures are counted (a stale key in an
// old bookmark of the page must not lock anybody out).
enum class KeyUse { kRequired, kOptional };

KeyCheckResult check_key(const ServerContext& ctx, const ClientIdentity& identity,
                         const std::optional<std::string>& key, std::string_view view,
                         KeyUse use = KeyUse::kRequired);
// The answer of a key check that did not accept the key.
DashboardReply refused_key_reply(const KeyCheckResult& result);

void access_entry_for_reply(const DashboardState& state, const ClientIdentity& identity,
                            std::string_view ev, const KeyIdentity* key, std::string_view view,
                            const std::optional<std::string>& site, uint16_t status);

DashboardReply send_reply(const ServerContext& ctx, const ClientIdentity& identity,
                          const KeyIdentity& key, std::string_view view,
                          const std::optional<std::string>& site, DashboardReply reply);

std::string add_fleet_host_flag(std::string snapshot);

DashboardReply handle_request(const ServerContext& ctx, const RequestHead& head,
                              const ClientIdentity& identity);

}  // namespace zorv

// What the dashboard hands the access log: one AccessLogEntry per logged event, put on the
// log's queue through a sink that never waits (a full queue drops the entry and counts it).
// The access log implements AccessLogSink; a null handle means the log is off. Thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pelkat/pelkat_roles.hpp"

namespace zorv {

struct AccessLogEntry {
  std::optional<std::pair<std::string, std::string>> who;  // key_id, label
  std::optional<std::string> login;
  std::optional<std::string> site;
  std::string ev;              // "view", "rate_limited", "bad_key", ...
  std::string via = "direct";  // "direct" or "serve"
  std::string view = "-";
  uint16_t status = 0;
  std::string peer;  // the client's IP address in its usual text form
  std::optional<DashboardRole> role;
};

class AccessLogSink {
 public:
  virtual ~AccessLogSink() = default;
  // Queues the entry without waiting.
  virtual void send(AccessLogEntry entry) = 0;
};

using AccessLogHandle = std::shared_ptr<AccessLogSink>;

inline void send_access_entry(const AccessLogHandle& log, AccessLogEntry entry) {
  if (log) log->send(std::move(entry));
}

// Starts the writer task for the working folder's access log; a null handle when off.
AccessLogHandle start_access_log(const std::string& folder, bool on);

}  // namespace zorv

// --verify-audit: an access-log file goes to the dashboard's verifier, any other to the audit
// chain's.
#include <fmt/format.h>

#include <cstdio>

#include "core/commands.hpp"
#include "pelkat/pelkat_log.hpp"
#include "records/audit.hpp"

namespace zorv {

int command_verify_audit(const Args& args) {
  const std::string file = verify_audit_arg(args).value_or(std::string(kAuditFile));
  if (!is_access_log_name(file)) return command_verify_audit_log(args);
  auto verdict = verify_access_log(file);
  if (!verdict) {
    fmt::print("ACCESS LOG FAILED · {} · {}\n", file, verdict.error());
    std::fflush(stdout);
    return 2;
  }
  fmt::print("ACCESS LOG OK · {} · {} records · chain tip {}{}\n", file, verdict->records,
             verdict->tip, verdict->continues ? " · continues from the older file (.1)" : "");
  std::fflush(stdout);
  return 0;
}

}  // namespace zorv

#include "records/gate.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/files.hpp"
#include "records/safety.hpp"

namespace zorv {

std::string audit_hold_text(std::string_view last_error, uint64_t lost) {
  std::string suffix = lost > 0 ? fmt::format("; {} record(s) could not be kept", lost) : "";
  return fmt::format(
      "the audit record can't be written ({}{}), so no new orders, rentals, raises, re-bids, dip "
      "orders, top-ups or refills on any market until it can; nothing is cancelled",
      last_error, suffix);
}

std::optional<std::string> new_action_block_reason(bool watch_only,
                                                   const std::optional<std::string>& kill_reason,
                                                   const std::optional<AuditHealth>& health) {
  if (watch_only) return std::string(kWatchOnlyReason);
  if (kill_reason) return fmt::format("kill switch tripped ({})", *kill_reason);
  if (health) return audit_hold_text(health->last_error, health->lost);
  return std::nullopt;
}

std::optional<std::string> new_action_block_reason(bool watch_only,
                                                   const std::optional<std::string>& kill_reason) {
  // The earlier answers need no lock, so the audit writer is only asked when they pass.
  if (watch_only || kill_reason) return new_action_block_reason(watch_only, kill_reason, {});
  return new_action_block_reason(watch_only, kill_reason, audit_health());
}

bool market_may_act(bool mode_is_live, bool watch_only, bool kill_tripped, bool ready) {
  if (!mode_is_live) return false;
  if (kill_tripped) return false;
  if (new_action_block_reason(watch_only, std::nullopt)) return false;
  return ready;
}

std::optional<std::string> pool_credit_alarm_text(const PoolCreditFigures& figures,
                                                  double min_verified_paid, double needed_share) {
  constexpr std::string_view kTail =
      "so no raises and no new dip orders until it is back; nothing is cancelled";
  if (figures.zero_credit_reads >= 3) {
    return fmt::format(
        "the pool (Kryptex) has credited nothing to ZORV's workers for {} reads in a row while "
        "NiceHash bills steady hash (check the pool address and worker name), {}",
        figures.zero_credit_reads, kTail);
  }
  if (figures.unread_seconds >= 1800) {
    return fmt::format(
        "ZORV has not been able to read what the pool (Kryptex) credits for {} min while NiceHash "
        "bills, {}",
        figures.unread_seconds / 60, kTail);
  }
  if (figures.samples >= 3 && figures.verified_paid >= min_verified_paid &&
      std::isfinite(figures.credited_share) && needed_share > figures.credited_share) {
    return fmt::format(
        "the pool (Kryptex) credits only {}% of the hash NiceHash bills (needs {:.0f}%), {}",
        static_cast<int64_t>(std::floor(figures.credited_share * 100.0)), needed_share * 100.0,
        kTail);
  }
  return std::nullopt;
}

double pool_health_needed_share(std::optional<double> min_pct) {
  double pct = (min_pct && !std::isnan(*min_pct)) ? *min_pct : 95.0;
  if (pct < 80.0) pct = 80.0;
  if (pct > 100.0) pct = 100.0;
  return pct / 100.0;
}

std::optional<std::string> manual_kill_reason() {
  auto text = KillSwitchFlag::read_text();
  if (!text) return std::nullopt;
  std::string reason = *text;
  if (reason.empty()) reason = std::string(kKillFlagFile);
  return fmt::format("kill switch pulled by hand ({})", reason);
}

}  // namespace zorv

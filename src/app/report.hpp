// The --report command: the daily ledger of one period as a self-contained HTML page and a
// JSON file of the same figures, with the audit chain's state. Reads the ledger, the learned
// values and the audit log; writes only its two files. Pure helpers apart from run_report.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/ledger.hpp"

namespace zorv {

struct ReportMetrics {
  uint64_t days = 0;
  double hours = 0;
  double billed = 0;
  double credited = 0;
  double verified = 0;
  double model = 0;
  double return_on_spend = 0;
  double mean_return = 0;
  double sd_return = 0;
  std::optional<double> sharpe;
  double max_drawdown = 0;
  uint64_t win_days = 0;
  double best = 0;
  double worst = 0;
  double eh_days = 0;
  std::optional<double> avg_paid_price;
  std::optional<double> avg_clearing_price;
  std::optional<double> avg_hashprice;
  uint32_t kill_events = 0;
};

struct AuditChainStatus {
  bool intact = false;
  uint64_t records = 0;
  std::string text;  // the head hash, or the first error
};

ReportMetrics compute_report_metrics(const std::vector<LedgerRow>& rows);
std::string report_metrics_json(const std::vector<LedgerRow>& rows, std::string_view label);
std::string report_html(const std::vector<LedgerRow>& rows, std::string_view label,
                        std::string_view maker, const std::optional<AuditChainStatus>& chain,
                        std::string_view generated);
// "zorv_report_" and the label, lower case, every byte outside a-z, 0-9, ".", "_", "-" as "_".
std::string report_base_name(std::string_view label);

// The command with the argument after --report (none when missing).
// True when both report files were written; a file it could not write is named on standard
// error with the reason.
bool run_report(std::optional<std::string> period);

}  // namespace zorv

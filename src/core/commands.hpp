// The one-shot commands reached from the command line. Each takes the whole argument list
// (program path first) and returns the process exit code. A command that is not built yet in
// this version says so and returns 2.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

using Args = std::vector<std::string>;

int command_golive_status(const Args& args);    // --golive-status
int command_settings_schema(const Args& args);  // --settings-schema
int command_pelkat_user(const Args& args);      // --pelkat-user
int command_fleet(const Args& args);            // --fleet
int command_verify_export(const Args& args);    // --verify-export
int command_verify_audit(const Args& args);     // --verify-audit
int command_backtest(const Args& args);         // --backtest
int command_optimize(const Args& args);         // --optimize
int command_quant_report(const Args& args);     // --quant-report
int command_test_email(const Args& args);       // --test-email
int command_report(const Args& args);           // --report
int command_market(const Args& args);           // --market / --markets
int command_support(const Args& args);          // --support
int command_brain(const Args& args);            // --brain
int command_upgrade(const Args& args);          // --upgrade
int command_doctor(const Args& args);           // --doctor

// Prints "{option} is not built yet in this version of ZORV." to standard error; returns 2.
int not_built_yet(std::string_view option);

// Argument readers: the argument right after the first occurrence of the switch. For
// --verify-export, --verify-audit and --report a value of two or more characters beginning
// "--" counts as absent.
std::optional<std::string> verify_export_arg(const Args& args);
std::optional<std::string> verify_audit_arg(const Args& args);
std::optional<std::string> report_period_arg(const Args& args);
// The n-th argument after the first switch (n = 1 is the one right after it).
std::optional<std::string> backtest_arg(const Args& args, size_t n);
std::optional<std::string> optimize_arg(const Args& args, size_t n);
std::optional<std::string> quant_report_arg(const Args& args, size_t n);

bool has_arg(const Args& args, std::string_view option);

// The process's argument list, program path first (set once by the entry).
const Args& process_args();
void set_process_args(Args args);

}  // namespace zorv

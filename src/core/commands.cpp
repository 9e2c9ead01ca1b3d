/*
 * Finds switches and the values behind them in an argument list. The readers share after_first,
 * and three of them pass its answer through value_not_option, so that a following switch is not
 * taken for a value. The process's own list sits in one function-local static, which
 * set_process_args replaces and process_args lends out by reference.
 */
#include "core/commands.hpp"

#include <cstdio>
#include <mutex>

namespace zorv {

namespace {
Args& args_storage() {
  static Args a;
  return a;
}

std::optional<std::string> after_first(const Args& args, std::string_view option, size_t n) {
  // The search ends at the first match even when too little follows it: in {"zorv", "--backtest",
  // "a", "b"}, n = 2 gives "b" and n = 3 gives nothing.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      if (i + n < args.size()) return args[i + n];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> value_not_option(std::optional<std::string> v) {
  // A bare "--" counts as absent too, while "-5" is kept as a value.
  if (v && v->size() >= 2 && v->starts_with("--")) return std::nullopt;
  return v;
}
}  // namespace

int not_built_yet(std::string_view option) {
  std::fprintf(stderr, "%.*s is not built yet in this version of ZORV.\n",
               static_cast<int>(option.size()), option.data());
  std::fflush(stderr);
  return 2;
}

std::optional<std::string> verify_export_arg(const Args& args) {
  return value_not_option(after_first(args, "--verify-export", 1));
}
std::optional<std::string> verify_audit_arg(const Args& args) {
  return value_not_option(after_first(args, "--verify-audit", 1));
}
std::optional<std::string> report_period_arg(const Args& args) {
  return value_not_option(after_first(args, "--report", 1));
}
std::optional<std::string> backtest_arg(const Args& args, size_t n) {
  return after_first(args, "--backtest", n);
}
std::optional<std::string> optimize_arg(const Args& args, size_t n) {
  return after_first(args, "--optimize", n);
}
std::optional<std::string> quant_report_arg(const Args& args, size_t n) {
  return after_first(args, "--quant-report", n);
}

bool has_arg(const Args& args, std::string_view option) {
  for (const auto& a : args)
    if (a == option) return true;
  return false;
}

const Args& process_args() { return args_storage(); }
void set_process_args(Args args) { args_storage() = std::move(args); }

}  // namespace zorv

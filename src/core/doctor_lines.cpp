/*
 * Counts a verdict in the caller's tally, then prints it as one flushed line on standard output.
 */
#include "core/doctor_lines.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace zorv {
namespace {

void print_line(std::string_view tag, std::string_view group, std::string_view text) {
  // Four-character tags and a group padded to 18 keep the texts in one column; a longer group is
  // not cut and pushes its text right.
  std::string line = fmt::format("  [{}]  {:<18} {}\n", tag, group, text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void doctor_ok_line(DoctorTally& tally, std::string_view group, std::string_view text) {
  ++tally.ok;
  print_line(" OK ", group, text);
}

void doctor_fix_line(DoctorTally& tally, std::string_view group, std::string_view text) {
  ++tally.to_fix;
  print_line("FIX ", group, text);
}

void doctor_warn_line(DoctorTally& tally, std::string_view group, std::string_view text) {
  ++tally.warnings;
  print_line("WARN", group, text);
}

}  // namespace zorv

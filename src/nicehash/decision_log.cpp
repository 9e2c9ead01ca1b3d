#include "nicehash/decision_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/files.hpp"

namespace zorv {

namespace {

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string decision_number_text(std::optional<double> value, int decimals) {
  if (!value) return {};
  const double v = *value;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string decision_regime(double fast, double slow) {
  if (!(slow > 0.0000001)) return "NORMAL";
  if (fast > 2.5 * slow) return "CHOPPY";
  if (0.4 * slow > fast) return "CALM";
  return "NORMAL";
}

std::string decision_row_line(const DecisionRow& row) {
  return fmt::format("{},{},{},{},{},{},{},{},{},{}", row.timestamp,
                     decision_number_text(row.lowest_supported, 4),
                     decision_number_text(row.chosen, 4), decision_number_text(row.confirmed, 4),
                     decision_number_text(row.bid, 4), decision_number_text(row.max_safe_bid, 4),
                     decision_number_text(row.margin_pct, 2), row.regime,
                     row.frozen ? "true" : "false", row.tripped ? "true" : "false");
}

std::expected<void, std::string> append_decision_log(const DecisionRow& row,
                                                     const std::string& path) {
  struct stat st {};
  const bool header_needed = ::stat(path.c_str(), &st) != 0;
  bool torn = false;
  auto opened = open_append_lines(path, torn);
  if (!opened) return std::unexpected(fmt::format("{}: {}", path, opened.error()));
  const int fd = *opened;
  std::expected<void, std::string> result;
  if (torn) result = write_all(fd, "\n");
  if (result && header_needed) {
    const std::string header = std::string(kDecisionLogHeader) + "\n";
    result = write_all(fd, header);
  }
  if (result) {
    const std::string line = decision_row_line(row) + "\n";
    result = write_all(fd, line);
  }
  ::close(fd);
  if (!result) return std::unexpected(fmt::format("{}: {}", path, result.error()));
  return {};
}

}  // namespace zorv

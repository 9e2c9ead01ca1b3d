// The export verifier and the --verify-export command.
#include <fmt/format.h>

#include <cstdio>

#include "core/commands.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"
#include "records/export.hpp"

namespace zorv {

namespace {

constexpr std::array<std::string_view, 10> kAuditColumns = {
    "seq", "ts_utc",  "ts_local", "action",    "market",
    "id",  "details", "hash",     "prev_hash", "record"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string first_word_lower(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && !is_space(text[j])) ++j;
  return ascii_lower(text.substr(i, j - i));
}

using CsvRow = std::vector<std::string>;

// Quoted parts may hold commas, CR and LF; a CR outside quotes is dropped.
std::vector<CsvRow> split_csv(std::string_view text) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c == '\r') {
    } else if (c == '"') {
      quoted = true;
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<uint64_t> record_seq(const Json* seq) {
  if (!seq) return std::nullopt;
  if (seq->is_number_unsigned()) return seq->get<uint64_t>();
  if (seq->is_number_integer()) {
    const auto i = seq->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> verify_export(const std::string& path) {
  auto bytes = read_file(path, kExportVerifyMaxBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  std::vector<std::string> report;
  const std::string digest = sha256_hex(*bytes);
  const std::string sidecar_path = fmt::format("{}.sha256", path);
  // Anything but a small plain file there is no sidecar to compare with.
  auto sidecar = read_file(sidecar_path, 64 * 1024);
  if (!sidecar || !is_valid_utf8(*sidecar)) {
    report.push_back(
        fmt::format("SHA-256 {} (no {} next to it to compare with)", digest, sidecar_path));
  } else {
    const std::string word = first_word_lower(*sidecar);
    if (word != digest)
      return std::unexpected(fmt::format(
          "the file's SHA-256 is {} but {} says {} - the file was changed after it was downloaded",
          digest, sidecar_path, word));
    report.push_back(fmt::format("SHA-256 matches {} ({})", sidecar_path, digest));
  }

  std::string text = is_valid_utf8(*bytes) ? std::move(*bytes) : utf8_lossy(*bytes);
  std::string_view view = text;
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  const auto rows = split_csv(view);
  if (rows.empty()) return std::unexpected("the file is empty");
  const auto& header = rows.front();
  if (!std::equal(header.begin(), header.end(), kAuditColumns.begin(), kAuditColumns.end())) {
    report.push_back("not an audit export: only the file's SHA-256 was checked");
    return report;
  }

  uint64_t checked = 0, hidden = 0, gaps = 0;
  std::optional<std::pair<uint64_t, std::string>> previous;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const size_t row_no = i + 1;
    if (row.size() < 10) return std::unexpected(fmt::format("row {}: no record column", row_no));
    auto record = parse_json(row[9]);
    if (!record)
      return std::unexpected(fmt::format("row {}: the record is not valid JSON", row_no));
    const Json* hash_value = json_get(*record, "hash");
    if (!hash_value || !hash_value->is_string())
      return std::unexpected(fmt::format("row {}: no hash", row_no));
    const std::string hash = hash_value->get<std::string>();
    const auto seq = record_seq(json_get(*record, "seq"));
    if (!seq) return std::unexpected(fmt::format("row {}: no sequence number", row_no));
    if (row[9].find("[hidden]") != std::string::npos) {
      ++hidden;
    } else {
      Json without = *record;
      without.erase("hash");
      if (audit_hash(without) != hash)
        return std::unexpected(fmt::format(
            "row {}: record {} was changed after ZORV wrote it (its hash no longer matches)",
            row_no, *seq));
    }
    if (row[0] != fmt::format("{}", *seq) || row[7] != hash)
      return std::unexpected(
          fmt::format("row {}: the seq or hash column does not match the record", row_no));
    const Json* prev_value = json_get(*record, "prev_hash");
    const std::string prev_hash =
        prev_value && prev_value->is_string() ? prev_value->get<std::string>() : std::string();
    if (previous) {
      const auto& [prev_seq, prev_record_hash] = *previous;
      if (*seq <= prev_seq)
        return std::unexpected(fmt::format("row {}: record {} is out of order", row_no, *seq));
      if (*seq == prev_seq + 1) {
        if (prev_hash != prev_record_hash)
          return std::unexpected(fmt::format(
              "row {}: record {} does not follow record {} (chain break)", row_no, *seq, prev_seq));
      } else {
        ++gaps;
      }
    }
    previous = std::pair{*seq, hash};
    ++checked;
  }
  if (hidden > 0)
    report.push_back(fmt::format(
        "NOT CHECKED · {} record(s) had a key-like value hidden by ZORV, so their own hash can't "
        "be recomputed (their links to the records around them were checked); use zorv "
        "--verify-audit on the PC for those",
        hidden));
  report.push_back(fmt::format(
      "AUDIT EXPORT OK · {} records, {} hash(es) recomputed{}{}", checked, checked - hidden,
      gaps > 0 ? fmt::format(" · {} gap(s) where the export's filter left records out", gaps)
               : std::string(),
      previous ? fmt::format(" · last record {} {}", previous->first, previous->second)
               : std::string()));
  return report;
}

int command_verify_export(const Args& args) {
  const auto path = verify_export_arg(args);
  if (!path) {
    std::fputs(
        "Usage: zorv --verify-export <file.csv>  (a file downloaded from PELKAT's EXPORT panel)\n",
        stdout);
    std::fflush(stdout);
    return 2;
  }
  auto result = verify_export(*path);
  if (!result) {
    fmt::print("EXPORT FAILED · {} · {}\n", *path, result.error());
    std::fflush(stdout);
    return 2;
  }
  for (const auto& line : *result) fmt::print("EXPORT · {}\n", line);
  std::fflush(stdout);
  return 0;
}

}  // namespace zorv

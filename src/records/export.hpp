// CSV exports of the money records for the dashboard's export panel: `audit` (one row per audit
// record), `ledger` (one row per UTC day and market), `rentals` (one row per order or rental)
// and `payouts` (one row per day of pool credit), with formula-safe cells, secret setting
// values hidden, and a SHA-256 sidecar; and verify_export, which checks a downloaded file.
//
// Nothing here keeps state or writes a file: every export reads its sources afresh and builds
// the whole text in memory. All functions are pure or read files only; thread-safe.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/envfile.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "records/dashboard_role.hpp"

namespace zorv {

// A source file larger than this is refused; exactly this much is read.
inline constexpr uint64_t kExportSourceMaxBytes = 67'108'864;
// The most of a downloaded export the verifier reads (an export of the largest sources).
inline constexpr uint64_t kExportVerifyMaxBytes = uint64_t{256} << 20;
// The longest date range an export covers, in days between its two dates.
inline constexpr int64_t kExportMaxRangeDays = 3'660;

// --- Request --------------------------------------------------------------------------------

struct ExportQuery {
  int64_t from = 0;  // UTC day numbers, both inclusive
  int64_t to = 0;
  std::string market = "all";   // "all" or one of the seven market names
  std::optional<int64_t> asof;  // Unix seconds: records written later are left out
};

// The raw value (not percent-decoded) of the first pair named name in a query text
// ("a=1&b=2"), trimmed; none when absent or empty after trimming.
std::optional<std::string> export_query_param(std::string_view query, std::string_view name);
// The query of one export request, read at now (Unix seconds) for the default dates; the
// failure is the finished text the dashboard answers with 400.
std::expected<ExportQuery, std::string> parse_export_query(std::string_view query, int64_t now);

// True for the four export names.
bool is_export_name(std::string_view name);
// Whether a key of role may take the named export (an unknown name: no).
bool export_allowed(std::string_view name, DashboardRole role);

// --- Sources --------------------------------------------------------------------------------

struct ExportSources {
  std::string audit;                // zorv_audit.jsonl
  std::string ledger;               // zorv_ledger.csv
  std::string btc_watch;            // zorv_btc_watch.json
  std::vector<std::string> hidden;  // texts no cell may show, longest first
};

// The text of one record file: empty when its size cannot be read (most often: no file),
// invalid UTF-8 as U+FFFD; a failure text for a file over the limit or a failing read.
std::expected<std::string, std::string> read_export_source(const std::string& path);

// The secret values no export may show: each secret setting's trimmed value longer than 5
// bytes, from the environment pairs (clear form) and from the env file's entries (the sealed
// form it holds), longest first, equal lengths in the order met, each once.
std::vector<std::string> hidden_values_from(
    const std::vector<std::pair<std::string, std::string>>& environment,
    const std::vector<SettingsEntry>& env_file);
// hidden_values_from over this process's environment and the working folder's zorv.env.
std::vector<std::string> export_hidden_values();

// --- Export ---------------------------------------------------------------------------------

// The whole CSV text of the named export, or "not shared with your access" when role may not
// take it. Bad content never fails: unreadable lines and rows are left out.
std::expected<std::string, std::string> build_export(std::string_view name, DashboardRole role,
                                                     const ExportQuery& query,
                                                     const ExportSources& sources);
// "{sha256 hex}  {file name}\n", the line form checksum tools read.
std::string sha256_sidecar_text(std::string_view csv, std::string_view file_name);
// "zorv-{name}[-{market}]-{from}-{to}.csv".
std::string export_file_name(std::string_view name, const ExportQuery& query);
// "{seq} {hash}" of the last record that survives the asof cut, else "0 " and 64 zeros.
std::string export_audit_head(std::string_view audit_text, std::optional<int64_t> asof);

// --- Pieces the exports share ---------------------------------------------------------------

struct RecordLine {
  std::string text;  // the line as stored
  Json value;
  std::optional<UtcTime> time;  // its ts, when that reads as RFC 3339
};
// The audit records of a text in file order: blank and non-JSON lines skipped; with a cut-off
// (Unix seconds) a record timed later is dropped, one without a time kept.
std::vector<RecordLine> collect_record_lines(std::string_view text, std::optional<int64_t> cutoff);

struct LedgerCsvRow {
  std::string date;  // first field as written
  double hours = 0, spent_btc = 0, billed_btc = 0, credited_btc = 0, verified_pnl_btc = 0,
         model_pnl_btc = 0, eh_days = 0;
};
// The rows of a zorv_ledger.csv text that have 12 fields and finite numbers in fields 2 to 8;
// the header is left out.
std::vector<LedgerCsvRow> collect_ledger_csv_rows(std::string_view text);

// A record field as a cell text: a string as it is, a number in its JSON form, true/false;
// empty for anything else.
std::string json_field_text(const Json& record, std::string_view key);
// The latest [time, price] sample of a BTC watch "samples" list with a whole time in
// [end - 3600, end) and a finite price above zero (the later one on equal times), when any.
std::optional<std::pair<int64_t, double>> latest_price_in_window(const Json& samples, int64_t end);

struct CsvCell {
  std::string text;
  bool numeric = false;
};
// The byte-order mark and the header line.
void write_csv_header(std::string& out, const std::vector<std::string_view>& names);
// One row: hidden values become "[hidden]", plain numbers in numeric cells stay as they are,
// every other cell goes through guard_csv_cell; CR LF at the end.
void write_csv_row(std::string& out, const std::vector<CsvCell>& cells,
                   const std::vector<std::string>& hidden);
// A leading tab, CR, "+", "-", "=" or "@" gets an apostrophe in front (no formula runs);
// a text holding LF, CR, a double quote or a comma is quoted with its quotes doubled.
std::string guard_csv_cell(std::string_view text);

// --- Verifier -------------------------------------------------------------------------------

// Checks a downloaded export at path against its "{path}.sha256" sidecar and, for an audit
// export, every row's record hash, columns and chain links. The report lines, or the failure.
std::expected<std::vector<std::string>, std::string> verify_export(const std::string& path);

}  // namespace zorv

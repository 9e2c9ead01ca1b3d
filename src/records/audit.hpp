// The hash-chained audit log zorv_audit.jsonl: one process-wide writer behind one lock that
// every append, backlog retry and health query takes. Thread-safe.
//
// Lock order: the writer lock, then the tip lock, then the path lock or the recent-list lock;
// the resumed notice has its own lock, taken under the writer lock. audit_tip and
// recent_audit_lines take only their own lock. The chain check keeps its verdict behind a lock
// of its own and never takes the writer's.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace zorv {

inline constexpr std::string_view kAuditFile = "zorv_audit.jsonl";
inline constexpr std::string_view kAuditPendingFile = "zorv_audit.pending.jsonl";
inline constexpr std::string_view kAuditTornFile = "zorv_audit.torn";
inline constexpr std::string_view kAuditAnchorFile = "zorv_audit.anchor.json";
inline constexpr size_t kAuditPendingMax = 5000;
// The most the verifier reads of a chain file and of one line of it.
inline constexpr uint64_t kAuditReadMaxBytes = uint64_t{16} << 30;
inline constexpr size_t kAuditLineMaxBytes = size_t{16} << 20;

struct AuditHealth {
  std::string last_error;
  int64_t failing_since = 0;  // Unix seconds
  uint64_t lost = 0;
  uint64_t pending = 0;
};

// --- Record bytes -------------------------------------------------------------------------

// Lower-case hex SHA-256 of the value's canonical JSON text.
std::string audit_hash(const Json& value);
// Sats as a BTC text with exactly eight decimals ("-0.00000005").
std::string sats_to_btc_text(int64_t sats);

// --- Writer ---------------------------------------------------------------------------------

// Appends one record; keep = true queues it in the pending backlog when the log can't be written.
// The log can't be written while zorv_audit.jsonl is a link or no regular file, holds a line
// longer than kAuditLineMaxBytes at its end, or (checked at the first write of a run, before
// anything is appended or moved aside) fails verify_own_audit_chain before its torn last line:
// such a file is left exactly as it is, and refused again unread until it changes.
std::expected<void, std::string> append_audit_record(std::string_view event_type, Json fields,
                                                     bool keep);
// append_audit_record with keep = true, result dropped.
void record_audit_quietly(std::string_view event_type, Json fields);

// Where a record that is never refused went.
struct KeptAuditRecord {
  // None: the record is in the chain. Otherwise the writer's failure text: the record waits in
  // the pending backlog and is written late, marked as such, once the log can be written.
  std::optional<std::string> failure;
  // The record's line stands in zorv_audit.pending.jsonl; false while memory alone holds it
  // (the pending file could not take it either, as on a full disk).
  bool in_pending_file = false;
};
// The one entry point for the records of what ends or lowers exposure (a stop, cancel, destroy,
// price or speed cut): the action is sent whatever this answers, so a failing disk never keeps
// money flowing. Appends as append_audit_record with keep = true, except that the record is
// queued even when the backlog is full: it is never dropped. The caller says so in its notice
// when failure is set. What adds exposure never uses this: its intent must be in the chain.
KeptAuditRecord append_audit_record_never_refused(std::string_view event_type, Json fields);
// Handed to writers that act on a failure themselves (the profit-window results): appends with
// keep = false and answers whether the record was written.
bool audit_callback(std::string_view event_type, Json fields);
using AuditCallback = std::function<bool(std::string_view event_type, Json fields)>;
// Retries the pending backlog under the writer lock; the engine calls it once per cycle.
void flush_audit_pending();
// On an orderly exit: the records still queued go to the pending file, so the next start writes
// them late; nothing queued is lost with the process. Registered to run at exit once a record
// is queued. Does nothing while the log is writable.
void save_queued_audit_records();
// Absent while the log is writable.
std::optional<AuditHealth> audit_health();

struct AuditTip {
  uint64_t seq = 0;
  std::string hash;
  friend bool operator==(const AuditTip&, const AuditTip&) = default;
};
// The record the writer appends after base: seq, ts, event_type and prev_hash, the fields
// other than those names and "hash", then its hash. Its line is canonical_json of it.
Json audit_record(const AuditTip& base, std::string_view ts, std::string_view event_type,
                  const Json& fields);
// True once this process has written the first record of zorv_audit.jsonl: the chain holds
// nothing from before this run.
bool audit_chain_begun_in_this_run();
// The last record written in this process; none at start and after a failed write.
std::optional<AuditTip> audit_tip();
// The last record the writer wrote to zorv_audit.jsonl in any run, kept beside it in
// zorv_audit.anchor.json after each append; none when that file is missing or unreadable (a
// first run, an older folder), or is a symbolic link, which is not followed: whatever it leads
// to is no anchor ZORV wrote, so it counts as a damaged one.
std::optional<AuditTip> read_audit_anchor();
// The same of the anchor file's text.
std::optional<AuditTip> parse_audit_anchor(std::string_view text);

struct AuditSummary {
  std::string ts;
  std::string label;
  std::string text;
  std::string hash;
  uint64_t seq = 0;
  std::string prev_hash;
};
// Summary of one record as the screen shows it.
AuditSummary audit_record_summary(const Json& record);
// The last (up to eight) records' summaries, newest first.
std::vector<AuditSummary> recent_audit_lines();

// Takes (reads and clears) the text left when a backlog was written late; the engine raises it
// as an "audit-resumed" notice.
std::optional<std::string> take_audit_resumed_notice();

struct PendingAuditRecord {
  std::string event_type;
  std::string ts;
  Json fields;
  bool in_file = true;  // its line stands in the pending file (memory alone holds it otherwise)
};
// One parsed line of the pending file; none unless event_type and ts are texts and fields is
// present (null included).
std::optional<PendingAuditRecord> read_pending_audit_line(const Json& line);

// --- Verification ---------------------------------------------------------------------------

struct AuditChainHead {
  uint64_t records = 0;
  std::string head_hash;
  friend bool operator==(const AuditChainHead&, const AuditChainHead&) = default;
};
// Proves the chain of the file at path: the record count and the last hash, or the first
// problem as one sentence. Reads the file once; changes nothing.
std::expected<AuditChainHead, std::string> verify_audit_chain(const std::string& path);
// The same check over text already read.
std::expected<AuditChainHead, std::string> verify_audit_text(std::string_view text);
// Why what lstat found at path (its st_mode) is no file a chain is read from or appended to: a
// symbolic link, which is never followed, or anything else that is not a regular file ("{} is
// not a regular file"); none for a regular file.
std::optional<std::string> audit_chain_file_problem(const std::string& path, unsigned mode);
// True when path names the folder's own chain (the same file as zorv_audit.jsonl).
bool is_own_audit_chain(const std::string& path);
// verify_audit_chain of the folder's own chain, held against the anchor as well: a chain that
// ends before the last record ZORV wrote, or holds another record under its number, fails, and
// so does a symbolic link standing at zorv_audit.jsonl.
std::expected<AuditChainHead, std::string> verify_own_audit_chain(const std::string& path);

struct AuditCheck {
  int64_t checked_at = 0;  // Unix seconds
  std::expected<AuditChainHead, std::string> outcome;
};
// The latest background verdict; none until the first check finished.
std::optional<AuditCheck> audit_check();
// Blocking: verifies zorv_audit.jsonl up to its last line feed (a missing file is 0 records; a
// link or anything else that is no regular file at its name fails in the words of
// audit_chain_file_problem, unread) and stores the verdict in AuditCheck. Never fails.
void run_audit_chain_check();
inline constexpr int64_t kAuditCheckEverySecs = 600;
// Real seconds to sleep before looking again whether the next check is due: none when the
// program's clock (the simulated one in a sandbox run) shows kAuditCheckEverySecs since the
// last check. At most one second, so a simulated clock that runs fast is followed closely.
std::optional<int64_t> audit_check_sleep_secs(int64_t checked_at, int64_t now);
// For ever: run_audit_chain_check on the blocking pool, then a wait of kAuditCheckEverySecs on
// the program's clock, the one the verdict's age is counted on.
Task<void> audit_check_task();

// --verify-audit for the audit log: the file after the switch (zorv_audit.jsonl when none) as
// an audit chain; prints the verdict and gives the exit code. Access-log files are checked by
// the dashboard's verifier before this is reached.
int command_verify_audit_log(const std::vector<std::string>& args);

// True when the path's file name is one of the dashboard's access-log files.
bool is_access_log_name(std::string_view path);

// For tests: forgets the process-wide writer state (tip, backlog, health, recent list, notice,
// check verdict), as at process start.
void reset_audit_state_for_tests();

}  // namespace zorv

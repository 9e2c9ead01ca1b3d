#include "market/venue_memory.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/events_log.hpp"
#include "platform/damaged_copies.hpp"
#include "platform/line_reader.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

// Something lies at the name, a dangling link included.
bool something_at(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

bool plain_file_at(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The intents of new rentals: a create, rent or bid (or one that names no action). A price
// change, start, stop, delete or cancel acts on something already counted.
bool intent_of_a_rental(const Json& record) {
  const std::optional<std::string> action = json_text(record, "action");
  return !action || *action == "create" || *action == "rent" || *action == "bid";
}

bool is_outcome(std::string_view type) {
  return type == "ORDER_CREATE" || type == "ORDER_REFUSED" || type == "ORDER_UNKNOWN";
}

struct ChainRecord {
  std::string type;
  int64_t at = 0;
  Json record;
};

// Folds the venue's records, oldest first, into attempts.
std::vector<VenueChainAttempt> fold_attempts(const std::vector<ChainRecord>& records) {
  std::vector<VenueChainAttempt> out;
  for (const ChainRecord& r : records) {
    if (r.type == "ORDER_INTENT") {
      if (!intent_of_a_rental(r.record)) continue;
      out.push_back(VenueChainAttempt{r.at, r.record, std::nullopt, Json()});
      continue;
    }
    auto open = std::ranges::find_if(out, [](const VenueChainAttempt& a) { return !a.outcome; });
    if (open != out.end()) {
      open->outcome = r.type;
      open->outcome_record = r.record;
      continue;
    }
    // A late confirmation of a placement already counted is no new attempt.
    if (json_get(r.record, "confirmed_late")) continue;
    out.push_back(VenueChainAttempt{r.at, Json(), r.type, r.record});
  }
  return out;
}

// The record's venue and type when it is one of the venue's attempt records.
std::optional<ChainRecord> chain_record(const Json& record, std::string_view venue, int64_t from,
                                        int64_t now) {
  if (!record.is_object() || json_text(record, "venue") != std::string(venue)) return std::nullopt;
  const std::optional<std::string> type = json_text(record, "event_type");
  if (!type || (*type != "ORDER_INTENT" && !is_outcome(*type))) return std::nullopt;
  const std::optional<std::string> ts = json_text(record, "ts");
  const std::optional<int64_t> at = ts ? parse_rfc3339_seconds(*ts) : std::nullopt;
  if (!at || *at < from || *at > now) return std::nullopt;
  return ChainRecord{*type, *at, record};
}

std::expected<void, std::string> scan_lines(const std::string& path, std::string_view venue,
                                            int64_t from, int64_t now, bool pending,
                                            std::vector<ChainRecord>& out) {
  if (!something_at(path)) return {};
  auto reader = LineReader::open_bounded(path, kAuditReadMaxBytes, kAuditLineMaxBytes);
  if (!reader) return std::unexpected(reader.error());
  const std::string needle = fmt::format("\"{}\"", venue);
  for (;;) {
    auto line = reader->next();
    if (!line) return std::unexpected(fmt::format("cannot read {}: {}", path, line.error()));
    if (!*line) return {};
    const std::string_view text = (*line)->text;
    // Every line of the backlog is read: one that is no record may be a request.
    if (!pending && (text.find(needle) == std::string_view::npos ||
                     text.find("ORDER_") == std::string_view::npos))
      continue;
    if (pending && text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::optional<Json> parsed = parse_json(text);
    if (!parsed && pending)
      return std::unexpected(fmt::format("{} holds a line that is not a record ZORV wrote", path));
    if (!parsed) continue;
    Json record = *parsed;
    if (pending) {
      // A record still waiting to be written: its fields beside its type and time.
      const std::optional<PendingAuditRecord> late = read_pending_audit_line(*parsed);
      if (!late)
        return std::unexpected(
            fmt::format("{} holds a line that is not a record ZORV wrote", path));
      record = late->fields.is_object() ? late->fields : Json::object();
      record["event_type"] = late->event_type;
      record["ts"] = late->ts;
    }
    if (std::optional<ChainRecord> r = chain_record(record, venue, from, now))
      out.push_back(std::move(*r));
  }
}

// The venue's intents and outcomes of the window before now, oldest first, from a chain read to
// its end and the pending backlog.
std::expected<std::vector<ChainRecord>, std::string> read_venue_records(std::string_view venue,
                                                                        int64_t now) {
  const int64_t from = now - kVenueMemoryRebuildSecs + 1;
  if (auto whole = audit_chain_read_whole(); !whole) return std::unexpected(whole.error());
  std::vector<ChainRecord> records;
  if (auto chain = scan_lines(std::string(kAuditFile), venue, from, now, false, records); !chain)
    return std::unexpected(chain.error());
  if (auto late = scan_lines(std::string(kAuditPendingFile), venue, from, now, true, records);
      !late)
    return std::unexpected(late.error());
  std::ranges::stable_sort(records, {}, &ChainRecord::at);
  return records;
}

void reload_into(const VenueMemoryHooks& hooks, const Json& doc) {
  hooks.reset();
  hooks.take(doc);
}

// Tries the chain; on success the hold is gone and the memory is the rebuilt one.
void try_rebuild(std::optional<VenueMemoryHold>& hold, const VenueMemoryHooks& hooks, int64_t now,
                 VenueMemoryOutcome& out) {
  hold->tried_at = now;
  auto attempts = read_venue_chain_attempts(hooks.venue, now);
  std::expected<void, std::string> rebuilt =
      attempts ? std::expected<void, std::string>() : std::unexpected(attempts.error());
  if (attempts) {
    hooks.reset();
    rebuilt = hooks.rebuild(*attempts);
  }
  if (!rebuilt) {
    if (hold->rebuild_problem != rebuilt.error()) {
      hold->rebuild_problem = rebuilt.error();
      out.events.push_back(fmt::format(
          "{}: ZORV could not rebuild its memory ({}) from the audit chain: {}. No new {} "
          "rentals until it can, or until you replace or delete {}. Running rentals stay "
          "guarded.",
          hooks.label, hold->problem, rebuilt.error(), hooks.label, hold->file));
    }
    return;
  }
  const size_t n = venue_attempt_times(*attempts).size();
  out.events.push_back(
      fmt::format("{}: ZORV rebuilt its memory ({}) from the audit chain: {} rental request(s) "
                  "in the last 24 h. {} may rent again.",
                  hooks.label, hold->problem, n, hooks.label));
  clear_damaged_memory_path(hold->file);
  hold.reset();
  out.save_due = true;
}

}  // namespace

VenueMemoryFile read_venue_memory_file(const std::string& name) {
  VenueMemoryFile f;
  f.exists = something_at(name);
  if (!f.exists) return f;
  f.stamp = file_stamp(name);
  if (is_symbolic_link(name)) {
    f.problem = fmt::format("{} is a symbolic link, which ZORV does not follow", name);
    return f;
  }
  auto text = read_file(name, kVenueMemoryMaxBytes);
  if (!text) {
    f.problem = text.error().text;
    return f;
  }
  f.text = std::move(*text);
  return f;
}

std::string report_venue_memory_damage(const std::string& name, const VenueMemoryFile& file,
                                       const std::string& problem, std::string_view label,
                                       bool move, bool told_as_event) {
  std::optional<std::string> kept;
  if (move) {
    if (auto moved = move_damaged_aside(name)) kept = std::move(*moved);
  } else if (file.text) {
    if (auto copy = keep_damaged_copy(name, *file.text)) kept = std::move(*copy);
  }
  const std::string text = fmt::format(
      "{}: {}{}. ZORV never takes it as empty: no new {} rentals until it has rebuilt its rental "
      "requests of the last 24 h from the audit chain, or you replace or delete the file. "
      "Running rentals stay guarded.",
      label, problem, kept ? fmt::format(", kept as {}", *kept) : "", label);
  if (told_as_event)
    warn_console_line(text);
  else
    warn_line(text);
  return text;
}

std::expected<Json, std::string> venue_memory_document(const std::string& name,
                                                       std::string_view text) {
  if (text.empty()) return std::unexpected(fmt::format("{} is empty", name));
  return parse_json_object_file(name, text);
}

std::expected<void, std::string> read_venue_memory_text(const VenueMemoryHooks& hooks,
                                                        std::string_view text) {
  auto doc = venue_memory_document(hooks.file, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  hooks.take(*doc);
  return {};
}

std::expected<std::vector<VenueChainAttempt>, std::string> read_venue_chain_attempts(
    std::string_view venue, int64_t now) {
  auto records = read_venue_records(venue, now);
  if (!records) return std::unexpected(records.error());
  return fold_attempts(*records);
}

std::expected<std::set<std::string>, std::string> read_venue_chain_ended_ids(std::string_view venue,
                                                                             int64_t now) {
  auto records = read_venue_records(venue, now);
  if (!records) return std::unexpected(records.error());
  std::set<std::string> out;
  for (const ChainRecord& r : *records) {
    if (r.type != "ORDER_INTENT") continue;
    const std::optional<std::string> action = json_text(r.record, "action");
    const std::optional<std::string> id = json_text(r.record, "id");
    if (action && id &&
        (*action == "stop" || *action == "cancel" || *action == "delete" || *action == "destroy"))
      out.insert(*id);
  }
  return out;
}

std::vector<int64_t> venue_attempt_times(const std::vector<VenueChainAttempt>& attempts) {
  std::vector<int64_t> out;
  for (const VenueChainAttempt& a : attempts)
    if (a.outcome != "ORDER_REFUSED") out.push_back(a.at);
  return out;
}

VenueMemoryHooks request_times_hooks(std::string file, std::string venue, std::string label,
                                     std::vector<int64_t>& creates,
                                     std::function<void(const Json&)> take,
                                     std::function<void()> reset) {
  VenueMemoryHooks h{std::move(file), std::move(venue), std::move(label),
                     std::move(take), std::move(reset), nullptr};
  h.rebuild =
      [&creates](
          const std::vector<VenueChainAttempt>& attempts) -> std::expected<void, std::string> {
    creates = venue_attempt_times(attempts);
    return {};
  };
  return h;
}

void apply_venue_memory_outcome(const VenueMemoryOutcome& outcome,
                                const std::function<void(std::string)>& note,
                                const std::function<void()>& save) {
  for (const std::string& text : outcome.events) note(text);
  if (outcome.save_due) save();
}

VenueMemoryOutcome load_venue_memory(std::optional<VenueMemoryHold>& hold,
                                     const VenueMemoryHooks& hooks, int64_t now) {
  VenueMemoryOutcome out;
  hold.reset();
  const VenueMemoryFile file = read_venue_memory_file(hooks.file);
  if (!file.exists) return out;
  std::optional<std::string> problem = file.problem;
  if (file.text) {
    auto read = read_venue_memory_text(hooks, *file.text);
    if (read) return out;
    problem = std::move(read.error());
  }
  hold = VenueMemoryHold{hooks.file, *problem, file.stamp, std::nullopt, 0};
  out.events.push_back(
      report_venue_memory_damage(hooks.file, file, *problem, hooks.label, false, true));
  try_rebuild(hold, hooks, now, out);
  return out;
}

VenueMemoryOutcome recheck_venue_memory(std::optional<VenueMemoryHold>& hold,
                                        const VenueMemoryHooks& hooks, int64_t now) {
  VenueMemoryOutcome out;
  if (!hold) return out;
  if (!something_at(hold->file)) {
    out.events.push_back(fmt::format("{}: {} was deleted, so ZORV starts its {} memory afresh.",
                                     hooks.label, hold->file, hooks.label));
    hooks.reset();
    hold.reset();
    return out;
  }
  if (file_stamp(hold->file) != hold->stamp) {
    const VenueMemoryFile file = read_venue_memory_file(hold->file);
    hold->stamp = file.stamp;
    if (file.text)
      if (auto doc = venue_memory_document(hold->file, *file.text)) {
        reload_into(hooks, *doc);
        out.events.push_back(fmt::format("{}: {} reads again; {} may rent again.", hooks.label,
                                         hold->file, hooks.label));
        hold.reset();
        return out;
      }
  }
  if (now - hold->tried_at >= kVenueMemoryRetrySecs) try_rebuild(hold, hooks, now, out);
  return out;
}

std::string venue_memory_hold_status(const VenueMemoryHold& hold, std::string_view label) {
  return fmt::format(
      "paused: {} - no new {} rentals until ZORV has rebuilt it from the audit chain or you "
      "replace or delete the file",
      hold.problem, label);
}

void clear_damaged_memory_path(const std::string& name) {
  if (!something_at(name)) return;
  // A plain file of a readable size is replaced by the save; its bytes were kept already.
  if (plain_file_at(name) && file_size(name).value_or(0) <= kVenueMemoryMaxBytes) return;
  (void)move_damaged_aside(name);
}

std::expected<void, std::string> audit_chain_read_whole() {
  const std::string chain(kAuditFile);
  if (!something_at(chain) || file_size(chain).value_or(1) == 0)
    return std::unexpected(
        fmt::format("{} is not there, so it holds no record of what ZORV did before", chain));
  if (audit_chain_begun_in_this_run())
    return std::unexpected(fmt::format(
        "{} was begun afresh in this run, so it holds no record of what ZORV did before it",
        chain));
  // Records that wait to be written (in the backlog or, on a full disk, in memory alone) are not
  // in the chain yet: what it gives now may miss a stop or an answer.
  if (const std::optional<AuditHealth> health = audit_health(); health && health->pending > 0)
    return std::unexpected(fmt::format(
        "the audit log is failing ({}): {} record(s) wait to be written to {}",
        health->last_error, health->pending, chain));
  if (auto verified = verify_own_audit_chain(chain); !verified)
    return std::unexpected(
        fmt::format("{} could not be read to its end ({})", chain, verified.error()));
  return {};
}

}  // namespace zorv

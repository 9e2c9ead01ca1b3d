// The four CSV exports and their shared pieces.
#include "records/export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::array<std::string_view, 8> kMarkets = {"all",   "nicehash", "braiins", "mrr",
                                                      "clore", "vast",     "octa",    "salad"};

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

std::string date_text_of_day(int64_t day) {
  const auto d = civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::optional<int64_t> parse_asof(std::string_view v) {
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Read the magnitude with its sign so that the most negative number still fits.
  std::string text = negative ? "-" : "";
  text += digits;
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A record's `date` field: at least ten characters whose first ten are a date.
std::optional<int64_t> record_date(const Json& record) {
  const Json* v = json_get(record, "date");
  if (!v || !v->is_string()) return std::nullopt;
  const auto& text = v->get_ref<const std::string&>();
  if (text.size() < 10) return std::nullopt;
  return parse_ymd_date(std::string_view(text).substr(0, 10));
}

std::optional<int64_t> integer_field(const Json& record, std::string_view key) {
  return json_as_int(json_get(record, key));
}

std::string record_venue_text(const Json& record) {
  std::string venue = ascii_lower(json_field_text(record, "venue"));
  if (venue.empty()) return "system";
  return venue;
}

std::string record_id_text(const Json& record) {
  for (std::string_view key : {"order", "bid", "instance", "rental", "id"}) {
    std::string text = json_field_text(record, key);
    if (!text.empty()) return text;
  }
  return {};
}

std::string latest_field_text(const std::vector<const RecordLine*>& group,
                              std::initializer_list<std::string_view> keys) {
  for (auto it = group.rbegin(); it != group.rend(); ++it) {
    for (std::string_view key : keys) {
      std::string text = json_field_text((*it)->value, key);
      if (!text.empty()) return text;
    }
  }
  return {};
}

std::string utc_time_text(const RecordLine& r) {
  if (!r.time) return {};
  const auto c = civil_from_unix(r.time->sec);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.date.year, c.date.month, c.date.day,
                     c.hour, c.minute, c.second);
}

std::string local_time_text(const RecordLine& r) {
  if (!r.time) return {};
  const int32_t offset = local_offset_seconds(r.time->sec);
  const auto c = civil_from_unix(r.time->sec + offset);
  const int32_t mag = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", c.date.year, c.date.month,
                     c.date.day, c.hour, c.minute, c.second, offset < 0 ? '-' : '+', mag / 3600,
                     (mag % 3600) / 60);
}

std::string event_type_of(const RecordLine& r) { return json_field_text(r.value, "event_type"); }

bool market_matches(const ExportQuery& q, std::string_view venue) {
  return q.market == "all" || q.market == venue;
}

bool in_range(const ExportQuery& q, int64_t day) { return q.from <= day && day <= q.to; }

bool is_plain_number(std::string_view t) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  if (t.empty() || t.front() == '.') return false;
  int points = 0;
  for (char c : t) {
    if (c == '.') {
      if (++points > 1) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// --- The four exports -----------------------------------------------------------------------

void write_audit_rows(std::string& out, const std::vector<RecordLine>& records,
                      const ExportQuery& q, const std::vector<std::string>& hidden) {
  for (const auto& r : records) {
    if (!r.time || !in_range(q, utc_day(r.time->sec))) continue;
    std::string venue = record_venue_text(r.value);
    if (!market_matches(q, venue)) continue;
    std::string details = json_field_text(r.value, "message");
    if (details.empty()) details = json_field_text(r.value, "why");
    write_csv_row(out,
                  {{json_field_text(r.value, "seq"), true},
                   {utc_time_text(r)},
                   {local_time_text(r)},
                   {event_type_of(r)},
                   {std::move(venue)},
                   {record_id_text(r.value)},
                   {std::move(details)},
                   {json_field_text(r.value, "hash")},
                   {json_field_text(r.value, "prev_hash")},
                   {r.text}},
                  hidden);
  }
}

struct DayRow {
  int64_t spent = 0;
  int64_t credited = 0;
  int64_t net = 0;
  std::string_view source;
};

void write_ledger_rows(std::string& out, const std::vector<RecordLine>& records,
                       const ExportQuery& q, const ExportSources& sources) {
  std::map<int64_t, int64_t> fees;  // UTC day -> settled-order fees
  std::map<std::pair<int64_t, std::string>, DayRow> days;
  for (const auto& r : records) {
    const std::string type = event_type_of(r);
    if (type == "ORDER_SETTLED") {
      if (!r.time || record_venue_text(r.value) != "nicehash") continue;
      const auto fee = integer_field(r.value, "fee_sats");
      if (!fee) continue;
      auto& sum = fees[utc_day(r.time->sec)];
      sum = saturating_add(sum, *fee);
    } else if (type == "LEDGER_DAY") {
      const auto date = record_date(r.value);
      const auto billed = integer_field(r.value, "billed_sats");
      const auto credited = integer_field(r.value, "credited_sats");
      if (!date || !billed || !credited) continue;
      const auto verified = integer_field(r.value, "verified_sats");
      days[{*date, record_venue_text(r.value)}] =
          DayRow{*billed, *credited, verified ? *verified : saturating_sub(*credited, *billed),
                 "audit chain"};
    }
  }
  for (const auto& row : collect_ledger_csv_rows(sources.ledger)) {
    const auto date = row.date.size() >= 10
                          ? parse_ymd_date(std::string_view(row.date).substr(0, 10))
                          : std::nullopt;
    if (!date) continue;
    days.try_emplace(
        {*date, "nicehash"},
        DayRow{round_half_away_i64(row.billed_btc * 100'000'000),
               round_half_away_i64(row.credited_btc * 100'000'000),
               round_half_away_i64(row.verified_pnl_btc * 100'000'000), "zorv_ledger.csv"});
  }
  const auto watch = parse_json(sources.btc_watch);
  const Json* samples = watch ? json_get(*watch, "samples") : nullptr;
  for (const auto& [key, row] : days) {
    const auto& [day, venue] = key;
    if (!in_range(q, day) || !market_matches(q, venue)) continue;
    std::string fee_text;
    if (venue == "nicehash")
      if (auto it = fees.find(day); it != fees.end()) fee_text = fmt::format("{}", it->second);
    std::string close_text, usd_text;
    if (samples) {
      const int64_t end = (day + 1) * 86400;  // dates have four-digit years
      if (auto close = latest_price_in_window(*samples, end)) {
        close_text = fmt::format("{:.2f}", close->second);
        usd_text =
            fmt::format("{:.2f}", static_cast<double>(row.net) / 100'000'000 * close->second);
      }
    }
    write_csv_row(out,
                  {{date_text_of_day(day)},
                   {venue},
                   {fmt::format("{}", row.spent), true},
                   {fmt::format("{}", row.credited), true},
                   {std::move(fee_text), true},
                   {fmt::format("{}", row.net), true},
                   {std::move(close_text), true},
                   {std::move(usd_text), true},
                   {std::string(row.source)}},
                  sources.hidden);
  }
}

std::string ended_text(const std::vector<const RecordLine*>& group) {
  const std::string why_status = ascii_lower(fmt::format("{} {}", latest_field_text(group, {"why"}),
                                                         latest_field_text(group, {"status"})));
  const auto has = [&](std::string_view word) {
    return why_status.find(word) != std::string::npos;
  };
  const auto any_type = [&](std::initializer_list<std::string_view> types) {
    for (const RecordLine* r : group) {
      const std::string type = event_type_of(*r);
      for (std::string_view t : types)
        if (type == t) return true;
    }
    return false;
  };
  if (has("kill")) return "kill switch";
  if (has("interrupt") || has("outbid") || has("lost")) return "interrupted";
  if (has("hand") || has("manual") || has("operator")) return "by hand";
  if (any_type({"ORDER_CANCEL", "ORDER_DESTROY"})) return "stopped by ZORV";
  if (any_type({"ORDER_SETTLED"})) return "ran out";
  return "running or not recorded";
}

void write_rental_rows(std::string& out, const std::vector<RecordLine>& records,
                       const ExportQuery& q, DashboardRole role,
                       const std::vector<std::string>& hidden) {
  struct Group {
    std::string venue, id;
    std::vector<const RecordLine*> records;
  };
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::string>, size_t> index;
  for (const auto& r : records) {
    const std::string type = event_type_of(r);
    if (!type.starts_with("ORDER_") || type == "ORDER_INTENT") continue;
    std::string id = record_id_text(r.value);
    if (id.empty()) continue;
    std::string venue = record_venue_text(r.value);
    auto [it, fresh] = index.try_emplace({venue, id}, groups.size());
    if (fresh) groups.push_back(Group{std::move(venue), std::move(id), {}});
    groups[it->second].records.push_back(&r);
  }
  for (const auto& g : groups) {
    const RecordLine* first_timed = nullptr;
    for (const RecordLine* r : g.records)
      if (r->time) {
        first_timed = r;
        break;
      }
    if (!first_timed) continue;
    if (!in_range(q, utc_day(first_timed->time->sec)) || !market_matches(q, g.venue)) continue;
    const RecordLine* end = nullptr;
    for (auto it = g.records.rbegin(); it != g.records.rend(); ++it) {
      const std::string type = event_type_of(**it);
      if (type == "ORDER_CANCEL" || type == "ORDER_SETTLED") {
        end = *it;
        break;
      }
    }
    std::string what;
    if (auto ths = latest_field_text(g.records, {"limit_ths", "to_ths"}); !ths.empty())
      what = fmt::format("{} TH/s", ths);
    else if (auto phs = latest_field_text(g.records, {"speed_limit_ph"}); !phs.empty())
      what = fmt::format("{} PH/s", phs);
    else if (auto server = latest_field_text(g.records, {"server"}); !server.empty())
      what = fmt::format("server {}", server);
    std::string charged;
    for (auto it = g.records.rbegin(); it != g.records.rend(); ++it)
      if (auto cost = integer_field((*it)->value, "cost_sats")) {
        charged = fmt::format("{}", *cost);
        break;
      }
    std::string note;
    if (role == DashboardRole::kFull) {
      for (auto it = g.records.rbegin(); it != g.records.rend() && note.empty(); ++it)
        note = json_field_text((*it)->value, "message");
      if (note.empty()) note = latest_field_text(g.records, {"why"});
    }
    RecordLine no_time;
    const RecordLine& end_line = end ? *end : no_time;
    write_csv_row(
        out,
        {{utc_time_text(*first_timed)},
         {local_time_text(*first_timed)},
         {utc_time_text(end_line)},
         {local_time_text(end_line)},
         {g.venue},
         {g.id},
         {std::move(what)},
         {latest_field_text(g.records, {"to", "price", "to_btc_day", "price_btc_day"}), true},
         {std::move(charged), true},
         {std::string(), true},
         {std::string(), true},
         {ended_text(g.records)},
         {fmt::format("{}", g.records.size()), true},
         {std::move(note)}},
        hidden);
  }
}

void write_payout_rows(std::string& out, const std::vector<RecordLine>& records,
                       const ExportQuery& q, const std::vector<std::string>& hidden) {
  for (const auto& r : records) {
    if (event_type_of(r) != "LEDGER_DAY") continue;
    const auto date = record_date(r.value);
    const auto credited = integer_field(r.value, "credited_sats");
    if (!date || !credited || *credited == 0 || !in_range(q, *date)) continue;
    std::string venue = record_venue_text(r.value);
    if (!market_matches(q, venue)) continue;
    write_csv_row(out,
                  {{date_text_of_day(*date)},
                   {utc_time_text(r)},
                   {local_time_text(r)},
                   {std::move(venue)},
                   {fmt::format("{}", *credited), true},
                   {sats_to_btc_text(*credited), true},
                   {std::string()},
                   {"pool credit for the day (Kryptex)"}},
                  hidden);
  }
}

}  // namespace

// --- Request --------------------------------------------------------------------------------

std::optional<std::string> export_query_param(std::string_view query, std::string_view name) {
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (key == name) {
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : trim_ws(pair.substr(eq + 1));
      if (value.empty()) return std::nullopt;
      return std::string(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::expected<ExportQuery, std::string> parse_export_query(std::string_view query, int64_t now) {
  ExportQuery q;
  const int64_t today = utc_day(now);
  const auto t = civil_from_days(today);
  q.from = days_from_civil(CivilDate{t.year, t.month, 1});
  q.to = today;
  if (auto from = export_query_param(query, "from")) {
    const auto day = parse_ymd_date(*from);
    if (!day) return std::unexpected("dates are written YYYY-MM-DD");
    q.from = *day;
  }
  if (auto to = export_query_param(query, "to")) {
    const auto day = parse_ymd_date(*to);
    if (!day) return std::unexpected("dates are written YYYY-MM-DD");
    q.to = *day;
  }
  if (q.to < q.from) return std::unexpected("the end date is before the start date");
  if (q.to - q.from > kExportMaxRangeDays)
    return std::unexpected("the range is longer than ten years");
  if (auto market = export_query_param(query, "market")) {
    std::string lower = ascii_lower(*market);
    if (std::find(kMarkets.begin(), kMarkets.end(), lower) == kMarkets.end())
      return std::unexpected("unknown market");
    q.market = std::move(lower);
  }
  if (auto asof = export_query_param(query, "asof")) {
    q.asof = parse_asof(*asof);
    if (!q.asof) return std::unexpected("asof is a time in seconds");
  }
  return q;
}

bool is_export_name(std::string_view name) {
  return name == "audit" || name == "ledger" || name == "rentals" || name == "payouts";
}

bool export_allowed(std::string_view name, DashboardRole role) {
  if (!is_export_name(name)) return false;
  switch (role) {
    case DashboardRole::kFull:
      return true;
    case DashboardRole::kFinance:
      return name != "audit";
    case DashboardRole::kRigs:
      return false;
  }
  return false;
}

// --- Sources --------------------------------------------------------------------------------

std::expected<std::string, std::string> read_export_source(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  if (!S_ISREG(st.st_mode)) return std::unexpected("a record file could not be read");
  // Non-blocking, so a FIFO swapped in after the stat is refused below, never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("a record file could not be read");
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("a record file could not be read");
  }
  if (static_cast<uint64_t>(st.st_size) > kExportSourceMaxBytes) {
    ::close(fd);
    return std::unexpected(
        "a record file is too large to export from PELKAT; use the file on the PC");
  }
  // Read at most one byte past the limit, so a file that grew since the size check is refused.
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (bytes.size() > kExportSourceMaxBytes) break;
      bytes.resize(std::min<size_t>(bytes.size() * 2, kExportSourceMaxBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected("a record file could not be read");
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kExportSourceMaxBytes)
    return std::unexpected(
        "a record file is too large to export from PELKAT; use the file on the PC");
  bytes.resize(got);
  if (is_valid_utf8(bytes)) return bytes;
  return utf8_lossy(bytes);
}

std::vector<std::string> hidden_values_from(
    const std::vector<std::pair<std::string, std::string>>& environment,
    const std::vector<SettingsEntry>& env_file) {
  std::vector<std::string> values;
  const auto add = [&](std::string_view name, std::string_view value) {
    if (!is_secret_setting(name)) return;
    const std::string_view trimmed = trim_ws(value);
    if (trimmed.size() <= 5) return;
    if (std::find(values.begin(), values.end(), trimmed) != values.end()) return;
    values.emplace_back(trimmed);
  };
  for (const auto& [name, value] : environment) add(name, value);
  for (const auto& entry : env_file) add(entry.name, entry.value);
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return values;
}

std::vector<std::string> export_hidden_values() {
  std::vector<SettingsEntry> entries;
  if (auto file = SettingsFile::read(std::string(kEnvFileName)))
    for (const auto& line : file->lines)
      if (auto entry = parse_settings_line(line)) entries.push_back(std::move(*entry));
  return hidden_values_from(env_all(), entries);
}

// --- Export ---------------------------------------------------------------------------------

std::expected<std::string, std::string> build_export(std::string_view name, DashboardRole role,
                                                     const ExportQuery& query,
                                                     const ExportSources& sources) {
  if (!export_allowed(name, role)) return std::unexpected("not shared with your access");
  const auto records = collect_record_lines(sources.audit, query.asof);
  std::string out;
  if (name == "audit") {
    write_csv_header(out, {"seq", "ts_utc", "ts_local", "action", "market", "id", "details", "hash",
                           "prev_hash", "record"});
    write_audit_rows(out, records, query, sources.hidden);
  } else if (name == "ledger") {
    write_csv_header(out, {"date", "market", "spent_sats", "credited_sats", "fees_sats", "net_sats",
                           "btc_usd_close", "net_usd", "source"});
    write_ledger_rows(out, records, query, sources);
  } else if (name == "rentals") {
    write_csv_header(
        out, {"start_utc", "start_local", "end_utc", "end_local", "market", "id", "what", "price",
              "charged_sats", "paid_credited_sats", "net_sats", "ended", "records", "note"});
    write_rental_rows(out, records, query, role, sources.hidden);
  } else {
    write_csv_header(out, {"date", "recorded_utc", "recorded_local", "market", "amount_sats",
                           "amount_btc", "tx_id", "source"});
    write_payout_rows(out, records, query, sources.hidden);
  }
  return out;
}

std::string sha256_sidecar_text(std::string_view csv, std::string_view file_name) {
  return fmt::format("{}  {}\n", sha256_hex(csv), file_name);
}

std::string export_file_name(std::string_view name, const ExportQuery& query) {
  return fmt::format("zorv-{}{}-{}-{}.csv", name,
                     query.market == "all" ? std::string() : "-" + query.market,
                     date_text_of_day(query.from), date_text_of_day(query.to));
}

std::string export_audit_head(std::string_view audit_text, std::optional<int64_t> asof) {
  const auto records = collect_record_lines(audit_text, asof);
  if (records.empty()) return "0 " + std::string(64, '0');
  const Json& last = records.back().value;
  return fmt::format("{} {}", json_field_text(last, "seq"), json_field_text(last, "hash"));
}

// --- Pieces ---------------------------------------------------------------------------------

std::vector<RecordLine> collect_record_lines(std::string_view text, std::optional<int64_t> cutoff) {
  std::vector<RecordLine> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (trim_ws(line).empty()) continue;
    auto value = parse_json(line);
    if (!value) continue;
    std::optional<UtcTime> time;
    if (const Json* ts = json_get(*value, "ts"); ts && ts->is_string())
      time = parse_rfc3339(ts->get_ref<const std::string&>());
    if (cutoff && time && (time->sec > *cutoff || (time->sec == *cutoff && time->nsec > 0)))
      continue;
    out.push_back(RecordLine{std::string(line), std::move(*value), time});
  }
  return out;
}

std::vector<LedgerCsvRow> collect_ledger_csv_rows(std::string_view text) {
  std::vector<LedgerCsvRow> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line =
        nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
      const size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.size() < 12 || fields[0] == "date") continue;
    std::array<double, 7> numbers{};
    bool ok = true;
    for (size_t i = 0; i < numbers.size() && ok; ++i) {
      const auto v = finite_decimal(fields[i + 1]);
      ok = v.has_value();
      if (ok) numbers[i] = *v;
    }
    if (!ok) continue;
    out.push_back(LedgerCsvRow{std::string(fields[0]), numbers[0], numbers[1], numbers[2],
                               numbers[3], numbers[4], numbers[5], numbers[6]});
  }
  return out;
}

std::string json_field_text(const Json& record, std::string_view key) {
  const Json* v = json_get(record, key);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return write_json(*v);
  return {};
}

std::optional<std::pair<int64_t, double>> latest_price_in_window(const Json& samples, int64_t end) {
  if (!samples.is_array()) return std::nullopt;
  std::optional<std::pair<int64_t, double>> best;
  for (const Json& s : samples) {
    if (!s.is_array() || s.size() < 2) continue;
    const auto t = json_as_int(s[0]);
    if (!t || !s[1].is_number()) continue;
    const double price = s[1].get<double>();
    if (!std::isfinite(price) || price <= 0) continue;
    if (*t < end - 3600 || *t >= end) continue;
    if (!best || *t >= best->first) best = std::pair{*t, price};
  }
  return best;
}

void write_csv_header(std::string& out, const std::vector<std::string_view>& names) {
  out += "\xEF\xBB\xBF";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  out += "\r\n";
}

void write_csv_row(std::string& out, const std::vector<CsvCell>& cells,
                   const std::vector<std::string>& hidden) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    std::string text = cells[i].text;
    for (const auto& value : hidden) replace_all(text, value, kHidden);
    if (cells[i].numeric && is_plain_number(text))
      out += text;
    else
      out += guard_csv_cell(text);
  }
  out += "\r\n";
}

std::string guard_csv_cell(std::string_view text) {
  if (text.empty()) return {};
  std::string cell;
  const char first = text.front();
  if (first == '\t' || first == '\r' || first == '+' || first == '-' || first == '=' ||
      first == '@')
    cell += '\'';
  cell += text;
  if (cell.find_first_of("\n\r\",") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace zorv

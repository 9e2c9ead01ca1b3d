// The export route: /api/export/{audit,ledger,rentals,payouts}.csv and .csv.sha256, behind a
// key whose role may take the export; the CSV itself is built by the records' exports.
#include "pelkat/pelkat_export.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"
#include "records/btcwatch.hpp"
#include "records/export.hpp"
#include "records/ledger.hpp"

namespace zorv {

namespace {

constexpr std::string_view kExportPrefix = "/api/export/";

DashboardReply plain(std::string status, std::string body) {
  return text_reply(std::move(status), "text/plain; charset=utf-8", std::move(body));
}

// The owner key is a secret too: the setting, else the key file's text.
void add_owner_key(std::vector<std::string>& hidden) {
  std::optional<std::string> key = env_get("ZORV_PELKAT_KEY");
  if (!key || trim_ws(*key).empty()) {
    if (auto text = read_file("zorv_pelkat_key.txt", kStateFileMaxBytes)) key = *text;
  }
  if (!key) return;
  const std::string trimmed(trim_ws(*key));
  if (trimmed.size() <= 5) return;
  if (std::find(hidden.begin(), hidden.end(), trimmed) != hidden.end()) return;
  hidden.push_back(trimmed);
  std::stable_sort(hidden.begin(), hidden.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

}  // namespace

bool is_export_path(std::string_view path) { return path.starts_with(kExportPrefix); }

DashboardReply export_route(const ServerContext& ctx, const RequestHead& head,
                            const ClientIdentity& identity) {
  std::string_view rest = std::string_view(head.path).substr(kExportPrefix.size());
  bool sidecar = false;
  if (rest.ends_with(".csv.sha256")) {
    sidecar = true;
    rest.remove_suffix(std::string_view(".csv.sha256").size());
  } else if (rest.ends_with(".csv")) {
    rest.remove_suffix(std::string_view(".csv").size());
  } else {
    return not_found_reply();
  }
  const std::string name(rest);
  if (!is_export_name(name)) return not_found_reply();

  auto result = check_key(ctx, identity, request_key(head), "export");
  if (!std::holds_alternative<KeyIdentity>(result)) return refused_key_reply(result);
  const KeyIdentity& key = std::get<KeyIdentity>(result);
  const auto reply = [&](DashboardReply r) {
    return send_reply(ctx, identity, key, "export", std::nullopt, std::move(r));
  };
  if (!export_allowed(name, key.role))
    return reply(plain("403 Forbidden", "not shared with your access"));
  const ExportPlaces::Place place(ctx.state->exports);
  if (!place.held()) {
    access_entry_for_reply(*ctx.state, identity, "rate_limited", &key, "export", std::nullopt, 429);
    return busy_reply();
  }
  auto query = parse_export_query(head.query, now_unix());
  if (!query) return reply(plain("400 Bad Request", query.error()));

  ExportSources sources;
  for (auto [file, text] :
       {std::pair{kAuditFile, &sources.audit}, std::pair{kLedgerFile, &sources.ledger},
        std::pair{kBtcWatchFile, &sources.btc_watch}}) {
    auto read = read_export_source(std::string(file));
    if (!read) return reply(plain("503 Service Unavailable", read.error()));
    *text = std::move(*read);
  }
  sources.hidden = export_hidden_values();
  add_owner_key(sources.hidden);
  auto csv = build_export(name, key.role, *query, sources);
  if (!csv) return reply(forbidden_reply(csv.error()));

  const std::string head_text = export_audit_head(sources.audit, query->asof);
  const std::string digest = sha256_hex(*csv);
  const std::string file_name = export_file_name(name, *query);
  const std::string hash_headers =
      fmt::format("X-ZORV-Export-SHA256: {}\r\nX-ZORV-Audit-Head: {}\r\n", digest, head_text);
  if (sidecar)
    return reply(text_reply("200 OK", "text/plain; charset=utf-8",
                            sha256_sidecar_text(*csv, file_name), hash_headers));
  return reply(text_reply("200 OK", "text/csv; charset=utf-8", std::move(*csv),
                          fmt::format("Content-Disposition: attachment; filename=\"{}\"\r\n{}",
                                      file_name, hash_headers)));
}

}  // namespace zorv

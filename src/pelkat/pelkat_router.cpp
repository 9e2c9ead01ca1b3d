/*
 * Turns a request head into a finished DashboardReply, choosing the route by exact path in
 * handle_request. Pages, the manifest and stored assets are open and need just an in-flight place,
 * with a key in their query checked as optional. The status and fleet routes call check_key first
 * and end in send_reply, which takes the place, spends a token and logs the view. Failed keys are
 * counted in the shared limiter, whose blocks later calls of check_key turn into 429 answers.
 */
#include "pelkat/pelkat_router.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/events_log.hpp"
#include "pelkat/pelkat_assets.hpp"
#include "pelkat/pelkat_export.hpp"
#include "pelkat/pelkat_roles.hpp"

namespace zorv {

namespace {

constexpr std::string_view kJson = "application/json";
// The client name under which bare loopback clients' wrong keys are counted.
constexpr std::string_view kLoopbackName = "loopback";

// Tells the operator, at most once per notice gap, that a failure record blocks its client, so
// a 429 is never silent. The record's name is in the text; the loopback record has a kind of its
// own so that blocks of other clients in the same minute cannot hide it.
void tell_block(const ServerContext& ctx, const std::string& record) {
  // Called after each counted failure as well as on blocked requests, so the limiter decides here
  // whether a notice is due.
  if (!ctx.limiter->take_block_notice(record)) return;
  const PelkatLimits& limits = ctx.limiter->limits();
  const bool loopback = record == kLoopbackName;
  Notice notice;
  notice.level = NoticeLevel::Alert;
  if (loopback) {
    notice.kind = "pelkat-blocked-loopback";
    notice.text = fmt::format(
        "PELKAT: {} wrong keys from this PC within {} s (record {}): for {} s wrong keys from "
        "this PC get 429, the right key is still answered. A program or web page on this PC is "
        "trying keys.",
        limits.loopback_failures_to_block, limits.failure_window.count(), record,
        limits.block_time.count());
  } else {
    notice.kind = "pelkat-blocked";
    notice.text = fmt::format(
        "PELKAT: {} wrong keys within {} s from {} (record {}): its requests that need a key get "
        "429 for {} s.",
        limits.failures_to_block, limits.failure_window.count(),
        record.substr(record.find(':') + 1), record, limits.block_time.count());
  }
  if (ctx.state->notices)
    ctx.state->notices->post(std::move(notice));
  else
    append_events_line(notice.text);
}

// For answers that belong to no key. The place moves into the reply, so it stays taken as long as
// the reply holds it; a refused place drops the prepared reply for a 429.
DashboardReply under_in_flight_rule(const ServerContext& ctx, const ClientIdentity& identity,
                                    DashboardReply reply) {
  auto place = ctx.limiter->acquire_in_flight(identity, nullptr);
  if (place.refused) return busy_reply();
  reply.in_flight = std::move(place.slot);
  return reply;
}

// Reads the number in front of a status line: "503 Service Unavailable" gives 503. Empty,
// non-numeric or too large numbers give 200. The limit of five characters keeps the sum at 99999
// or less, so it cannot overflow before the range test.
uint16_t status_code(std::string_view status) {
  std::string_view n = status.substr(0, status.find(' '));
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty() || n.size() > 5) return 200;
  uint32_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return 200;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v > 65535 ? 200 : static_cast<uint16_t>(v);
}

// The result does not affect the page, which is served with or without a good key. An accepted key
// is logged here, while check_key has already logged a refused one.
void log_page_open(const ServerContext& ctx, const ClientIdentity& identity, std::string_view query,
                   std::string_view view) {
  const auto k = query_param(query, "k");
  if (!k) return;
  auto result = check_key(ctx, identity, k, view, KeyUse::kOptional);
  if (auto* key = std::get_if<KeyIdentity>(&result))
    access_entry_for_reply(*ctx.state, identity, "view", key, view, std::nullopt, 200);
}

DashboardReply manifest_route(const ServerContext& ctx, const RequestHead& head,
                              const ClientIdentity& identity, bool fleet) {
  DashboardReply reply =
      constant_reply("200 OK", "application/manifest+json", plain_manifest(fleet));
  if (const auto k = query_param(head.query, "k")) {
    auto result = check_key(ctx, identity, k, "manifest", KeyUse::kOptional);
    if (auto* key = std::get_if<KeyIdentity>(&result)) {
      access_entry_for_reply(*ctx.state, identity, "view", key, "manifest", std::nullopt, 200);
      // body() prefers the constant text, so it must be cleared or the owned manifest with the key
      // would not be sent.
      reply.constant.reset();
      reply.owned = build_manifest(fleet, *k);
    } else if (std::holds_alternative<BadKey>(result)) {
      // A wrong key still gets the plain manifest, but with the pause set and without taking an
      // in-flight place. An absent key or a blocked client goes on to the plain manifest under the
      // in-flight rule.
      reply.pause = true;
      return reply;
    }
  }
  return under_in_flight_rule(ctx, identity, std::move(reply));
}

DashboardReply api_route(const ServerContext& ctx, const RequestHead& head,
                         const ClientIdentity& identity, std::string_view view) {
  const DashboardState& state = *ctx.state;
  const bool fleet_route = view != "status";
  // Tested before the key, so a PC without a fleet answers 404 whatever key is presented and
  // counts no failure.
  if (fleet_route && !state.fleet.is_set()) return not_found_reply();
  auto result = check_key(ctx, identity, request_key(head), view);
  if (!std::holds_alternative<KeyIdentity>(result)) return refused_key_reply(result);
  const KeyIdentity& key = std::get<KeyIdentity>(result);
  if (view == "status") {
    // One shared object for the life of the process, so the filter can recognise it by its pointer
    // on later requests.
    static const auto kEmpty = std::make_shared<const std::string>("{}");
    auto snapshot = state.snapshot ? state.snapshot->share() : kEmpty;
    auto body = state.filtered->filter(key.role, std::move(snapshot));
    // The flag is added after filtering, so the role table has no say over it. It needs a text of
    // its own; without a fleet the shared text goes out uncopied.
    if (state.fleet.is_set())
      return send_reply(ctx, identity, key, "status", std::nullopt,
                        text_reply("200 OK", std::string(kJson), add_fleet_host_flag(*body)));
    return send_reply(ctx, identity, key, "status", std::nullopt,
                      shared_reply("200 OK", std::string(kJson), std::move(body)));
  }
  const FleetAnswers& fleet = *state.fleet.get();
  const int64_t now = now_unix();
  if (view == "fleet")
    return send_reply(ctx, identity, key, "fleet", std::nullopt,
                      text_reply("200 OK", std::string(kJson), fleet.fleet_json(key, now)));
  const std::string site = query_param(head.query, "s").value_or(std::string());
  auto answer = fleet.fleet_site(key, site, now);
  if (answer)
    return send_reply(ctx, identity, key, "fleet_site", site,
                      text_reply("200 OK", std::string(kJson), std::move(*answer)));
  // The requested site name is logged for a 503 only; other errors become a 404 whose entry
  // carries no site.
  const bool unreachable = answer.error().status == 503;
  return send_reply(ctx, identity, key, "fleet_site",
                    unreachable ? std::optional<std::string>(site) : std::nullopt,
                    text_reply(unreachable ? "503 Service Unavailable" : "404 Not Found",
                               std::string(kJson), std::move(answer.error().body)));
}

}  // namespace

DashboardReply not_get_reply() {
  return constant_reply("405 Method Not Allowed", "text/plain", "read-only");
}
DashboardReply not_found_reply() {
  return constant_reply("404 Not Found", "text/plain", "not found");
}
DashboardReply bad_key_reply() {
  DashboardReply r =
      constant_reply("401 Unauthorized", std::string(kJson), R"({"error":"bad key"})");
  r.pause = true;
  return r;
}
DashboardReply busy_reply() {
  return constant_reply(
      "429 Too Many Requests", std::string(kJson),
      R"({"error":"busy","message":"Too many requests - PELKAT will answer again in a moment."})",
      "Retry-After: 2\r\n");
}
DashboardReply forbidden_reply(std::string text) {
  return text_reply("403 Forbidden", "text/plain; charset=utf-8", std::move(text));
}
DashboardReply too_large_reply() {
  return constant_reply("431 Request Header Fields Too Large", "text/plain", "request too large");
}

// A null key leaves who and role unset, as for a client blocked before its key was looked at.
// Without an access log the call does nothing.
void access_entry_for_reply(const DashboardState& state, const ClientIdentity& identity,
                            std::string_view ev, const KeyIdentity* key, std::string_view view,
                            const std::optional<std::string>& site, uint16_t status) {
  if (!state.access_log) return;
  AccessLogEntry entry;
  if (key) {
    entry.who.emplace(key->key_id, key->label);
    entry.role = key->role;
  }
  entry.login = identity.login;
  entry.site = site;
  entry.ev = std::string(ev);
  entry.via = identity.login ? "serve" : "direct";
  entry.view = std::string(view);
  entry.status = status;
  entry.peer = logged_peer(identity);
  send_access_entry(state.access_log, std::move(entry));
}

// The order of the two block tests matters. A client with a name is stopped before its key is
// looked at, so even a right key gets RateLimited during a block. Bare loopback clients are tested
// after the key, so a right key still passes. Refusals are logged here; an accepted key is left
// for the caller to log.
KeyCheckResult check_key(const ServerContext& ctx, const ClientIdentity& identity,
                         const std::optional<std::string>& key, std::string_view view, KeyUse use) {
  const DashboardState& state = *ctx.state;
  LimiterState& limiter = *ctx.limiter;
  const std::string presented = key.value_or(std::string());
  const std::optional<std::string> name = client_name(identity);
  if (name && limiter.is_blocked(*name)) {
    tell_block(ctx, *name);
    access_entry_for_reply(state, identity, "rate_limited", nullptr, view, std::nullopt, 429);
    return RateLimited{};
  }
  // The manifest is answered with 200 even for a wrong key, so its entry records that status.
  const uint16_t status = view == "manifest" ? 200 : 401;
  // Without a key checker every key counts as unknown, so protected routes stay closed.
  KeyCheckOutcome outcome =
      state.keys ? state.keys->check_presented_key(presented, identity.login) : KeyUnknown{};
  if (auto* accepted = std::get_if<KeyAccepted>(&outcome)) return std::move(accepted->identity);
  // Bare loopback clients share one record, so it never stands between the operator and an
  // accepted key: it only turns wrong keys into 429s. Empty keys (probes) never count.
  const std::string loopback(kLoopbackName);
  const bool loopback_counts = !name && !presented.empty() && use == KeyUse::kRequired;
  if (loopback_counts && limiter.is_blocked(loopback)) {
    tell_block(ctx, loopback);
    access_entry_for_reply(state, identity, "rate_limited", nullptr, view, std::nullopt, 429);
    return RateLimited{.pause = true};
  }
  AccessLogEntry entry;
  entry.login = identity.login;
  entry.via = identity.login ? "serve" : "direct";
  entry.view = std::string(view);
  entry.status = status;
  entry.peer = logged_peer(identity);
  if (auto* refused = std::get_if<KeyRefused>(&outcome)) {
    entry.ev = "revoked_key_used";
    entry.who.emplace(refused->key_id, refused->label);
  } else if (auto* mismatch = std::get_if<KeyLoginMismatch>(&outcome)) {
    entry.ev = "login_mismatch";
    entry.who.emplace(mismatch->key_id, std::string());
  } else {
    entry.ev = "bad_key";
  }
  send_access_entry(state.access_log, std::move(entry));
  // The empty-key exemption covers loopback only: a named client that sends no key to a protected
  // route is counted too.
  if (use == KeyUse::kRequired && (name || loopback_counts)) {
    const std::string& record = name ? *name : loopback;
    limiter.count_failure(record, name ? limiter.limits().failures_to_block
                                       : limiter.limits().loopback_failures_to_block);
    // Asked after counting, because this failure may be the one that starts the block. The request
    // itself still gets BadKey; the 429s begin with the next one.
    tell_block(ctx, record);
  }
  return BadKey{};
}

// Anything other than RateLimited becomes a 401, an accepted key included, so callers must rule
// out KeyIdentity first.
DashboardReply refused_key_reply(const KeyCheckResult& result) {
  if (const auto* limited = std::get_if<RateLimited>(&result)) {
    DashboardReply busy = busy_reply();
    busy.pause = limited->pause;
    return busy;
  }
  return bad_key_reply();
}

// The place is taken before the token, so a request refused for lack of a place costs the key
// nothing from its bucket. Each way out logs one entry: 429 for a refusal, else the status of the
// reply itself.
DashboardReply send_reply(const ServerContext& ctx, const ClientIdentity& identity,
                          const KeyIdentity& key, std::string_view view,
                          const std::optional<std::string>& site, DashboardReply reply) {
  auto place = ctx.limiter->acquire_in_flight(identity, &key);
  if (place.refused) {
    access_entry_for_reply(*ctx.state, identity, "rate_limited", &key, view, site, 429);
    return busy_reply();
  }
  if (!ctx.limiter->take_bucket_token(key.key_id)) {
    place.slot.reset();
    access_entry_for_reply(*ctx.state, identity, "rate_limited", &key, view, site, 429);
    return busy_reply();
  }
  access_entry_for_reply(*ctx.state, identity, "view", &key, view, site, status_code(reply.status));
  reply.in_flight = std::move(place.slot);
  return reply;
}

// Works on the text to spare a parse: {"a":1} becomes {"fleet_host":true,"a":1}. The empty object
// has its own case because the comma would otherwise be left before the closing brace. Text that
// does not start with a brace is returned unchanged.
std::string add_fleet_host_flag(std::string snapshot) {
  if (!snapshot.starts_with('{')) return snapshot;
  if (snapshot == "{}") return R"({"fleet_host":true})";
  return R"({"fleet_host":true,)" + snapshot.substr(1);
}

DashboardReply handle_request(const ServerContext& ctx, const RequestHead& head,
                              const ClientIdentity& identity) {
  // Other methods are turned away before any key check, log entry or in-flight place.
  if (head.method != "GET") return not_get_reply();
  const std::string& path = head.path;
  if (path == "/" || path == "/index.html") {
    log_page_open(ctx, identity, head.query, "page");
    return under_in_flight_rule(ctx, identity, serve_page(head, DashboardPage::kMain));
  }
  if (path == "/fleet") {
    // Tested before log_page_open, so a page that does not exist here leaves no view entry.
    if (!ctx.state->fleet.is_set()) return under_in_flight_rule(ctx, identity, not_found_reply());
    log_page_open(ctx, identity, head.query, "fleet_page");
    return under_in_flight_rule(ctx, identity, serve_page(head, DashboardPage::kFleet));
  }
  if (path == "/sw.js")
    return under_in_flight_rule(
        ctx, identity,
        constant_reply("200 OK", "application/javascript; charset=utf-8", service_worker_text()));
  if (path == "/manifest.json" || path == "/manifest.webmanifest")
    return manifest_route(ctx, head, identity, false);
  if (path == "/fleet.webmanifest") return manifest_route(ctx, head, identity, true);
  if (path == "/api/status") return api_route(ctx, head, identity, "status");
  if (path == "/api/fleet") return api_route(ctx, head, identity, "fleet");
  if (path == "/api/fleet/site") return api_route(ctx, head, identity, "fleet_site");
  if (auto stored = stored_asset_reply(path))
    return under_in_flight_rule(ctx, identity, std::move(*stored));
  if (is_export_path(path)) return export_route(ctx, head, identity);
  // Unknown paths take an in-flight place as well, so they fall under the same limit as the pages.
  return under_in_flight_rule(ctx, identity, not_found_reply());
}

}  // namespace zorv

// The dashboard's embedded files: pages (gzip copies built once, on the first request that
// accepts them), the service worker filled in from its template, the manifests and the icons.
// Thread-safe: the once-built values are guarded by run-once cells.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "pelkat/pelkat_http.hpp"
#include "pelkat/pelkat_reply.hpp"

namespace zorv {

enum class DashboardPage { kMain, kFleet };

// True when the request's one Accept-Encoding line selects gzip.
bool accepts_gzip(const RequestHead& head);
DashboardReply serve_page(const RequestHead& head, DashboardPage page);
// The service worker, filled in once: its stamps are the build's.
std::string_view service_worker_text();
std::string build_manifest(bool fleet, const std::optional<std::string>& key);
// build_manifest without a key, built once.
std::string_view plain_manifest(bool fleet);
std::string encode_key_for_url(std::string_view key);
// A stored asset answered as is ("/icon.svg", "/exchange", the PNG images); none when the path
// names none.
std::optional<DashboardReply> stored_asset_reply(std::string_view path);

}  // namespace zorv

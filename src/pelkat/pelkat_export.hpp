// The dashboard's CSV export route. Runs on the connection tasks; at most two exports are built
// at once. Thread-safe.
#pragma once
#include <string_view>

#include "pelkat/pelkat_http.hpp"
#include "pelkat/pelkat_router.hpp"

namespace zorv {

// True for every path under /api/export/.
bool is_export_path(std::string_view path);
// The answer for one export path: 404 for a path that names no export (no key asked), else the
// key check, the role rule, the query, the sources and the CSV or its sidecar.
DashboardReply export_route(const ServerContext& ctx, const RequestHead& head,
                            const ClientIdentity& identity);

}  // namespace zorv

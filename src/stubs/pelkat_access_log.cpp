// Placeholder until the access log is built: entries are dropped. Delete this file when the
// access log lands.
#include "pelkat/pelkat_access.hpp"

namespace zorv {
AccessLogHandle start_access_log(const std::string&, bool) { return nullptr; }
}  // namespace zorv

// Reading back what a run wrote: the lines of a file and its JSON records.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zorv::test {

// The file's lines without their line feeds; a missing or unreadable file gives none.
std::vector<std::string> file_lines(const std::string& path);
// Every line of the file that parses as JSON, in order.
std::vector<Json> json_lines(const std::string& path);
// The audit records of one event type, in order.
std::vector<Json> audit_records(const std::string& path, std::string_view type);
// Those of one venue (their "venue" field).
std::vector<Json> audit_records(const std::string& path, std::string_view type,
                                std::string_view venue);

}  // namespace zorv::test

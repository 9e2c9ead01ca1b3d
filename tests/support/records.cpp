#include "support/records.hpp"

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

std::vector<std::string> file_lines(const std::string& path) {
  auto text = read_file(path, zorv::kRecordFileMaxBytes);
  if (!text) return {};
  return lines_of(*text);
}

std::vector<Json> json_lines(const std::string& path) {
  std::vector<Json> out;
  for (const std::string& line : file_lines(path))
    if (auto record = parse_json(line)) out.push_back(std::move(*record));
  return out;
}

std::vector<Json> audit_records(const std::string& path, std::string_view type) {
  std::vector<Json> out;
  for (Json& record : json_lines(path))
    if (record.is_object() && record.value("event_type", "") == type) out.push_back(record);
  return out;
}

std::vector<Json> audit_records(const std::string& path, std::string_view type,
                                std::string_view venue) {
  std::vector<Json> out;
  for (Json& record : audit_records(path, type))
    if (record.value("venue", "") == venue) out.push_back(std::move(record));
  return out;
}

}  // namespace zorv::test

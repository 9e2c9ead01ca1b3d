// Builds the records of a finished run for the tests of the debrief and the drill verdicts: the
// stand-in's request records (with x-times and statuses), events-log lines and audit records
// written with the shared JSON writer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "run_records.hpp"
#include "standin.hpp"

namespace zorv::demo::test {

// A NiceHash path: the host segment and the rest.
inline std::string nh(std::string_view rest) { return nicehash_host_segment() + std::string(rest); }
inline std::string order_path(std::string_view id, std::string_view tail = "") {
  return nicehash_order_path() + "/" + std::string(id) + std::string(tail);
}

// "2026-12-21T10:00:00.000Z" style texts of a market time.
std::string iso_ms(int64_t ms);

struct RunFixture {
  std::vector<StandinRequest> requests;
  std::vector<std::string> event_lines;
  std::vector<Json> audit;

  // Requests. Every one is appended in arrival order and returned for further changes.
  StandinRequest& request(std::string method, std::string path, Json body, uint64_t cycle,
                          std::optional<int64_t> x_ms, uint16_t status = 200);
  StandinRequest& read(std::string path, uint64_t cycle, std::optional<int64_t> x_ms,
                       uint16_t status = 200);
  StandinRequest& create(uint64_t cycle, std::optional<int64_t> x_ms, double price, double limit,
                         Json amount, std::optional<std::string> id, uint16_t status = 200);
  StandinRequest& price_update(uint64_t cycle, std::optional<int64_t> x_ms, std::string_view id,
                               Json price, Json limit, uint16_t status = 200);
  StandinRequest& refill(uint64_t cycle, std::optional<int64_t> x_ms, std::string_view id,
                         Json amount, uint16_t status = 200);
  StandinRequest& cancel(uint64_t cycle, std::optional<int64_t> x_ms, std::string_view id,
                         uint16_t status = 200);

  // Events-log lines: "{ts} {text}".
  void event(int64_t ms, std::string_view text);

  // Audit records; each gets "seq", "ts", "event_type" and the given fields.
  Json& record(int64_t ms, std::string_view event_type, Json fields);
  Json& notice(int64_t ms, std::string_view key, std::string_view message);
  Json& intent(int64_t ms, std::string_view action, Json order, double price, uint64_t sats);
  Json& price_record(int64_t ms, std::string_view order, double from, double to);
  Json& limit_record(int64_t ms, std::string_view order, double from_ths, double to_ths,
                     double price);
  Json& cancel_record(int64_t ms, std::string_view order, bool ok,
                      std::string_view why = "kill switch");

  std::string events_text() const;
  std::string audit_text() const;
};

}  // namespace zorv::demo::test

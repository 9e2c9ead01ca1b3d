/*
 * Builds the pieces of a run by hand: request records, events-log lines and audit records, each
 * kept in its own vector in call order. The request helpers shape a method, path and body and end
 * in request(); the audit helpers shape an event's fields and end in record(), which numbers and
 * stamps them. The reference handed back points into the vector, so change the entry before the
 * next append to the same vector, which may move the storage. events_text() and audit_text() turn
 * the collected lines and records into newline-terminated text.
 */
#include "demo/run_fixture.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/time.hpp"

namespace zorv::demo::test {

std::string iso_ms(int64_t ms) {
  // Floor division keeps the second and the milliseconds consistent before 1970: -1 ms becomes
  // second -1 with 999 ms, so the text ends in 23:59:59.999Z.
  const CivilDateTime t = civil_from_unix(floor_div(ms, 1000));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.date.year, t.date.month,
                     t.date.day, t.hour, t.minute, t.second, floor_mod(ms, 1000));
}

StandinRequest& RunFixture::request(std::string method, std::string path, Json body, uint64_t cycle,
                                    std::optional<int64_t> x_ms, uint16_t status) {
  StandinRequest r;
  r.x_time = x_ms;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.cycle = cycle;
  r.status = status;
  requests.push_back(std::move(r));
  return requests.back();
}

StandinRequest& RunFixture::read(std::string path, uint64_t cycle, std::optional<int64_t> x_ms,
                                 uint16_t status) {
  // The null body marks a request that carried none.
  return request("GET", std::move(path), Json(), cycle, x_ms, status);
}

StandinRequest& RunFixture::create(uint64_t cycle, std::optional<int64_t> x_ms, double price,
                                   double limit, Json amount, std::optional<std::string> id,
                                   uint16_t status) {
  Json body = {{"algorithm", "SHA256ASICBOOST"},
               {"amount", std::move(amount)},
               {"limit", limit},
               {"market", "EU"},
               {"price", price},
               {"type", "STANDARD"}};
  StandinRequest& r = request("POST", nicehash_order_path(), std::move(body), cycle, x_ms, status);
  // The id is stored as given and does not depend on status, so a refused create needs
  // std::nullopt from the caller.
  r.created_order_id = std::move(id);
  return r;
}

StandinRequest& RunFixture::price_update(uint64_t cycle, std::optional<int64_t> x_ms,
                                         std::string_view id, Json price, Json limit,
                                         uint16_t status) {
  // Starting from an object keeps the body {} when both values are null; a null argument leaves
  // its key out instead of writing a JSON null.
  Json body = Json::object();
  if (!price.is_null()) body["price"] = std::move(price);
  if (!limit.is_null()) body["limit"] = std::move(limit);
  return request("POST", order_path(id, "/updatePriceAndLimit"), std::move(body), cycle, x_ms,
                 status);
}

StandinRequest& RunFixture::refill(uint64_t cycle, std::optional<int64_t> x_ms, std::string_view id,
                                   Json amount, uint16_t status) {
  Json body = {{"amount", std::move(amount)}};
  return request("POST", order_path(id, "/refill"), std::move(body), cycle, x_ms, status);
}

StandinRequest& RunFixture::cancel(uint64_t cycle, std::optional<int64_t> x_ms, std::string_view id,
                                   uint16_t status) {
  return request("DELETE", order_path(id), Json(), cycle, x_ms, status);
}

void RunFixture::event(int64_t ms, std::string_view text) {
  event_lines.push_back(fmt::format("{} {}", iso_ms(ms), text));
}

Json& RunFixture::record(int64_t ms, std::string_view event_type, Json fields) {
  // Anything but an object is dropped for an empty one, and the fixed keys are set afterwards, so
  // they win over fields of the same name.
  Json r = fields.is_object() ? std::move(fields) : Json::object();
  // Taken before the append, so the first record gets 1.
  r["seq"] = audit.size() + 1;
  r["ts"] = iso_ms(ms);
  r["event_type"] = std::string(event_type);
  // Both hashes are constant text, so these records form no hash chain.
  r["prev_hash"] = "0";
  r["hash"] = "0";
  audit.push_back(std::move(r));
  return audit.back();
}

Json& RunFixture::notice(int64_t ms, std::string_view key, std::string_view message) {
  return record(ms, "EVENT",
                {{"key", std::string(key)},
                 {"venue", "nicehash"},
                 {"level", "warn"},
                 {"message", std::string(message)}});
}

Json& RunFixture::intent(int64_t ms, std::string_view action, Json order, double price,
                         uint64_t sats) {
  // The amount appears twice from one value: 100000 sats give amount_sats 100000 and amount_btc
  // "0.00100000".
  return record(ms, "ORDER_INTENT",
                {{"venue", "nicehash"},
                 {"action", std::string(action)},
                 {"order", std::move(order)},
                 {"price", fmt::format("{:.4f}", price)},
                 {"amount_sats", sats},
                 {"amount_btc", fmt::format("{:.8f}", static_cast<double>(sats) / 1e8)},
                 {"limit_ths", 1000.0}});
}

Json& RunFixture::price_record(int64_t ms, std::string_view order, double from, double to) {
  return record(ms, "ORDER_PRICE",
                {{"venue", "nicehash"},
                 {"order", std::string(order)},
                 {"from", fmt::format("{:.4f}", from)},
                 {"to", fmt::format("{:.4f}", to)},
                 {"limit_ths", 1000.0},
                 {"message", "price step"}});
}

Json& RunFixture::limit_record(int64_t ms, std::string_view order, double from_ths, double to_ths,
                               double price) {
  // The arguments are scaled by a million and rounded to whole numbers: 0.01 is written as 10000.
  // Rounding matters because a product just below a whole number would otherwise be cut to one
  // less.
  return record(ms, "ORDER_LIMIT",
                {{"venue", "nicehash"},
                 {"order", std::string(order)},
                 {"from_ths", static_cast<int64_t>(std::llround(from_ths * 1'000'000))},
                 {"to_ths", static_cast<int64_t>(std::llround(to_ths * 1'000'000))},
                 {"price", fmt::format("{:.4f}", price)},
                 {"why", "speed"}});
}

Json& RunFixture::cancel_record(int64_t ms, std::string_view order, bool ok, std::string_view why) {
  return record(ms, "ORDER_CANCEL",
                {{"venue", "nicehash"},
                 {"order", std::string(order)},
                 {"why", std::string(why)},
                 {"ok", ok}});
}

std::string RunFixture::events_text() const {
  std::string text;
  for (const std::string& line : event_lines) text += line + "\n";
  return text;
}

std::string RunFixture::audit_text() const {
  std::string text;
  for (const Json& r : audit) text += write_json(r) + "\n";
  return text;
}

}  // namespace zorv::demo::test

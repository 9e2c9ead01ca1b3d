// The dashboard's export route over loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "pelkat_server_fixture.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/time.hpp"
#include "records/export.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::body_of;
using test::get;
using test::ServerRig;
using test::status_line;

// Finds the value of one header in a raw answer. The key starts with the line break before the
// name, so "Type" does not match inside "Content-Type: ", and the letter case must agree. A
// missing header and an empty one both give an empty string. The value is not trimmed: a trailing
// space stays.
std::string header_value(const std::string& answer, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = answer.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return answer.substr(start, answer.find("\r\n", start) - start);
}

// The order of the members matters: the directory exists and is entered before rig_ is built, and
// rig_ is destroyed first, while both are still in place.
class ExportRoute : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
  test::EnvGuard env_{{"NH_API_SECRET", "ZORV_PELKAT_KEY"}};
  ServerRig rig_;
  // Declared after rig_ because it reads the key from it. Tests append further parameters with
  // "&".
  std::string owner_ = "k=" + rig_.keys->owner;
};

TEST_F(ExportRoute, LedgerCsvAndSidecarWithTheirHeaders) {
  ASSERT_NE(rig_.port, 0);
  const std::string a = get(rig_.port, "/api/export/ledger.csv?" + owner_);
  ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK") << a;
  EXPECT_EQ(header_value(a, "Content-Type"), "text/csv; charset=utf-8");
  // Without dates in the query the file name runs from the first of the current UTC month to
  // today: on 2026-03-11 it is zorv-ledger-2026-03-01-2026-03-11.csv.
  const auto t = civil_from_days(utc_day(now_unix()));
  const std::string file = fmt::format("zorv-ledger-{:04}-{:02}-01-{:04}-{:02}-{:02}.csv", t.year,
                                       t.month, t.year, t.month, t.day);
  EXPECT_EQ(header_value(a, "Content-Disposition"), "attachment; filename=\"" + file + "\"");
  const std::string body = body_of(a);
  EXPECT_EQ(header_value(a, "X-ZORV-Export-SHA256"), sha256_hex(body));
  // Nothing has written zorv_audit.jsonl into this new directory, so this is the head for a
  // missing log.
  EXPECT_EQ(header_value(a, "X-ZORV-Audit-Head"), "0 " + std::string(64, '0'));
  // The sidecar is a request of its own, yet it must give the digest of the CSV fetched before:
  // equal records and dates have to give equal bytes.
  const std::string s = get(rig_.port, "/api/export/ledger.csv.sha256?" + owner_);
  ASSERT_EQ(status_line(s), "HTTP/1.1 200 OK");
  EXPECT_EQ(header_value(s, "Content-Type"), "text/plain; charset=utf-8");
  // Digest, two spaces, file name and newline form the line that `sha256sum -c` reads.
  EXPECT_EQ(body_of(s), sha256_hex(body) + "  " + file + "\n");
  // The header holds the digest of the CSV, not of the sidecar's own text.
  EXPECT_EQ(header_value(s, "X-ZORV-Export-SHA256"), sha256_hex(body));
}

TEST_F(ExportRoute, PathsRolesAndQueries) {
  // These requests carry no key and still get 404, not 401: the path is judged before the key. The
  // last one shows that names are case-sensitive.
  for (const char* path :
       {"/api/export/", "/api/export/ledger", "/api/export/ledger.json", "/api/export/Ledger.csv"})
    EXPECT_EQ(status_line(get(rig_.port, path)), "HTTP/1.1 404 Not Found") << path;
  // Both keys are added while the server runs and must work from the next request on.
  rig_.keys->add("rigs-key", "rigs000000", DashboardRole::kRigs);
  rig_.keys->add("fin-key", "fin0000000", DashboardRole::kFinance);
  for (const char* name : {"audit", "ledger", "rentals", "payouts"}) {
    const std::string a = get(rig_.port, fmt::format("/api/export/{}.csv?k=rigs-key", name));
    EXPECT_EQ(status_line(a), "HTTP/1.1 403 Forbidden") << name;
    EXPECT_EQ(body_of(a), "not shared with your access") << name;
  }
  EXPECT_EQ(status_line(get(rig_.port, "/api/export/audit.csv?k=fin-key")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(get(rig_.port, "/api/export/rentals.csv?k=fin-key")), "HTTP/1.1 200 OK");
  // An unknown key is 401, while a known key whose role does not reach the export is 403.
  EXPECT_EQ(status_line(get(rig_.port, "/api/export/audit.csv?k=nope")),
            "HTTP/1.1 401 Unauthorized");
  // An empty body means that the answer's body is not compared.
  struct Case {
    std::string query;
    std::string status;
    std::string body;
  };
  // An end date alone is measured against the default start, the first of this month, so
  // 2000-01-01 is refused. A plus sign without digits is no time, whether escaped or plain, but -5
  // is accepted. The span from 2016 to 2026 covers 3661 days and passes.
  const Case cases[] = {
      {"to=2000-01-01", "400 Bad Request", "the end date is before the start date"},
      {"asof=%2B", "400 Bad Request", "asof is a time in seconds"},
      {"asof=+", "400 Bad Request", "asof is a time in seconds"},
      {"from=2016-01-01&to=2026-01-08", "200 OK", ""},
      {"asof=-5", "200 OK", ""},
      {"market=NiceHash", "200 OK", ""},
  };
  for (const auto& c : cases) {
    const std::string a = get(rig_.port, "/api/export/ledger.csv?" + owner_ + "&" + c.query);
    EXPECT_EQ(status_line(a), "HTTP/1.1 " + c.status) << c.query;
    if (!c.body.empty()) EXPECT_EQ(body_of(a), c.body) << c.query;
  }
  // The market goes into the file name in lower case, though the query wrote NiceHash.
  const std::string nh = get(rig_.port, "/api/export/ledger.csv?" + owner_ + "&market=NiceHash");
  EXPECT_NE(header_value(nh, "Content-Disposition").find("zorv-ledger-nicehash-"),
            std::string::npos);
}

TEST_F(ExportRoute, TooLargeSourceAndHiddenSecrets) {
  env_set("NH_API_SECRET", "secret-value-123");
  // The record holds two secrets, one from the environment and the owner's key. Its time is now,
  // so that it lies between the first of the month and today.
  const std::string record = R"({"event_type":"EVENT","message":"secret-value-123 and )" +
                             rig_.keys->owner + R"(","seq":1,"ts":")" +
                             rfc3339_utc(UtcTime{now_unix(), 0}) + R"("})";
  test::write_text("zorv_audit.jsonl", record + "\n");
  env_set("ZORV_PELKAT_KEY", rig_.keys->owner);
  const std::string a = get(rig_.port, "/api/export/audit.csv?" + owner_);
  ASSERT_EQ(status_line(a), "HTTP/1.1 200 OK") << a;
  EXPECT_EQ(body_of(a).find("secret-value-123"), std::string::npos);
  EXPECT_EQ(body_of(a).find(rig_.keys->owner), std::string::npos);
  // Proves that the record was exported at all; an empty table would pass the two checks above.
  EXPECT_NE(body_of(a).find("[hidden] and [hidden]"), std::string::npos) << body_of(a);
  // The record has no hash field, so nothing follows the number and the space.
  EXPECT_EQ(header_value(a, "X-ZORV-Audit-Head"), "1 ");
  // One byte over the limit, and only blank lines: the size alone must cause the refusal.
  test::write_text("zorv_audit.jsonl", std::string(kExportSourceMaxBytes + 1, '\n'));
  const std::string big = get(rig_.port, "/api/export/audit.csv?" + owner_);
  EXPECT_EQ(status_line(big), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(big),
            "a record file is too large to export from PELKAT; use the file on the PC");
}

// Two exports in progress hold both places: a third is answered busy after its key and role
// checks, and one place given back lets the next export through.
TEST_F(ExportRoute, AThirdExportAtOnceIsBusy) {
  // An optional, so that reset() can give this place back in mid-test while the second stays held.
  auto first = std::make_optional<ExportPlaces::Place>(rig_.exports);
  const ExportPlaces::Place second(rig_.exports);
  ASSERT_TRUE(first->held() && second.held());

  const std::string third = get(rig_.port, "/api/export/ledger.csv?" + owner_);
  EXPECT_EQ(status_line(third), "HTTP/1.1 429 Too Many Requests") << third;
  rig_.keys->add("rigs-key", "rigs000000", DashboardRole::kRigs);
  // Both places are still taken here. If the place were asked for first, this request and the next
  // would get 429.
  EXPECT_EQ(status_line(get(rig_.port, "/api/export/ledger.csv?k=rigs-key")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(get(rig_.port, "/api/export/ledger.csv?k=nope")),
            "HTTP/1.1 401 Unauthorized");

  // Exactly one place is free now, so the last check can hold one only if the request before it
  // released its own.
  first.reset();
  EXPECT_EQ(status_line(get(rig_.port, "/api/export/ledger.csv?" + owner_)), "HTTP/1.1 200 OK");
  // The finished export gave its place back.
  EXPECT_TRUE(ExportPlaces::Place(rig_.exports).held());
}

}  // namespace
}  // namespace zorv

// Black-box: a sim run's audit chain exported as CSV and checked by the built zorv.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "records/export.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::run_zorv;

class VerifyExportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_zorv(
        {}, dir_.path(),
        {{"ZORV_SIM_START_MS", "1767225600000"}, {"ZORV_SIM_CYCLES", "3"}, {"ZORV_PELKAT", "0"}},
        60s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ExportSources sources;
    auto audit = read_export_source(dir_.file("zorv_audit.jsonl"));
    ASSERT_TRUE(audit);
    sources.audit = *audit;
    records_ = collect_record_lines(sources.audit, std::nullopt).size();
    ASSERT_GE(records_, 2u);
    auto query = parse_export_query("from=2026-01-01&to=2026-01-01", 1767225600);
    ASSERT_TRUE(query);
    auto csv = build_export("audit", DashboardRole::kFull, *query, sources);
    ASSERT_TRUE(csv) << csv.error();
    csv_ = *csv;
    head_ = export_audit_head(sources.audit, std::nullopt);
    test::write_text(dir_.file("f.csv"), csv_);
    test::write_text(dir_.file("f.csv.sha256"), sha256_sidecar_text(csv_, "f.csv"));
  }

  test::TempDir dir_;
  std::string csv_;
  std::string head_;
  size_t records_ = 0;
};

TEST_F(VerifyExportRun, AnUnchangedExportPasses) {
  auto r = run_zorv({"--verify-export", "f.csv"}, dir_.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format("EXPORT · SHA-256 matches f.csv.sha256 ({})\n"
                               "EXPORT · AUDIT EXPORT OK · {} records, {} hash(es) recomputed · "
                               "last record {}\n",
                               sha256_hex(csv_), records_, records_, head_));
}

TEST_F(VerifyExportRun, OneChangedByteFails) {
  std::string changed = csv_;
  const size_t at = changed.find("\"\"START\"\"");
  ASSERT_NE(at, std::string::npos);
  changed[at + 3] = 'X';
  test::write_text(dir_.file("f.csv"), changed);
  auto r = run_zorv({"--verify-export", "f.csv"}, dir_.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format("EXPORT FAILED · f.csv · the file's SHA-256 is {} but f.csv.sha256 "
                               "says {} - the file was changed after it was downloaded\n",
                               sha256_hex(changed), sha256_hex(csv_)));
  remove_file(dir_.file("f.csv.sha256"));
  r = run_zorv({"--verify-export", "f.csv"}, dir_.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "EXPORT FAILED · f.csv · row 2: record 1 was changed after ZORV wrote it (its "
            "hash no longer matches)\n");
}

TEST_F(VerifyExportRun, UsageWithoutAPath) {
  auto r = run_zorv({"--verify-export"}, dir_.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "Usage: zorv --verify-export <file.csv>  (a file downloaded from PELKAT's EXPORT "
            "panel)\n");
}

}  // namespace
}  // namespace zorv

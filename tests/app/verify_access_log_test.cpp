// Black-box: zorv --verify-audit on the dashboard's access log and its rotated copies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pelkat/pelkat_log.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::run_zorv;

AccessLogEntry entry(int i) {
  AccessLogEntry e;
  e.ev = "bad_key";
  e.view = "status";
  e.status = 401;
  e.peer = fmt::format("10.0.0.{}", i);
  return e;
}

TEST(VerifyAccessLogRun, CleanTamperedAndRotated) {
  test::TempDir dir;
  const std::string log = dir.file("zorv_pelkat_access.log");
  AccessLogWriter writer(log, nullptr, nullptr, [] { return int64_t{1767225600}; });
  for (int i = 0; i < 4; ++i) writer.coalesce(entry(i));
  const auto lines = test::lines_of(test::read_text(log));
  const std::string tip = parse_json(lines.back()).value()["hash"];
  auto r =
      run_zorv({"--verify-audit", "zorv_pelkat_access.log"}, dir.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format(
                       "ACCESS LOG OK · zorv_pelkat_access.log · 4 records · chain tip {}\n", tip));

  // After a rotation the new file continues from .1.
  ASSERT_TRUE(append_to_file(log, std::string(kAccessRotateBytes, '\n')));
  writer.coalesce(entry(9));
  r = run_zorv({"--verify-audit", "zorv_pelkat_access.log"}, dir.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with(" · continues from the older file (.1)\n")) << r.out;
  r = run_zorv({"--verify-audit", "zorv_pelkat_access.log.1"}, dir.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(
      r.out,
      fmt::format("ACCESS LOG OK · zorv_pelkat_access.log.1 · 4 records · chain tip {}\n", tip));

  // One edited member.
  std::string tampered;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (i == 1) l.replace(l.find("\"status\":401"), 12, "\"status\":200");
    tampered += l + "\n";
  }
  test::write_text(log, tampered);
  r = run_zorv({"--verify-audit", "zorv_pelkat_access.log"}, dir.path(), {{"ZORV_PELKAT", "0"}});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "ACCESS LOG FAILED · zorv_pelkat_access.log · line 2: contents changed after "
            "it was written\n");
}

}  // namespace
}  // namespace zorv

#include "platform/files.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

TEST(Files, WriteThroughTmpReplacesWholeAndLeavesNoTmp) {
  test::TempDir dir;
  const std::string p = dir.file("zorv_today.json");
  ASSERT_TRUE(write_through_tmp(p, "{\"a\":1}"));
  ASSERT_TRUE(write_through_tmp(p, "{}"));
  EXPECT_EQ(test::read_text(p), "{}");
  EXPECT_FALSE(file_exists(p + ".tmp"));
  auto missing = write_through_tmp(dir.file("no/such/folder.json"), "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}

TEST(Files, OwnerOnlyFileIs0600AndReplacesAStaleSealing) {
  test::TempDir dir;
  const std::string p = dir.file("zorv_pelkat_key.txt");
  test::write_text(p + ".sealing", "stale");
  ASSERT_TRUE(write_owner_only_file(p, "secret"));
  EXPECT_EQ(file_mode(p), 0600u);
  EXPECT_EQ(test::read_text(p), "secret");
  EXPECT_FALSE(file_exists(p + ".sealing"));
}

TEST(Files, AppendReadAndMissing) {
  test::TempDir dir;
  const std::string p = dir.file("log.txt");
  ASSERT_TRUE(append_to_file(p, "a\n"));
  ASSERT_TRUE(append_to_file(p, "b\n", true));
  EXPECT_EQ(read_file(p).value(), "a\nb\n");
  auto none = read_file_if_exists(dir.file("none"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(remove_file(dir.file("none")));
  EXPECT_FALSE(read_file(dir.file("none")));
}

TEST(Files, PlainFileNames) {
  for (const char* ok : {"zorv_audit.jsonl", "a", ".hidden"}) EXPECT_TRUE(is_plain_file_name(ok));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
}

}  // namespace
}  // namespace zorv

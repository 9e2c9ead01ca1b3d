// Black-box runs of --settings-schema: one line of JSON, zorv.env left as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::run_zorv;

TEST(SettingsSchemaRun, OneLineAndTheEnvFileUntouched) {
  test::TempDir dir;
  const std::string env =
      "NH_API_KEY=plain-key-text\nNH_API_SECRET=plain-secret\nZORV_MAX_ORDERS=2\n"
      "ZORV_MAX_ORDERS=3\nZORV_FLEET_SITE_2_KEY=abc\nFOO_BAR=1\n";
  test::write_text(dir.file("zorv.env"), env);
  auto r = run_zorv({"--settings-schema"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_text(dir.file("zorv.env")), env);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.out.find("plain-key-text"), std::string::npos);
  EXPECT_EQ(r.out.find("plain-secret"), std::string::npos);
  auto doc = parse_json(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out.substr(0, 200);
  // Written compact with keys in byte order: reading and writing again gives the same text.
  EXPECT_EQ(write_json(*doc) + "\n", r.out);
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["version"], "1.10.2");
  EXPECT_EQ((*doc)["zorv_env_found"], true);
  EXPECT_EQ((*doc)["zorv_env_path"], dir.file("zorv.env"));
  EXPECT_EQ((*doc)["groups"].size(), 15u);
  EXPECT_EQ((*doc)["settings"].size(), 152u);
  const auto& others = (*doc)["other_lines"];
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0]["name"], "ZORV_FLEET_SITE_2_KEY");
  EXPECT_EQ(others[0]["kind"], "fleet site key");
  EXPECT_EQ(others[1]["name"], "FOO_BAR");
  EXPECT_NE(r.out.find("\"max\":65535.0"), std::string::npos);
  for (const auto& s : (*doc)["settings"]) {
    if (s["name"] != "ZORV_MAX_ORDERS") continue;
    EXPECT_EQ(s["current"]["duplicate_lines"], true);
    EXPECT_EQ(s["current"]["value"], "2");
  }
  // No lock, no sealing, no other file.
  EXPECT_FALSE(std::filesystem::exists(dir.file("zorv.lock")));
}

TEST(SettingsSchemaRun, NoEnvFile) {
  test::TempDir dir;
  auto r = run_zorv({"--settings-schema"}, dir.path(), {{"ZORV_MAX_ORDERS", "9"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto doc = parse_json(r.out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["zorv_env_found"], false);
  EXPECT_TRUE((*doc)["other_lines"].empty());
  for (const auto& s : (*doc)["settings"]) {
    EXPECT_EQ(s["current"]["line"], "absent") << s["name"];
    if (s["name"] == "ZORV_MAX_ORDERS") {
      EXPECT_EQ(s["current"]["source"], "environment");
      EXPECT_EQ(s["current"]["value"], "9");
    }
  }
}

}  // namespace
}  // namespace zorv

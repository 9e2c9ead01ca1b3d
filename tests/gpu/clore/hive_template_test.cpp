#include "gpu/clore/hive_template.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "core/envfile.hpp"
#include "core/hosts.hpp"
#include "core/private_files.hpp"
#include "gpu/clore/clore_settings.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

const std::string kPlain(kCloreTemplatePlainFile);
const std::string kSealed(kCloreTemplateSealedFile);
const std::string kFields(kCloreOrderFieldsFile);

// Its own working folder, with HOME (and so the seal key) inside it.
class HiveTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.file("work").c_str(), 0700);
    ::mkdir(tmp_.file("home").c_str(), 0700);
    env_set("HOME", tmp_.file("home"));
    for (const char* n :
         {"ZORV_HIVE_RIG_ID", "ZORV_HIVE_RIG_PASSWORD", "ZORV_HIVE_FARM_HASH", "ZORV_HIVE_IMAGE"})
      env_unset(n);
    cd_ = std::make_unique<test::ScopedChdir>(tmp_.file("work"));
    clear_permission_warning_for_tests();
  }
  void TearDown() override {
    clear_permission_warning_for_tests();
    cd_.reset();
  }
  void rig(const char* id, const char* password, const char* hash) {
    env_set("ZORV_HIVE_RIG_ID", id);
    env_set("ZORV_HIVE_RIG_PASSWORD", password);
    env_set("ZORV_HIVE_FARM_HASH", hash);
  }

  test::EnvGuard env_{{"HOME", "ZORV_HIVE_RIG_ID", "ZORV_HIVE_RIG_PASSWORD", "ZORV_HIVE_FARM_HASH",
                       "ZORV_HIVE_IMAGE"}};
  test::TempDir tmp_;
  std::unique_ptr<test::ScopedChdir> cd_;
};

TEST_F(HiveTemplateTest, RigSettingsBuildTheCommandAndTouchNoFile) {
  test::write_text(kPlain, R"({"image":"other"})");
  rig("12345", "pw9X", " farmHash1 ");
  const auto t = load_hive_template();
  ASSERT_TRUE(t);
  EXPECT_EQ(write_json(*t),
            fmt::format(R"({{"command":"init.sh -i 12345 -p pw9X -u clore && firstrun -f {} )"
                        R"(farmHash1","env":{{}},"image":"cloreai/hiveos:0.4","ports":{{}}}})",
                        kHiveOsApiAddress));
  EXPECT_TRUE(file_exists(kPlain));
  EXPECT_FALSE(file_exists(kSealed));
}

TEST_F(HiveTemplateTest, SettingsLoadRunsTheTemplateStep) {
  EXPECT_FALSE(load_clore_settings().hive_template);
  rig("7", "pw", "fh");
  const auto t = load_clore_settings().hive_template;
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)["command"].get<std::string>().starts_with("init.sh -i 7 -p pw -u clore"));
}

TEST_F(HiveTemplateTest, BadRigSettingsFallBackToFiles) {
  const std::string digits65(65, '1');
  const char* cases[][3] = {{"12a45", "pw", "fh"},
                            {digits65.c_str(), "pw", "fh"},
                            {"1", "p-w", "fh"},
                            {"1", "pw", "f h"},
                            {"1", "", "fh"}};
  for (const auto& c : cases) {
    rig(c[0], c[1], c[2]);
    test::write_text(kSealed, R"({"image":"from-sealed"})");
    const auto t = load_hive_template();
    ASSERT_TRUE(t) << c[0] << " " << c[1] << " " << c[2];
    EXPECT_EQ((*t)["image"], "from-sealed");
  }
}

TEST_F(HiveTemplateTest, PlainFileIsSealedDeletedAndOpenedNextStart) {
  test::write_text(kPlain, R"({"image":"cloreai/hiveos:0.4","env":{"A":"1"}})");
  const auto first = load_hive_template();
  ASSERT_TRUE(first);
  EXPECT_FALSE(file_exists(kPlain));
  const std::string sealed = test::read_text(kSealed);
  EXPECT_TRUE(sealed.starts_with("dpapi:"));
  EXPECT_EQ(sealed.find("hiveos"), std::string::npos);
  EXPECT_EQ(file_mode(kSealed), 0600u);
  EXPECT_FALSE(file_exists(kSealed + ".sealing"));
  const auto second = load_hive_template();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(HiveTemplateTest, PlainFileStaysWhenSealingFails) {
  // No home: nothing can be sealed, so the plain copy is kept and still used.
  env_set("HOME", tmp_.file("missing/home"));
  test::write_text(kPlain, R"({"image":"img"})");
  const auto t = load_hive_template();
  ASSERT_TRUE(t);
  EXPECT_TRUE(file_exists(kPlain));
  EXPECT_FALSE(file_exists(kSealed));
}

TEST_F(HiveTemplateTest, SealedFileForms) {
  struct Case {
    std::string content;
    bool found;
  };
  const std::string good = "dpapi:" + hex_encode(*seal_secret_text(R"({"image":"x"})"));
  const Case cases[] = {
      {"  " + good + "\n", true},
      {R"( {"image":"plain in sealed"} )", true},
      {"dpapi:abc", false},
      {"dpapi:zz", false},
      {"dpapi:" + hex_encode("not sealed"), false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    test::write_text(kSealed, c.content);
    EXPECT_EQ(load_hive_template().has_value(), c.found) << c.content;
  }
  test::write_text(kPlain, R"({"image":5})");
  test::write_text(kSealed, R"({"image":"sealed one"})");
  EXPECT_EQ((*load_hive_template())["image"], "sealed one");
  EXPECT_TRUE(file_exists(kPlain));
}

CloreOrderRow order(std::string_view json) { return read_clore_order_row(*parse_json(json)); }

TEST_F(HiveTemplateTest, LearnsOnceFromAHiveOrder) {
  HiveTemplateSlot slot;
  EXPECT_FALSE(
      learn_hive_template(slot, order(R"({"id":1,"image":"cloreai/hiveos:0.4","env":{}})")));
  EXPECT_FALSE(learn_hive_template(slot, order(R"({"id":2,"image":"ubuntu","env":{"A":"b"}})")));
  EXPECT_FALSE(slot.hive_template);
  const auto text = learn_hive_template(
      slot, order(R"({"id":77,"image":"cloreai/hiveos:0.4","env":{"WALLET":"secretvalue","B":"x"},)"
                  R"("ports":null,"command":"init.sh -i 5"})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Clore: learned your Hive OS rental settings from #77 (B, WALLET), stored encrypted. "
            "Auto-rent can now rent the same way.");
  EXPECT_EQ(slot.learned_from, 77);
  EXPECT_FALSE(slot.hive_template->contains("ports"));
  EXPECT_EQ((*slot.hive_template)["command"], "init.sh -i 5");
  EXPECT_TRUE(file_exists(kSealed));
  EXPECT_FALSE(learn_hive_template(
      slot, order(R"({"id":78,"image":"cloreai/hiveos:0.5","env":{"C":"d"}})")));
  EXPECT_EQ(slot.learned_from, 77);
}

TEST_F(HiveTemplateTest, OrderFieldsOnceWithoutValues) {
  HiveTemplateSlot slot;
  write_order_fields(slot, order(R"({"id":1,"image":"ubuntu"})"));
  EXPECT_FALSE(file_exists(kFields));
  write_order_fields(slot, order(R"({"id":1,"image":"cloreai/hiveos:0.4","env":{"WALLET":")" +
                                 std::string(42, 'w') +
                                 R"(","PIN":"abc"},"command":"init.sh -i 5",)"
                                 R"("gpu_array":["RTX 4090"],"spot":true})"));
  EXPECT_EQ(test::read_text(kFields),
            "command = <text, 12 chars>\r\nenv.PIN = ***\r\nenv.WALLET = <text, 42 chars>\r\n"
            "gpu_array = [1 item(s)]\r\nid = <number>\r\nimage = <text, 18 chars, starts 'cl'>\r\n"
            "spot = <bool>");
  EXPECT_EQ(file_mode(kFields), 0600u);
  write_order_fields(slot, order(R"({"id":2,"image":"cloreai/hiveos:0.4"})"));
  EXPECT_NE(test::read_text(kFields).find("WALLET"), std::string::npos);
}

}  // namespace
}  // namespace zorv

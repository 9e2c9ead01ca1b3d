#include "market/order_intent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "records/audit.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

TEST(AnswerClass, EachAnswerToAMoneyActionMeansOneThing) {
  struct Case {
    const char* what;
    std::optional<uint16_t> status;
    bool readable;
    bool refusal_said;
    AnswerClass expected;
  };
  const Case cases[] = {
      {"2xx readable", 200, true, false, AnswerClass::kAnswer},
      {"201 readable", 201, true, false, AnswerClass::kAnswer},
      {"2xx unreadable", 200, false, false, AnswerClass::kUnclear},
      {"2xx that says what was refused", 200, false, true, AnswerClass::kRefusal},
      {"2xx readable and refused", 200, true, true, AnswerClass::kRefusal},
      {"4xx with a reason", 400, false, true, AnswerClass::kRefusal},
      {"404 with a reason", 404, false, true, AnswerClass::kRefusal},
      {"4xx without a reason", 400, false, false, AnswerClass::kUnclear},
      {"408 with a reason", 408, false, true, AnswerClass::kUnclear},
      {"429 with a reason", 429, false, true, AnswerClass::kUnclear},
      {"500 with a reason", 500, false, true, AnswerClass::kUnclear},
      {"500 readable", 500, true, false, AnswerClass::kUnclear},
      {"500 without a body", 500, false, false, AnswerClass::kUnclear},
      {"503 with a reason", 503, false, true, AnswerClass::kUnclear},
      {"3xx", 302, true, false, AnswerClass::kUnclear},
      {"no answer", std::nullopt, false, false, AnswerClass::kUnclear},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_class_name(answer_class(c.status, c.readable, c.refusal_said)),
              answer_class_name(c.expected))
        << c.what;
}

class OrderIntent : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
  }
  void TearDown() override {
    cwd_.reset();
    reset_audit_state_for_tests();
  }
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(OrderIntent, TheRecordNamesVenueActionAndIdBeforeTheFigures) {
  ASSERT_TRUE(append_order_intent("vast", "rent", "555", Json{{"usd_hour", 0.05}, {"gpus", 1}}));
  const auto records = test::audit_records(dir_.file(std::string(kAuditFile)), "ORDER_INTENT");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["venue"], "vast");
  EXPECT_EQ(records[0]["action"], "rent");
  EXPECT_EQ(records[0]["id"], "555");
  EXPECT_EQ(records[0]["usd_hour"], "0.05");  // the chain keeps fractions as text
  EXPECT_EQ(records[0]["gpus"], 1);
  // A figure may not pass itself off as the record's venue, action or id.
  const Json fields = order_intent_record_fields("octa", "stop", "s-1", Json{{"venue", "x"}});
  EXPECT_EQ(fields["venue"], "octa");
}

TEST_F(OrderIntent, AChainThatCannotBeWrittenSaysSoAndKeepsNothing) {
  std::filesystem::create_directory(std::string(kAuditFile));
  EXPECT_FALSE(append_order_intent("salad", "create", "zorv-abc", Json::object()));
  const std::optional<AuditHealth> health = audit_health();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->pending, 0u);
}

}  // namespace
}  // namespace zorv

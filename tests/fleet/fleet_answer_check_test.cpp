// The checks on a site's answer: size and nesting on the raw bytes, the JSON shape, the
// cleaning of what is stored, and the judgement of the answer's time.
#include "fleet/fleet_answer_check.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

std::string padded_answer(size_t total) {
  const std::string head = R"({"ts":1700000000,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

std::string nested(int depth) {
  return R"({"ts":1700000000,"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

std::string failure_of(std::string_view body) {
  auto checked = check_status_answer(body);
  return checked ? std::string("ok") : checked.error().text;
}

TEST(FleetAnswerCheck, RawLimitsAndShapeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {padded_answer(2'000'000), "ok"},
      {padded_answer(2'000'001), "answer too large"},
      {nested(64), "ok"},
      {nested(65), "answer nested too deep"},
      {R"({"ts":1700000000,"s":")" + std::string(100, '[') + R"("})", "ok"},
      {R"({"ts":1700000000,"s":"\")" + std::string(100, '{') + R"("})", "ok"},
      {"   ", "empty answer"},
      {"", "empty answer"},
      {" \t\r\n\f", "empty answer"},
      {"{\"ts\":", "not JSON"},
      {"[]", "wrong shape"},
      {R"({"ts":"1700000000"})", "wrong shape"},
      {R"({"ts":0})", "wrong shape"},
      {R"({"ts":-5})", "wrong shape"},
      {R"({"ts":1e11})", "wrong shape"},
      {R"({"ts":1700000000000})", "wrong shape"},
      {R"({"version":"1"})", "wrong shape"},
      {R"({"ts":1700000000.9})", "ok"},
  };
  for (const auto& [body, want] : cases)
    EXPECT_EQ(failure_of(body), want) << body.substr(0, 80) << " (" << body.size() << " bytes)";
}

TEST(FleetAnswerCheck, FailuresCarryTheirStates) {
  EXPECT_EQ(poll_failure("key rejected").state, SiteState::kKeyRejected);
  for (const char* text :
       {"timeout", "could not connect", "network error", "site busy", "no answer yet"})
    EXPECT_EQ(poll_failure(text).state, SiteState::kUnreachable) << text;
  for (const char* text : {"no key set", "address refused", "site error", "answer too large",
                           "wrong shape", "site clock is wrong", "redirect (not followed)"})
    EXPECT_EQ(poll_failure(text).state, SiteState::kError) << text;
}

TEST(FleetAnswerCheck, CleaningBoundsWhatIsStored) {
  std::string body = R"({"ts":1700000000,"big":1e22,"small":-1e21,"n":12,"long":")" +
                     std::string(5000, 'x') + R"(","cr":"a\rb\tc\nd\u0085e","list":[)";
  for (int i = 0; i < 1500; ++i) body += (i ? "," : "") + std::to_string(i);
  body += R"(],"deep":{"k":[1e30,"\u0001"]}})";
  auto checked = check_status_answer(body);
  ASSERT_TRUE(checked) << checked.error().text;
  const Json& doc = *checked;
  EXPECT_TRUE(doc["big"].is_null());
  EXPECT_EQ(doc["small"].get<double>(), -1e21);
  EXPECT_EQ(doc["n"], 12);
  EXPECT_EQ(doc["long"].get<std::string>(), std::string(4096, 'x'));
  EXPECT_EQ(doc["cr"].get<std::string>(), "ab\tc\nde");
  ASSERT_EQ(doc["list"].size(), 1000u);
  EXPECT_EQ(doc["list"][999], 999);
  EXPECT_TRUE(doc["deep"]["k"][0].is_null());
  EXPECT_EQ(doc["deep"]["k"][1].get<std::string>(), "");
  EXPECT_EQ(clean_answer_text("\x7f"
                              "caf\xc3\xa9\x01"),
            "caf\xc3\xa9");
}

TEST(FleetAnswerCheck, JudgingTheSiteClock) {
  const int64_t now = 1'700'000'000;
  struct Case {
    double ts;
    int64_t stale;
    std::string want;
  };
  const std::vector<Case> cases = {
      {now + 120.0, 90, "good"},    {now + 121.0, 90, "site clock is wrong"},
      {now - 180.0, 90, "good"},    {now - 181.0, 90, "frozen"},
      {now - 150.0, 30, "good"},    {now - 300.0, 300, "good"},
      {now - 301.0, 300, "frozen"}, {now + 0.9, 90, "good"},
      {1e12, 90, "wrong shape"},
  };
  for (const auto& c : cases) {
    PollResult r = check_site_clock(Json{{"ts", c.ts}}, now, c.stale);
    const std::string got = r.failure ? r.failure->text : r.frozen ? "frozen" : "good";
    EXPECT_EQ(got, c.want) << c.ts << " stale " << c.stale;
  }
  PollResult fraction = check_site_clock(Json{{"ts", 1700000000.9}}, now, 90);
  EXPECT_EQ(fraction.site_ts, 1700000000);
  ASSERT_TRUE(fraction.document);
  PollResult passed = check_site_clock(std::unexpected(poll_failure("key rejected")), now, 90);
  ASSERT_TRUE(passed.failure);
  EXPECT_EQ(passed.failure->state, SiteState::kKeyRejected);
}

}  // namespace
}  // namespace zorv

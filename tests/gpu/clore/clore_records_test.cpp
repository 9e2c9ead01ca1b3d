#include "gpu/clore/clore_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorv {
namespace {

TEST(CloreRecords, SatsAndBtcText) {
  struct Case {
    double btc;
    int64_t sats;
    const char* text;
  };
  const Case cases[] = {
      {0.00012345, 12345, "0.00012345"},
      {1.5, 150000000, "1.50000000"},
      {-0.5, -50000000, "-0.50000000"},
      {std::nan(""), 0, "0.00000000"},
      {std::numeric_limits<double>::infinity(), 0, "0.00000000"},
      {0.000000005, 1, "0.00000001"},
      {-0.000000005, -1, "-0.00000001"},
      {1e20, std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
      {-1e20, std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clore_sats(c.btc), c.sats) << c.btc;
    EXPECT_EQ(clore_btc_text(c.btc), c.text) << c.btc;
  }
}

CloreAnswer answer_of(std::string_view body) { return clore_answer(parse_json(body)); }

TEST(CloreRecords, CreateRecordByAnswer) {
  struct Case {
    const char* body;
    const char* type;
    Json order;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"code":0,"order_id":4711})", "ORDER_CREATE", 4711, "done"},
      {R"({"code":0,"order":{"id":4711}})", "ORDER_CREATE", 4711, "done"},
      {R"({"code":0,"order_id":"4711","order":{"id":4711}})", "ORDER_CREATE", nullptr, "done"},
      {R"({"code":0})", "ORDER_CREATE", nullptr, "done"},
      {R"({"code":5,"order_id":4711})", "ORDER_REFUSED", nullptr, "code 5"},
      {"", "ORDER_UNKNOWN", nullptr, "no clear answer from Clore"},
  };
  for (const Case& c : cases) {
    const CloreRecord r = clore_create_fields(42, 0.00012345, answer_of(c.body));
    EXPECT_EQ(r.event_type, c.type) << c.body;
    EXPECT_EQ(r.fields["order"], c.order) << c.body;
    EXPECT_EQ(r.fields["answer"], c.answer) << c.body;
    EXPECT_EQ(r.fields["price_sats_day"], 12345);
    EXPECT_EQ(r.fields["price_btc_day"], "0.00012345");
    EXPECT_EQ(r.fields["server"], 42);
    EXPECT_EQ(r.fields["venue"], "clore");
  }
}

TEST(CloreRecords, CancelAndPrice) {
  EXPECT_EQ(clore_cancel_fields(9, "kill switch", answer_of(R"({"code":0})")).event_type,
            "ORDER_CANCEL");
  const CloreRecord failed =
      clore_cancel_fields(9, "kill switch", answer_of(R"({"code":2,"error":"busy"})"));
  EXPECT_EQ(failed.event_type, "ORDER_CANCEL_FAILED");
  EXPECT_EQ(failed.fields,
            (Json{{"answer", "busy"}, {"order", 9}, {"venue", "clore"}, {"why", "kill switch"}}));
  EXPECT_EQ(clore_cancel_fields(9, "x", CloreUnclear{}).event_type, "ORDER_CANCEL_FAILED");
  const CloreRecord price = clore_price_fields(9, 0.001, 0.0015, "outbid");
  EXPECT_EQ(price.event_type, "ORDER_PRICE");
  EXPECT_EQ(price.fields, (Json{{"from_btc_day", "0.00100000"},
                                {"from_sats_day", 100000},
                                {"order", 9},
                                {"to_btc_day", "0.00150000"},
                                {"to_sats_day", 150000},
                                {"venue", "clore"},
                                {"why", "outbid"}}));
}

TEST(CloreRecords, IntentsNameWhatIsAboutToBeSent) {
  const CloreIntent create = clore_create_intent(42, 0.00012345);
  EXPECT_EQ(create.action, "create");
  EXPECT_EQ(create.id, "42");
  EXPECT_EQ(create.figures,
            (Json{{"price_btc_day", "0.00012345"}, {"price_sats_day", 12345}, {"server", 42}}));
  const CloreIntent cancel = clore_cancel_intent(9, "kill switch");
  EXPECT_EQ(cancel.action, "cancel");
  EXPECT_EQ(cancel.id, "9");
  EXPECT_EQ(cancel.figures, (Json{{"order", 9}, {"why", "kill switch"}}));
  // The change as its record after the answer names it.
  const CloreIntent price = clore_price_intent(9, 0.001, 0.0015, "outbid");
  EXPECT_EQ(price.action, "price");
  Json after = clore_price_fields(9, 0.001, 0.0015, "outbid").fields;
  after.erase("venue");
  EXPECT_EQ(price.figures, after);
}

}  // namespace
}  // namespace zorv

#include "venues/mrr/mrr_readers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zorv::mrr {
namespace {

Json json(const char* text) { return parse_json(text).value(); }

// A rig object: 10 PH/s at 0.000001 BTC per TH per day, delivering 9.5 PH/s.
Json rig_json() {
  return json(R"({"id":123,"name":"big","type":"sha256ab","minhours":3,"maxhours":48,
    "status":{"status":"available","rented":false},
    "price":{"type":"th","BTC":{"price":"0.000001","enabled":true}},
    "hashrate":{"advertised":{"hash":10,"type":"ph"},"last_5min":{"hash":9.5,"type":"ph"},
                "last_15min":{"hash":9.8,"type":"ph"},"last_30min":{"hash":10,"type":"ph"}}})");
}

TEST(MrrHashrate, UnitsTable) {
  struct Case {
    const char* value;
    std::optional<double> ths;
  };
  const Case cases[] = {
      {R"({"hash":5,"type":"PH/s"})", 5000},
      {R"({"hash":5,"type":"th"})", 5},
      {R"({"hash":5,"type":"GH"})", 0.005},
      {R"({"hash":"2","type":"eh/s/s"})", 2e6},
      {R"({"hash":3,"type":"hashes/s"})", std::nullopt},
      {R"({"hash":3,"type":"HASH"})", 3e-12},
      {R"({"hash":3,"type":"mhs"})", 3e-6},
      {R"({"hash":4})", 4},
      {R"({"hash":5,"type":""})", std::nullopt},
      {R"({"hash":5,"type":"s/s"})", std::nullopt},
      {R"({"hash":5,"type":"zh"})", std::nullopt},
      {R"({"type":"th"})", std::nullopt},
      {R"(7.5)", 7.5},
      {R"(" 8 ")", 8},
      {R"("eight")", std::nullopt},
      {R"(true)", std::nullopt},
      {R"({"hash":1e308,"type":"eh"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Json v = json(c.value);
    const auto got = mrr_hashrate_ths(&v);
    ASSERT_EQ(got.has_value(), c.ths.has_value()) << c.value;
    if (got) EXPECT_DOUBLE_EQ(*got, *c.ths) << c.value;
  }
  EXPECT_FALSE(mrr_hashrate_ths(nullptr));
}

TEST(MrrTime, ReadsDigitsDatesAndIntegers) {
  struct Case {
    const char* value;
    int64_t seconds;
  };
  const Case cases[] = {
      {R"("1767225600")", 1767225600},
      {R"("-5")", -5},
      {R"("+7")", 7},
      {R"("2026-01-01T00:00:00Z")", 1767225600},
      {R"("2026-01-01 01:00:00")", 1767229200},
      {R"("2026-01-01 25:00:00")", 0},
      {R"("soon")", 0},
      {R"("99999999999999999999")", 0},
      {R"(1767225600)", 1767225600},
      {R"(-3)", -3},
      {R"(18446744073709551615)", 0},
      {R"(1.5)", 0},
      {R"(null)", 0},
  };
  for (const Case& c : cases) {
    const Json v = json(c.value);
    EXPECT_EQ(parse_mrr_time(&v), c.seconds) << c.value;
  }
  EXPECT_EQ(parse_mrr_time(nullptr), 0);
}

TEST(MrrRig, ReadsTheListedFields) {
  const auto rig = parse_mrr_rig(rig_json());
  ASSERT_TRUE(rig);
  EXPECT_EQ(rig->id, "123");
  EXPECT_EQ(rig->name, "big");
  EXPECT_EQ(rig->algo, "sha256ab");
  EXPECT_DOUBLE_EQ(rig->price, 0.000001);
  EXPECT_DOUBLE_EQ(rig->advertised, 10000);
  EXPECT_DOUBLE_EQ(*rig->delivery, 0.95);
  EXPECT_FALSE(rig->rpi);
  EXPECT_DOUBLE_EQ(rig->min_hours, 3);
  EXPECT_DOUBLE_EQ(rig->max_hours, 48);
  EXPECT_TRUE(rig->available);
}

TEST(MrrRig, EdgeCasesTable) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::function<void(const std::optional<MrrRig>&)> check;
  };
  const Case cases[] = {
      {"price per PH", [](Json& r) { r["price"]["type"] = "PH/s"; },
       [](const auto& rig) { EXPECT_DOUBLE_EQ(rig->price, 1e-9); }},
      {"disabled BTC price", [](Json& r) { r["price"]["BTC"]["enabled"] = false; },
       [](const auto& rig) { EXPECT_FALSE(rig); }},
      {"priced under btc only",
       [](Json& r) {
         r["price"]["btc"] = r["price"]["BTC"];
         r["price"].erase("BTC");
       },
       [](const auto& rig) { EXPECT_DOUBLE_EQ(rig->price, 0.000001); }},
      {"unknown price unit", [](Json& r) { r["price"]["type"] = "furlong"; },
       [](const auto& rig) { EXPECT_FALSE(rig); }},
      {"zero price", [](Json& r) { r["price"]["BTC"]["price"] = 0; },
       [](const auto& rig) { EXPECT_FALSE(rig); }},
      {"no advertised rate", [](Json& r) { r["hashrate"].erase("advertised"); },
       [](const auto& rig) { EXPECT_FALSE(rig); }},
      {"5 min at 0, 30 min at 4",
       [](Json& r) {
         r["hashrate"]["last_5min"] = Json{{"hash", 0}, {"type", "th"}};
         r["hashrate"]["last_15min"] = nullptr;
         r["hashrate"]["last_30min"] = Json{{"hash", 4}, {"type", "th"}};
       },
       [](const auto& rig) { EXPECT_DOUBLE_EQ(*rig->delivery, 0); }},
      {"rpi only",
       [](Json& r) {
         r["hashrate"] = Json{{"advertised", Json{{"hash", 10}, {"type", "ph"}}}};
         r["rpi"] = 85;
       },
       [](const auto& rig) { EXPECT_DOUBLE_EQ(*rig->delivery, 0.85); }},
      {"rpi 150",
       [](Json& r) {
         r["hashrate"] = Json{{"advertised", Json{{"hash", 10}, {"type", "ph"}}}};
         r["rpi"] = "150";
       },
       [](const auto& rig) { EXPECT_DOUBLE_EQ(*rig->delivery, 1); }},
      {"nothing measured",
       [](Json& r) {
         r["hashrate"] = Json{{"advertised", Json{{"hash", 10}, {"type", "ph"}}}};
       },
       [](const auto& rig) { EXPECT_FALSE(rig->delivery); }},
      {"AVAILABLE but rented",
       [](Json& r) {
         r["status"] = Json{{"status", "AVAILABLE"}, {"rented", true}};
       },
       [](const auto& rig) { EXPECT_FALSE(rig->available); }},
      {"status text available", [](Json& r) { r["status"] = "available"; },
       [](const auto& rig) { EXPECT_TRUE(rig->available); }},
      {"status disabled", [](Json& r) { r["status"] = "disabled"; },
       [](const auto& rig) { EXPECT_FALSE(rig->available); }},
      {"no status", [](Json& r) { r.erase("status"); },
       [](const auto& rig) { EXPECT_TRUE(rig->available); }},
      {"text id, no type, rental length from the price",
       [](Json& r) {
         r["id"] = "abc";
         r.erase("type");
         r.erase("minhours");
         r.erase("maxhours");
         r["price"]["BTC"]["min_rental_length"] = "5";
       },
       [](const auto& rig) {
         EXPECT_EQ(rig->id, "abc");
         EXPECT_EQ(rig->algo, "sha256");
         EXPECT_DOUBLE_EQ(rig->min_hours, 5);
         EXPECT_DOUBLE_EQ(rig->max_hours, 168);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = rig_json();
    c.change(r);
    c.check(parse_mrr_rig(r));
  }
  EXPECT_FALSE(parse_mrr_rig(json("[1]")));
}

TEST(MrrRental, ReadsAndEndsAfterItsLength) {
  const auto r = parse_mrr_rental(json(R"({"id":"77","rig":{"id":123,"name":"big"},
    "length":"3","extended":1,"price":{"paid":"0.0005"},"start":"2026-01-01 00:00:00",
    "hashrate":{"advertised":{"hash":10,"type":"ph"},"average":{"hash":4.5,"type":"ph"}}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 77);
  EXPECT_EQ(r->rig_id, "123");
  EXPECT_EQ(r->rig_name, "big");
  EXPECT_DOUBLE_EQ(r->hours, 4);
  EXPECT_DOUBLE_EQ(r->paid, 0.0005);
  EXPECT_EQ(r->start, 1767225600);
  EXPECT_EQ(r->end, 1767225600 + 14400);
  EXPECT_DOUBLE_EQ(r->advertised, 10000);
  EXPECT_DOUBLE_EQ(*r->average, 4500);

  EXPECT_FALSE(parse_mrr_rental(json(R"({"rig":{"id":1}})")));
  EXPECT_FALSE(parse_mrr_rental(json(R"({"id":1,"length":-1})")));
  EXPECT_FALSE(parse_mrr_rental(json(R"({"id":1,"length":1e20})")));
  EXPECT_FALSE(parse_mrr_rental(json(R"({"id":1,"start":9223372036854775000,"length":1})")));
  const auto saturated = parse_mrr_rental(json(R"({"id":1e26,"end":5})"));
  ASSERT_TRUE(saturated);
  EXPECT_EQ(saturated->id, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(collect_mrr_rentals(json(R"([{"id":1},{"x":2},{"id":3}])")).size(), 2u);
}

// 10 PH/s delivering 95 %, priced so that a day costs 0.01 BTC; pool pays 0.2 BTC per EH a day:
// 0.0019 BTC a day, so the margin is -81 %.
MrrRig plain_rig() { return *parse_mrr_rig(rig_json()); }

TEST(MrrVerdict, RulesInOrder) {
  const MrrMarketSettings s{
      .fee = 0, .min_ths = 7000, .min_hours = 3, .max_hours = 24, .budget_btc = 1};
  struct Case {
    const char* name;
    std::function<void(MrrRig&, MrrMarketSettings&)> change;
    const char* verdict;
    double hours;
  };
  // A rate of 2 BTC per EH a day makes the rig earn 0.019 BTC a day against 0.01 of cost.
  const Case cases[] = {
      {"too small", [](MrrRig& r, auto&) { r.advertised = 5000; }, "below size floor", 3},
      {"rented", [](MrrRig& r, auto&) { r.available = false; }, "rented", 3},
      {"unmeasured", [](MrrRig& r, auto&) { r.delivery.reset(); }, "no measured hashrate", 3},
      {"weak with rpi",
       [](MrrRig& r, auto&) {
         r.delivery = 0.5;
         r.rpi = 50;
       },
       "under-delivers", 3},
      {"weak without rpi", [](MrrRig& r, auto&) { r.delivery = 0.5; }, "no delivery record", 3},
      {"zero with rpi",
       [](MrrRig& r, auto&) {
         r.delivery = 0;
         r.rpi = 0;
       },
       "no delivery record", 3},
      {"too long", [](MrrRig& r, auto&) { r.min_hours = 30; }, "rental length out of range", 30},
      {"budget", [](MrrRig&, MrrMarketSettings& m) { m.budget_btc = 0.001; }, "balance too small",
       3},
      {"2.5 h rounds to the floor of 3", [](MrrRig& r, auto&) { r.min_hours = 2.5; }, "profitable",
       24},
      {"too expensive", [](MrrRig& r, auto&) { r.price *= 10; }, "too expensive", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MrrRig rig = plain_rig();
    MrrMarketSettings m = s;
    c.change(rig, m);
    const MrrRigVerdict v = mrr_rig_verdict(rig, 2, 2, 1e9, 1, 0, m);
    EXPECT_EQ(v.text, c.verdict);
    EXPECT_DOUBLE_EQ(v.hours, c.hours);
    EXPECT_EQ(v.profitable, std::string(c.verdict) == "profitable");
  }
  MrrRig unmeasured = plain_rig();
  unmeasured.delivery.reset();
  EXPECT_DOUBLE_EQ(mrr_rig_verdict(unmeasured, 2, 2, 1e9, 1, 0, s).revenue_btc, 0);
}

TEST(MrrVerdict, HoursAndRatesAroundTheRetarget) {
  MrrRig rig = plain_rig();
  rig.delivery = 1;
  // 3.5 h minimum gives 4 h.
  rig.min_hours = 3.5;
  const MrrMarketSettings s{
      .fee = 0.03, .min_ths = 0, .min_hours = 3, .max_hours = 24, .budget_btc = 1};
  EXPECT_DOUBLE_EQ(mrr_rig_verdict(rig, 2, 2, 1e9, 1, 0.03, s).hours, 24);
  const MrrRigVerdict short_one =
      mrr_rig_verdict(rig, 2, 2, 1e9, 1, 0.03, MrrMarketSettings{.min_ths = 0, .max_hours = 4});
  EXPECT_DOUBLE_EQ(short_one.hours, 4);
  // Cost of 4 h with a 3 % fee: 1.03 * 4 * 0.01 / 24.
  EXPECT_NEAR(short_one.cost_btc, 1.03 * 4 * 0.01 / 24, 1e-15);

  // Earning rate_now for the first 5 h, rate_later after.
  rig.min_hours = 3;
  const MrrFigures three = mrr_cost_and_revenue(rig, 3, 3, 1, 5, 0);
  EXPECT_NEAR(three.revenue_btc, 10000.0 / 1e6 * 3 * 3 / 24, 1e-15);
  const MrrFigures day = mrr_cost_and_revenue(rig, 24, 3, 1, 5, 0);
  EXPECT_NEAR(day.revenue_btc, 10000.0 / 1e6 * (3 * 5 + 1 * 19) / 24, 1e-15);
  // Falling revenue after the retarget: the best length is the one of the greatest profit.
  const MrrRigVerdict v =
      mrr_rig_verdict(rig, 3, 0.5, 5, 1, 0, MrrMarketSettings{.min_ths = 0, .budget_btc = 1});
  EXPECT_EQ(v.text, "profitable");
  EXPECT_DOUBLE_EQ(v.hours, 5);
  EXPECT_NEAR(v.margin, v.revenue_btc / v.cost_btc - 1, 1e-12);
}

TEST(MrrRanking, SortsByMarginAndFindsTheCheapestDeliveredPrice) {
  Json cheap = rig_json();
  cheap["id"] = 1;
  cheap["price"]["BTC"]["price"] = "0.0000001";
  Json dear = rig_json();
  dear["id"] = 2;
  Json weak = rig_json();
  weak["id"] = 3;
  weak["hashrate"]["last_5min"] = Json{{"hash", 7.9}, {"type", "ph"}};
  Json untyped = rig_json();
  untyped.erase("type");
  const Json records[] = {dear, stamp_rig_type(cheap, "sha256"), weak, json("{}"),
                          stamp_rig_type(untyped, "sha256")};
  const std::vector<RankedMrrRig> ranked =
      rank_mrr_rigs(records, MrrRates{.now = 2, .later = 2, .hours_at_now = 1e9},
                    MrrMarketSettings{.budget_btc = 1});
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].rig.id, "1");
  EXPECT_TRUE(ranked[0].worth);
  EXPECT_EQ(ranked[0].rig.algo, "sha256ab");
  EXPECT_EQ(ranked[1].rig.id, "2");
  EXPECT_EQ(ranked[2].rig.algo, "sha256");
  EXPECT_EQ(ranked[3].rig.id, "3");
  // The 79 % rig is left out of the cheapest price.
  EXPECT_NEAR(*cheapest_mrr_price(ranked, 0.03), 0.0000001 * 1e6 * 1.03 / 0.95, 1e-12);

  Json rented = rig_json();
  rented["status"] = Json{{"status", "rented"}};
  EXPECT_EQ(filter_priced_rigs(Json::array({rented, rig_json(), json("{}")})),
            std::vector<double>{0.000001});
}

}  // namespace
}  // namespace zorv::mrr

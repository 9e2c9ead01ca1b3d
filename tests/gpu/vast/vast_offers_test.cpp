#include "gpu/vast/vast_offers.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/env_guard.hpp"

namespace zorv {
namespace {

std::optional<VastOffer> offer_of(const std::string& text) {
  return parse_vast_offer(*parse_json(text));
}

TEST(VastOffers, OffersThatCannotBeRented) {
  const std::string rest = R"("num_gpus":1,"dph_base":0.5,"id":7,"gpu_name":"RTX 4090")";
  struct Case {
    std::string body;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"{" + rest + "}", true},
           {R"({"rented":true,)" + rest + "}", false},
           {R"({"rented":"yes",)" + rest + "}", true},
           {R"({"rentable":false,)" + rest + "}", false},
           {R"({"num_gpus":"4","dph_base":0.5,"id":7,"gpu_name":"x"})", true},
           {R"({"num_gpus":0,"dph_base":0.5,"id":7,"gpu_name":"x"})", false},
           {R"({"num_gpus":65,"dph_base":0.5,"id":7,"gpu_name":"x"})", false},
           {R"({"num_gpus":1,"dph_base":0,"id":7,"gpu_name":"x"})", false},
           {R"({"num_gpus":1,"dph_base":0.5,"dph_total":1000.5,"id":7,"gpu_name":"x"})", false},
           {R"({"num_gpus":1,"dph_base":0.5,"min_bid":-1,"id":7,"gpu_name":"x"})", false},
           {R"({"num_gpus":1,"dph_base":0.5,"id":7.5,"gpu_name":"x"})", false},
           {R"({"num_gpus":1,"dph_base":0.5,"id":-7,"gpu_name":"x"})", true},
           {R"({"num_gpus":1,"dph_base":0.5,"id":"7","gpu_name":"x"})", false},
           {R"({"num_gpus":1,"dph_base":0.5,"id":7,"gpu_name":4090})", false},
           {R"([1])", false}}) {
    EXPECT_EQ(offer_of(c.body).has_value(), c.kept) << c.body;
  }
}

TEST(VastOffers, PricesPerGpuDay) {
  auto o = offer_of(
      R"({"num_gpus":4,"dph_base":0.5,"dph_total":0.6,"min_bid":0.2,"id":9,"gpu_name":"RTX 4090",
          "machine_id":12,"host_id":-3,"reliability2":"0.99","reliability":0.5,
          "geolocation":"Austin, TX, US","verification":"verified","dlperf":80})");
  ASSERT_TRUE(o);
  EXPECT_DOUBLE_EQ(o->bid_usd_day, 1.2);
  EXPECT_DOUBLE_EQ(o->total_usd_day, 1.8);
  EXPECT_DOUBLE_EQ(o->usd_hour, 0.3);
  EXPECT_FALSE(o->no_floor);
  EXPECT_EQ(o->machine_id, 12);
  EXPECT_EQ(o->host_id, 0);
  EXPECT_DOUBLE_EQ(o->reliability, 0.99);
  EXPECT_TRUE(o->verified);
  EXPECT_DOUBLE_EQ(o->dlperf_per_gpu, 20);
  EXPECT_EQ(o->gpus, 4);

  auto no_bid = offer_of(R"({"num_gpus":2,"dph_base":0.5,"dph_total":0.4,"id":1,"gpu_name":"x"})");
  ASSERT_TRUE(no_bid);
  EXPECT_TRUE(no_bid->no_floor);
  EXPECT_DOUBLE_EQ(no_bid->total_usd_day, 6);  // dph_total raised to dph_base
  auto tiny = offer_of(R"({"num_gpus":2,"dph_base":0.02,"min_bid":0.02,"id":1,"gpu_name":"x"})");
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->no_floor);

  EXPECT_EQ(vast_offer_price(*parse_json(R"({"num_gpus":2,"dph_total":0.5,"id":3})")),
            (std::pair<int64_t, double>{3, 6.0}));
  EXPECT_EQ(
      vast_offer_price(*parse_json(R"({"num_gpus":2,"dph_total":2000,"dph_base":0.25,"id":3})")),
      (std::pair<int64_t, double>{3, 3.0}));
  EXPECT_FALSE(vast_offer_price(*parse_json(R"({"num_gpus":2,"dph_total":0,"id":3})")));
  EXPECT_EQ(vast_gpu_base_price(*parse_json(R"({"num_gpus":"200","dph_base":"2"})")), 0.24);
  EXPECT_FALSE(vast_gpu_base_price(*parse_json(R"({"num_gpus":0.5,"dph_base":2})")));
}

TEST(VastOffers, CountryCodes) {
  EXPECT_EQ(vast_country_code("Austin, TX, US"), "US");
  EXPECT_EQ(vast_country_code(" de "), "DE");
  EXPECT_EQ(vast_country_code("Europe"), std::nullopt);
  EXPECT_EQ(vast_country_code("Paris, FR,"), std::nullopt);
}

TEST(VastOffers, RejectionsInOrder) {
  VastOffer o;
  o.gpus = 2;
  o.reliability = 0.99;
  o.verified = true;
  o.location = "Berlin, DE";
  VastFilters f;
  f.min_rental_hs = 0;
  EXPECT_EQ(vast_offer_rejection(o, std::nullopt, f), std::nullopt);
  struct Case {
    std::function<void(VastOffer&, VastFilters&)> change;
    std::optional<double> rating;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {[](VastOffer&x, VastFilters&) { x.verified = false; }, {}, "not a verified host"},
           {[](VastOffer&x, VastFilters&y) {
              x.verified = false;
              y.verified_only = false;
            },
            {},
            std::nullopt},
           {[](VastOffer&x, VastFilters&) { x.reliability = 0.97; },
            {},
            "reliability under your Vast minimum"},
           {[](VastOffer&x, VastFilters&) { x.reliability = std::nan(""); },
            {},
            "reliability under your Vast minimum"},
           {[](VastOffer&x, VastFilters&y) {
              x.location = "";
              y.countries = {"US", "DE"};
            },
            {},
            "country not on your list"},
           {[](VastOffer&x, VastFilters&y) {
              x.location = "";
              y.skip_countries = {"US"};
            },
            {},
            std::nullopt},
           {[](VastOffer&, VastFilters&y) { y.skip_countries = {"DE"}; },
            {},
            "country on your skip list"},
           {[](VastOffer&, VastFilters&y) { y.min_rental_hs = 350e12; }, std::nullopt,
            "no hashrate rating for this card"},
           {[](VastOffer&, VastFilters&y) { y.min_rental_hs = 350e12; }, 0.0,
            "no hashrate rating for this card"},
           {[](VastOffer&, VastFilters&y) { y.min_rental_hs = 350e12; }, 170e12,
            "under your minimum hashrate per rental"},
           {[](VastOffer&, VastFilters&y) { y.min_rental_hs = 350e12; }, 175e12, std::nullopt},
           {[](VastOffer&x, VastFilters&y) {
              x.gpus = 0;
              y.min_rental_hs = 350e12;
            },
            349e12, "under your minimum hashrate per rental"}}) {
    VastOffer offer = o;
    VastFilters filters = f;
    c.change(offer, filters);
    EXPECT_EQ(vast_offer_rejection(offer, c.rating, filters), c.want)
        << c.want.value_or("(passes)");
  }
}

}  // namespace
}  // namespace zorv

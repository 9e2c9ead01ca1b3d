#include "core/units.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace zorv {
namespace {

TEST(Units, SatsCarryThousandsCommas) {
  struct Case {
    double sats;
    std::string_view plain, with_sign;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, "0 sats", "0 sats"},
           {1, "1 sat", "+1 sat"},
           {-1, "-1 sat", "-1 sat"},
           {999, "999 sats", "+999 sats"},
           {1000, "1,000 sats", "+1,000 sats"},
           {295775, "295,775 sats", "+295,775 sats"},
           {998994, "998,994 sats", "+998,994 sats"},
           {1234567.5, "1,234,568 sats", "+1,234,568 sats"},
           {-1099, "-1,099 sats", "-1,099 sats"},
           {-0.4, "0 sats", "0 sats"},
       }) {
    EXPECT_EQ(sats_figure(c.sats), c.plain) << c.sats;
    EXPECT_EQ(signed_sats_figure(c.sats), c.with_sign) << c.sats;
  }
  EXPECT_EQ(grouped(std::numeric_limits<int64_t>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(thousands(100000), "100,000");
}

TEST(Units, NiceHashSpeedsReadInPetahashAndPricesCarryTheirUnit) {
  struct Case {
    double ehs;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0.0014, "1.40 PH/s"},
           {0.001, "1.00 PH/s"},
           {0.0007, "0.70 PH/s"},
           {0.00001, "0.01 PH/s"},
           {0, "0.00 PH/s"},
           {-0.000001, "0.00 PH/s"},
           {0.25, "250.00 PH/s"},
       })
    EXPECT_EQ(nh_speed_figure(c.ehs), c.text) << c.ehs;
  EXPECT_EQ(phs_figure(1.4), "1.40 PH/s");
  EXPECT_EQ(nh_price_figure(0.43), "0.4300 BTC/EH/day");
  EXPECT_EQ(nh_price_figure(0.47485), "0.4749 BTC/EH/day");
  EXPECT_EQ(nh_price_figure(0.00001), "0.0000 BTC/EH/day");
}

}  // namespace
}  // namespace zorv

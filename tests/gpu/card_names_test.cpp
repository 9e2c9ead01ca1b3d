/*
 * Checks how graphics card names are turned into comparison keys, model slugs and display names,
 * and how a median is taken over prices or other figures that may not be finite. Most tests walk a
 * table of inputs and print the name that failed. The functions differ in strictness: the
 * comparison key ignores case, spaces and punctuation, while the slug, the H100 check and the RTX
 * check each refuse some spellings the key would accept. A name that one of them accepts may
 * therefore be refused by another.
 */
#include "gpu/card_names.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zorv {
namespace {

TEST(CardNames, MatchingNames) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090", "RTX4090"},
      {"RTX 4090", "RTX4090"},
      {"nvidia-geforce-rtx-4090", "RTX4090"},
      {"  H100 SXM ", "H100SXM"},
      {"GeForce RTX 3060 Laptop GPU", "RTX3060LAPTOPGPU"},
      {"NVIDIA_RTX_A6000", "NVIDIARTXA6000"},
      {"NVIDIA-GEFORCE-RTX", "NVIDIAGEFORCERTX"},
      {"nvidia-geforce-", ""},
      {"RTX PRO 6000 Blackwell", "RTXPRO6000BLACKWELL"},
      {"", ""},
      {"!!! ---", ""},
      {"\u3000RTX 4090\u00A0", "RTX4090"},
      {"Gef\u00F6rce RTX 4090", "GEFRCERTX4090"},
      // The letters whose upper case is ASCII.
      {"stra\u00DFe", "STRASSE"},
      {"\u017Fx \u0131x", "SXIX"},
      {"\uFB00\uFB01\uFB02\uFB03\uFB04\uFB05\uFB06", "FFFIFLFFIFFLSTST"},
      {"\u0149 \u01F0 \u1E96\u1E97\u1E98\u1E99\u1E9A", "NJHTWYA"},
      // "ŉ" upper-cases to "ʼN", which completes the vendor word before it is removed.
      {"\u0149VIDIA RTX 4090", "RTX4090"},
      {"rtx \uFB004090", "RTXFF4090"},
      {"\xff\xfeRTX\xc3", "RTX"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_gpu_name(c.name), c.key) << c.name;
}

TEST(CardNames, ModelKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
  };
  const std::optional<std::string> none;
  // Letter case matters for the RTX names: "rtx 4090" and "RTX 4090 D" give nothing, while "RTX
  // 4090 d" gives a slug. Doubled spaces do no harm, but the vendor words must come in their usual
  // order. The H100 SXM has a slug of its own that is not built from its words, and it is found in
  // lower case too.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090", "nvidia-geforce-rtx-4090"},
      {"GeForce RTX 4090", "nvidia-geforce-rtx-4090"},
      {"RTX 4090", "nvidia-geforce-rtx-4090"},
      {"RTX 3080 Ti", "nvidia-geforce-rtx-3080-ti"},
      {"RTX 4070 SUPER", "nvidia-geforce-rtx-4070-super"},
      {"RTX  5090", "nvidia-geforce-rtx-5090"},
      {"GeForce NVIDIA RTX 4090", none},
      {"rtx 4090", none},
      {"RTX 4090 D", none},
      {"RTX 4090 d", "nvidia-geforce-rtx-4090-d"},
      {"RTX 4090 Laptop GPU", none},
      {"RTX PRO 6000", none},
      {"RTX A6000", "nvidia-geforce-rtx-a6000"},
      {"RTX 4090 (24GB)", none},
      {"NVIDIA H100 SXM", "nvidia-h100-80-hbm3"},
      {"h100 sxm", "nvidia-h100-80-hbm3"},
      {"H100 PCIE", none},
      {"H100 NVL", none},
      {"H200", none},
      {"B200", none},
      {"RTX", none},
      {"", none},
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_model_slug(c.name), c.key) << c.name;
}

TEST(CardNames, H100Sxm) {
  // Despite its name the function returns an optional number, not a bool; an empty result means
  // the card is something else.
  EXPECT_EQ(is_h100_sxm("H100 SXM"), 7.5e14);
  EXPECT_EQ(is_h100_sxm("NVIDIA H100 SXM"), 7.5e14);
  EXPECT_EQ(is_h100_sxm("h100 sxm"), 7.5e14);
  // The rest of the name must match exactly: one more character, a memory size or a second space
  // is enough to refuse it.
  for (const char* name : {"H100 SXM5", "H100 SXM 80GB", "H100  SXM"})
    EXPECT_EQ(is_h100_sxm(name), std::nullopt) << name;
}

TEST(CardNames, RadarNames) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // Vendor words are removed, even when repeated, if an RTX card name is left. "NVIDIA H100 80GB"
  // therefore keeps its vendor, and the lower-case name is shown unchanged.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090", "RTX 4090"},
      {"NVIDIA NVIDIA RTX 3080", "RTX 3080"},
      {"GeForce RTX 4070 Ti SUPER", "RTX 4070 Ti SUPER"},
      {"  RTX 3090 ", "RTX 3090"},
      {"RTX 4090 D", "RTX 4090 D"},
      {"NVIDIA H100 80GB", "NVIDIA H100 80GB"},
      {"nvidia geforce rtx 4090", "nvidia geforce rtx 4090"},
  };
  for (const Case& c : cases) EXPECT_EQ(radar_card_name(c.name), c.shown) << c.name;
  // The model number needs exactly four digits, so 409 and 40901 fail. Ti may come once and must
  // stand before SUPER.
  for (const char* name : {"rtx 4090", "RTX A6000", "RTX 409", "RTX 40901", "RTX 4070 SUPER Ti",
                           "RTX 4090 Ti Ti", "RTX", ""})
    EXPECT_FALSE(is_rtx_card_name(name)) << name;
  // Outer and repeated spaces are accepted here, unlike in the H100 check.
  for (const char* name : {"RTX 4090", " RTX  4070   Ti ", "RTX 4080 SUPER", "RTX 4070 Ti SUPER"})
    EXPECT_TRUE(is_rtx_card_name(name)) << name;
}

TEST(CardNames, MedianFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and infinity are left out before the middle is chosen, so 1, 2, 3 remain and give 2.
  EXPECT_EQ(median_finite({3, NAN, 1, 2, inf}), 2);
  // With an even count the upper of the two middle values is taken, not their mean: 3 and not 2.5,
  // and below 1.6 and not 1.4.
  EXPECT_EQ(median_finite({1, 2, 3, 4}), 3);
  EXPECT_EQ(median_finite({1.2, 1.6}), 1.6);
  EXPECT_EQ(median_finite({}), std::nullopt);
  // A list with no finite value is treated like an empty one and has no median.
  EXPECT_EQ(median_finite({NAN}), std::nullopt);
}

}  // namespace
}  // namespace zorv

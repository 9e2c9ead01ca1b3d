#include "venues/mrr/mrr_market.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorv::mrr {
namespace {

std::string page_of(size_t records, double total) {
  std::string list;
  for (size_t i = 0; i < records; ++i) list += (i ? "," : "") + std::string(R"({"id":1})");
  return R"({"success":true,"data":{"total":)" + std::to_string(total) + R"(,"records":[)" + list +
         "]}}";
}

TEST(MrrRigPage, KeepsEveryRecordAndSaysWhetherAnotherPageFollows) {
  struct Case {
    std::string body;
    double seen_before;
    std::optional<bool> more;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {page_of(100, 250), 0, true, 100},
      {page_of(100, 200), 100, false, 100},  // the total is reached
      {page_of(99, 250), 0, false, 99},      // a short page is the last
      {page_of(0, 0), 0, false, 0},
      {R"({"data":{"records":{}}})", 0, std::nullopt, 0},
      {R"({"success":false,"data":"maintenance"})", 0, std::nullopt, 0},
      {"<html>", 0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::vector<Json> collected;
    double count = c.seen_before;
    EXPECT_EQ(read_mrr_rig_page(c.body, "sha256ab", count, collected), c.more) << c.body;
    ASSERT_EQ(collected.size(), c.kept) << c.body;
    EXPECT_EQ(count, c.seen_before + static_cast<double>(c.kept)) << c.body;
    for (const Json& rig : collected) EXPECT_EQ(json_text(rig, "type"), "sha256ab");
  }
}

TEST(MrrRigPage, ARecordKeepsItsOwnType) {
  std::vector<Json> collected;
  double count = 0;
  ASSERT_TRUE(read_mrr_rig_page(R"({"data":{"records":[{"id":1,"type":"sha256"}]}})", "sha256ab",
                                count, collected));
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(json_text(collected[0], "type"), "sha256");
}

RankedMrrRig ranked(std::string id, bool worth, double margin, double revenue, double cost) {
  RankedMrrRig r;
  r.rig.id = std::move(id);
  r.worth = worth;
  r.verdict.margin = margin;
  r.verdict.revenue_btc = revenue;
  r.verdict.cost_btc = cost;
  return r;
}

TEST(MrrHotWindow, NamesTheFirstRigWorthRentingThatEarnsMoreThanItCosts) {
  struct Case {
    std::string name;
    std::vector<RankedMrrRig> rigs;
    int64_t rigs_time;
    int64_t now;
    std::optional<std::string> rig;
  };
  const RankedMrrRig good = ranked("good", true, 0.1, 1.1, 1.0);
  const RankedMrrRig second = ranked("second", true, 0.05, 1.05, 1.0);
  const std::vector<Case> cases = {
      {"first good rig", {good, second}, 1000, 1000, "good"},
      {"list 600 s old", {good}, 1000, 1600, "good"},
      {"list 601 s old", {good}, 1000, 1601, std::nullopt},
      {"no list read yet", {good}, 0, 1000, std::nullopt},
      {"no rigs", {}, 1000, 1000, std::nullopt},
      {"not worth renting", {ranked("no", false, 0.1, 1.1, 1.0), second}, 1000, 1000, "second"},
      {"no margin", {ranked("flat", true, 0, 1.1, 1.0), second}, 1000, 1000, "second"},
      {"earns its cost only", {ranked("even", true, 0.1, 1.0, 1.0), second}, 1000, 1000, "second"},
      {"none good", {ranked("a", true, -0.1, 0.9, 1.0)}, 1000, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    MrrMarket market;
    market.rigs = c.rigs;
    market.rigs_time = c.rigs_time;
    const RankedMrrRig* best = best_window_rig(market, c.now);
    ASSERT_EQ(best != nullptr, c.rig.has_value()) << c.name;
    if (best) {
      EXPECT_EQ(best->rig.id, *c.rig) << c.name;
      // A rig of the market's own list, not a copy.
      EXPECT_TRUE(best >= market.rigs.data() && best < market.rigs.data() + market.rigs.size())
          << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::mrr

#include "market/hot_windows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "market/venue_events.hpp"

namespace zorv {
namespace {

const HotWindowVenue& kNiceHash = kHotWindowVenues[0];

std::optional<HotWindowOpening> holds() {
  return HotWindowOpening{"open text", NoticeLevel::Urgent};
}

// Runs 2-s cycles from `from` to `to` (inclusive) with the condition given by `cond`; returns the
// notices with the time each came at.
std::vector<Notice> run(HotWindowState& w, int64_t from, int64_t to, bool cond) {
  std::vector<Notice> out;
  for (int64_t t = from; t <= to; t += 2)
    if (auto n = advance_hot_window(w, kNiceHash, cond ? holds() : std::nullopt, t))
      out.push_back(*n);
  return out;
}

TEST(HotWindows, OpensAtTheFirstCycleAtOrAfterSixtySeconds) {
  HotWindowState w;
  EXPECT_TRUE(run(w, 0, 58, true).empty());
  EXPECT_TRUE(w.candidate);
  EXPECT_FALSE(w.open);
  const auto opened = run(w, 60, 60, true);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].kind, "hot-nicehash");
  EXPECT_EQ(opened[0].text, "open text");
  EXPECT_EQ(opened[0].level, NoticeLevel::Urgent);
  EXPECT_EQ(opened[0].at, 60);
  EXPECT_TRUE(w.open);
  EXPECT_EQ(w.begin, 0);
  // Holding on only moves the end.
  EXPECT_TRUE(run(w, 62, 100, true).empty());
  EXPECT_EQ(w.end, 100);
}

TEST(HotWindows, FiftyNineSecondsThenFailingOpensNothing) {
  HotWindowState w;
  EXPECT_TRUE(run(w, 0, 59, true).empty());
  EXPECT_TRUE(run(w, 60, 60, false).empty());
  EXPECT_FALSE(w.candidate);
  EXPECT_FALSE(w.open);
  // A fresh condition is timed from its own start.
  EXPECT_TRUE(run(w, 62, 120, true).empty());
  EXPECT_EQ(run(w, 122, 122, true).size(), 1u);
  EXPECT_EQ(w.begin, 62);
}

TEST(HotWindows, ClosesAtTheFirstCycleAfterSixHundredNinetyNine) {
  HotWindowState w;
  ASSERT_EQ(run(w, 0, 100, true).size(), 1u);
  // Failing from t = 102 on: still open (and silent) through t = 699.
  EXPECT_TRUE(run(w, 102, 698, false).empty());
  EXPECT_TRUE(w.open);
  EXPECT_TRUE(w.candidate);
  const auto closed = run(w, 700, 700, false);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].kind, "hot-nicehash-end");
  EXPECT_EQ(closed[0].text, "NiceHash hot window closed after 1 min");
  EXPECT_EQ(closed[0].level, NoticeLevel::Info);
  EXPECT_FALSE(w.open);
  EXPECT_FALSE(w.candidate);
  EXPECT_TRUE(run(w, 702, 800, false).empty());
}

TEST(HotWindows, TheConditionBackWhileOpenKeepsTheWindow) {
  HotWindowState w;
  run(w, 0, 100, true);
  run(w, 102, 600, false);
  EXPECT_TRUE(run(w, 602, 602, true).empty());
  EXPECT_EQ(w.end, 602);
  EXPECT_TRUE(run(w, 604, 1200, false).empty());
  EXPECT_EQ(run(w, 1202, 1202, false)[0].text, "NiceHash hot window closed after 10 min");
}

TEST(HotWindows, VenueNamesInKindsAndTexts) {
  for (const HotWindowVenue& venue : kHotWindowVenues) {
    HotWindowState w;
    advance_hot_window(w, venue, holds(), 0);
    auto open = advance_hot_window(w, venue, holds(), 60);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, "hot-" + std::string(venue.key));
    auto closed = advance_hot_window(w, venue, std::nullopt, 660);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->kind, "hot-" + std::string(venue.key) + "-end");
    EXPECT_EQ(closed->text, std::string(venue.name) + " hot window closed after 1 min");
  }
}

TEST(HotWindows, NiceHashConditionBodiesAndLevels) {
  const std::string watch_text =
      "HOT WINDOW - ACT NOW · NiceHash: clearing 0.4000 is at or below your profitable max "
      "0.4500 BTC/EH/day. ZORV is in watch-only mode, so it is NOT buying - switch to live if you "
      "want it "
      "to.";
  const std::string acting_text =
      "HOT WINDOW - ZORV IS ON IT · NiceHash: clearing 0.4000 is at or below your profitable max "
      "0.4500 BTC/EH/day. ZORV is buying into the dip itself - nothing for you to do.";
  const std::string under_text =
      "HOT WINDOW - ACT NOW · NiceHash: clearing 0.4000 is at or below your profitable max "
      "0.4500 BTC/EH/day. ZORV's bid is still under the clearing price, so it may not get this "
      "hash.";
  struct Case {
    const char* name;
    NiceHashWindowInputs in;
    std::optional<std::string> text;
    NoticeLevel level;
  };
  const Case cases[] = {
      {"watch-only", {0.4, 0.45, true, false, 0}, watch_text, NoticeLevel::Urgent},
      {"watch-only with an order", {0.4, 0.45, true, true, 0.41}, watch_text, NoticeLevel::Urgent},
      {"own order at the clearing",
       {0.4, 0.45, false, true, 0.4 - 5e-10},
       acting_text,
       NoticeLevel::Email},
      {"own order under", {0.4, 0.45, false, true, 0.399}, under_text, NoticeLevel::Email},
      {"no order", {0.4, 0.45, false, false, 0.41}, under_text, NoticeLevel::Email},
      {"order price not a number",
       {0.4, 0.45, false, true, std::nan("")},
       under_text,
       NoticeLevel::Email},
      {"maximum equal to the clearing",
       {0.45, 0.45, true, false, 0},
       std::string(),
       NoticeLevel::Urgent},
      {"maximum under the clearing",
       {0.4, 0.39, true, false, 0},
       std::nullopt,
       NoticeLevel::Urgent},
      {"no clearing", {std::nullopt, 0.45, true, false, 0}, std::nullopt, NoticeLevel::Urgent},
      {"no maximum", {0.4, std::nullopt, true, false, 0}, std::nullopt, NoticeLevel::Urgent},
  };
  for (const Case& c : cases) {
    const auto opening = nicehash_hot_window(c.in);
    ASSERT_EQ(opening.has_value(), c.text.has_value()) << c.name;
    if (!opening) continue;
    if (!c.text->empty()) {
      EXPECT_EQ(opening->text, *c.text) << c.name;
    }
    EXPECT_EQ(opening->level, c.level) << c.name;
  }
}

TEST(VenueEvents, NewEntriesAboveTheWatermark) {
  const std::vector<VenueEventEntry> list = {
      {"five", 5, false, 0}, {"six", 6, true, 0}, {"seven", 7, true, 0}};
  uint64_t mark = 6;
  auto notices = venue_event_notices(list, mark, "clore-order-", 100);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "clore-order-7");
  EXPECT_EQ(notices[0].text, "seven");
  EXPECT_EQ(notices[0].level, NoticeLevel::Urgent);
  EXPECT_EQ(notices[0].at, 100);
  EXPECT_EQ(mark, 7u);
  EXPECT_TRUE(venue_event_notices(list, mark, "clore-order-", 102).empty());

  // A list that starts again lower is not noticed until it passes the watermark.
  const std::vector<VenueEventEntry> again = {{"one", 1, false, 0}, {"eight", 8, false, 0}};
  notices = venue_event_notices(again, mark, "vast-order-", 104);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, "vast-order-8");
  EXPECT_EQ(notices[0].level, NoticeLevel::Info);
  EXPECT_EQ(new_venue_events(again, 0).size(), 2u);
}

}  // namespace
}  // namespace zorv

#include "gpu/clore/clore_books.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kDay = 86'400;
constexpr int64_t kMidnight = 1'767'225'600;  // a UTC midnight

CloreOrderRow order(int64_t id, int64_t ct, double spend) {
  CloreOrderRow row;
  row.id = id;
  row.created_at = ct;
  row.spend_btc = spend;
  return row;
}

TEST(CloreBooks, ChargingAndRentals) {
  CloreMemory m;
  m.books.day = kMidnight / kDay;
  // Made 23:50 the day before, first seen 00:05: no rental of either day, its spend the base.
  charge_clore_books(m, order(1, kMidnight - 600, 0.0002), kMidnight + 300);
  EXPECT_EQ(m.books.rentals, 0u);
  EXPECT_EQ(m.books.charged, 0);
  charge_clore_books(m, order(1, kMidnight - 600, 0.0005), kMidnight + 900);
  EXPECT_DOUBLE_EQ(m.books.charged, 0.0003);
  // A counter that falls charges nothing until it passes the stored value again.
  charge_clore_books(m, order(1, kMidnight - 600, 0.0001), kMidnight + 1000);
  charge_clore_books(m, order(1, kMidnight - 600, 0.0004), kMidnight + 1100);
  EXPECT_DOUBLE_EQ(m.books.charged, 0.0003);
  // A new order of today, seen within the hour.
  charge_clore_books(m, order(2, kMidnight + 1000, 0.00001), kMidnight + 1200);
  EXPECT_EQ(m.books.rentals, 1u);
  EXPECT_DOUBLE_EQ(m.books.charged, 0.00031);
  EXPECT_TRUE(m.intel_changed);
}

TEST(CloreBooks, CreditingAtMost600s) {
  CloreMemory m;
  credit_clore_books(m, kMidnight, 1e9, 1e-9, 100'000);
  EXPECT_EQ(m.books.credited, 0) << "the first pass credits nothing";
  EXPECT_TRUE(m.worker_seen);
  credit_clore_books(m, kMidnight + 1200, 1e9, 1e-9, 100'000);
  EXPECT_DOUBLE_EQ(m.books.credited, 1.0 * 0.97 / 100'000 * 600 / 86'400);
  const double before = m.books.credited;
  credit_clore_books(m, kMidnight + 1300, std::nullopt, 1e-9, 100'000);
  credit_clore_books(m, kMidnight + 1400, 1e9, std::nullopt, 100'000);
  credit_clore_books(m, kMidnight + 1500, 1e9, 1e-9, 0);
  EXPECT_EQ(m.books.credited, before);
}

TEST(CloreBooks, LedgerDayFields) {
  const CloreDayBooks b{kMidnight / kDay, 0.00012345, 0.0001, 1};
  const Json f = clore_ledger_day_fields(b, "cloreai");
  EXPECT_EQ(f["billed_sats"], 12345);
  EXPECT_EQ(f["credited_sats"], 10000);
  EXPECT_EQ(f["verified_sats"], -2345);
  EXPECT_EQ(f["verified_btc"], "-0.00002345");
  EXPECT_EQ(f["date"], "2026-01-01");
  EXPECT_EQ(f["venue"], "clore");
  EXPECT_EQ(f["worker"], "cloreai");
  EXPECT_EQ(clore_ledger_day_fields(CloreDayBooks{1'000'000'000, 0, 0, 0}, "w")["date"], "");
}

class CloreBooksClose : public ::testing::Test {
 protected:
  void SetUp() override { cd_ = std::make_unique<test::ScopedChdir>(tmp_.path()); }
  void TearDown() override { cd_.reset(); }
  test::TempDir tmp_;
  std::unique_ptr<test::ScopedChdir> cd_;
};

TEST_F(CloreBooksClose, ClosesOnTheFirstPassOfANewDay) {
  CloreMemory m;
  close_clore_books(m, kMidnight + 10, "cloreai");
  EXPECT_EQ(m.books.day, kMidnight / kDay);
  EXPECT_TRUE(m.events.empty());
  // A quiet day closes without a record or event.
  close_clore_books(m, kMidnight + kDay + 10, "cloreai");
  EXPECT_TRUE(m.events.empty());
  m.books.charged = 0.00012345;
  m.books.credited = 0.0001;
  close_clore_books(m, kMidnight + 2 * kDay + 5, "cloreai");
  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_EQ(m.events[0].text,
            "Clore books closed for 2026-01-02: Clore charged 12345 sats · Kryptex credited 10000 "
            "sats · verified -2345 sats (0 rental(s)). Written to the audit ledger.");
  EXPECT_FALSE(m.events[0].urgent);
  EXPECT_EQ(m.books.day, kMidnight / kDay + 2);
  EXPECT_EQ(m.books.charged, 0);
}

TEST_F(CloreBooksClose, RestartKeepsSpendBaseAndClosesTheStoppedDay) {
  const int64_t now = kMidnight + 1800;
  CloreMemory m = load_clore_memory(now);
  close_clore_books(m, now, "cloreai");
  charge_clore_books(m, order(9, kMidnight + 600, 0.0002), now);
  EXPECT_EQ(m.books.rentals, 1u);
  save_clore_intel(m, now);
  // Restarted within the hour: the order is no first sight and nothing is charged twice.
  CloreMemory again = load_clore_memory(now + 600);
  close_clore_books(again, now + 600, "cloreai");
  charge_clore_books(again, order(9, kMidnight + 600, 0.0002), now + 600);
  EXPECT_EQ(again.books.rentals, 1u);
  EXPECT_DOUBLE_EQ(again.books.charged, 0.0002);
  save_clore_intel(again, now + 600);
  // Stopped over midnight: the next start closes that day with its event.
  CloreMemory next = load_clore_memory(kMidnight + kDay + 7200);
  EXPECT_EQ(next.books.day, kMidnight / kDay);
  close_clore_books(next, kMidnight + kDay + 7200, "cloreai");
  ASSERT_EQ(next.events.size(), 1u);
  EXPECT_TRUE(next.events[0].text.starts_with(
      "Clore books closed for 2026-01-01: Clore charged 20000 sats"));
}

TEST(CloreBooks, DayFigureCountsTheChargeAlways) {
  const int64_t today = kMidnight / kDay;
  const CreditDayBook seen = clore_credit_day_book(CloreDayBooks{today, 0.0005, 0.0003, 1}, true);
  const CreditDayBook unseen =
      clore_credit_day_book(CloreDayBooks{today, 0.0005, 0.0003, 1}, false);
  EXPECT_DOUBLE_EQ(clore_day_figure(seen, today, true, false), -0.0002);
  EXPECT_DOUBLE_EQ(clore_day_figure(seen, today, true, true), -0.0005)
      << "coin AUTO: the charge only";
  EXPECT_DOUBLE_EQ(clore_day_figure(seen, today, false, false), -0.0005);
  EXPECT_DOUBLE_EQ(clore_day_figure(unseen, today, true, false), -0.0005);
  EXPECT_EQ(clore_day_figure(seen, today + 1, true, false), 0);
  EXPECT_EQ(clore_day_figure(std::nullopt, today, true, false), 0);
}

}  // namespace
}  // namespace zorv

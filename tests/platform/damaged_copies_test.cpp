/*
 * Damages a state file's place in several ways and checks which copies remain beside it.
 * keep_damaged_copy stores bytes it is handed, while move_damaged_aside takes away whatever stands
 * at the name, and damaged_copies lists both kinds, oldest first. The tests rely on that order to
 * tell which copy made room for a new one.
 */
#include "platform/damaged_copies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

TEST(DamagedCopies, EachDamageKeepsACopyOfItsOwn) {
  test::TempDir dir;
  const std::string name = dir.file("zorv_octa_state.json");
  auto first = keep_damaged_copy(name, "{first");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->starts_with(name + ".bad-")) << *first;
  auto second = keep_damaged_copy(name, "{second");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(damaged_copies(name), (std::vector<std::string>{*first, *second}));
  EXPECT_EQ(test::read_text(*first), "{first");
  EXPECT_EQ(test::read_text(*second), "{second");
  // The same damage found again after a restart is the copy already kept.
  auto again = keep_damaged_copy(name, "{second");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *second);
  EXPECT_EQ(damaged_copies(name).size(), 2u);
  // Another file's copies and the old single name are not this file's copies.
  test::write_text(name + ".bad", "old");
  // This name begins with the state file's own name, so matching on that prefix alone would count
  // it; ".bad-" has to follow directly.
  test::write_text(dir.file("zorv_octa_state.json.x.bad-20260101T000000Z"), "other");
  EXPECT_EQ(damaged_copies(name).size(), 2u);
}

TEST(DamagedCopies, TheLastFewAreKeptOldestRemovedFirst) {
  test::TempDir dir;
  const std::string name = dir.file("zorv_mrr_state.json");
  std::vector<std::string> kept;
  for (size_t i = 0; i < kDamagedCopiesKept + 2; ++i) {
    auto copy = keep_damaged_copy(name, "damage " + std::to_string(i));
    ASSERT_TRUE(copy.has_value());
    kept.push_back(*copy);
  }
  const std::vector<std::string> left = damaged_copies(name);
  ASSERT_EQ(left.size(), kDamagedCopiesKept);
  // Two copies more than the limit were made, so the first two must be gone. With a limit of 5,
  // say, "damage 0" and "damage 1" are removed and "damage 2" to "damage 6" stay.
  EXPECT_EQ(left, std::vector<std::string>(kept.end() - kDamagedCopiesKept, kept.end()));
  EXPECT_EQ(test::read_text(left.back()), "damage " + std::to_string(kDamagedCopiesKept + 1));
}

TEST(DamagedCopies, ARegularCopyIsNeverRemovedForANonRegularOne) {
  test::TempDir dir;
  const std::string name = dir.file("zorv_salad_state.json");
  for (size_t i = 0; i < kDamagedCopiesKept; ++i)
    ASSERT_TRUE(keep_damaged_copy(name, "bytes " + std::to_string(i)).has_value());
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  auto fifo = move_damaged_aside(name);
  ASSERT_TRUE(fifo.has_value()) << fifo.error();
  // symlink_status does not follow links, so even a dangling link left at the name would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
  std::vector<std::string> left = damaged_copies(name);
  // The FIFO stands one above the limit, because the regular copies already fill it and none of
  // them may go.
  ASSERT_EQ(left.size(), kDamagedCopiesKept + 1);
  for (size_t i = 0; i < kDamagedCopiesKept; ++i)
    EXPECT_EQ(test::read_text(left[i]), "bytes " + std::to_string(i));
  EXPECT_TRUE(std::filesystem::is_fifo(left.back()));
  // A second FIFO makes room by the first one, never by a regular copy.
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  ASSERT_TRUE(move_damaged_aside(name).has_value());
  left = damaged_copies(name);
  ASSERT_EQ(left.size(), kDamagedCopiesKept + 1);
  for (size_t i = 0; i < kDamagedCopiesKept; ++i)
    EXPECT_EQ(test::read_text(left[i]), "bytes " + std::to_string(i));
  EXPECT_NE(left.back(), *fifo);
  // A regular file moved aside makes room by the oldest copy.
  test::write_text(name, "too large to copy");
  ASSERT_TRUE(move_damaged_aside(name).has_value());
  left = damaged_copies(name);
  // One copy came in, yet the count falls from one above the limit to the limit itself, so two
  // older ones made room.
  EXPECT_EQ(left.size(), kDamagedCopiesKept);
  EXPECT_EQ(test::read_text(left.back()), "too large to copy");
}

}  // namespace
}  // namespace zorv

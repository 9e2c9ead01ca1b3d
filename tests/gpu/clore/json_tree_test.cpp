#include "gpu/clore/json_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "market/venue_events.hpp"

namespace zorv {
namespace {

std::vector<std::string> tree(std::string_view json, const JsonTreeOptions& options = {}) {
  std::vector<std::string> lines;
  dump_json_tree(*parse_json(json), "", lines, options);
  return lines;
}

TEST(JsonTree, LinesNameKindsNeverValues) {
  const auto lines = tree(
      R"({"b":{"x":"abc","y":"twelve chars"},"a":[{"k":1,"n":null},2],"e":{},"f":true,)"
      R"("g":[1,2,3],"api_key":"a-very-long-secret-text","nested":{"Auth":{"v":"long text"}}})");
  const std::vector<std::string> want = {
      "a = [2 item(s)]", "a[0].k = <number>", "a[0].n = <null>",
      "api_key = ***",   "b.x = ***",         "b.y = <text, 12 chars, starts 'tw'>",
      "f = <bool>",      "g = [3 item(s)]",   "nested.Auth.v = ***",
  };
  EXPECT_EQ(lines, want);
}

TEST(JsonTree, LengthOnlyUnderNamedMembers) {
  const auto lines =
      tree(R"({"command":"init.sh -i 1","env":{"WALLET":"bc1qlongvalue"},"image":"hiveos"})",
           JsonTreeOptions{{"env", "command"}});
  const std::vector<std::string> want = {"command = <text, 12 chars>",
                                         "env.WALLET = <text, 13 chars>",
                                         "image = <text, 6 chars, starts 'hi'>"};
  EXPECT_EQ(lines, want);
}

TEST(JsonTree, CharactersNotBytes) {
  EXPECT_EQ(tree(R"({"t":"äöüß"})"), std::vector<std::string>{"t = <text, 4 chars, starts 'äö'>"});
}

TEST(VenueEvents, FortyKeptAndStampsCount) {
  std::vector<VenueEventEntry> list;
  uint64_t counter = 0;
  for (int i = 1; i <= 41; ++i)
    push_venue_event(list, counter, 100 + i, fmt::format("e{}", i), i == 41);
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list.front().text, "e2");
  EXPECT_EQ(list.back().stamp, 41u);
  EXPECT_EQ(list.back().at, 141);
  EXPECT_TRUE(list.back().urgent);
  EXPECT_FALSE(list.front().urgent);
}

}  // namespace
}  // namespace zorv

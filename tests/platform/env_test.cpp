#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorv {
namespace {

TEST(Env, AValueReadBeforeStillShowsEveryLaterChange) {
  const std::string name = "ZORV_TEST_ENV_LOOKUP";
  env_unset(name);
  EXPECT_EQ(env_get(name), std::nullopt);
  EXPECT_FALSE(env_has(name));
  struct Step {
    std::optional<std::string> set;  // none: unset
  };
  const Step steps[] = {{"1"}, {"1"}, {"22"}, {std::nullopt}, {""}, {"\xff"}, {"3"}};
  for (const Step& s : steps) {
    if (s.set)
      env_set(name, *s.set);
    else
      env_unset(name);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(env_get_raw(name), s.set) << s.set.value_or("(unset)");
      EXPECT_EQ(env_has(name), s.set.has_value()) << s.set.value_or("(unset)");
    }
    // Text that is not UTF-8 reads as none through env_get only.
    EXPECT_EQ(env_get(name), s.set == "\xff" ? std::nullopt : s.set);
  }
  // A change to another name leaves this one as it is.
  env_set("ZORV_TEST_ENV_OTHER", "x");
  EXPECT_EQ(env_get(name), "3");
  EXPECT_EQ(env_get("ZORV_TEST_ENV_OTHER"), "x");
  env_unset("ZORV_TEST_ENV_OTHER");
  EXPECT_EQ(env_get("ZORV_TEST_ENV_OTHER"), std::nullopt);
  env_unset(name);
}

}  // namespace
}  // namespace zorv

#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// A name holding "=" or a NUL is not one variable's own name: the C library reads it through
// another entry or another name, so every change to that one shows in it too.
TEST(Env, ANameWithAnEqualsSignOrANulReadsWhatTheLibraryReads) {
  using namespace std::string_literals;
  const std::string name = "ZORV_TEST_ENV_ODD";
  const std::string with_equals = name + "=B";
  const std::string with_nul = name + "\0tail"s;
  struct Step {
    std::string set_through;  // the name handed to env_set
    std::string value;
    std::optional<std::string> through_equals, through_nul, plain;
  };
  const Step steps[] = {
      {name, "B=x", "x", "B=x", "B=x"},
      {name, "C", std::nullopt, "C", "C"},
      {with_nul, "B=y", "y", "B=y", "B=y"},
      {name + "\0other"s, "5", std::nullopt, "5", "5"},
  };
  for (const Step& s : steps) {
    // Each name is read before the change too, so a kept value would show.
    (void)env_get_raw(with_equals), (void)env_get_raw(with_nul), (void)env_get_raw(name);
    env_set(s.set_through, s.value);
    for (int again = 0; again < 2; ++again) {
      EXPECT_EQ(env_get_raw(with_equals), s.through_equals) << s.value;
      EXPECT_EQ(env_get_raw(with_nul), s.through_nul) << s.value;
      EXPECT_EQ(env_get_raw(name), s.plain) << s.value;
    }
  }
  env_unset(with_nul);
  EXPECT_EQ(env_get_raw(name), std::nullopt);
  EXPECT_EQ(env_get_raw(with_nul), std::nullopt);
  EXPECT_EQ(env_get_raw(with_equals), std::nullopt);
}

// The environment's entries env_set hands over are its own, not setenv's: every step leaves the
// environment as setenv and unsetenv leave a twin name, one entry a name, and what they refuse
// (no name, a name holding "=") changes nothing.
TEST(Env, SetAndUnsetChangeTheEnvironmentAsTheLibraryDoes) {
  using namespace std::string_literals;
  struct Step {
    std::string suffix;  // after the name; none of these is set before the test
    std::optional<std::string> set;  // none: unset
  };
  const Step steps[] = {
      {"", "1"},       {"", "22"},         {"", "22"},     {"", std::nullopt}, {"", std::nullopt},
      {"", ""},        {"", "a\0b"s},      {"", "x=y"},    {"\0tail"s, "7"},   {"=B", "8"},
      {"", "\xff"},    {"\0tail"s, std::nullopt},
  };
  const auto entries_of = [](const std::string& name) {
    std::vector<std::string> found;
    for (const auto& [n, v] : env_all())
      if (n == name) found.push_back(v);
    return found;
  };
  for (const std::string& base : {"ZORV_TEST_ENV_OURS"s, ""s}) {
    for (const Step& s : steps) {
      const std::string ours = base + s.suffix;
      const std::string twin = (base.empty() ? "" : "ZORV_TEST_ENV_TWIN") + s.suffix;
      if (s.set) {
        env_set(ours, *s.set);
        ::setenv(twin.c_str(), s.set->c_str(), 1);
      } else {
        env_unset(ours);
        ::unsetenv(twin.c_str());
      }
      const std::string label = testing::PrintToString(ours) + " " + s.set.value_or("(unset)");
      EXPECT_EQ(entries_of("ZORV_TEST_ENV_OURS"), entries_of("ZORV_TEST_ENV_TWIN")) << label;
      EXPECT_EQ(entries_of(""), std::vector<std::string>()) << label;
      const char* raw = std::getenv("ZORV_TEST_ENV_OURS");
      const char* twin_raw = std::getenv("ZORV_TEST_ENV_TWIN");
      EXPECT_EQ(raw == nullptr, twin_raw == nullptr) << label;
      if (raw && twin_raw) EXPECT_STREQ(raw, twin_raw) << label;
      EXPECT_EQ(env_get_raw("ZORV_TEST_ENV_OURS"),
                twin_raw ? std::optional<std::string>(twin_raw) : std::nullopt)
          << label;
    }
  }
  env_unset("ZORV_TEST_ENV_OURS");
  ::unsetenv("ZORV_TEST_ENV_TWIN");
}

}  // namespace
}  // namespace zorv

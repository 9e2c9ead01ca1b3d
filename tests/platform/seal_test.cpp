#include "platform/seal.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr std::string_view kAd = "associated text of these tests, 43 bytes ..";

// Points HOME at a folder of the test and puts the old value back afterwards.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = env_get_raw("HOME");
    use_home("a");
  }
  void TearDown() override {
    if (saved_home_)
      env_set("HOME", *saved_home_);
    else
      env_unset("HOME");
  }
  std::string use_home(const std::string& name) {
    const std::string home = tmp_.file(name);
    ::mkdir(home.c_str(), 0700);
    env_set("HOME", home);
    return home;
  }
  std::string key_path(const std::string& home) { return home + "/.zorv/seal.key"; }

  test::TempDir tmp_;
  std::optional<std::string> saved_home_;
};

TEST_F(SealTest, RoundTripsAndCreatesAnOwnerOnlyKey) {
  const std::string home = tmp_.file("a");
  const std::string binary("\0\x01\xff zorv", 8);
  for (const std::string& plain :
       {std::string(), std::string("x"), binary, std::string(5000, 'k')}) {
    auto blob = seal_for_account(plain, kAd);
    ASSERT_TRUE(blob) << plain.size();
    EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
    if (plain.size() >= 4) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    EXPECT_EQ(open_for_account(*blob, kAd), plain);
  }
  EXPECT_EQ(file_mode(home + "/.zorv"), 0700u);
  EXPECT_EQ(file_mode(key_path(home)), 0600u);
  EXPECT_EQ(file_size(key_path(home)), 32u);
  EXPECT_EQ(account_seal_key_path(), key_path(home));
}

TEST_F(SealTest, AKeyOrKeyFolderOpenToOthersIsRefused) {
  const std::string home = tmp_.file("a");
  auto blob = seal_for_account("secret", kAd);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(account_seal_problem());
  struct Case {
    const char* what;
    const char* path;  // under home
    unsigned mode;
    const char* words;
  };
  const Case cases[] = {
      {"key readable by the group", "/.zorv/seal.key", 0640, "the seal key "},
      {"key readable by all", "/.zorv/seal.key", 0604, "the seal key "},
      {"folder open to the group", "/.zorv", 0750, "the seal key folder "},
      {"folder open to all", "/.zorv", 0705, "the seal key folder "},
  };
  for (const Case& c : cases) {
    const std::string path = home + c.path;
    const unsigned before = *file_mode(path);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.what;
    EXPECT_FALSE(seal_for_account("x", kAd)) << c.what;
    EXPECT_FALSE(open_for_account(*blob, kAd)) << c.what;
    auto problem = account_seal_problem();
    ASSERT_TRUE(problem) << c.what;
    EXPECT_TRUE(problem->starts_with(c.words)) << c.what << ": " << *problem;
    ASSERT_EQ(::chmod(path.c_str(), before), 0);
    EXPECT_EQ(open_for_account(*blob, kAd), "secret") << c.what;
  }
}

TEST_F(SealTest, EachSealUsesAFreshNonceUnderTheSameKey) {
  const std::string home = tmp_.file("a");
  auto first = seal_for_account("same", kAd);
  ASSERT_TRUE(first);
  const std::string key = read_file(key_path(home), zorv::kRecordFileMaxBytes).value();
  auto second = seal_for_account("same", kAd);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(key_path(home), zorv::kRecordFileMaxBytes).value(), key);
  EXPECT_EQ(open_for_account(*first, kAd), "same");
}

TEST_F(SealTest, RefusesOtherTextOtherKeyAndDamage) {
  auto blob = seal_for_account("hunter2", kAd);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(open_for_account(*blob, "another associated text"));
  EXPECT_FALSE(open_for_account(*blob, ""));

  // Version byte, nonce, cipher text and tag: any changed byte fails.
  for (size_t at : {size_t{0}, size_t{1}, size_t{13}, blob->size() - 1}) {
    std::string bad = *blob;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(open_for_account(bad, kAd)) << at;
  }
  EXPECT_FALSE(open_for_account(blob->substr(0, blob->size() - 1), kAd));
  EXPECT_FALSE(open_for_account("", kAd));
  EXPECT_FALSE(open_for_account(std::string(28, '\x01'), kAd));

  // Another account (another key) cannot open it, and opening creates no key there.
  const std::string other = use_home("b");
  EXPECT_FALSE(open_for_account(*blob, kAd));
  EXPECT_FALSE(file_exists(key_path(other)));
}

TEST_F(SealTest, NeverReplacesAKeyFileItCannotUse) {
  const std::string home = tmp_.file("a");
  ::mkdir((home + "/.zorv").c_str(), 0700);
  const std::string short_key = "too short";
  ASSERT_TRUE(write_owner_only_file(key_path(home), short_key));
  EXPECT_FALSE(seal_for_account("x", kAd));
  EXPECT_EQ(read_file(key_path(home), zorv::kRecordFileMaxBytes).value(), short_key);
}

TEST_F(SealTest, DoesNotFollowALinkAtTheKeyPath) {
  const std::string home = tmp_.file("a");
  ::mkdir((home + "/.zorv").c_str(), 0700);
  const std::string elsewhere = tmp_.file("elsewhere.key");
  ASSERT_TRUE(write_owner_only_file(elsewhere, std::string(32, 'k')));
  ASSERT_EQ(::symlink(elsewhere.c_str(), key_path(home).c_str()), 0);
  EXPECT_FALSE(seal_for_account("x", kAd));
  EXPECT_EQ(read_file(elsewhere, zorv::kRecordFileMaxBytes).value(), std::string(32, 'k'));
}

TEST_F(SealTest, HomeComesFromThePasswordDatabaseWhenHomeIsUnsetOrEmpty) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = pw->pw_dir;
  for (bool empty : {false, true}) {
    if (empty)
      env_set("HOME", "");
    else
      env_unset("HOME");
    EXPECT_EQ(account_home_dir(), expected);
    EXPECT_EQ(account_seal_key_path(), expected + "/.zorv/seal.key");
  }
}

}  // namespace
}  // namespace zorv

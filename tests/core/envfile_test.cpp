#include "core/envfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/private_files.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::regex kSealedLine("^([A-Za-z_]+)=dpapi:([0-9a-f]{2})+$");

// Saves the variables a test touches and puts them back afterwards.
class EnvGuard {
 public:
  void keep(const std::string& name) {
    if (!saved_.contains(name)) saved_[name] = env_get_raw(name);
  }
  void set(const std::string& name, const std::string& value) {
    keep(name);
    env_set(name, value);
  }
  void unset(const std::string& name) {
    keep(name);
    env_unset(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        env_set(name, *value);
      else
        env_unset(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs in its own working folder with HOME (and so the seal key) inside it.
class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp_.file("work").c_str(), 0700);
    cd_ = std::make_unique<test::ScopedChdir>(tmp_.file("work"));
    use_home("home");
    env_.unset("CREDENTIALS_DIRECTORY");
    clear_permission_warning_for_tests();
  }
  void TearDown() override {
    clear_permission_warning_for_tests();
    cd_.reset();
  }
  void use_home(const std::string& name) {
    const std::string home = tmp_.file(name);
    ::mkdir(home.c_str(), 0700);
    env_.set("HOME", home);
  }
  // Clears the names so the env file (not the test runner's environment) decides them.
  void names(const std::vector<std::string>& list) {
    for (const auto& n : list) env_.unset(n);
  }
  std::optional<std::string> get(const std::string& name) { return env_get_raw(name); }

  test::TempDir tmp_;
  std::unique_ptr<test::ScopedChdir> cd_;
  EnvGuard env_;
};

struct LineCase {
  std::string line;
  std::optional<SettingsEntry> entry;
};

TEST(EnvFileLines, SplitsNameAndValue) {
  const std::vector<LineCase> cases = {
      {"A=x", SettingsEntry{"A", "x"}},
      {"A=\"x\"", SettingsEntry{"A", "x"}},
      {"A=\"\"x\"\"", SettingsEntry{"A", "x"}},
      {"A=\"x", SettingsEntry{"A", "x"}},
      {"A='x'", SettingsEntry{"A", "'x'"}},
      {"A=x #note", SettingsEntry{"A", "x #note"}},
      {"A=\" x \"", SettingsEntry{"A", " x "}},
      {"A=b=c", SettingsEntry{"A", "b=c"}},
      {"  A \t=  b c  \r", SettingsEntry{"A", "b c"}},
      {"\xc2\xa0"
       "A=b\xe3\x80\x80",
       SettingsEntry{"A", "b"}},
      {"=v", SettingsEntry{"", "v"}},
      {"A=", SettingsEntry{"A", ""}},
      {"A=\"\"", SettingsEntry{"A", ""}},
      {"  # A=1", std::nullopt},
      {"#", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"no equals sign", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_settings_line(c.line);
    ASSERT_EQ(got.has_value(), c.entry.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->name, c.entry->name) << c.line;
    EXPECT_EQ(got->value, c.entry->value) << c.line;
  }
}

TEST(EnvFileLines, SplitsLinesAtLfWithAnOptionalCr) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\r\nb\r", {"a\r", "b\r"}},
      {"\n\n", {"", ""}},
      {"a\nb\n", {"a", "b"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(SettingsFile::parse(text).lines, lines) << text;
  EXPECT_EQ(SettingsFile::parse("a\r\nb").text(), "a\nb\n");
  EXPECT_EQ(SettingsFile::parse("").text(), "");
}

TEST(EnvFileSecrets, NamesThatHoldSecrets) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"NH_API_SECRET", true},
      {"NH_API_KEY", true},
      {"my_api_key", true},
      {"_KEY", true},
      {"X_TOKEN", true},
      {"X_PASSWORD", true},
      {"SMTP_PASS", true},
      {"DB_Pwd", true},
      {"ZORV_HIVE_FARM_HASH", true},
      {"zorv_webhook_url", true},
      {"ZORV_HIVE_RIG_ID", true},
      {"ZORV_NTFY_TOPIC", true},
      {"ZORV_POOL_USER", false},
      {"KEY", false},
      {"NH_KEYS", false},
      {"ZORV_WEBHOOK_URL_2", false},
      {"", false},
      {"X_PASSWORDS", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_setting(name), secret) << name;
}

TEST_F(EnvFileTest, SealsRoundTrip) {
  auto blob = seal_secret_text("s3cret");
  ASSERT_TRUE(blob);
  EXPECT_EQ(dpapi_transform(*blob, false), "s3cret");
  EXPECT_TRUE(seal_secret_text(""));
  EXPECT_FALSE(dpapi_transform("not a blob", false));
}

TEST_F(EnvFileTest, AbsentOrNonUtf8FileLoadsNothing) {
  names({"ZT_PLAIN"});
  EXPECT_EQ(load_env_file(true), std::nullopt);
  test::write_text("zorv.env", "ZT_PLAIN=\xff\xfe\n");
  EXPECT_EQ(load_env_file(true), std::nullopt);
  EXPECT_FALSE(get("ZT_PLAIN"));
  test::write_text("zorv.env", "");
  EXPECT_EQ(load_env_file(true), "loaded 0 setting(s) from zorv.env");
}

TEST_F(EnvFileTest, SealsPlainSecretsInPlaceAndOpensThemNextStart) {
  names({"NH_API_SECRET", "ZORV_POOL_USER"});
  const std::string original =
      "# my settings\r\n"
      "ZORV_POOL_USER = \"bc1qpool\" \r\n"
      "  NH_API_SECRET = \"plain\"\r\n"
      "just a note\r\n"
      "\r\n"
      "ZORV_LAST=1";
  names({"ZORV_LAST"});
  test::write_text("zorv.env", original);
  ASSERT_EQ(::chmod("zorv.env", 0644), 0);

  EXPECT_EQ(load_env_file(true),
            "loaded 3 setting(s) from zorv.env · 1 secret(s) encrypted at rest with your "
            "account's key (1 sealed just now)");
  EXPECT_EQ(get("NH_API_SECRET"), "plain");
  EXPECT_EQ(get("ZORV_POOL_USER"), "bc1qpool");

  const std::string rewritten = test::read_text("zorv.env");
  const auto lines = SettingsFile::parse(rewritten).lines;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "# my settings");
  EXPECT_EQ(lines[1], "ZORV_POOL_USER = \"bc1qpool\" ");  // byte for byte
  EXPECT_TRUE(std::regex_match(lines[2], kSealedLine)) << lines[2];
  EXPECT_TRUE(lines[2].starts_with("NH_API_SECRET=dpapi:"));
  EXPECT_EQ(lines[3], "just a note");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "ZORV_LAST=1");
  EXPECT_EQ(rewritten.find('\r'), std::string::npos);
  EXPECT_TRUE(rewritten.ends_with("=1\n"));
  EXPECT_THAT(rewritten, Not(HasSubstr("plain")));
  EXPECT_FALSE(file_exists("zorv.env.sealing"));
  EXPECT_EQ(file_mode("zorv.env"), 0600u);

  // Next start: the line opens, nothing is sealed and the file is not touched.
  names({"NH_API_SECRET", "ZORV_POOL_USER", "ZORV_LAST"});
  EXPECT_EQ(
      load_env_file(true),
      "loaded 3 setting(s) from zorv.env · 1 secret(s) encrypted at rest with your account's key");
  EXPECT_EQ(get("NH_API_SECRET"), "plain");
  EXPECT_EQ(test::read_text("zorv.env"), rewritten);
}

TEST_F(EnvFileTest, FleetSiteKeysStayOutOfTheEnvironment) {
  names({"ZORV_FLEET_N1_KEY", "ZORV_FLEET_POLL_SECS"});
  test::write_text("zorv.env", "ZORV_FLEET_N1_KEY=site-key-1\nZORV_FLEET_POLL_SECS=20\n");
  EXPECT_EQ(load_env_file(true),
            "loaded 1 setting(s) from zorv.env · 1 secret(s) encrypted at rest with your "
            "account's key (1 sealed just now)");
  EXPECT_FALSE(get("ZORV_FLEET_N1_KEY"));
  EXPECT_EQ(get("ZORV_FLEET_POLL_SECS"), "20");
  EXPECT_TRUE(test::read_text("zorv.env").starts_with("ZORV_FLEET_N1_KEY=dpapi:"));
}

TEST_F(EnvFileTest, AValueSealedUnderAnotherAccountDoesNotOpen) {
  names({"NH_API_SECRET"});
  test::write_text("zorv.env", "NH_API_SECRET=plain\n");
  ASSERT_TRUE(load_env_file(true));
  const std::string sealed = test::read_text("zorv.env");

  use_home("other-account");
  names({"NH_API_SECRET"});
  EXPECT_EQ(load_env_file(true),
            "loaded 0 setting(s) from zorv.env · CAN'T DECRYPT NH_API_SECRET: it was sealed "
            "under another account or PC. Put the plain value back in zorv.env and ZORV "
            "seals it again");
  EXPECT_FALSE(get("NH_API_SECRET"));
  EXPECT_EQ(test::read_text("zorv.env"), sealed);
}

TEST_F(EnvFileTest, TheEnvironmentWinsAndTheFirstLineWins) {
  names({"NH_API_KEY", "ZT_TWICE"});
  env_.set("NH_API_KEY", "from-env");
  test::write_text("zorv.env", "NH_API_KEY=from-file\nZT_TWICE=first\nZT_TWICE=second\n");
  EXPECT_EQ(load_env_file(true),
            "loaded 1 setting(s) from zorv.env · 1 secret(s) encrypted at rest with your "
            "account's key (1 sealed just now)");
  EXPECT_EQ(get("NH_API_KEY"), "from-env");
  EXPECT_EQ(get("ZT_TWICE"), "first");
  // Still sealed in the file, although the environment value was used.
  EXPECT_TRUE(test::read_text("zorv.env").starts_with("NH_API_KEY=dpapi:"));
}

TEST_F(EnvFileTest, AValueThatIsNotUnicodeCountsAsAbsent) {
  names({"ZT_BROKEN"});
  env_.set("ZT_BROKEN", "\xff");
  test::write_text("zorv.env", "ZT_BROKEN=fixed\n");
  EXPECT_EQ(load_env_file(false), "loaded 1 setting(s) from zorv.env");
  EXPECT_EQ(get("ZT_BROKEN"), "fixed");
}

TEST_F(EnvFileTest, SealsOnlySecretsWithAPlainValue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ZORV_POOL_USER=user1", false},
      {"my_api_key=abc", true},
      {"ZORV_NTFY_TOPIC=topic", true},
      {"NH_API_SECRET=cred:nh_secret", false},
      {"X_TOKEN=", false},
      {"X_PASSWORD=\"\"", false},
      {"ZT_PLAIN_VALUE=abc", false},
  };
  std::string text;
  std::vector<std::string> all;
  for (const auto& [line, sealed] : cases) {
    text += line + "\n";
    all.push_back(line.substr(0, line.find('=')));
  }
  names(all);
  test::write_text("zorv.env", text);
  auto summary = load_env_file(true);
  ASSERT_TRUE(summary);
  EXPECT_THAT(*summary, HasSubstr("loaded 7 setting(s)"));
  EXPECT_THAT(*summary,
              HasSubstr("2 secret(s) encrypted at rest with your account's key (2 sealed"));
  const auto lines = SettingsFile::parse(test::read_text("zorv.env")).lines;
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].second)
      EXPECT_TRUE(std::regex_match(lines[i], kSealedLine)) << lines[i];
    else
      EXPECT_EQ(lines[i], cases[i].first);
  }
  EXPECT_EQ(get("my_api_key"), "abc");
  EXPECT_EQ(get("X_TOKEN"), "");
  EXPECT_EQ(get("X_PASSWORD"), "");
  EXPECT_EQ(get("NH_API_SECRET"), "cred:nh_secret");
}

TEST_F(EnvFileTest, DamagedSealedValuesCannotBeDecrypted) {
  names({"A_KEY", "B_KEY", "C_KEY", "ZT_CAPS"});
  const std::string text = "A_KEY=dpapi:abc\nB_KEY=dpapi:zz\nC_KEY=dpapi:\nZT_CAPS=DPAPI:00\n";
  test::write_text("zorv.env", text);
  EXPECT_EQ(load_env_file(true),
            "loaded 1 setting(s) from zorv.env · CAN'T DECRYPT A_KEY, B_KEY, C_KEY: it was "
            "sealed under another account or PC. Put the plain value back in zorv.env "
            "and ZORV seals it again");
  EXPECT_FALSE(get("A_KEY"));
  EXPECT_FALSE(get("C_KEY"));
  EXPECT_EQ(get("ZT_CAPS"), "DPAPI:00");
  EXPECT_EQ(test::read_text("zorv.env"), text);
}

TEST_F(EnvFileTest, ABlobThatOpensToNonTextCannotBeDecrypted) {
  names({"A_KEY"});
  auto blob = dpapi_transform("\xff\xfe", true);
  ASSERT_TRUE(blob);
  test::write_text("zorv.env", "A_KEY=dpapi:" + hex_encode(*blob) + "\n");
  EXPECT_THAT(load_env_file(false).value_or(""), HasSubstr("CAN'T DECRYPT A_KEY"));
  EXPECT_FALSE(get("A_KEY"));
}

TEST_F(EnvFileTest, UpperCaseHexOpensToo) {
  names({"A_KEY"});
  auto blob = dpapi_transform("v", true);
  ASSERT_TRUE(blob);
  std::string hex = hex_encode(*blob);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::write_text("zorv.env", "A_KEY=dpapi:" + hex + "\n");
  EXPECT_EQ(
      load_env_file(false),
      "loaded 1 setting(s) from zorv.env · 1 secret(s) encrypted at rest with your account's key");
  EXPECT_EQ(get("A_KEY"), "v");
}

TEST_F(EnvFileTest, WithoutSealingNothingIsWrittenOrLockedOrWarned) {
  names({"NH_API_SECRET"});
  // A warning stored earlier in the process is not part of the quiet summary.
  ASSERT_EQ(::mkdir("folder", 0755), 0);
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(warn_if_readable_by_others("folder"));
  (void)::testing::internal::GetCapturedStdout();

  test::write_text("zorv.env", "NH_API_SECRET=plain\r\n");
  ASSERT_EQ(::chmod("zorv.env", 0644), 0);
  EXPECT_EQ(load_env_file(false), "loaded 1 setting(s) from zorv.env");
  EXPECT_EQ(test::read_text("zorv.env"), "NH_API_SECRET=plain\r\n");
  EXPECT_EQ(file_mode("zorv.env"), 0644u);
  EXPECT_EQ(get("NH_API_SECRET"), "plain");
}

TEST_F(EnvFileTest, SealingLocksTheFileDownAndReportsTheFirstWarning) {
  names({"ZT_A"});
  test::write_text("zorv.env", "ZT_A=1\n");
  ASSERT_EQ(::chmod("zorv.env", 0644), 0);
  EXPECT_EQ(load_env_file(true), "loaded 1 setting(s) from zorv.env");
  EXPECT_EQ(file_mode("zorv.env"), 0600u);

  // A link cannot be locked down: the warning is printed once and joins the summary. The link
  // itself is named first: nothing is sealed into it or written through it.
  ASSERT_EQ(::rename("zorv.env", "real.env"), 0);
  ASSERT_EQ(::symlink("real.env", "zorv.env"), 0);
  names({"ZT_A"});
  ::testing::internal::CaptureStdout();
  auto summary = load_env_file(true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string warning =
      "zorv.env is readable by other accounts on this PC: Linux would not lock it to your "
      "account (it is a symbolic link). Make it a file owned by you and run chmod 600 zorv.env, "
      "or run setup again";
  EXPECT_EQ(summary, "loaded 1 setting(s) from zorv.env · WARNING: " + warning);
  EXPECT_EQ(out, "WARNING: " + std::string(kEnvLinkWarning) + "\nWARNING: " + warning + "\n");
  EXPECT_THAT(test::read_text("zorv_events.log"), HasSubstr(warning));
}

TEST_F(EnvFileTest, ALinkedEnvFileIsNeitherSealedNorRewritten) {
  names({"NH_API_SECRET"});
  test::write_text("real.env", "NH_API_SECRET=plain-secret\n");
  ASSERT_EQ(::symlink("real.env", "zorv.env"), 0);
  ::testing::internal::CaptureStdout();
  (void)load_env_file(true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("WARNING: " + std::string(kEnvLinkWarning) + "\n"));
  EXPECT_EQ(get("NH_API_SECRET"), "plain-secret");
  EXPECT_EQ(test::read_text("real.env"), "NH_API_SECRET=plain-secret\n");
  EXPECT_TRUE(is_symbolic_link("zorv.env"));
  EXPECT_FALSE(file_exists("zorv.env.sealing"));
}

TEST_F(EnvFileTest, AFileThatIsNotTextIsNamedOnceAndGivesNothing) {
  names({"NH_API_SECRET", "ZT_B"});
  const std::string text = "NH_API_SECRET=plain-secret\nZT_B=caf\xE9\n";
  test::write_text("zorv.env", text);
  ASSERT_EQ(::chmod("zorv.env", 0644), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_env_file(true), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "WARNING: " + std::string(kEnvNotTextWarning) + "\n");
  EXPECT_EQ(get("NH_API_SECRET"), std::nullopt);
  EXPECT_EQ(get("ZT_B"), std::nullopt);
  EXPECT_EQ(test::read_text("zorv.env"), text);
  EXPECT_EQ(file_mode("zorv.env"), 0644u);  // neither sealed nor locked down
  EXPECT_THAT(test::read_text("zorv_events.log"), HasSubstr(std::string(kEnvNotTextWarning)));

  // The quiet readers (settings schema, go-live status) say nothing of it.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_env_file(false), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(get("NH_API_SECRET"), std::nullopt);
}

TEST_F(EnvFileTest, AFailedRewriteKeepsThePlainLines) {
  names({"NH_API_SECRET"});
  const std::string text = "NH_API_SECRET=plain\n";
  test::write_text("zorv.env", text);
  // A side file that cannot be removed makes the private write fail.
  ASSERT_EQ(::mkdir("zorv.env.sealing", 0700), 0);
  EXPECT_EQ(load_env_file(true), "loaded 1 setting(s) from zorv.env");
  EXPECT_EQ(get("NH_API_SECRET"), "plain");
  EXPECT_EQ(test::read_text("zorv.env"), text);
}

TEST_F(EnvFileTest, LinesWithNulAreSkipped) {
  names({"ZT_NUL", "ZT_OK"});
  static const char kText[] = "ZT_NUL=a\0b\nZT\0X=1\nZT_OK=1\n";
  test::write_text("zorv.env", std::string(kText, sizeof kText - 1));
  EXPECT_EQ(load_env_file(false),
            "loaded 1 setting(s) from zorv.env · SKIPPED ZT_NUL, ZTX: the line holds a NUL "
            "character (a damaged zorv.env?) - retype it");
  EXPECT_FALSE(get("ZT_NUL"));
  EXPECT_EQ(get("ZT_OK"), "1");
}

// ---- service credentials ----

class CredentialsTest : public EnvFileTest {
 protected:
  void SetUp() override {
    EnvFileTest::SetUp();
    dir_ = tmp_.file("creds");
    ::mkdir(dir_.c_str(), 0700);
  }
  void cred(const std::string& name, const std::string& bytes) {
    test::write_text(dir_ + "/" + name, bytes);
  }
  std::string dir_;
};

TEST_F(CredentialsTest, ReadsCredentialFilesOrSaysWhyNot) {
  cred("plain", "key\r\n\r\n");
  cred("spaced", "  inner key \n");
  cred("max", std::string(65536, 'k'));
  cred("over", std::string(65537, 'k'));
  cred("crlf", "\r\n");
  cred("blank", " \t\n");
  cred("binary", "\xff\xfe");
  cred("nul", std::string("a\0b\n", 4));
  ::mkdir((dir_ + "/folder").c_str(), 0700);

  const std::string bad_name =
      "the name after cred: is not a credential name (only a-z, 0-9 and _ are allowed)";
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string, bool>> cases =
      {
          {dir_, "plain", "key", true},
          {dir_, "spaced", "  inner key ", true},
          {dir_, "max", std::string(65536, 'k'), true},
          {dir_, "over", "it is far too big to be a key", false},
          {dir_, "crlf", "it is empty: put the key back in zorv.env and seal it again", false},
          {dir_, "blank", "it is empty: put the key back in zorv.env and seal it again", false},
          {dir_, "binary", "it is not text (damaged?): seal it again", false},
          {dir_, "nul", "it holds a NUL character (damaged?): seal it again", false},
          {dir_, "folder", "it is not a plain file", false},
          {dir_, "gone",
           "the service did not load it (its .cred file is missing or not listed): run sudo "
           "zorv-seal-secrets again",
           false},
          {dir_, "Plain", bad_name, false},
          {dir_, "", bad_name, false},
          {dir_, "a-b", bad_name, false},
          {dir_, "../plain", bad_name, false},
          {dir_, std::string(65, 'a'), bad_name, false},
          {std::nullopt, "plain",
           "only the ZORV service can open it, and this ZORV was not started by the service",
           false},
          {std::string(), "plain",
           "only the ZORV service can open it, and this ZORV was not started by the service",
           false},
      };
  for (const auto& [dir, name, want, ok] : cases) {
    auto got = read_credential_file(dir, name);
    ASSERT_EQ(got.has_value(), ok) << name;
    EXPECT_EQ(ok ? *got : got.error(), want) << name;
  }
  EXPECT_FALSE(read_credential_file(dir_, std::string(64, 'a')));  // valid name, no such file
  EXPECT_EQ(read_credential_file(dir_, std::string(64, 'a')).error().substr(0, 24),
            "the service did not load");
}

TEST_F(CredentialsTest, AnUnreadableCredentialIsNamedSo) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  cred("locked", "k");
  ASSERT_EQ(::chmod((dir_ + "/locked").c_str(), 0), 0);
  EXPECT_EQ(read_credential_file(dir_, "locked").error(), "this account may not read it");
}

TEST_F(CredentialsTest, WithoutTheServiceEveryReferenceIsRemoved) {
  names({"ZT_NH_KEY", "ZT_POOL_USER"});
  env_.set("ZT_NH_KEY", "  cred: nh_key ");
  env_.set("ZT_POOL_USER", "cred:pool");  // not a secret: left alone
  EXPECT_EQ(open_systemd_credentials(),
            "CAN'T OPEN SEALED KEY(S) ZT_NH_KEY (only the ZORV service can open it, and this ZORV "
            "was not started by the service): ZORV runs without them, so the markets that need "
            "them stay watch-only. See docs/LINUX.md, \"Encrypted keys\"");
  EXPECT_FALSE(get("ZT_NH_KEY"));
  EXPECT_EQ(get("ZT_POOL_USER"), "cred:pool");
}

TEST_F(CredentialsTest, OpensReferencesAndLoadsSettingFiles) {
  names({"ZT_NH_KEY", "ZT_BAD_KEY", "ZT_SETTING_KEY", "ZT_SET_ALREADY", "ZT_EMPTY_FILE"});
  env_.set("CREDENTIALS_DIRECTORY", dir_);
  env_.set("ZT_NH_KEY", "cred:nh_key");
  env_.set("ZT_BAD_KEY", "cred:Nh_Key");
  env_.set("ZT_SET_ALREADY", "kept");
  cred("nh_key", "opened-key\n");
  cred("ZT_SETTING_KEY", "from-file\r\n");
  cred("ZT_SET_ALREADY", "file-value");
  cred("ZT_EMPTY_FILE", "\n");
  cred("zt_lower", "x");
  cred("ZT-HYPHEN", "x");

  EXPECT_EQ(open_systemd_credentials(),
            "CAN'T OPEN SEALED KEY(S) ZT_BAD_KEY (the name after cred: is not a credential name "
            "(only a-z, 0-9 and _ are allowed)): ZORV runs without them, so the markets that need "
            "them stay watch-only. See docs/LINUX.md, \"Encrypted keys\" · 1 key(s) opened from "
            "encrypted systemd credentials (decrypted by systemd for this service only) · 1 "
            "secret(s) from systemd credentials (only this service can read them)");
  EXPECT_EQ(get("ZT_NH_KEY"), "opened-key");
  EXPECT_FALSE(get("ZT_BAD_KEY"));
  EXPECT_EQ(get("ZT_SETTING_KEY"), "from-file");
  EXPECT_EQ(get("ZT_SET_ALREADY"), "kept");
  EXPECT_FALSE(get("ZT_EMPTY_FILE"));
  EXPECT_FALSE(get("zt_lower"));
  EXPECT_FALSE(get("ZT-HYPHEN"));
}

TEST_F(CredentialsTest, SettingFilesWithNulAreSkippedAndAnEmptyFolderSaysNothing) {
  EXPECT_EQ(load_credential_settings(dir_), std::nullopt);
  EXPECT_EQ(load_credential_settings(tmp_.file("no-such-folder")), std::nullopt);
  names({"ZT_DAMAGED"});
  cred("ZT_DAMAGED", std::string("a\0b", 3));
  EXPECT_EQ(load_credential_settings(dir_),
            "SKIPPED credential(s) ZT_DAMAGED: the file holds a NUL character (damaged?) - write "
            "it again");
  EXPECT_FALSE(get("ZT_DAMAGED"));
}

TEST_F(CredentialsTest, TheQuietStatusRemovesNothing) {
  names({"ZT_NH_KEY", "ZT_GONE_KEY", "ZT_SETTING_KEY"});
  env_.set("ZT_NH_KEY", "cred:nh_key");
  env_.set("ZT_GONE_KEY", "cred:gone");
  cred("nh_key", "opened-key");
  cred("ZT_SETTING_KEY", "v");

  EXPECT_EQ(credential_settings_status(), std::nullopt);  // no service folder
  EXPECT_EQ(get("ZT_NH_KEY"), "cred:nh_key");

  env_.set("CREDENTIALS_DIRECTORY", dir_);
  EXPECT_EQ(credential_settings_status(),
            "1 secret(s) from systemd credentials (only this service can read them)");
  EXPECT_EQ(get("ZT_NH_KEY"), "opened-key");
  EXPECT_EQ(get("ZT_GONE_KEY"), "cred:gone");
  EXPECT_EQ(get("ZT_SETTING_KEY"), "v");
}

TEST_F(CredentialsTest, TheEnvFileLoadedFirstWinsOverASettingFile) {
  names({"NH_API_KEY"});
  env_.set("CREDENTIALS_DIRECTORY", dir_);
  test::write_text("zorv.env", "NH_API_KEY=from-env-file\n");
  cred("NH_API_KEY", "from-service");
  ASSERT_TRUE(load_env_file(true));
  EXPECT_EQ(open_systemd_credentials(), std::nullopt);
  EXPECT_EQ(get("NH_API_KEY"), "from-env-file");
}

// ---- the built program ----

TEST_F(EnvFileTest, TheProgramSealsTheEnvFileAtStart) {
  const std::string work = tmp_.file("run");
  ::mkdir(work.c_str(), 0700);
  test::write_text(work + "/zorv.env",
                   "ZORV_POOL_USER=pool.worker\r\nNH_API_SECRET=plain\r\n# note\r\n");
  auto run = test::run_zorv({"--version"}, work);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const std::string text = test::read_text(work + "/zorv.env");
  const auto lines = SettingsFile::parse(text).lines;
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "ZORV_POOL_USER=pool.worker");
  EXPECT_TRUE(std::regex_match(lines[1], kSealedLine)) << lines[1];
  EXPECT_TRUE(lines[1].starts_with("NH_API_SECRET=dpapi:"));
  EXPECT_EQ(lines[2], "# note");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_FALSE(file_exists(work + "/zorv.env.sealing"));
  EXPECT_EQ(file_mode(work + "/zorv.env"), 0600u);

  // The program ran with HOME set to its folder, so its key is there.
  env_.set("HOME", work);
  names({"NH_API_SECRET", "ZORV_POOL_USER"});
  test::ScopedChdir into(work);
  EXPECT_TRUE(load_env_file(false));
  EXPECT_EQ(get("NH_API_SECRET"), "plain");
}

}  // namespace
}  // namespace zorv

namespace zorv {
namespace {

TEST(KeptAnswerText, SecretsHiddenAndCutTo300Characters) {
  EnvGuard env;
  env.set("ZORV_T_API_KEY", "abcd-1234");
  env.set("ZORV_T_SHORT_KEY", "xyz");
  env.set("ZORV_T_PLAIN", "visible-value");
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"X-Auth: abcd-1234:ff00", "X-Auth: [hidden]:ff00"},
      {"twice abcd-1234 abcd-1234", "twice [hidden] [hidden]"},
      {"short xyz stays", "short xyz stays"},
      {"plain visible-value stays", "plain visible-value stays"},
      {"sealed dpapi:0a1B2c rest", "sealed [hidden] rest"},
      {std::string(400, 'a'), std::string(300, 'a')},
      {std::string(299, 'a') + "\u00e9\u00e9", std::string(299, 'a') + "\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_answer_text(c.in), c.out) << c.in.substr(0, 60);
}

}  // namespace
}  // namespace zorv

// The owner key, its weak-key test, the Tailscale name and the phone link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "pelkat/pelkat_owner.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

TEST(WeakKey, Reasons) {
  // The reasons are the end of a sentence: load_dashboard_key puts the name of the setting in
  // front of them to form its warning.
  const std::string placeholder = "is the example placeholder from zorv.env.example";
  const std::string short_r = "is too short (fewer than 16 characters)";
  const std::string repeats = "repeats too few characters to be secret";
  const std::string run = "is a simple run of characters";
  const std::string word = "is built from a well-known word";
  // Blanks around a key do not count towards its length, and the placeholder is found in any
  // letter case and without its dashes. A word counts by what is left beside it: "password" with 8
  // more characters or "letmein" with 9 is refused, with 10 more either passes. Capitals and a
  // zero for the letter o do not hide the word. Four different characters are too few even in a
  // key of 16, and a run is refused only in rising order.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"change-me-to-a-long-random-string", placeholder},
      {"CHANGE-ME-to-a-long-random-string", placeholder},
      {"Xk3xx-CHANGEME-Qz9wLm2P", placeholder},
      {"Xk3-9fQz-Lm2P-w", short_r},
      {"  Xk3-9fQz-Lm2P-w  ", short_r},
      {"", short_r},
      {"aaaaaaaaaaaaaaaa", repeats},
      {"ababababcdcdcdcd", repeats},
      {"abcdefghijklmnopq", run},
      {"qponmlkjihgfedcba", std::nullopt},
      {"passwordXy7#Qz9!", word},
      {"passwordXy7#Qz9!ab", std::nullopt},
      {"xPassW0rdy7#Qz9!", word},
      {"letmeinAb3#xY9$q", word},
      {"letmeinAb3#xY9$qR", std::nullopt},
      {"pelkatXy7#Qz9!ab", std::nullopt},
      {"Xk3-9fQz-Lm2P-wR", std::nullopt},
      // 16 characters of two bytes each count as 16.
      {"\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00ee\u00ef\u00f4\u00fb"
       "\u00e7\u00f1",
       std::nullopt},
      {"\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2\u00ee\u00ef\u00f4\u00fb"
       "\u00e7",
       short_r},
      {"\u00e4\u00e4\u00e4\u00e4\u00e4\u00f6\u00f6\u00f6\u00f6\u00f6\u00fc\u00fc\u00fc\u00fc"
       "\u00df\u00df",
       repeats},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(weak_key_reason(key), want) << key;
}

// Each test runs in its own temporary folder with the setting guarded, because the key file is
// named by a relative path and the setting belongs to the whole process.
class OwnerKeyTest : public ::testing::Test {
 protected:
  test::EnvGuard env_{{"ZORV_PELKAT_KEY"}};
  test::TempDir dir_;
  // Built from the path of dir_, so it has to be declared after it.
  test::ScopedChdir cd_{dir_.path()};
};

bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(OwnerKeyTest, StrongSettingIsTheKeyAndNoFileIsTouched) {
  env_set("ZORV_PELKAT_KEY", "  Xk3-9fQz-Lm2P-wR7t  ");
  // The file holds a weak key on purpose: a strong setting must win without the file being judged,
  // warned about or rewritten.
  test::write_text(kDashboardKeyFile, "aaaa");
  auto k = load_dashboard_key();
  EXPECT_EQ(k.key, "Xk3-9fQz-Lm2P-wR7t");
  EXPECT_FALSE(k.warning);
  EXPECT_EQ(test::read_text(kDashboardKeyFile), "aaaa");
}

TEST_F(OwnerKeyTest, NoSettingMakesAKeyFileAndReusesIt) {
  env_unset("ZORV_PELKAT_KEY");
  auto k = load_dashboard_key();
  EXPECT_FALSE(k.warning);
  EXPECT_TRUE(is_hex32(k.key)) << k.key;
  // A version 4 UUID without its dashes has the version digit at index 12, after groups of eight
  // and four digits. The other digits cannot be foretold.
  EXPECT_EQ(k.key[12], '4');
  EXPECT_EQ(test::read_text(kDashboardKeyFile), k.key);
  // Only the owner of the file may read or write it, since it holds the key as plain text.
  EXPECT_EQ(file_mode(kDashboardKeyFile), 0600u);
  auto again = load_dashboard_key();
  // The second start must read the saved key. A new one at each start would break the links
  // already given out.
  EXPECT_EQ(again.key, k.key);
  EXPECT_FALSE(file_exists(std::string(kDashboardKeyFile) + ".sealing"));
}

TEST_F(OwnerKeyTest, EmptySettingIsPassedOverSilently) {
  // A setting of blanks counts as not set, so it brings no warning, unlike a short one.
  env_set("ZORV_PELKAT_KEY", "   ");
  auto k = load_dashboard_key();
  EXPECT_FALSE(k.warning);
  EXPECT_TRUE(is_hex32(k.key));
}

TEST_F(OwnerKeyTest, PlaceholderSettingGivesARandomKeyAndTheWarning) {
  env_set("ZORV_PELKAT_KEY", "change-me-to-a-long-random-string");
  auto k = load_dashboard_key();
  EXPECT_TRUE(is_hex32(k.key));
  EXPECT_EQ(k.warning,
            "ZORV_PELKAT_KEY in zorv.env is the example placeholder from zorv.env.example - "
            "PELKAT ignores it and uses its own random key instead (saved in "
            "zorv_pelkat_key.txt; the phone link below has it). To choose your own, set "
            "ZORV_PELKAT_KEY to a long random value, or delete the line and re-run setup.");
  // The key in use and the key in the file must be the same, or the link would stop working after
  // the next start.
  EXPECT_EQ(test::read_text(kDashboardKeyFile), k.key);
}

TEST_F(OwnerKeyTest, KeyFileWithLineEndIsReadWithoutIt) {
  env_unset("ZORV_PELKAT_KEY");
  // An editor may leave a line end in the file. If it became part of the key, no key sent by a
  // client would match.
  test::write_text(kDashboardKeyFile, "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87\r\n");
  auto k = load_dashboard_key();
  EXPECT_EQ(k.key, "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87");
  EXPECT_FALSE(k.warning);
}

TEST_F(OwnerKeyTest, WeakSettingKeepsAStrongFileWithTheSettingWarning) {
  env_set("ZORV_PELKAT_KEY", "short");
  test::write_text(kDashboardKeyFile, "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87");
  auto k = load_dashboard_key();
  // A weak setting is ignored, but it does not cost the strong key in the file: that one stays in
  // use and the warning speaks only of the setting.
  EXPECT_EQ(k.key, "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87");
  ASSERT_TRUE(k.warning);
  EXPECT_TRUE(k.warning->starts_with("ZORV_PELKAT_KEY in zorv.env is too short"));
}

TEST_F(OwnerKeyTest, WeakSettingAndWeakFileJoinBothWarnings) {
  env_set("ZORV_PELKAT_KEY", "aaaaaaaaaaaaaaaaaaaa");
  test::write_text(kDashboardKeyFile, "password");
  auto k = load_dashboard_key();
  EXPECT_TRUE(is_hex32(k.key));
  ASSERT_TRUE(k.warning);
  EXPECT_TRUE(k.warning->starts_with("ZORV_PELKAT_KEY in zorv.env repeats too few characters"))
      << *k.warning;
  // Both sources are weak here, so the warning about the setting comes first and the one about the
  // file is added after it.
  EXPECT_TRUE(k.warning->ends_with(
      "re-run setup. zorv_pelkat_key.txt held a weak key - PELKAT made a new random one; open "
      "PELKAT again with the new link"))
      << *k.warning;
  EXPECT_EQ(test::read_text(kDashboardKeyFile), k.key);
}

TEST_F(OwnerKeyTest, ALinkedKeyFileIsNotFollowedAndIsReplacedByANewKey) {
  const std::string linked = "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87";
  const std::string link_text =
      "zorv_pelkat_key.txt is a symbolic link, which ZORV does not follow - PELKAT made a new "
      "random key in its place; open PELKAT again with the new link";
  struct Case {
    std::optional<std::string> setting;
    std::string warning_start;
  };
  // Without a setting the link text is the whole story; with a weak setting its warning comes
  // first and the link text still ends the message.
  const std::vector<Case> cases = {
      {std::nullopt, link_text},
      {"short", "ZORV_PELKAT_KEY in zorv.env is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("no setting"));
    if (c.setting)
      env_set("ZORV_PELKAT_KEY", *c.setting);
    else
      env_unset("ZORV_PELKAT_KEY");
    // Written again for each case, so that both start with a strong key behind the link. A loader
    // that followed the link would accept that key, and the comparison below would show it.
    test::write_text("elsewhere.txt", linked);
    (void)remove_file(kDashboardKeyFile);
    ASSERT_EQ(::symlink("elsewhere.txt", kDashboardKeyFile), 0);
    auto k = load_dashboard_key();
    EXPECT_TRUE(is_hex32(k.key)) << k.key;
    EXPECT_NE(k.key, linked);
    ASSERT_TRUE(k.warning);
    EXPECT_TRUE(k.warning->starts_with(c.warning_start)) << *k.warning;
    EXPECT_TRUE(k.warning->ends_with(link_text)) << *k.warning;
    // The link is gone, its target is left as it was, and the next start reads the new key.
    EXPECT_FALSE(is_symbolic_link(kDashboardKeyFile));
    EXPECT_EQ(test::read_text(kDashboardKeyFile), k.key);
    EXPECT_EQ(file_mode(kDashboardKeyFile), 0600u);
    // Writing through the link would have changed this file, so its old content shows that the
    // link itself was replaced.
    EXPECT_EQ(test::read_text("elsewhere.txt"), linked);
  }
}

TEST_F(OwnerKeyTest, FailingRandomSourceWritesNothing) {
  env_unset("ZORV_PELKAT_KEY");
  // Stands in for a random source that fails, so the loader has no way to make a key.
  RandomSource failing = [](size_t) -> std::expected<std::string, std::string> {
    return std::unexpected("the system's random source failed");
  };
  auto k = load_dashboard_key(failing);
  // With no key to offer the result is an empty string and a warning, not a weak substitute, and
  // neither the key file nor a partly written one is left behind.
  EXPECT_EQ(k.key, "");
  ASSERT_TRUE(k.warning);
  EXPECT_NE(k.warning->find("random source failed"), std::string::npos);
  EXPECT_FALSE(file_exists(kDashboardKeyFile));
  EXPECT_FALSE(file_exists(std::string(kDashboardKeyFile) + ".sealing"));
}

TEST(TailscaleName, FromStatus) {
  // The name is used without its closing dot. If nothing is left of it, as with "...", or it is
  // not a string, the first address is used, and if that is no string either there is no name.
  // Text that is not JSON, or has another shape, gives none instead of an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"Self":{"DNSName":"pc.tail1.ts.net.","TailscaleIPs":["100.64.0.1"]}})",
       "pc.tail1.ts.net"},
      {R"({"Self":{"DNSName":"","TailscaleIPs":["100.64.0.1"]}})", "100.64.0.1"},
      {R"({"Self":{"DNSName":"...","TailscaleIPs":["100.64.0.1","fd7a::1"]}})", "100.64.0.1"},
      {R"({"Self":{"DNSName":7,"TailscaleIPs":["100.64.0.1"]}})", "100.64.0.1"},
      {R"({"Self":{"TailscaleIPs":[5]}})", std::nullopt},
      {R"({"Self":{}})", std::nullopt},
      {R"({"Peer":{}})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tailscale_name_from_status(text), want) << text;
}

class FakeTailscale : public ::testing::Test {
 protected:
  // Writes a shell script that plays the tailscale program, so the tests control its output, its
  // exit status and how long it runs.
  void install(const std::string& dir, const std::string& body) {
    const std::string path = dir + "/tailscale";
    test::write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  test::EnvGuard env_{{"PATH"}};
  test::TempDir dir_;
};

TEST_F(FakeTailscale, NameFromTheProgramOnPath) {
  ::mkdir(dir_.file("bin").c_str(), 0755);
  // The script answers only to "status --json", so other arguments would give no name. It then
  // ends with status 3, which shows that readable output counts even when the program reports a
  // failure.
  install(dir_.file("bin"),
          "[ \"$1 $2\" = \"status --json\" ] || exit 1\n"
          "echo '{\"Self\":{\"DNSName\":\"pc.tail1.ts.net.\",\"TailscaleIPs\":[\"100.64.0.1\"]}}'\n"
          "exit 3\n");
  env_set("PATH", dir_.file("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(tailscale_self_name(), "pc.tail1.ts.net");
}

TEST_F(FakeTailscale, MissingProgramGivesNone) {
  env_set("PATH", dir_.file("nothing-here"));
  EXPECT_EQ(tailscale_self_name(), std::nullopt);
}

TEST_F(FakeTailscale, OneInTheWorkingFolderNeverRuns) {
  install(dir_.path(), "touch ran\necho '{\"Self\":{\"DNSName\":\"evil\"}}'\n");
  test::ScopedChdir cd(dir_.path());
  // The working folder appears in three spellings: as a dot, by its full path and with a closing
  // "/.". Each has to be recognised, since skipping only the dot would still find the script.
  env_set("PATH", std::string(".:") + dir_.path() + ":" + dir_.path() + "/.:/usr/bin:/bin");
  EXPECT_EQ(tailscale_self_name(), std::nullopt);
  // The marker file tells a program that was not started from one that ran and had its answer
  // thrown away.
  EXPECT_FALSE(file_exists(dir_.file("ran")));
}

TEST_F(FakeTailscale, HangingProgramGivesNoneAndIsGone) {
  ::mkdir(dir_.file("bin").c_str(), 0755);
  // The shell writes its own process number and exec then puts sleep in its place under the same
  // number, so the file names the process that hangs.
  install(dir_.file("bin"), "echo $$ > \"" + dir_.file("pid") + "\"\nexec sleep 60\n");
  env_set("PATH", dir_.file("bin") + ":/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tailscale_self_name(), std::nullopt);
  // The call gives up after a time limit; the bound of 4.9 s shows that it really waited and did
  // not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  const int pid = std::stoi(test::read_text(dir_.file("pid")));
  // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
  // yet waited for would still be found, so the ESRCH below means it was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(DashboardLink, Forms) {
  const std::string k = "0f3a9c2e7b1d4a6f8e5c3b2a1d0e9f87";
  // A full ts.net name gives an https link without the port, while localhost, an address or a
  // short name gives http with it. An IPv6 address is put in brackets so that its colons are not
  // taken for the one before the port.
  EXPECT_EQ(dashboard_link(std::nullopt, 8787, k), "http://localhost:8787/?k=" + k);
  EXPECT_EQ(dashboard_link("100.64.0.1", 8787, k), "http://100.64.0.1:8787/?k=" + k);
  EXPECT_EQ(dashboard_link("mypc", 8080, k), "http://mypc:8080/?k=" + k);
  EXPECT_EQ(dashboard_link("pc.tail1.ts.net", 8787, k), "https://pc.tail1.ts.net/?k=" + k);
  EXPECT_EQ(dashboard_link("fd7a:115c::1", 8787, k), "http://[fd7a:115c::1]:8787/?k=" + k);
  EXPECT_EQ(dashboard_link(std::nullopt, 8787, k, "/fleet"), "http://localhost:8787/fleet?k=" + k);
  EXPECT_EQ(dashboard_link("pc.tail1.ts.net", 8787, k, "/fleet"),
            "https://pc.tail1.ts.net/fleet?k=" + k);
}

TEST(DashboardPort, Setting) {
  test::EnvGuard env({"ZORV_PELKAT_PORT"});
  // Blanks around the number, one plus sign and leading zeros are accepted, and 0 is a valid
  // value. Anything else that is no number from 0 to 65535 falls back to 8787 instead of being cut
  // down: 65536 does not wrap round to 0, and a number of twenty digits does not overflow into a
  // valid port.
  const std::vector<std::pair<std::optional<std::string>, uint16_t>> cases = {
      {std::nullopt, 8787},
      {"", 8787},
      {"9000", 9000},
      {" +9000 ", 9000},
      {"0", 0},
      {"65535", 65535},
      {"65536", 8787},
      {"70000", 8787},
      {"-1", 8787},
      {"+", 8787},
      {"++9000", 8787},
      {"9 000", 8787},
      {"0009000", 9000},
      {"99999999999999999999", 8787},
  };
  for (const auto& [value, want] : cases) {
    if (value)
      env_set("ZORV_PELKAT_PORT", *value);
    else
      env_unset("ZORV_PELKAT_PORT");
    EXPECT_EQ(dashboard_port_setting(), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace zorv

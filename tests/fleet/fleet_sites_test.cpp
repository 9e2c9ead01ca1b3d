// The fleet site file's check, the address rule, the text cleaners and the site-key lookup.
#include "fleet/fleet_sites.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/envfile.hpp"
#include "platform/crypto.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

// Checks the rules of the fleet site file in-process: which entries are used, how addresses and
// names are cleaned, and where a site's key is found. remote() writes one site and file_of() wraps
// entries into a whole file, so a case shows just what matters to it; validate_fleet_file() then
// gives back the usable sites and the messages, and both are compared. The values go in unescaped,
// so they must not hold quotes or backslashes. Doubled braces in the format text come out as
// single ones.
std::string remote(std::string_view id, std::string_view url, std::string_view key) {
  return fmt::format(R"({{"id":"{}","url":"{}","key_setting":"{}"}})", id, url, key);
}

// Each element is raw JSON and is joined as it stands, so a test can pass something that is not an
// object, such as a bare string.
std::string file_of(const std::vector<std::string>& elements) {
  std::string joined;
  for (const auto& e : elements) joined += (joined.empty() ? "" : ",") + e;
  return fmt::format(R"({{"v":1,"sites":[{}]}})", joined);
}

// ids lists the sites that are kept and messages the problems, both in file order and complete, so
// a message too many fails the case as well.
struct FileCase {
  std::string text;
  std::vector<std::string> ids;
  std::vector<std::string> messages;
};

// Problems with the file as a whole leave no sites and a single message; problems with one entry
// skip that entry and the rest are still read. When two entries clash over an id, an address or a
// key setting, the first one keeps it.
TEST(FleetFileCheck, TableOfFiles) {
  const std::string bad_url_tail =
      ": \"url\" must be the site's Tailscale Serve address, https://<name>.ts.net (optional "
      ":port, nothing after it) - skipped";
  const std::vector<FileCase> cases = {
      {"not json",
       {},
       {"zorv_fleet.json is not valid JSON - no fleet sites are polled until it is fixed"}},
      {R"({"v":1.0,"sites":[]})",
       {},
       {"zorv_fleet.json has an unknown version (\"v\" must be 1) - no fleet sites are polled"}},
      {R"({"v":"1","sites":[]})",
       {},
       {"zorv_fleet.json has an unknown version (\"v\" must be 1) - no fleet sites are polled"}},
      {R"({"v":2,"sites":[]})",
       {},
       {"zorv_fleet.json has an unknown version (\"v\" must be 1) - no fleet sites are polled"}},
      {R"([1,2])", {}, {"zorv_fleet.json has no \"sites\" list - no fleet sites are polled"}},
      {R"({"sites":[{"id":"hq","self":true}]})", {"hq"}, {}},
      {file_of({R"({"id":"North","url":"https://n.x.ts.net","key_setting":"ZORV_FLEET_N_KEY"})",
                R"("bare")"}),
       {},
       {"fleet site #1: \"id\" must be 1-24 of a-z, 0-9 and - - skipped",
        "fleet site #2: not an object - skipped"}},
      {file_of({remote("a", "https://a.x.ts.net", "ZORV_FLEET_A_KEY"),
                remote("a", "https://b.x.ts.net", "ZORV_FLEET_B_KEY")}),
       {"a"},
       {"fleet site \"a\": the same id is used twice - the second one is skipped"}},
      {file_of({R"({"id":"s1","self":true,"url":null})",
                R"({"id":"s2","self":true,"key_setting":"X"})", R"({"id":"s3","self":"yes"})",
                R"({"id":"s4","self":true})", R"({"id":"s5","self":true})"}),
       {"s4"},
       {"fleet site \"s1\": a \"self\" site reads this PC's own PELKAT and needs no url or "
        "key_setting - skipped",
        "fleet site \"s2\": a \"self\" site reads this PC's own PELKAT and needs no url or "
        "key_setting - skipped",
        "fleet site \"s3\": \"self\" must be true or false - skipped",
        "fleet site \"s5\": only one site can be \"self\" - skipped"}},
      {file_of({remote("a", "https://A.X.ts.net", "ZORV_FLEET_A_KEY"),
                remote("b", "https://a.x.ts.net/", "ZORV_FLEET_B_KEY"),
                remote("c", "https://c.x.ts.net", "ZORV_FLEET_A_KEY")}),
       {"a"},
       {"fleet site \"b\": the same address is listed twice - skipped",
        "fleet site \"c\": ZORV_FLEET_A_KEY is already used by another site; each site needs its "
        "own key - skipped"}},
      {file_of({remote("a", "http://a.x.ts.net", "ZORV_FLEET_A_KEY")}),
       {},
       {"fleet site \"a\"" + bad_url_tail}},
      {file_of({remote("a", "https://a.x.ts.net", "ZORV_FLEET_A_B_KEY"),
                remote("b", "https://b.x.ts.net", "ZORV_FLEET_b_KEY"),
                remote("c", "https://c.x.ts.net", "ZORV_FLEET__KEY"),
                remote("d", "https://d.x.ts.net", "ZORV_FLEET_ABCDEFGHIJKLMNOPQRSTUVWXY_KEY")}),
       {},
       {"fleet site \"a\": \"key_setting\" must look like ZORV_FLEET_<NAME>_KEY (A-Z, 0-9) - "
        "skipped",
        "fleet site \"b\": \"key_setting\" must look like ZORV_FLEET_<NAME>_KEY (A-Z, 0-9) - "
        "skipped",
        "fleet site \"c\": \"key_setting\" must look like ZORV_FLEET_<NAME>_KEY (A-Z, 0-9) - "
        "skipped",
        "fleet site \"d\": \"key_setting\" must look like ZORV_FLEET_<NAME>_KEY (A-Z, 0-9) - "
        "skipped"}},
  };
  for (const auto& c : cases) {
    const FleetFile f = validate_fleet_file(c.text);
    std::vector<std::string> ids;
    for (const auto& s : f.sites) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(f.messages, c.messages) << c.text;
  }
}

// A key given twice is the operator's choice twice over: the file is damaged, read as neither.
TEST(FleetFileCheck, AKeyGivenTwiceIsDamaged) {
  const FleetFile f = validate_fleet_file(R"({"v":1,"sites":[],"sites":[]})");
  EXPECT_TRUE(f.sites.empty());
  EXPECT_EQ(f.messages, (std::vector<std::string>{
                            "zorv_fleet.json holds the key \"sites\" twice - no fleet sites are "
                            "polled until it is fixed"}));
  // The same damage is worded for an edit here: this parser speaks of nothing being changed, while
  // the check above speaks of polling.
  const auto doc = parse_fleet_document(R"({"v":1,"sites":[],"v":1})");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(),
            "zorv_fleet.json holds the key \"v\" twice - fix or move it first (nothing was "
            "changed)");
}

TEST(FleetFileCheck, SeventySitesKeepSixtyFourAndNameEachOfTheRest) {
  std::vector<std::string> elements;
  // Counting starts at 1, so s65 is the first site past the limit.
  for (int i = 1; i <= 70; ++i)
    elements.push_back(remote(fmt::format("s{}", i), fmt::format("https://s{}.x.ts.net", i),
                              fmt::format("ZORV_FLEET_S{}_KEY", i)));
  const FleetFile f = validate_fleet_file(file_of(elements));
  ASSERT_EQ(f.sites.size(), 64u);
  // 70 minus 64 leaves six messages, one for each of s65 to s70, in order.
  ASSERT_EQ(f.messages.size(), 6u);
  EXPECT_EQ(f.messages[0], "fleet site \"s65\": more than 64 sites - only the first 64 are used");
  EXPECT_EQ(f.messages[5], "fleet site \"s70\": more than 64 sites - only the first 64 are used");
}

TEST(FleetFileCheck, NamesAreCleanedAndAddressesNormalised) {
  // The first name has nothing left once its control characters and blanks are gone, so the id
  // takes its place. The second is cut from 50 letters to 40. In the address the outer blanks and
  // the slash go, the host becomes lower case and 00443 becomes 443; a port that was written out
  // stays, even the usual one for https.
  const FleetFile f = validate_fleet_file(file_of(
      {R"({"id":"a","name":"\u0001 \u0007 ","url":" https://A.Tail.TS.NET:00443/ ","key_setting":"ZORV_FLEET_A_KEY"})",
       fmt::format(
           R"({{"id":"b","name":"{}","url":"https://b.x.ts.net","key_setting":"ZORV_FLEET_B_KEY"}})",
           std::string(50, 'n'))}));
  ASSERT_EQ(f.sites.size(), 2u) << (f.messages.empty() ? "" : f.messages[0]);
  EXPECT_EQ(f.sites[0].name, "a");
  EXPECT_EQ(f.sites[0].url, "https://a.tail.ts.net:443");
  EXPECT_EQ(f.sites[1].name, std::string(40, 'n'));
}

TEST(FleetAddress, Rule) {
  // The scheme must be lower case while the host may be in any case. At least one name is needed
  // before ts.net, and one trailing slash is allowed but not two. A port runs from 1 to 65535 in
  // at most five digits: 0080 becomes 80, but 000443 is refused although its value would fit.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://n.x.ts.net", "https://n.x.ts.net"},
      {"https://N.X.TS.NET/", "https://n.x.ts.net"},
      {"https://n.x.ts.net:0080", "https://n.x.ts.net:80"},
      {"https://n.x.ts.net:65535", "https://n.x.ts.net:65535"},
      {"HTTPS://n.x.ts.net", std::nullopt},
      {"http://n.x.ts.net", std::nullopt},
      {"https://ts.net", std::nullopt},
      {"https://x.ts.net", "https://x.ts.net"},
      {"https://n.x.ts.net/path", std::nullopt},
      {"https://n.x.ts.net?q=1", std::nullopt},
      {"https://u@n.x.ts.net", std::nullopt},
      {"https://n.x.ts.net:0", std::nullopt},
      {"https://n.x.ts.net:65536", std::nullopt},
      {"https://n.x.ts.net:000443", std::nullopt},
      {"https://n%2e.x.ts.net", std::nullopt},
      {"https://n.x.ts.net//", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://-n.x.ts.net", std::nullopt},
      {"https://n.x.example.net", std::nullopt},
      {"https://n..ts.net", std::nullopt},
      {"https://n\xc3\xa9.x.ts.net", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_site_url(in), want) << in;
}

TEST(FleetText, Cleaners) {
  // The two bytes c2 85 are one control character, U+0085, so it is removed like the 01 byte; the
  // space inside the name stays.
  EXPECT_EQ(clean_site_name("  Farm\x01 A\xc2\x85 ", 40), "Farm A");
  // The limit counts characters, not bytes: three two-byte letters cut to 2 leave four bytes and
  // no half letter.
  EXPECT_EQ(clean_site_name("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // Text with nothing left after cleaning becomes null, as does a value that is not text. Longer
  // text is cut to 200.
  EXPECT_EQ(clean_text_value(Json(" \x02 ")), Json(nullptr));
  EXPECT_EQ(clean_text_value(Json(5)), Json(nullptr));
  EXPECT_EQ(clean_text_value(Json(std::string(250, 'x'))), Json(std::string(200, 'x')));
}

// env_ is built before SetUp changes the variables, and as the later member it is destroyed before
// dir_, so HOME is dealt with while its folder still exists.
class SiteKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("HOME", dir_.path());
    // A value left in the environment would win over the settings text in the tests that read a
    // file.
    env_unset("ZORV_FLEET_NORTH_KEY");
  }
  test::TempDir dir_;
  test::EnvGuard env_{{"HOME", "ZORV_FLEET_NORTH_KEY", "ZORV_FLEET"}};
};

TEST_F(SiteKeys, SettingsTextLines) {
  // Blanks and quotes around a value are removed and a commented line does not count. The first
  // line for the setting decides even when it is empty, so "later1234" is not used. A credential,
  // or a sealed value that cannot be opened, gives no key; the stored text must not be sent to a
  // site as if it were one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ZORV_FLEET_NORTH_KEY = \"abc123456\"\n", "abc123456"},
      {"# ZORV_FLEET_NORTH_KEY=abc123456\n", std::nullopt},
      {"ZORV_FLEET_NORTH_KEY=\nZORV_FLEET_NORTH_KEY=later1234\n", std::nullopt},
      {"OTHER=1\r\nZORV_FLEET_NORTH_KEY=first123\r\nZORV_FLEET_NORTH_KEY=second12\r\n", "first123"},
      {"ZORV_FLEET_NORTH_KEY=cred:fleet\n", std::nullopt},
      {"ZORV_FLEET_NORTH_KEY=dpapi:abc\n", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(site_key_from_settings_text(text, "ZORV_FLEET_NORTH_KEY"), want) << text;
  EXPECT_TRUE(
      has_service_credential("X=1\nZORV_FLEET_NORTH_KEY=\"cred:fleet\"\n", "ZORV_FLEET_NORTH_KEY"));
  // Without the colon, "cred" is an ordinary value.
  EXPECT_FALSE(has_service_credential("ZORV_FLEET_NORTH_KEY=cred\n", "ZORV_FLEET_NORTH_KEY"));
}

TEST_F(SiteKeys, SealedLinesOpenOnlyUnderThisAccountsKey) {
  const auto blob = seal_secret_text("zpk_sealed_key_1");
  ASSERT_TRUE(blob);
  const std::string text = "ZORV_FLEET_NORTH_KEY=dpapi:" + hex_encode(*blob) + "\n";
  EXPECT_EQ(site_key_from_settings_text(text, "ZORV_FLEET_NORTH_KEY"), "zpk_sealed_key_1");
  test::TempDir other;
  // The seal key belongs to HOME. With HOME in a new folder the same line no longer opens, and the
  // result is no key, not an error.
  env_set("HOME", other.path());
  EXPECT_EQ(site_key_from_settings_text(text, "ZORV_FLEET_NORTH_KEY"), std::nullopt);
}

TEST_F(SiteKeys, EnvironmentFirstUnlessSealedAndTheFileIsBounded) {
  const std::string path = dir_.file("zorv.env");
  EXPECT_EQ(read_site_key("ZORV_FLEET_NORTH_KEY", path), std::nullopt);  // no file
  test::write_text(path, "ZORV_FLEET_NORTH_KEY=fromfile1\n");
  EXPECT_EQ(read_site_key("ZORV_FLEET_NORTH_KEY", path), "fromfile1");
  // A sealed value in the environment is passed over and the file is asked instead, while the
  // plain one further down is trimmed and wins over the file.
  env_set("ZORV_FLEET_NORTH_KEY", "dpapi:00");
  EXPECT_EQ(read_site_key("ZORV_FLEET_NORTH_KEY", path), "fromfile1");
  env_set("ZORV_FLEET_NORTH_KEY", " fromenv1 ");
  EXPECT_EQ(read_site_key("ZORV_FLEET_NORTH_KEY", path), "fromenv1");
  env_unset("ZORV_FLEET_NORTH_KEY");
  // The key stands in the first line, but the comment makes the file larger than 1,048,576 bytes,
  // and then the whole file is refused instead of being read in part.
  test::write_text(path, "ZORV_FLEET_NORTH_KEY=fromfile1\n#" + std::string(1048576, 'x') + "\n");
  EXPECT_EQ(read_site_key("ZORV_FLEET_NORTH_KEY", path), std::nullopt);
}

TEST_F(SiteKeys, FleetSwitch) {
  // fleet_enabled looks for the site file in the current folder, so the test moves there.
  test::ScopedChdir cd(dir_.path());
  env_unset("ZORV_FLEET");
  EXPECT_FALSE(fleet_enabled());
  // The file only has to exist; this one holds no sites.
  test::write_text(dir_.file("zorv_fleet.json"), "{}");
  EXPECT_TRUE(fleet_enabled());
  // With the file in place, just a value of 0, blanks trimmed, switches the fleet off. "00" and
  // "off" leave it on.
  for (const auto& [value, on] :
       std::vector<std::pair<std::string, bool>>{{" 0 ", false}, {"00", true}, {"off", true}}) {
    env_set("ZORV_FLEET", value);
    EXPECT_EQ(fleet_enabled(), on) << value;
  }
}

TEST_F(SiteKeys, SitesWithoutKeyAreNamed) {
  const FleetFile f = validate_fleet_file(
      file_of({R"({"id":"hq","self":true})",
               remote("north", "https://north.x.ts.net", "ZORV_FLEET_NORTH_KEY")}));
  // There is no zorv.env in the folder, so north has no key and is named. hq is a self site, which
  // needs none, so one line is expected.
  const auto lines = fleet_sites_without_key(f.sites, dir_.file("zorv.env"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "fleet site \"north\": no usable key - ZORV_FLEET_NORTH_KEY is not set in zorv.env (or "
            "was sealed under another Linux account): put the key made at that site there (zorv "
            "--fleet add stores it for you)");
}

}  // namespace
}  // namespace zorv

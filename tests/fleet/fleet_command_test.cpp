// The --fleet command: its texts and exit codes, the files it writes and the key it never shows.
// The built program runs each case in a folder of its own with HOME (and so the seal key) there.
#include "fleet/fleet_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "core/envfile.hpp"
#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::run_zorv;
using test::write_text;

// Runs the built program's --fleet command in a folder of its own for each test and compares exit
// code, output and the files left behind. A test plants zorv_fleet.json or zorv.env with
// write_text, calls fleet() with the command's words and any text for its prompt, then reads the
// files back. Between two commands of one test the state lives in those files, so the order of the
// calls matters, as in add, list, remove. The plain TEST cases call the functions behind the
// command directly, without starting the program.
class FleetRun : public ::testing::Test {
 protected:
  // The leading "--fleet" is added here, so {"list"} runs as zorv --fleet list. The default empty
  // input is a case of its own: a prompt then gets no key at all.
  test::RunResult fleet(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), "--fleet");
    return run_zorv(words, dir_.path(), {}, std::chrono::seconds(60), "zorv", input);
  }
  std::string file(std::string_view name) { return dir_.file(name); }
  // stat follows links, so a link whose target is gone counts as not there.
  bool exists(std::string_view name) {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0;
  }
  test::TempDir dir_;
};

TEST_F(FleetRun, UsageAndKeysOnTheCommandLine) {
  // No command, an add without its address and an unknown command all end in the usage text. Only
  // its beginning is compared because the text goes on after it.
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"add", "n1"}, {"frob"}}) {
    const auto r = fleet(words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.starts_with(
        "PELKAT Fleet: one ZORV shows every site's PELKAT on one phone screen.\n\n  zorv --fleet "
        "add <id> https://"))
        << r.out;
  }
  // With a usable fleet file in place, the refusal below can only come from the key on the command
  // line.
  write_text(file("zorv_fleet.json"), R"({"v":1,"sites":[{"id":"hq","self":true}]})");
  // A key is caught both as an option, even on a command that takes none, and as a spare word
  // after a complete add.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"list", "--key=abc"}, {"add", "n1", "https://n1.x.ts.net", "zpk_abcdefgh"}}) {
    const auto r = fleet(words);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out,
              "A site key is never given on the command line (it would stay in your shell "
              "history). Run the command without it and paste the key when asked.\n");
  }
}

TEST_F(FleetRun, ListAndTestWithoutAFile) {
  // A missing file is a normal start for list, which exits with 0, but it leaves test with no site
  // to ask, which is a failure.
  auto r = fleet({"list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "No fleet yet (zorv_fleet.json not found). Add a site with: zorv --fleet add <id> "
            "https://farm-a.tailnet-name.ts.net\n");
  r = fleet({"test", "hq"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "No fleet yet (zorv_fleet.json not found).\n");
}

TEST_F(FleetRun, TestAsksOneSite) {
  // Of these five, "bad" has a plain http address and is dropped by the file check; the last part
  // of the test asks for it by name.
  write_text(
      file("zorv_fleet.json"),
      R"({"v":1,"sites":[{"id":"hq","self":true},)"
      R"({"id":"n1","url":"https://n1.tailnet-name.ts.net","key_setting":"ZORV_FLEET_N1_KEY"},)"
      R"({"id":"n2","url":"https://n2.tailnet-name.ts.net","key_setting":"ZORV_FLEET_N2_KEY"},)"
      R"({"id":"n3","url":"https://n3.tailnet-name.ts.net","key_setting":"ZORV_FLEET_N3_KEY"},)"
      R"({"id":"bad","url":"http://bad.tailnet-name.ts.net"}]})");
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    int code;
    std::string out;
  };
  const std::string no_key =
      "\"n1\": no key set - add it with zorv --fleet remove n1 then zorv --fleet add.\n";
  // The first case shows that a word after the id is ignored. For n1, a sealed value that does not
  // open counts as no key, while a plain one gets as far as the connection. n2's value is a
  // credential, so it has a text of its own instead of "no key set". n3 shows that a key found
  // only in zorv.env is used.
  const std::vector<Case> cases = {
      {{"test", "hq", "extra"},
       {},
       0,
       "\"hq\" is this PC: the fleet reads its snapshot from memory while ZORV runs. Nothing to "
       "test over the network.\n"},
      {{"test", "n1"}, {}, 1, no_key},
      {{"test", "n1"}, {{"ZORV_FLEET_N1_KEY", "dpapi:00"}}, 1, no_key},
      {{"test", "n1"},
       {{"ZORV_FLEET_N1_KEY", "site-key-1"}},
       1,
       "\"n1\": unreachable - could not connect\n"},
      {{"test", "n2"},
       {},
       1,
       "\"n2\": its key is encrypted (a systemd credential only the ZORV service can open), so "
       "this command can't test it. Open PELKAT Fleet to see the site, or: sudo journalctl -u "
       "zorv -n 50\n"},
      {{"test", "n3"}, {}, 1, "\"n3\": unreachable - could not connect\n"},
  };
  for (const auto& c : cases) {
    // n3's key only in zorv.env, n2's a service credential, n1's nowhere.
    write_text(file("zorv.env"), "ZORV_FLEET_N2_KEY=cred:zorv-n2\nZORV_FLEET_N3_KEY=site-key-3\n");
    auto words = c.words;
    words.insert(words.begin(), "--fleet");
    // This calls run_zorv directly because fleet() passes no extra environment, and these cases
    // need their own.
    const auto r = run_zorv(words, dir_.path(), c.env);
    EXPECT_EQ(r.exit_code, c.code) << c.words[1];
    EXPECT_EQ(r.out, c.out) << c.words[1];
    // Both plain keys, site-key-1 and site-key-3, begin with this text, so one search covers them.
    EXPECT_EQ(r.out.find("site-key"), std::string::npos);
  }
  auto r = fleet({"test"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.starts_with("PELKAT Fleet: one ZORV")) << r.out;
  // A site the file check skipped is refused like an unknown one, but the problem found in the
  // file follows, so the operator sees why.
  r = fleet({"test", "bad"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("There is no usable site \"bad\" in zorv_fleet.json.\n  ! "))
      << r.out;
  r = fleet({"test", "zz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("There is no usable site \"zz\" in zorv_fleet.json.\n")) << r.out;
}

TEST(FleetTestReport, LinesForEachOutcome) {
  // The present moment is a fixed number, so the ages in the table are exact to the second.
  const int64_t now = 1'767'225'600;
  struct Case {
    // There are three layers: an empty optional means that no fetch took place, an unexpected
    // value is a failed fetch, and a Json is an answer whose content still has to be judged.
    std::optional<std::expected<Json, PollFailure>> outcome;
    int code;
    std::string line;
  };
  // A ts given as text is the wrong shape, 121 seconds ahead is a wrong clock and 181 seconds old
  // is frozen, while 150 seconds old still passes. The control character is dropped from the
  // version before printing, and a missing version or mode becomes a question mark without failing
  // the test. In the failure lines the first word is the state and the second part the reason, as
  // in key_rejected and "key rejected".
  const std::vector<Case> cases = {
      {std::nullopt, 1, "\"s\": could not start the connection\n"},
      {std::expected<Json, PollFailure>(std::unexpected(poll_failure("key rejected"))), 1,
       "\"s\": key_rejected - key rejected\n"},
      {Json{{"ts", "1"}}, 1, "\"s\": error - wrong shape\n"},
      {Json{{"ts", now + 121}}, 1, "\"s\": error - site clock is wrong\n"},
      {Json{{"ts", now - 181}}, 1,
       "\"s\": site_frozen - it answers, but ZORV on this PC is not updating\n"},
      {Json{{"ts", now - 150}, {"version", "1.10.2\u0007"}, {"mode", "LIVE"}}, 0,
       "\"s\": ok - ZORV 1.10.2, mode LIVE\n"},
      {Json{{"ts", now}}, 0, "\"s\": ok - ZORV ?, mode ?\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(fleet_test_report("s", c.outcome, now, 30, out), c.code) << c.line;
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST_F(FleetRun, SelfOnceNeverPromptsAgain) {
  // The word self is accepted in any case, here as SELF.
  auto r = fleet({"add", "hq", "SELF", "--name", "HQ (this PC)"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "Added \"hq\" (this PC) to the fleet.\n");
  // The whole file is compared, so the indent, the order of the keys and the final newline are
  // fixed too. A self site gets neither an address nor a key setting.
  EXPECT_EQ(read_text(file("zorv_fleet.json")),
            "{\n  \"sites\": [\n    {\n      \"id\": \"hq\",\n      \"name\": \"HQ (this PC)\",\n"
            "      \"self\": true\n    }\n  ],\n  \"v\": 1\n}\n");
  const std::string before = read_text(file("zorv_fleet.json"));
  // A key line is waiting on the input, but the exact output below holds no prompt: the second
  // self is refused before a key is asked for.
  r = fleet({"add", "hq2", "self"}, "zpk_never_read_1\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "Site \"hq2\" was not added:\n  fleet site \"hq2\": only one site can be \"self\" - "
            "skipped\n");
  EXPECT_EQ(read_text(file("zorv_fleet.json")), before);
  // A self site has no key to store, so no settings file is made.
  EXPECT_FALSE(exists("zorv.env"));
}

TEST_F(FleetRun, RefusalsChangeNothing) {
  // The message counts the site by position because an id that breaks the rule is not used to name
  // it.
  auto r = fleet({"add", "North", "https://north.x.ts.net"}, "zpk_abcdefgh\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out,
            "Site \"North\" was not added:\n  fleet site #1: \"id\" must be 1-24 of a-z, 0-9 and "
            "- - skipped\n");
  r = fleet({"add", "n1", "http://n1.x.ts.net"}, "zpk_abcdefgh\n");
  EXPECT_EQ(r.exit_code, 2);
  // The address is checked before the prompt, so nobody is asked to paste a key for a site that
  // will be refused.
  EXPECT_EQ(r.out.find("Paste"), std::string::npos) << r.out;
  // Here the address is good, so the prompt does appear and only the end of the output is
  // compared. "abc" is refused as too short; the shortest key accepted has 8 characters.
  r = fleet({"add", "n1", "https://n1.x.ts.net"}, "abc\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.ends_with(
      "That doesn't look like a PELKAT key (one line, no spaces) - nothing was changed.\n"))
      << r.out;
  r = fleet({"add", "n1", "https://n1.x.ts.net"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.ends_with("nothing was changed.\n")) << r.out;
  // The key is checked before the first write, so none of the four refusals leaves a file behind.
  EXPECT_FALSE(exists("zorv_fleet.json"));
  EXPECT_FALSE(exists("zorv.env"));
}

TEST_F(FleetRun, AStoredKeyIsSealedInOneLineAndNeverShown) {
  const std::string key = "zpk_SecretFleetKey_4711";
  // Two old lines hold the same setting, with unrelated lines around them. The new line must take
  // the place of the first, the second must go, and DRY_RUN and the note must stay where they are.
  write_text(file("zorv.env"),
             "DRY_RUN=1\nZORV_FLEET_N1_KEY=old-one-1\n# note\nZORV_FLEET_N1_KEY=old-two-2\n");
  // The address is stored in its normal form: the capital N and the trailing slash are gone from
  // the message below.
  auto r = fleet({"add", "n1", "https://N1.x.ts.net/", "--name", "North one"}, key + "\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Added \"n1\" (https://n1.x.ts.net) to the fleet.\n"), std::string::npos);
  EXPECT_NE(r.out.find("The key is stored as ZORV_FLEET_N1_KEY in zorv.env."), std::string::npos);
  const std::string env = read_text(file("zorv.env"));
  const auto first = env.find("ZORV_FLEET_N1_KEY=dpapi:");
  ASSERT_NE(first, std::string::npos) << env;
  // Searching from one past the first match finds a second line if one is left. With two, a later
  // remove or lookup would depend on which line it met.
  EXPECT_EQ(env.find("ZORV_FLEET_N1_KEY", first + 1), std::string::npos) << env;
  EXPECT_TRUE(env.starts_with("DRY_RUN=1\nZORV_FLEET_N1_KEY=dpapi:")) << env;
  EXPECT_TRUE(env.ends_with("\n# note\n")) << env;
  struct stat st {};
  ASSERT_EQ(::stat(file("zorv.env").c_str(), &st), 0);
  // The mask leaves just the permission bits. The file existed before the command ran, so add has
  // to set owner-only access on an existing file as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = fleet({"list"});
  EXPECT_EQ(r.exit_code, 0);
  // The columns are 24, 40 and 48 wide, and the last one names the setting and says that it is
  // set, without its value.
  EXPECT_EQ(r.out, fmt::format("{:<24}  {:<40}  {:<48}  key\n{:<24}  {:<40}  {:<48}  {}\n", "ID",
                               "NAME", "ADDRESS", "n1", "North one", "https://n1.x.ts.net",
                               "ZORV_FLEET_N1_KEY (set)"));
  for (const char* name : {"zorv_fleet.json", "zorv.env"})
    EXPECT_EQ(read_text(file(name)).find(key), std::string::npos) << name;

  r = fleet({"remove", "n1"});
  EXPECT_EQ(r.exit_code, 0);
  // Removing the site takes its key line out of zorv.env as well and leaves the other lines
  // untouched.
  EXPECT_EQ(read_text(file("zorv.env")), "DRY_RUN=1\n# note\n");
  r = fleet({"remove", "n1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "There is no site \"n1\" in the fleet.\n");
}

TEST_F(FleetRun, AnUnusableSealKeyStoresTheLinePrivatelyWithANote) {
  // A seal key of the wrong size cannot be used, so the line is stored as pasted.
  ASSERT_EQ(::mkdir(file(".zorv").c_str(), 0700), 0);
  // HOME is the test's folder, so this is the seal key the program finds. Five bytes is not a
  // usable size.
  write_text(file(".zorv/seal.key"), "short");
  ::chmod(file(".zorv/seal.key").c_str(), 0600);
  auto r = fleet({"add", "n1", "https://n1.x.ts.net"}, "plainkey99\n");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(read_text(file("zorv.env")), "ZORV_FLEET_N1_KEY=plainkey99\n");
  EXPECT_NE(r.out.find("Note: this Linux build could not seal the key, so it is stored unsealed "
                       "in zorv.env (only this account can read the file).\n"),
            std::string::npos)
      << r.out;
  // "plainkey99" passes the rule for pasted keys, so the missing zpk_ prefix brings a note and not
  // a refusal.
  EXPECT_NE(r.out.find("Note: this is not a named key (zpk_...)"), std::string::npos);
}

TEST_F(FleetRun, ListNamesKeyStatesAndProblems) {
  // This file has no "v", which is accepted. n1 has no line in zorv.env, n2 has a credential, and
  // the last entry breaks the id rule.
  write_text(file("zorv_fleet.json"),
             R"({"sites":[{"id":"hq","self":true},
                {"id":"n1","url":"https://n1.x.ts.net","key_setting":"ZORV_FLEET_N1_KEY"},
                {"id":"n2","url":"https://n2.x.ts.net","key_setting":"ZORV_FLEET_N2_KEY"},
                {"id":"Bad"}]})");
  write_text(file("zorv.env"), "ZORV_FLEET_N2_KEY=cred:fleet-n2\n");
  const auto r = fleet({"ls"});
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = test::lines_of(r.out);
  // One header, three sites and one problem make five lines. A bad entry does not stop the good
  // ones from being listed or change the exit code.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  // Without a name the id is shown in its place, and a self site has a dash for its key.
  EXPECT_EQ(lines[1], fmt::format("{:<24}  {:<40}  {:<48}  -", "hq", "hq", "this PC"));
  EXPECT_TRUE(lines[2].ends_with("  ZORV_FLEET_N1_KEY (NOT SET)")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("  ZORV_FLEET_N2_KEY (sealed: only the ZORV service can open it)"))
      << lines[3];
  // The number is the position in the file's list, with the good entries counted too.
  EXPECT_EQ(lines[4], "  ! fleet site #4: \"id\" must be 1-24 of a-z, 0-9 and - - skipped");
}

TEST(FleetSettingsLines, ReplaceAndDrop) {
  // The first K line is replaced where it stands, the later "K = y" is dropped although it has
  // spaces, and the commented #K stays. Carriage returns go, and the last line gains its missing
  // newline.
  EXPECT_EQ(replace_settings_line("A=1\r\nK=x\r\n#K=c\nK = y\nB=2", "K", std::string("K=new")),
            "A=1\nK=new\n#K=c\nB=2\n");
  // A setting that is not there yet is added at the end.
  EXPECT_EQ(replace_settings_line("A=1\n", "K", std::string("K=new")), "A=1\nK=new\n");
  EXPECT_EQ(replace_settings_line("", "K", std::string("K=new")), "K=new\n");
  // Without a replacement, every line of the setting is dropped, not just the first.
  EXPECT_EQ(replace_settings_line("K=1\nA=1\nK=2\n", "K", std::nullopt), "A=1\n");
}

TEST(FleetPastedKey, Rule) {
  // Blanks and the carriage return that a paste can bring along are trimmed before the rule is
  // applied.
  EXPECT_EQ(check_pasted_key("  zpk_abcdefgh \r"), "zpk_abcdefgh");
  // Seven characters are too few and 257 too many. An inner space, the signs = " # ' and
  // backslash, and letters outside ASCII are refused at any length.
  for (const std::string& bad : std::vector<std::string>{
           "", "1234567", "abc defgh", "abcdefg=h", "abcdefg\"h", "abcd#efgh", "abcd'efgh",
           "abcd\\efgh", std::string(257, 'a'), "abcdefgh\xc3\xa9"})
    EXPECT_EQ(check_pasted_key(bad), std::nullopt) << bad;
  EXPECT_TRUE(check_pasted_key(std::string(256, 'a')));
}

// Each command says what is wrong with a fleet file it cannot use, and changes nothing.
TEST_F(FleetRun, EachCommandSaysWhatIsWrongWithADamagedFleetFile) {
  const std::string kNotJson =
      "  ! zorv_fleet.json is not valid JSON - no fleet sites are polled until it is fixed\n";
  const std::string kHeader = fmt::format("{:<24}  {:<40}  {:<48}  key\n", "ID", "NAME", "ADDRESS");
  const std::string kNoEdit =
      "zorv_fleet.json is not valid JSON - fix or move it first (nothing "
      "was changed)\n";
  // Builds the four expected results in the order of the commands below. The two that read say how
  // to go on; the two that edit say that nothing was changed.
  const auto unreadable = [](const std::string& why) {
    return std::vector<std::pair<int, std::string>>{
        {1, "zorv_fleet.json can't be read: " + why + " - fix it or move it away\n"},
        {1, "zorv_fleet.json can't be read: " + why + " - fix it or move it away\n"},
        {1, "zorv_fleet.json can't be read: " + why + " (nothing was changed)\n"},
        {1, "zorv_fleet.json can't be read: " + why + " (nothing was changed)\n"}};
  };
  // With a readable file that is not JSON, list still prints its header and exits with 0, unlike
  // the unreadable cases above, where it fails.
  const std::vector<std::pair<int, std::string>> not_json = {
      {0, kHeader + kNotJson},
      {1, "There is no usable site \"hq\" in zorv_fleet.json.\n" + kNotJson},
      {1, kNoEdit},
      {1, kNoEdit}};
  // A link may be read through but not written through, so in the "link" case list works while add
  // and remove are refused.
  const std::string kLinkRefused =
      "could not write ./zorv_fleet.json: it is a symbolic link, which ZORV does not write "
      "through\n";
  const std::string kGood =
      R"({"v":1,"sites":[{"id":"old","name":"Old","url":"https://old.tailnet-name.ts.net",)"
      R"("key_setting":"ZORV_FLEET_OLD_KEY"}]})";
  const std::string fleet_file = file("zorv_fleet.json");
  struct Case {
    const char* name;
    std::function<void()> make;
    // list, test hq, add hq self, remove old: exit code and whole output
    std::vector<std::pair<int, std::string>> want;
  };
  // A fifo without a writer would block a plain open for reading, so the program has to look at
  // the kind of file first; the timed_out check below would show a hang.
  const std::vector<Case> cases = {
      {"garbage", [&] { write_text(fleet_file, "\xff\xfe garbage \x01"); }, not_json},
      {"empty", [&] { write_text(fleet_file, ""); }, not_json},
      {"NaN", [&] { write_text(fleet_file, "NaN"); }, not_json},
      {"folder", [&] { ASSERT_EQ(::mkdir(fleet_file.c_str(), 0700), 0); },
       unreadable("it is not a regular file")},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(fleet_file.c_str(), 0600), 0); },
       unreadable("it is not a regular file")},
      {"dangling link", [&] { ASSERT_EQ(::symlink("gone.json", fleet_file.c_str()), 0); },
       unreadable("it is a symbolic link to a file that is not there")},
      {"link",
       [&] {
         write_text(file("real.json"), kGood);
         ASSERT_EQ(::symlink("real.json", fleet_file.c_str()), 0);
       },
       {{0, ""},
        {1, "There is no usable site \"hq\" in zorv_fleet.json.\n"},
        {1, kLinkRefused},
        {1, kLinkRefused}}},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"test", "hq"}, {"add", "hq", "self"}, {"remove", "old"}};
  for (const auto& c : cases) {
    for (size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}: {}", c.name, commands[i][0]));
      // remove_all clears a folder as well as a file, and for a link it removes the link itself
      // and not its target.
      std::filesystem::remove_all(fleet_file);
      c.make();
      // Only a regular file is read here, since reading the fifo would block the test itself. For
      // the other kinds the content counts as empty, before and after.
      const std::string before =
          ::access(fleet_file.c_str(), F_OK) == 0 && std::filesystem::is_regular_file(fleet_file)
              ? read_text(fleet_file)
              : "";
      const auto r = fleet(commands[i]);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, c.want[i].first) << r.out;
      // An empty expected text stands for the one case where the whole output is not compared:
      // list through the link has to show the old site's address.
      if (c.want[i].second.empty())
        EXPECT_NE(r.out.find("https://old.tailnet-name.ts.net"), std::string::npos) << r.out;
      else
        EXPECT_EQ(r.out, c.want[i].second);
      // is_regular_file follows links, so in the "link" case this reads real.json and shows that
      // its content was not changed through the link.
      EXPECT_EQ(std::filesystem::is_regular_file(fleet_file) ? read_text(fleet_file) : "", before);
    }
  }
}

}  // namespace
}  // namespace zorv

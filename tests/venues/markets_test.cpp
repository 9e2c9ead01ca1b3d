#include "venues/markets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::write_text;
using M = MarketMode;
using Modes = std::map<std::string, MarketMode>;

const std::string kFile(kMarketsFile);

Modes defaults() {
  return {{"nicehash", M::Live}, {"braiins", M::Off}, {"mrr", M::Off},    {"clore", M::Off},
          {"vast", M::Off},      {"octa", M::Off},    {"salad", M::Watch}};
}

Modes all_watch() {
  Modes m;
  for (auto name : kMarketNames) m[std::string(name)] = M::Watch;
  return m;
}

Modes defaults_with(const Modes& over) {
  Modes m = defaults();
  for (const auto& [k, v] : over) m[k] = v;
  return m;
}

// Sets the file's last-write time, so tests never depend on the clock's granularity.
void set_mtime(const std::string& path, int64_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

const std::string kDefaultFile =
    "{\n"
    "  \"_help\": \"off | watch | live per market. ZORV applies changes within 2 seconds. Edit "
    "with: zorv --market <name> <mode>\",\n"
    "  \"braiins\": \"off\",\n"
    "  \"clore\": \"off\",\n"
    "  \"mrr\": \"off\",\n"
    "  \"nicehash\": \"live\",\n"
    "  \"octa\": \"off\",\n"
    "  \"salad\": \"watch\",\n"
    "  \"vast\": \"off\"\n"
    "}";

TEST(MarketModeWords, Parse) {
  const struct {
    std::string text;
    std::optional<MarketMode> want;
  } cases[] = {
      {"0", M::Off},          {"off", M::Off},
      {"disable", M::Off},    {"disabled", M::Off},
      {"dry", M::Watch},      {"watch", M::Watch},
      {"shadow", M::Watch},   {"watch-only", M::Watch},
      {"1", M::Live},         {"on", M::Live},
      {"live", M::Live},      {"trade", M::Live},
      {"LIVE", M::Live},      {"Watch-Only", M::Watch},
      {"  oFF\t", M::Off},    {"\u00a0live\u2003", M::Live},
      {"\n1\r\n", M::Live},   {"yes", std::nullopt},
      {"", std::nullopt},     {"   ", std::nullopt},
      {"of f", std::nullopt}, {"lives", std::nullopt},
      {"01", std::nullopt},   {"\u00c9live", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_market_mode(c.text), c.want) << "'" << c.text << "'";
}

TEST(MarketModeWords, WordsAndLookup) {
  EXPECT_EQ(market_mode_word(M::Off), "off");
  EXPECT_EQ(market_mode_word(M::Watch), "watch");
  EXPECT_EQ(market_mode_word(M::Live), "live");
  MarketModes m;
  m.modes["clore"] = M::Live;
  EXPECT_EQ(m.mode_of("clore"), M::Live);
  EXPECT_EQ(m.mode_of("nicehash"), M::Off);
  EXPECT_EQ(m.mode_of("nowhere"), M::Off);
  EXPECT_EQ(default_market_modes().modes, defaults());
  EXPECT_FALSE(default_market_modes().file_modified);
}

// Fixed file name in the working folder: each test runs in its own folder.
class MarketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    cwd_ = std::make_unique<test::ScopedChdir>(dir_->path());
  }
  void TearDown() override {
    cwd_.reset();
    dir_.reset();
  }
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(MarketFileTest, NoFileGivesDefaults) {
  const MarketModes m = load_market_modes();
  EXPECT_EQ(m.modes, defaults());
  EXPECT_FALSE(m.file_modified);
}

TEST_F(MarketFileTest, LoadTable) {
  const struct {
    const char* name;
    std::string text;
    Modes want;
    std::string damaged;  // what is wrong with a file there but unreadable: every market watch
  } cases[] = {
      {"clore in capitals with a blank brings vast to watch", R"({"clore": "LIVE "})",
       defaults_with({{"clore", M::Live}, {"vast", M::Watch}})},
      {"clore watch brings vast to watch", R"({"clore": "shadow"})",
       defaults_with({{"clore", M::Watch}, {"vast", M::Watch}})},
      {"vast present stays off", R"({"clore": "watch", "vast": "off"})",
       defaults_with({{"clore", M::Watch}})},
      {"clore off leaves vast", R"({"clore": "off"})", defaults()},
      {"invalid vast word counts as absent", R"({"clore": "live", "vast": "maybe"})",
       defaults_with({{"clore", M::Live}, {"vast", M::Watch}})},
      {"number instead of a word keeps the default", R"({"salad": 1, "nicehash": true})",
       defaults()},
      {"demo's compact form",
       R"({"nicehash":"watch","braiins":"live","mrr":"watch","clore":"off","vast":"live"})",
       defaults_with(
           {{"nicehash", M::Watch}, {"braiins", M::Live}, {"mrr", M::Watch}, {"vast", M::Live}})},
      {"unknown members and _help are ignored",
       R"({"_help": "live", "kraken": "live", "Octa": "live", "octa": " Dry "})",
       defaults_with({{"octa", M::Watch}})},
      {"refused words keep defaults", R"({"nicehash": "yes", "salad": ""})", defaults()},
      {"not an object", R"(["nicehash", "off"])", all_watch(),
       "zorv_markets.json is not a JSON object"},
      {"not JSON", R"({"nicehash": "off")", all_watch(), "zorv_markets.json is not valid JSON"},
      {"empty file", "", all_watch(), "zorv_markets.json is not valid JSON"},
      {"NaN", "NaN", all_watch(), "zorv_markets.json is not valid JSON"},
      {"not text", "{\"nicehash\": \"off\xff\"}", all_watch(),
       "zorv_markets.json is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    write_text(kFile, c.text);
    const MarketModes m = load_market_modes();
    EXPECT_EQ(m.modes, c.want) << c.name;
    EXPECT_EQ(m.damaged.value_or(""), c.damaged) << c.name;
    EXPECT_EQ(m.file_modified, file_mtime_ns(kFile)) << c.name;
    EXPECT_TRUE(m.file_modified) << c.name;
  }
}

// Whatever stands in the file's place, every market runs in watch and the fault is named.
TEST_F(MarketFileTest, AnythingButAReadableFileRunsEveryMarketInWatch) {
  const struct {
    const char* name;
    std::function<void()> make;
    std::string damaged;
  } cases[] = {
      {"folder", [] { ASSERT_EQ(::mkdir(kFile.c_str(), 0700), 0); },
       "zorv_markets.json is not a regular file"},
      {"fifo", [] { ASSERT_EQ(::mkfifo(kFile.c_str(), 0600), 0); },
       "zorv_markets.json is not a regular file"},
      {"dangling link", [] { ASSERT_EQ(::symlink("gone", kFile.c_str()), 0); },
       "zorv_markets.json is a symbolic link to a file that is not there"},
      {"oversized",
       [] {
         write_text(kFile, "");
         ASSERT_EQ(::truncate(kFile.c_str(), (8 << 20) + 1), 0);
       },
       "zorv_markets.json is larger than 8 MiB, more than ZORV reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    MarketModes m = load_market_modes();
    EXPECT_EQ(m.modes, all_watch());
    EXPECT_EQ(m.damaged.value_or(""), c.damaged);
    EXPECT_EQ(market_file_warning(m),
              c.damaged +
                  " - every market runs in watch (nothing is bought, rented or changed) until it "
                  "reads again: fix it, or delete it for the defaults");
    // Taken away, the defaults come back at the next poll.
    std::filesystem::remove_all(kFile);
    const std::vector<MarketModeChange> want = {
        {"nicehash", M::Watch, M::Live}, {"braiins", M::Watch, M::Off}, {"mrr", M::Watch, M::Off},
        {"clore", M::Watch, M::Off},     {"vast", M::Watch, M::Off},    {"octa", M::Watch, M::Off}};
    EXPECT_EQ(poll_market_modes(m), want);
    EXPECT_FALSE(m.damaged);
  }
}

TEST_F(MarketFileTest, WriteFormAndReadBack) {
  ASSERT_TRUE(write_market_modes(default_market_modes()));
  EXPECT_EQ(read_text(kFile), kDefaultFile);

  MarketModes m = default_market_modes();
  m.modes["clore"] = M::Live;
  m.modes["vast"] = M::Off;
  ASSERT_TRUE(write_market_modes(m));
  EXPECT_EQ(load_market_modes().modes, m.modes);

  // A longer file is replaced whole, not overwritten at the front.
  write_text(kFile, std::string(4096, ' ') + "{}");
  ASSERT_TRUE(write_market_modes(default_market_modes()));
  EXPECT_EQ(read_text(kFile), kDefaultFile);

  MarketModes empty;
  EXPECT_EQ(market_modes_file_text(empty),
            "{\n  \"_help\": \"off | watch | live per market. ZORV applies changes within 2 "
            "seconds. Edit with: zorv --market <name> <mode>\"\n}");
}

TEST_F(MarketFileTest, WriteErrorIsReported) {
  ASSERT_EQ(::mkdir(kFile.c_str(), 0755), 0);
  auto r = write_market_modes(default_market_modes());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("it is not a regular file"), std::string::npos) << r.error();
}

TEST_F(MarketFileTest, PollNoticesCreationOnly) {
  MarketModes m = load_market_modes();
  EXPECT_TRUE(poll_market_modes(m).empty());
  EXPECT_TRUE(poll_market_modes(m).empty());

  write_text(kFile, R"({"nicehash": "watch", "braiins": "live"})");
  set_mtime(kFile, 1700000000);
  const std::vector<MarketModeChange> want = {{"nicehash", M::Live, M::Watch},
                                              {"braiins", M::Off, M::Live}};
  EXPECT_EQ(poll_market_modes(m), want);
  EXPECT_EQ(m.modes, defaults_with({{"nicehash", M::Watch}, {"braiins", M::Live}}));
  EXPECT_EQ(m.file_modified, std::optional<int64_t>(1700000000LL * 1000000000LL));
  EXPECT_TRUE(poll_market_modes(m).empty());
}

TEST_F(MarketFileTest, PollEditWithRestoredTimeIsNotNoticed) {
  write_text(kFile, R"({"mrr": "live"})");
  set_mtime(kFile, 1700000000);
  MarketModes m = load_market_modes();
  write_text(kFile, R"({"mrr": "off", "octa": "live"})");
  set_mtime(kFile, 1700000000);
  EXPECT_TRUE(poll_market_modes(m).empty());
  EXPECT_EQ(m.mode_of("mrr"), M::Live);

  set_mtime(kFile, 1700000001);
  const std::vector<MarketModeChange> want = {{"mrr", M::Live, M::Off}, {"octa", M::Off, M::Live}};
  EXPECT_EQ(poll_market_modes(m), want);
}

TEST_F(MarketFileTest, PollDeletedFileBringsBackDefaults) {
  write_text(kFile, R"({"nicehash": "live", "braiins": "watch", "clore": "live", "salad": "off"})");
  MarketModes m = load_market_modes();
  ASSERT_TRUE(remove_file(kFile));
  const std::vector<MarketModeChange> want = {{"braiins", M::Watch, M::Off},
                                              {"clore", M::Live, M::Off},
                                              {"vast", M::Watch, M::Off},
                                              {"salad", M::Off, M::Watch}};
  EXPECT_EQ(poll_market_modes(m), want);
  EXPECT_EQ(m.modes, defaults());
  EXPECT_FALSE(m.file_modified);
  EXPECT_TRUE(poll_market_modes(m).empty());
}

TEST_F(MarketFileTest, PollOfADamagedFileRunsEveryMarketInWatchUntilItReadsAgain) {
  write_text(kFile, R"({"braiins": "watch", "clore": "live"})");
  set_mtime(kFile, 1700000000);
  MarketModes m = load_market_modes();
  // clore was live: nothing is more live than watch while the file cannot say otherwise.
  const std::vector<MarketModeChange> to_watch = {{"nicehash", M::Live, M::Watch},
                                                  {"mrr", M::Off, M::Watch},
                                                  {"clore", M::Live, M::Watch},
                                                  {"octa", M::Off, M::Watch}};
  bool first = true;
  for (const char* text : {"", R"({"braiins": "off")", "[1]", "{\"mrr\": \"live\xff\"}"}) {
    SCOPED_TRACE(text);
    const MarketModes before = m;
    write_text(kFile, text);
    set_mtime(kFile, 1700000100);
    EXPECT_EQ(poll_market_modes(m), first ? to_watch : std::vector<MarketModeChange>{});
    EXPECT_EQ(m.modes, all_watch());
    EXPECT_TRUE(m.damaged);
    // Warned when first found and when what is wrong changes; not again every poll.
    EXPECT_EQ(market_file_warning_due(before, m), before.damaged != m.damaged);
    const MarketModes again = m;
    EXPECT_TRUE(poll_market_modes(m).empty());
    EXPECT_FALSE(market_file_warning_due(again, m));
    first = false;
  }
  // Set right with the same time stamp: a damaged file is read every poll, so it is read.
  write_text(kFile, R"({"braiins": "off", "clore": "live"})");
  set_mtime(kFile, 1700000100);
  const std::vector<MarketModeChange> want = {{"nicehash", M::Watch, M::Live},
                                              {"braiins", M::Watch, M::Off},
                                              {"mrr", M::Watch, M::Off},
                                              {"clore", M::Watch, M::Live},
                                              {"octa", M::Watch, M::Off}};
  EXPECT_EQ(poll_market_modes(m), want);
  EXPECT_FALSE(m.damaged);
  EXPECT_TRUE(poll_market_modes(m).empty());
}

TEST_F(MarketFileTest, CommandExitCodes) {
  struct Case {
    Args args;
    int code;
  };
  const Case cases[] = {
      {{"zorv", "--market"}, 0},
      {{"zorv", "--market", "mrr", "watch"}, 0},
      {{"zorv", "--market", "nicehash", "off"}, 0},
      {{"zorv", "--market", "foo", "live"}, 2},
      {{"zorv", "--market", "mrr"}, 2},
      {{"zorv", "--market", "mrr", "maybe"}, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_market_command(c.args).exit_code, c.code) << c.args.back();
  remove_file(kFile);
  ASSERT_EQ(::mkdir(kFile.c_str(), 0755), 0);
  EXPECT_EQ(run_market_command({"zorv", "--market", "mrr", "live"}).exit_code, 2);
}

TEST_F(MarketFileTest, PollAbsentNamesCountAsOff) {
  write_text(kFile, "{}");
  MarketModes m;  // an engine record that never held the names
  m.file_modified = 1;
  const std::vector<MarketModeChange> want = {{"nicehash", M::Off, M::Live},
                                              {"salad", M::Off, M::Watch}};
  EXPECT_EQ(poll_market_modes(m), want);
}

const std::string kListing =
    "Markets (zorv --market <name> <off|watch|live>):\n"
    "  nicehash  live\n"
    "  braiins   off\n"
    "  mrr       off\n"
    "  clore     off\n"
    "  vast      off\n"
    "  octa      off\n"
    "  salad     watch\n";

const std::string kUnknown =
    "unknown market '{}'. Markets: nicehash, braiins, mrr, clore, vast, octa, salad";
const std::string kUsage =
    "usage: zorv --market <nicehash|braiins|mrr|clore|vast|octa|salad> <off|watch|live>";
const std::string kNicehashOff =
    "nicehash -> watch. NiceHash can't be switched fully off: ZORV keeps reading it (it prices "
    "every other market) and leaves your NiceHash orders exactly as they are.";

std::string unknown(const std::string& name) {
  std::string s = kUnknown;
  return s.replace(s.find("{}"), 2, name);
}

TEST_F(MarketFileTest, CommandTable) {
  const struct {
    Args args;
    std::string want_text;
    std::optional<Modes> want_file;  // none: the file is not written
  } cases[] = {
      {{"zorv", "--market"}, kListing, std::nullopt},
      {{"zorv", "x", "--market"}, kListing, std::nullopt},
      {{"zorv", "--market", "CLORE", "watch"},
       "clore -> watch. A running ZORV picks this up within 2 seconds.",
       defaults_with({{"clore", M::Watch}})},
      {{"zorv", "--market", "octa", " On ", "extra", "args"},
       "octa -> live. A running ZORV picks this up within 2 seconds.",
       defaults_with({{"octa", M::Live}})},
      {{"zorv", "--market", "nicehash", "off"},
       kNicehashOff,
       defaults_with({{"nicehash", M::Watch}})},
      {{"zorv", "--market", "nicehash", "disabled"},
       kNicehashOff,
       defaults_with({{"nicehash", M::Watch}})},
      {{"zorv", "--market", "nicehash", "watch"},
       "nicehash -> watch. A running ZORV picks this up within 2 seconds.",
       defaults_with({{"nicehash", M::Watch}})},
      {{"zorv", "--market", "salad", "0"},
       "salad -> off. A running ZORV picks this up within 2 seconds.",
       defaults_with({{"salad", M::Off}})},
      {{"zorv", "--market", "Kraken", "live"}, unknown("kraken"), std::nullopt},
      {{"zorv", "--market", "KRAKEN"}, unknown("kraken"), std::nullopt},
      {{"zorv", "--market", "vast"}, kUsage, std::nullopt},
      {{"zorv", "--market", "vast", "yes"}, kUsage, std::nullopt},
      {{"zorv", "--market", "vast", ""}, kUsage, std::nullopt},
      {{"zorv", "--market", "mrr", "live", "--market", "mrr", "off"},
       "mrr -> live. A running ZORV picks this up within 2 seconds.",
       defaults_with({{"mrr", M::Live}})},
  };
  for (const auto& c : cases) {
    remove_file(kFile);
    EXPECT_EQ(market_command(c.args), c.want_text) << c.args.back();
    if (c.want_file) {
      EXPECT_EQ(load_market_modes().modes, *c.want_file) << c.args.back();
    } else {
      EXPECT_FALSE(file_exists(kFile)) << c.args.back();
    }
  }
}

TEST_F(MarketFileTest, CommandCloreLive) {
  const std::string text = market_command({"zorv", "--market", "clore", "live"});
  EXPECT_TRUE(text.starts_with("clore -> live. A running ZORV picks this up within 2 seconds."))
      << text;
  EXPECT_TRUE(
      text.ends_with("It rents new servers only with ZORV_CLORE_AUTORENT=1, a Kryptex "
                     "pool and your Hive OS rig settings in zorv.env."))
      << text;
  EXPECT_NE(text.find("DRY_RUN=0"), std::string::npos) << text;
  // The command writes all seven names, so vast stays at its off.
  EXPECT_EQ(load_market_modes().modes, defaults_with({{"clore", M::Live}}));
}

TEST_F(MarketFileTest, CommandNormalisesHandEditedFile) {
  write_text(kFile, R"({"kraken": "live", "braiins": " TRADE", "octa": 7, "mrr": "dry"})");
  EXPECT_EQ(market_command({"zorv", "--market"}),
            "Markets (zorv --market <name> <off|watch|live>):\n"
            "  nicehash  live\n"
            "  braiins   live\n"
            "  mrr       watch\n"
            "  clore     off\n"
            "  vast      off\n"
            "  octa      off\n"
            "  salad     watch\n");
  ASSERT_EQ(market_command({"zorv", "--market", "salad", "off"}),
            "salad -> off. A running ZORV picks this up within 2 seconds.");
  EXPECT_EQ(read_text(kFile),
            "{\n"
            "  \"_help\": \"off | watch | live per market. ZORV applies changes within 2 seconds. "
            "Edit with: zorv --market <name> <mode>\",\n"
            "  \"braiins\": \"live\",\n"
            "  \"clore\": \"off\",\n"
            "  \"mrr\": \"watch\",\n"
            "  \"nicehash\": \"live\",\n"
            "  \"octa\": \"off\",\n"
            "  \"salad\": \"off\",\n"
            "  \"vast\": \"off\"\n"
            "}");
}

TEST_F(MarketFileTest, CommandWriteError) {
  // A folder in the side file's place: the file reads, the write fails.
  ASSERT_EQ(::mkdir((kFile + ".tmp").c_str(), 0755), 0);
  for (const char* mode : {"live", "off"}) {
    const std::string name = std::string(mode) == "off" ? "nicehash" : "braiins";
    const std::string text = market_command({"zorv", "--market", name, mode});
    EXPECT_TRUE(text.starts_with("could not write zorv_markets.json: ")) << text;
    EXPECT_NE(text.find("os error"), std::string::npos) << text;
  }
}

// The built program, run in a folder of its own.
TEST(MarketBinary, ListSetAndAlias) {
  test::TempDir dir;
  const std::map<std::string, std::string> env = {{"ZORV_PELKAT", "0"}};
  for (const char* option : {"--market", "--markets"}) {
    auto r = test::run_zorv({option}, dir.path(), env);
    EXPECT_EQ(r.exit_code, 0) << option << r.err;
    EXPECT_EQ(r.out, kListing + "\n") << option;
    EXPECT_TRUE(r.out.find("\n  nicehash  live\n") != std::string::npos) << option;
  }
  EXPECT_FALSE(file_exists(dir.file("zorv_markets.json")));

  auto set = test::run_zorv({"--market", "clore", "LIVE"}, dir.path(), env);
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(set.out.starts_with("clore -> live. A running ZORV picks this up within 2 seconds."))
      << set.out;
  EXPECT_TRUE(set.out.ends_with("zorv.env.\n")) << set.out;
  const std::string written = read_text(dir.file("zorv_markets.json"));
  EXPECT_NE(written.find("\"clore\": \"live\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"vast\": \"off\""), std::string::npos) << written;

  auto alias = test::run_zorv({"--markets", "vast", "off"}, dir.path(), env);
  EXPECT_EQ(alias.exit_code, 0) << alias.err;
  EXPECT_EQ(alias.out, "vast -> off. A running ZORV picks this up within 2 seconds.\n");

  auto bad = test::run_zorv({"--market", "foo", "live"}, dir.path(), env);
  EXPECT_EQ(bad.exit_code, 2) << bad.err;
  EXPECT_EQ(bad.out,
            "unknown market 'foo'. Markets: nicehash, braiins, mrr, clore, vast, octa, salad\n");
  auto usage = test::run_zorv({"--market", "vast", "maybe"}, dir.path(), env);
  EXPECT_EQ(usage.exit_code, 2) << usage.err;
  EXPECT_EQ(usage.out, kUsage + "\n");
}

}  // namespace
}  // namespace zorv

// The --pelkat-user command in process: its options, refusals, sub-commands, list and links.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/clock.hpp"
#include "pelkat/pelkat_keys.hpp"
#include "pelkat/pelkat_log.hpp"
#include "pelkat/pelkat_user_command.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsers = "zorv_pelkat_users.json";
constexpr int64_t kNow = 1767225600;  // 2026-01-01 00:00 UTC

const std::string kUsage =
    "Usage:\n"
    "  zorv --pelkat-user add <name> [--role full|rigs|finance] [--sites a,b|*] [--login "
    "ana@example.com] [--device <label>] [--host <name>]\n"
    "  zorv --pelkat-user revoke <name|id>     (a name revokes every device key of that "
    "person)\n"
    "  zorv --pelkat-user rotate <name|id> [--host <name>]\n"
    "  zorv --pelkat-user list\n"
    "\n"
    "Roles: full sees everything, rigs sees TRAVOSKA and farm state only, finance sees money and "
    "rig health (no trading detail).\n"
    "--login ties the key to one Tailscale login: it then works only through Tailscale Serve for "
    "that person.\n"
    "These commands only change zorv_pelkat_users.json; a running ZORV picks the change up within "
    "seconds.";

struct Ran {
  int code;
  std::string out;
};

// Each test in a folder of its own, with no Tailscale on PATH and the simulated clock set.
class UserCommand : public ::testing::Test {
 protected:
  UserCommand()
      : env_({"PATH", "ZORV_PELKAT_PORT", "ZORV_FLEET", "ZORV_PELKAT_SHARED"}), cwd_(dir_.path()) {
    env_set("PATH", dir_.path());
    env_unset("ZORV_PELKAT_PORT");
    env_unset("ZORV_FLEET");
    set_sim_clock_ms(kNow * 1000);
  }
  ~UserCommand() override { set_sim_clock_ms(0); }

  Ran cli(std::vector<std::string> args, bool shared_on = true) {
    Ran r{};
    r.code = user_cli(args, kUsers, {"zorv_pelkat_access.log", "zorv_pelkat_access.jsonl"},
                      shared_on, r.out, 0ms);
    return r;
  }
  std::vector<DashboardUser> users() {
    auto read = read_users_file(kUsers);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::vector<DashboardUser>{};
  }
  std::string file_text() {
    return read_file(kUsers, zorv::kRecordFileMaxBytes).value_or("(none)");
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  test::ScopedChdir cwd_;
};

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The key from a printed link.
std::string key_of(const std::string& out) {
  std::smatch m;
  static const std::regex re(R"(\?k=(zpk_[0-9a-z]{10}_[A-Za-z0-9_-]{43})\n)");
  if (!std::regex_search(out, m, re)) return {};
  return m[1];
}

TEST_F(UserCommand, UsageOptionsAndKeyRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::string key_text =
      "PELKAT keys are made by ZORV only, so each one is long and random. Leave out --key; ZORV "
      "prints the new key once.\n";
  const std::vector<Case> cases = {
      {{}, 2, kUsage + "\n"},
      {{"add", "Bob", "--colour", "red"}, 2, "Unknown option --colour.\n\n" + kUsage + "\n"},
      {{"add", "Bob", "--role"}, 2, "--role needs a value.\n\n" + kUsage + "\n"},
      {{"add", "Bob", "--role", "--sites", "a"}, 2, "--role needs a value.\n\n" + kUsage + "\n"},
      {{"list", "--host"}, 2, "--host needs a value.\n\n" + kUsage + "\n"},
      {{"add", "Bob", "--key", "zpk_abc"}, 2, key_text},
      {{"add", "Bob", "--secret", "--role"}, 2, key_text},
      {{"revoke", "--key", "x", "Bob"}, 2, key_text},
      {{"rotate", "Bob", "--key", "x"}, 2, key_text},
      {{"list", "--secret", "x"}, 2, key_text},
      {{"add", "Bob", "--key"}, 2, key_text},
  };
  // A bad users file is not even read before these refusals.
  test::write_text(kUsers, "not json");
  for (const auto& c : cases) {
    const Ran r = cli(c.args);
    EXPECT_EQ(r.code, c.code) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_EQ(file_text(), "not json");
  // An unknown sub-command is found only after the file is read.
  EXPECT_EQ(cli({"delete", "Bob"}).code, 1);
  ASSERT_TRUE(remove_file(kUsers));
  for (const std::string sub : {"delete", "Add", "LIST"}) {
    const Ran r = cli({sub, "Bob"});
    EXPECT_EQ(r.code, 2) << sub;
    EXPECT_EQ(r.out, kUsage + "\n") << sub;
  }
}

TEST_F(UserCommand, ABadUsersFileStopsEverySubCommand) {
  test::write_text(kUsers, R"({"v":2,"users":[]})");
  for (const std::string sub : {"add", "revoke", "rotate", "list", "other"}) {
    const Ran r = cli({sub, "Bob"});
    EXPECT_EQ(r.code, 1) << sub;
    EXPECT_EQ(r.out,
              "zorv_pelkat_users.json has an unknown version. No named key works until it is "
              "fixed or moved away (the shared key still works). Nothing was changed.\n")
        << sub;
  }
  EXPECT_EQ(file_text(), R"({"v":2,"users":[]})");
}

TEST_F(UserCommand, AddPrintsTheLinkOnceAndStoresOnlyTheHash) {
  const Ran r = cli({"add", "Bob", "--role", "Finance"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::regex shape(
      "Link for Bob \\(finance\\): "
      "http://localhost:8787/\\?k=(zpk_([0-9a-z]{10})_[A-Za-z0-9_-]{43})"
      "\n"
      "This key is not shown again\\. Revoke with: zorv --pelkat-user revoke Bob\n"
      "\\(key id ([0-9a-z]{10})\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
  EXPECT_EQ(m[2], m[3]);
  const auto list = users();
  ASSERT_EQ(list.size(), 1u);
  const DashboardUser& u = list[0];
  EXPECT_EQ(u.id, m[2]);
  EXPECT_EQ(u.name, "Bob");
  EXPECT_EQ(u.role, DashboardRole::kFinance);
  EXPECT_FALSE(u.sites);
  EXPECT_FALSE(u.login);
  EXPECT_FALSE(u.device);
  EXPECT_EQ(u.created, kNow);
  EXPECT_FALSE(u.revoked);
  const auto parsed = parse_dashboard_key(m[1].str());
  EXPECT_EQ(u.hash, dashboard_key_hash(parsed.id, parsed.secret));
  EXPECT_EQ(file_text().find(parsed.secret), std::string::npos);
  EXPECT_EQ(file_mode(kUsers), 0600u);
  // The command made the lock file and removed it again.
  EXPECT_FALSE(file_exists(std::string(kUsers) + ".lock"));
}

TEST_F(UserCommand, AddTakesSitesLoginAndDevice) {
  const Ran r = cli({"add", "Ann", "Lee", "--sites", " home , ,farm-2,home", "--login",
                     "Ann@Example.COM", "--device", "Phone 2", "--role", "tech"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("Link for Ann Lee (Phone 2) (rigs): http://localhost:8787/?k="))
      << r.out;
  EXPECT_NE(r.out.find("Revoke with: zorv --pelkat-user revoke \"Ann Lee\"\n"), std::string::npos);
  const auto list = users();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Ann Lee");
  EXPECT_EQ(list[0].device, "Phone 2");
  EXPECT_EQ(list[0].login, "ann@example.com");
  EXPECT_EQ(list[0].sites, (std::vector<std::string>{"home", "farm-2"}));
}

TEST_F(UserCommand, AddRefusals) {
  const std::string name_rule =
      "A name may use letters, digits, spaces and . _ @ - (1 to 32 characters).\n";
  const std::string owner_rule = "\"owner\" is the name of the shared key. Pick another name.\n";
  const std::string id_rule =
      "That name looks like a key id, which would make revoke ambiguous. Pick another name.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"add"}, name_rule},
      {{"add", "   "}, name_rule},
      {{"add", std::string(33, 'a')}, name_rule},
      {{"add", "Bob!"}, name_rule},
      {{"add", "Jos\xc3\xa9"}, name_rule},
      {{"add", "owner"}, owner_rule},
      {{"add", "Owner"}, owner_rule},
      {{"add", " OWNER "}, owner_rule},
      {{"add", "abcdefghjk"}, id_rule},
      {{"add", "0123456789"}, id_rule},
      {{"add", "Bob", "--role", "admin"}, "--role must be full, rigs or finance.\n"},
      {{"add", "Bob", "--role", ""}, "--role must be full, rigs or finance.\n"},
      {{"add", "Bob", "--sites", ","}, "--sites needs site ids separated by commas, or *.\n"},
      {{"add", "Bob", "--sites", "Home"},
       "\"Home\" is not a site id (lowercase letters, digits and -, up to 24).\n"},
      {{"add", "Bob", "--sites", "a,*"},
       "\"*\" is not a site id (lowercase letters, digits and -, up to 24).\n"},
      {{"add", "Bob", "--sites", std::string(25, 'a')},
       fmt::format("\"{}\" is not a site id (lowercase letters, digits and -, up to 24).\n",
                   std::string(25, 'a'))},
      {{"add", "Bob", "--login", "ann lee@example.com"},
       "--login must be a Tailscale login such as ana@example.com (no spaces, up to 128 "
       "characters).\n"},
      {{"add", "Bob", "--login", std::string(129, 'a')},
       "--login must be a Tailscale login such as ana@example.com (no spaces, up to 128 "
       "characters).\n"},
      {{"add", "Bob", "--device", std::string(25, 'p')},
       "--device may use letters, digits, spaces and . _ @ - (1 to 24 characters).\n"},
      {{"add", "Bob", "--device", " "},
       "--device may use letters, digits, spaces and . _ @ - (1 to 24 characters).\n"},
  };
  for (const auto& c : cases) {
    const Ran r = cli(c.args);
    EXPECT_EQ(r.code, 2) << fmt::format("{}", fmt::join(c.args, "|"));
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, "|"));
  }
  EXPECT_FALSE(file_exists(kUsers));
  // Upper case is outside the key-id alphabet; a star with blanks is all sites.
  const Ran upper = cli({"add", "Abcdefghjk", "--sites", " * "});
  EXPECT_EQ(upper.code, 0) << upper.out;
  EXPECT_FALSE(users().at(0).sites);
  EXPECT_EQ(cli({"add", std::string(32, 'z')}).code, 0);
}

TEST_F(UserCommand, DuplicatesAreRefusedPerDevice) {
  ASSERT_EQ(cli({"add", "Bob"}).code, 0);
  const Ran again = cli({"add", "bob"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.out,
            "bob already has a key. Use rotate for a new key, or --device <label> for another "
            "device.\n");
  EXPECT_EQ(cli({"add", "Bob", "--device", "Laptop"}).code, 0);
  const Ran same_device = cli({"add", "BOB", "--device", "laptop"});
  EXPECT_EQ(same_device.code, 2);
  EXPECT_EQ(same_device.out,
            "BOB already has a key for laptop. Use rotate for a new key, or --device <label> for "
            "another device.\n");
  EXPECT_EQ(users().size(), 2u);
  // Once revoked, the name is free again.
  ASSERT_EQ(cli({"revoke", "Bob"}).code, 0);
  EXPECT_EQ(cli({"add", "Bob"}).code, 0);
  EXPECT_EQ(users().size(), 3u);
}

TEST_F(UserCommand, AFullFileTakesNoMore) {
  std::vector<DashboardUser> many;
  for (size_t i = 0; i < kMaxDashboardUsers; ++i) {
    DashboardUser u;
    u.id = key_id_text(i);
    u.name = fmt::format("user {}", i);
    u.created = kNow;
    many.push_back(u);
  }
  ASSERT_TRUE(write_users_file(kUsers, many));
  const std::string before = file_text();
  const Ran r = cli({"add", "Bob"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "The users file is full (1000 entries).\n");
  EXPECT_EQ(file_text(), before);
}

TEST_F(UserCommand, RevokeByNameAndById) {
  ASSERT_EQ(cli({"add", "Bob", "--device", "phone"}).code, 0);
  ASSERT_EQ(cli({"add", "Bob", "--device", "pc"}).code, 0);
  ASSERT_EQ(cli({"add", "Cy"}).code, 0);
  set_sim_clock_ms((kNow + 60) * 1000);
  const Ran r = cli({"revoke", "  BOB "});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Revoked: Bob (phone), Bob (pc). A running ZORV refuses it within seconds; no restart "
            "needed.\n");
  auto list = users();
  EXPECT_EQ(list[0].revoked, kNow + 60);
  EXPECT_EQ(list[1].revoked, kNow + 60);
  EXPECT_FALSE(list[2].revoked);

  const Ran by_id = cli({"revoke", upper(list[2].id)});
  EXPECT_EQ(by_id.code, 0);
  EXPECT_EQ(by_id.out,
            "Revoked: Cy. A running ZORV refuses it within seconds; no restart needed.\n");
  const std::string before = file_text();
  const Ran twice = cli({"revoke", list[0].id});
  EXPECT_EQ(twice.code, 0);
  EXPECT_EQ(twice.out, "That key was already revoked.\n");
  EXPECT_EQ(file_text(), before);

  for (const std::vector<std::string> args :
       {std::vector<std::string>{"revoke", "Bob"}, {"revoke", "Nobody"}}) {
    const Ran none = cli(args);
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.out,
              fmt::format("No key named \"{}\". See: zorv --pelkat-user list\n", args[1]));
  }
  const Ran blank = cli({"revoke"});
  EXPECT_EQ(blank.code, 2);
  EXPECT_EQ(blank.out, "No key named \"\". See: zorv --pelkat-user list\n");
  EXPECT_EQ(file_text(), before);
}

TEST_F(UserCommand, RotateKeepsTheIdAndSixteenRetiredHashes) {
  const Ran added = cli({"add", "Dee Dee", "--role", "rigs"});
  ASSERT_EQ(added.code, 0);
  const auto first = users().at(0);
  std::vector<Sha256Digest> hashes{first.hash};
  for (int n = 1; n <= 17; ++n) {
    const Ran r = cli({"rotate", n % 2 ? "dee dee" : first.id});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string key = key_of(r.out);
    ASSERT_FALSE(key.empty()) << r.out;
    EXPECT_EQ(r.out, fmt::format("Link for Dee Dee (rigs): http://localhost:8787/?k={}\n"
                                 "This key is not shown again. The old key stops working within "
                                 "seconds. Revoke with: zorv --pelkat-user revoke \"Dee Dee\"\n",
                                 key));
    const auto u = users().at(0);
    EXPECT_EQ(u.id, first.id);
    EXPECT_EQ(key.substr(4, 10), first.id);
    const auto parsed = parse_dashboard_key(key);
    EXPECT_EQ(u.hash, dashboard_key_hash(parsed.id, parsed.secret));
    EXPECT_EQ(u.name, "Dee Dee");
    EXPECT_EQ(u.role, DashboardRole::kRigs);
    EXPECT_EQ(u.created, first.created);
    ASSERT_EQ(u.retired.size(), std::min<size_t>(n, 16)) << n;
    EXPECT_EQ(u.retired.front(), hashes.back());
    hashes.push_back(u.hash);
  }
  // After 17 rotations the first hash is gone and the second is the oldest kept.
  const auto u = users().at(0);
  EXPECT_EQ(u.retired.back(), hashes[1]);
  EXPECT_EQ(std::find(u.retired.begin(), u.retired.end(), hashes[0]), u.retired.end());
}

TEST_F(UserCommand, RotateRefusals) {
  ASSERT_EQ(cli({"add", "Eve", "--device", "a"}).code, 0);
  ASSERT_EQ(cli({"add", "Eve", "--device", "b"}).code, 0);
  ASSERT_EQ(cli({"add", "Fay"}).code, 0);
  const std::string fay = users().at(2).id;
  ASSERT_EQ(cli({"revoke", "Fay"}).code, 0);
  const std::string before = file_text();
  const Ran two = cli({"rotate", "eve"});
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.out,
            "eve has 2 device keys. Rotate one by its id (see zorv --pelkat-user list).\n");
  for (const std::string& target : std::vector<std::string>{"Fay", fay, "Nobody"}) {
    const Ran r = cli({"rotate", target});
    EXPECT_EQ(r.code, 2) << target;
    EXPECT_EQ(r.out,
              fmt::format("No usable key named \"{}\". See: zorv --pelkat-user list\n", target));
  }
  EXPECT_EQ(file_text(), before);
  const Ran one = cli({"rotate", users().at(1).id, "--host", "pc.tail1.ts.net"});
  EXPECT_EQ(one.code, 0);
  EXPECT_TRUE(one.out.starts_with("Link for Eve (b) (full): https://pc.tail1.ts.net/?k=zpk_"))
      << one.out;
}

TEST_F(UserCommand, SharedKeyOffIsSaid) {
  const Ran r = cli({"add", "Gil"}, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(
      r.out.ends_with("The shared key is off (ZORV_PELKAT_SHARED=0): only named keys open "
                      "PELKAT.\n"))
      << r.out;
}

TEST_F(UserCommand, FailedWritesLeaveTheFileAndSayWhatHolds) {
  ASSERT_EQ(cli({"add", "Hal"}).code, 0);
  const std::string before = file_text();
  // A folder in the temporary name's place makes the write fail.
  const std::string tmp = fmt::format("{}.tmp{}", kUsers, ::getpid());
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  const std::string why = "could not write zorv_pelkat_users.json: file exists.";
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  };
  for (const Case& c : std::vector<Case>{{{"add", "Ida"}, " No key was added.\n"},
                                         {{"revoke", "Hal"}, " Nothing was revoked.\n"},
                                         {{"rotate", "Hal"}, " The old key still works.\n"}}) {
    const Ran r = cli(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_EQ(r.out, why + c.tail) << c.args[0];
    EXPECT_EQ(file_text(), before);
  }
  ::rmdir(tmp.c_str());
}

TEST_F(UserCommand, AHeldLockRefusesChangesButNotTheList) {
  ASSERT_EQ(cli({"add", "Jo"}).code, 0);
  const std::string before = file_text();
  const int fd = ::open("zorv_pelkat_users.json.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"add", "Kim"}, {"revoke", "Jo"}, {"rotate", "Jo"}}) {
    const Ran r = cli(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out,
              "Another zorv --pelkat-user is changing zorv_pelkat_users.json; try again. Nothing "
              "was changed.\n")
        << args[0];
  }
  EXPECT_EQ(cli({"list"}).code, 0);
  EXPECT_EQ(file_text(), before);
  ::close(fd);
  EXPECT_EQ(cli({"add", "Kim"}).code, 0);
}

TEST_F(UserCommand, ALinkAtTheLockPathIsNotFollowed) {
  test::write_text("elsewhere", "");
  ASSERT_EQ(::symlink("elsewhere", "zorv_pelkat_users.json.lock"), 0);
  const Ran r = cli({"add", "Lou"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("Could not open zorv_pelkat_users.json.lock: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(". Nothing was changed.\n")) << r.out;
  EXPECT_FALSE(file_exists(kUsers));
}

TEST_F(UserCommand, ListWithoutAFile) {
  const Ran r = cli({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "id          name                      role     sites         login                 "
            "    created           revoked           last seen\n"
            "owner       owner (shared key)        full     *             -                     "
            "    -                 -                 -\n"
            "No named keys yet. Add one with: zorv --pelkat-user add <name> --role rigs\n");
  EXPECT_FALSE(file_exists(kUsers));
  EXPECT_FALSE(file_exists("zorv_pelkat_users.json.lock"));
}

TEST_F(UserCommand, ListShowsEveryEntryWithItsLastUse) {
  ASSERT_EQ(cli({"add", "Mo", "--sites", "a,b", "--login", "mo@example.com"}).code, 0);
  ASSERT_EQ(cli({"add", "Ned", "--device", "phone", "--role", "finance"}).code, 0);
  const auto list = users();
  set_sim_clock_ms((kNow + 3600 + 59) * 1000);
  ASSERT_EQ(cli({"revoke", "Ned"}).code, 0);
  test::write_text("zorv_pelkat_access.log",
                   fmt::format("{{\"ts\":\"2026-01-02T00:00:00+00:00\",\"user\":\"{0}\"}}\r\n"
                               "{{\"ts\":\"2026-01-03T00:00:00+00:00\",\"user\":\"{0}\"}}  \n"
                               "{{\"ts\":\"2026-01-01T00:00:00+00:00\",\"user\":\"{0}\"}}\n"
                               "not json\n"
                               "{{\"ts\":\"2026-01-09T00:00:00+00:00\",\"user\":null}}\n"
                               "{{\"ts\":\"2026-01-09T00:00:00+00:00\",\"user\":\"owner\"}} {{}}\n"
                               "{{\"ts\":\"2026-01-05T00:00:00+00:00\",\"user\":\"owner\"}}",
                               list[0].id));
  test::write_text("zorv_pelkat_access.jsonl",
                   "{\"ts\":\"2026-01-04T00:00:00+00:00\",\"user\":\"owner\"}\n"
                   "{\"ts\":\"2026-01-08T00:00:00+00:00 and far too long\",\"user\":\"owner\"}\n");
  const Ran r = cli({"list"}, false);
  EXPECT_EQ(r.code, 0);
  const std::string row = "{:<10}  {:<24}  {:<7}  {:<12}  {:<24}  {:<16}  {:<16}  {}\n";
  const auto line = [&](auto... cols) { return fmt::format(fmt::runtime(row), cols...); };
  EXPECT_EQ(r.out, line("id", "name", "role", "sites", "login", "created", "revoked", "last seen") +
                       line("owner", "owner (shared key)", "full", "*", "-", "-",
                            "off (ZORV_PELKAT_SHARED=0)", "2026-01-05T00:00:00+00:00") +
                       line(list[0].id, "Mo", "full", "a,b", "mo@example.com", "2026-01-01 00:00",
                            "-", "2026-01-03T00:00:00+00:00") +
                       line(list[1].id, "Ned (phone)", "finance", "*", "-", "2026-01-01 00:00",
                            "2026-01-01 01:00", "-"));
}

TEST(UserCommandParts, LastSeenSkipsAnOversizedLog) {
  test::TempDir dir;
  const std::string big = dir.file("big.log");
  std::string text = "{\"ts\":\"2026-01-01T00:00:00+00:00\",\"user\":\"owner\"}\n";
  text.resize(kAccessLogReadMaxBytes + 1, ' ');
  test::write_text(big, text);
  EXPECT_TRUE(last_seen_by_key({big, dir.file("missing.log")}).empty());
  text.resize(kAccessLogReadMaxBytes);
  test::write_text(big, text);
  EXPECT_EQ(last_seen_by_key({big}).at("owner"), "2026-01-01T00:00:00+00:00");
}

TEST(UserCommandParts, ListTimes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01 00:00"},  {kNow + 59, "2026-01-01 00:00"},
      {-1, "1969-12-31 23:59"}, {253'402'300'799, "9999-12-31 23:59"},
      {253'402'300'800, "?"},   {INT64_MAX, "?"},
      {INT64_MIN, "?"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(format_list_time(t), want) << t;
}

TEST(UserCommandParts, QuoteIfSpaced) {
  EXPECT_EQ(quote_if_spaced("Bob"), "Bob");
  EXPECT_EQ(quote_if_spaced("Ann Lee"), "\"Ann Lee\"");
}

TEST_F(UserCommand, Links) {
  const std::string k = "zpk_0123456789_" + std::string(43, 'A');
  struct Case {
    std::optional<std::string> port;
    std::optional<std::string> host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "http://localhost:8787/?k=" + k},
      {"+9000", std::nullopt, "http://localhost:9000/?k=" + k},
      {" 9000 ", std::nullopt, "http://localhost:9000/?k=" + k},
      {"0", std::nullopt, "http://localhost:0/?k=" + k},
      {"70000", std::nullopt, "http://localhost:8787/?k=" + k},
      {"-1", std::nullopt, "http://localhost:8787/?k=" + k},
      {"9000x", std::nullopt, "http://localhost:8787/?k=" + k},
      {"+9000", "192.168.1.20", "http://192.168.1.20:9000/?k=" + k},
      {"+9000", "mypc", "http://mypc:9000/?k=" + k},
      {"+9000", "pc.tail1.ts.net", "https://pc.tail1.ts.net/?k=" + k},
  };
  for (const auto& c : cases) {
    if (c.port)
      env_set("ZORV_PELKAT_PORT", *c.port);
    else
      env_unset("ZORV_PELKAT_PORT");
    EXPECT_EQ(key_link(c.host, k), c.want) << c.port.value_or("-") << " " << c.host.value_or("-");
  }
  env_unset("ZORV_PELKAT_PORT");
  // The fleet page when the fleet view is on and its file is here.
  test::write_text("zorv_fleet.json", "{}");
  EXPECT_EQ(key_link(std::nullopt, k), "http://localhost:8787/fleet?k=" + k);
  EXPECT_EQ(key_link("pc.tail1.ts.net", k), "https://pc.tail1.ts.net/fleet?k=" + k);
  env_set("ZORV_FLEET", " 0 ");
  EXPECT_EQ(key_link(std::nullopt, k), "http://localhost:8787/?k=" + k);
  env_set("ZORV_FLEET", "1");
  EXPECT_EQ(key_link(std::nullopt, k), "http://localhost:8787/fleet?k=" + k);
}

}  // namespace
}  // namespace zorv

// Black-box: the built zorv's --pelkat-user command, its links, its lock and its secrecy.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>

#include "pelkat/pelkat_keys.hpp"
#include "pelkat/pelkat_users.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::run_zorv;

constexpr const char* kUsers = "zorv_pelkat_users.json";

// A folder of its own whose PATH holds no tailscale unless a test puts one there.
struct Site {
  test::TempDir dir;
  test::TempDir bin;
  std::map<std::string, std::string> env() const {
    return {{"PATH", bin.path() + ":/usr/bin:/bin"}, {"ZORV_SIM_START_MS", "1767225600000"}};
  }
  test::RunResult run(std::vector<std::string> args,
                      std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), "--pelkat-user");
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    return run_zorv(args, dir.path(), vars);
  }
  std::vector<DashboardUser> users() const {
    auto read = read_users_file(dir.file(kUsers));
    EXPECT_TRUE(read) << read.error();
    return read ? *read : std::vector<DashboardUser>{};
  }
  // A stand-in tailscale that prints the status text.
  void tailscale_says(const std::string& status) const {
    const std::string path = bin.file("tailscale");
    test::write_text(path, "#!/bin/sh\ncat <<'EOF'\n" + status + "\nEOF\n");
    ::chmod(path.c_str(), 0755);
  }
};

std::string key_in(const std::string& out) {
  std::smatch m;
  static const std::regex re(R"(\?k=(zpk_[0-9a-z]{10}_[A-Za-z0-9_-]{43})\n)");
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

TEST(PelkatUserRun, AddPrintsTheLinkAndKeepsOnlyTheHash) {
  Site site;
  const auto r = site.run({"add", "Bob", "--role", "finance"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::regex shape(
      "Link for Bob \\(finance\\): http://localhost:8787/\\?k=(.{58})\n"
      "This key is not shown again\\. Revoke with: zorv --pelkat-user revoke Bob\n"
      "\\(key id (.{10})\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
  const std::string key = m[1];
  const auto parsed = parse_dashboard_key(key);
  ASSERT_EQ(parsed.id, m[2].str());

  const std::string text = test::read_text(site.dir.file(kUsers));
  const std::regex hash_member("\"hash\": \"([0-9a-f]{64})\"");
  ASSERT_TRUE(std::regex_search(text, m, hash_member)) << text;
  const Sha256Digest want = dashboard_key_hash(parsed.id, parsed.secret);
  EXPECT_EQ(m[1].str(),
            hex_encode(std::string_view(reinterpret_cast<const char*>(want.data()), want.size())));
  EXPECT_EQ(site.users().at(0).created, 1767225600);
  // The secret half is in no file of the folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site.dir.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::read_text(entry.path().string()).find(parsed.secret), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(file_mode(site.dir.file(kUsers)), 0600u);
  // The command made the lock file and removed it again.
  EXPECT_FALSE(file_exists(site.dir.file("zorv_pelkat_users.json.lock")));
}

// Whatever the outcome, the folder holds no lock file the command made; one that was there
// before stays.
TEST(PelkatUserRun, TheLockFileGoesWithTheCommandThatMadeIt) {
  Site site;
  const std::string lock = site.dir.file("zorv_pelkat_users.json.lock");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"add", "bad/name"},
                                             {"add", "Bob", "--role", "boss"},
                                             {"add", "Bob"},
                                             {"revoke", "Bob"},
                                             {"revoke", "Nobody"},
                                             {"list"}}) {
    const auto r = site.run(args);
    EXPECT_FALSE(file_exists(lock)) << args[0] << " " << args[1] << ": " << r.out;
  }
  test::write_text(lock, "");
  EXPECT_NE(site.run({"add", "bad/name"}).exit_code, 0);
  EXPECT_EQ(site.run({"add", "Cy"}).exit_code, 0);
  EXPECT_TRUE(file_exists(lock));
}

TEST(PelkatUserRun, RefusalsAndTheirCodes) {
  Site site;
  ASSERT_EQ(site.run({"add", "Bob"}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{}, 2, "Usage:"},
      {{"add", "Cy", "--role"}, 2, "--role needs a value."},
      {{"add", "Cy", "--key", "zpk_x"},
       2,
       "PELKAT keys are made by ZORV only, so each one is long and random. Leave out --key; ZORV "
       "prints the new key once."},
      {{"add", "owner"}, 2, "\"owner\" is the name of the shared key. Pick another name."},
      {{"add", "Cy", "--role", "admin"}, 2, "--role must be full, rigs or finance."},
      {{"add", "bob"},
       2,
       "bob already has a key. Use rotate for a new key, or --device <label> for another "
       "device."},
      {{"revoke", "Nobody"}, 2, "No key named \"Nobody\". See: zorv --pelkat-user list"},
      {{"rotate", "Nobody"}, 2, "No usable key named \"Nobody\". See: zorv --pelkat-user list"},
  };
  const std::string before = test::read_text(site.dir.file(kUsers));
  for (const auto& c : cases) {
    const auto r = site.run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line)
        << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_EQ(test::read_text(site.dir.file(kUsers)), before);
  test::write_text(site.dir.file(kUsers), "{");
  const auto bad = site.run({"list"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "zorv_pelkat_users.json is not valid JSON. No named key works until it is fixed or "
            "moved away (the shared key still works). Nothing was changed.\n");
}

TEST(PelkatUserRun, RotateRevokeAndList) {
  Site site;
  const auto added = site.run({"add", "Ann", "Lee", "--device", "phone"});
  ASSERT_EQ(added.exit_code, 0) << added.out;
  const std::string id = site.users().at(0).id;
  const auto rotated = site.run({"rotate", "ann lee"});
  ASSERT_EQ(rotated.exit_code, 0) << rotated.out;
  const std::string key = key_in(rotated.out);
  EXPECT_EQ(key.substr(4, 10), id);
  EXPECT_NE(key, key_in(added.out));
  const auto u = site.users().at(0);
  EXPECT_EQ(u.id, id);
  EXPECT_EQ(u.retired.size(), 1u);
  const auto revoked = site.run({"revoke", "Ann Lee"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.out,
            "Revoked: Ann Lee (phone). A running ZORV refuses it within seconds; no restart "
            "needed.\n");
  const auto list = site.run({"list"}, {{"ZORV_PELKAT_SHARED", " 0 "}});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("off (ZORV_PELKAT_SHARED=0)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(id + "  Ann Lee (phone)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("2026-01-01 00:00  2026-01-01 00:00  -\n"), std::string::npos)
      << list.out;
}

TEST(PelkatUserRun, LinksFollowThePortTheHostAndTailscale) {
  Site site;
  struct Case {
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{}, {{"ZORV_PELKAT_PORT", "+9000"}}, "http://localhost:9000/?k=zpk_"},
      {{"--host", "192.168.1.20"}, {{"ZORV_PELKAT_PORT", "+9000"}}, "http://192.168.1.20:9000/?k="},
      {{"--host", "pc.tail1.ts.net"},
       {{"ZORV_PELKAT_PORT", "+9000"}},
       "https://pc.tail1.ts.net/?k="},
      {{}, {{"ZORV_PELKAT_PORT", "70000"}}, "http://localhost:8787/?k="},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args{"add", fmt::format("user{}", n++)};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto r = site.run(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(": " + c.prefix), std::string::npos) << r.out;
  }
  // With Tailscale there, its name (trailing dot dropped), else its first address.
  site.tailscale_says(R"({"Self":{"DNSName":"pc.tail1.ts.net.","TailscaleIPs":["100.64.0.7"]}})");
  auto r = site.run({"add", "vianame"});
  EXPECT_NE(r.out.find(": https://pc.tail1.ts.net/?k=zpk_"), std::string::npos) << r.out;
  site.tailscale_says(R"({"Self":{"DNSName":"","TailscaleIPs":["100.64.0.7"]}})");
  r = site.run({"add", "viaip"});
  EXPECT_NE(r.out.find(": http://100.64.0.7:8787/?k=zpk_"), std::string::npos) << r.out;
  site.tailscale_says("tailscale is stopped");
  r = site.run({"add", "stopped"});
  EXPECT_NE(r.out.find(": http://localhost:8787/?k=zpk_"), std::string::npos) << r.out;
  // --host wins over Tailscale; the fleet page is the landing page when the fleet file is here.
  test::write_text(site.dir.file("zorv_fleet.json"), "{}");
  r = site.run({"add", "fleetuser", "--host", "mypc"});
  EXPECT_NE(r.out.find(": http://mypc:8787/fleet?k=zpk_"), std::string::npos) << r.out;
}

// Each round an add and a revoke start together; the lock makes both changes stick.
TEST(PelkatUserRun, AnAddRacingARevokeKeepsBoth) {
  Site site;
  for (int round = 0; round < 50; ++round) {
    const std::string old_name = fmt::format("old{}", round);
    const std::string new_name = fmt::format("new{}", round);
    ASSERT_EQ(site.run({"add", old_name}).exit_code, 0);
    auto add = std::async(std::launch::async, [&] { return site.run({"add", new_name}); });
    auto revoke = std::async(std::launch::async, [&] { return site.run({"revoke", old_name}); });
    const auto added = add.get();
    const auto revoked = revoke.get();
    ASSERT_EQ(added.exit_code, 0) << round << added.out;
    ASSERT_EQ(revoked.exit_code, 0) << round << revoked.out;
    const auto list = site.users();
    ASSERT_EQ(list.size(), static_cast<size_t>(2 * round + 2)) << round;
    bool old_revoked = false, new_live = false;
    for (const auto& u : list) {
      if (u.name == old_name) old_revoked = u.revoked.has_value();
      if (u.name == new_name) new_live = !u.revoked;
    }
    ASSERT_TRUE(old_revoked) << round;
    ASSERT_TRUE(new_live) << round;
  }
}

// Another command holding the lock for longer than the wait: nothing is changed.
TEST(PelkatUserRun, ALockHeldPastTheWaitRefuses) {
  Site site;
  ASSERT_EQ(site.run({"add", "Bob"}).exit_code, 0);
  const std::string before = test::read_text(site.dir.file(kUsers));
  const int fd = ::open(site.dir.file("zorv_pelkat_users.json.lock").c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto r = site.run({"revoke", "Bob"});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "Another zorv --pelkat-user is changing zorv_pelkat_users.json; try again. Nothing "
            "was changed.\n");
  EXPECT_EQ(test::read_text(site.dir.file(kUsers)), before);
}

}  // namespace
}  // namespace zorv

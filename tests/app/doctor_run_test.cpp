// Black-box runs of --doctor: verdict lines, the tally and the exit code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/instance_lock.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using Env = std::map<std::string, std::string>;

// The settings of a folder where everything is in order, live on NiceHash.
const char* const kGoodEnv =
    "DRY_RUN=0\nNH_API_KEY=key-1\nNH_API_SECRET=secret-1\nNH_ORG_ID=org-1\n"
    "ZORV_POOL_HOST=pool.example\nZORV_POOL_USER=worker\nZORV_NTFY_TOPIC=topic-1\n";

struct Doctor {
  test::TempDir dir;
  test::RunResult run;

  void env_file(const std::string& text) {
    test::write_text(dir.file("zorv.env"), text);
    chmod(dir.file("zorv.env").c_str(), 0600);
  }
  void go(Env env = {}) {
    env.emplace("ZORV_PELKAT_PORT", std::to_string(test::free_loopback_port()));
    run = test::run_zorv({"--doctor"}, dir.path(), env);
  }
  // The verdict lines of exactly this group (the name is padded to 18 characters).
  std::vector<std::string> lines_of_group(const std::string& group) const {
    std::string key = group;
    if (key.size() < 18) key.resize(18, ' ');
    key += ' ';
    std::vector<std::string> found;
    for (const auto& line : test::lines_of(run.out))
      if (line.size() > 10 && line.compare(10, key.size(), key) == 0) found.push_back(line);
    return found;
  }
  bool has_line(const std::string& line) const {
    for (const auto& l : test::lines_of(run.out))
      if (l == line) return true;
    return false;
  }
};

TEST(DoctorRun, NoEnvFileIsToFixAndEveryStepStillRuns) {
  Doctor d;
  d.go();
  EXPECT_EQ(d.run.exit_code, 1) << d.run.out;
  EXPECT_TRUE(
      d.has_line("  [FIX ]  settings           no zorv.env next to ZORV: copy "
                 "zorv.env.example to zorv.env and fill it in"))
      << d.run.out;
  EXPECT_EQ(d.lines_of_group("audit log").size(), 1u) << d.run.out;
  EXPECT_NE(d.run.out.find(" to fix\n"), std::string::npos);
  EXPECT_EQ(test::lines_of(d.run.out).front(),
            "ZORV 1.10.2 doctor \u00b7 checking this folder's setup (nothing is changed)");
}

TEST(DoctorRun, WarningsAloneExitZero) {
  Doctor d;
  d.env_file(kGoodEnv);
  d.go();
  EXPECT_EQ(d.run.exit_code, 0) << d.run.out;
  EXPECT_EQ(d.run.out.find("[FIX ]"), std::string::npos) << d.run.out;
  EXPECT_TRUE(
      d.has_line("  [ OK ]  trading            DRY_RUN=0: live trading on (inside your "
                 "limits)"))
      << d.run.out;
  EXPECT_TRUE(d.has_line("  [ OK ]  NiceHash           live \u00b7 keys set")) << d.run.out;
  EXPECT_NE(d.run.out.find(" to fix\n"), std::string::npos);
  EXPECT_NE(d.run.out.find(" \u00b7 0 to fix\n"), std::string::npos) << d.run.out;
}

// A stand-in for the sensor program on its fixed address, when that port is free here.
class SensorStandIn {
 public:
  SensorStandIn() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(8085);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        char buf[4096];
        (void)read(c, buf, sizeof buf);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~SensorStandIn() {
    if (fd_ < 0) return;
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  bool up() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DoctorRun, AllRightPrintsOnlyOkLines) {
  SensorStandIn sensor;
  if (!sensor.up()) GTEST_SKIP() << "127.0.0.1:8085 is taken on this machine";
  Doctor d;
  d.env_file(kGoodEnv);
  // The lock held here counts as the running copy, which leaves the port line out.
  auto lock = acquire_instance_lock(d.dir.file("zorv.lock"));
  ASSERT_EQ(lock.outcome, LockOutcome::kLocked);
  d.go();
  EXPECT_EQ(d.run.exit_code, 0) << d.run.out;
  size_t verdicts = 0;
  for (const auto& line : test::lines_of(d.run.out)) {
    if (!line.starts_with("  [")) continue;
    ++verdicts;
    EXPECT_TRUE(line.starts_with("  [ OK ]  ")) << line;
  }
  EXPECT_TRUE(d.has_line(std::to_string(verdicts) + " ok \u00b7 0 warning(s) \u00b7 0 to fix"))
      << d.run.out;
  EXPECT_TRUE(d.has_line("  [ OK ]  ZORV               running from this folder")) << d.run.out;
  EXPECT_TRUE(d.lines_of_group("PELKAT port").empty()) << d.run.out;
}

TEST(DoctorRun, MarketsAndTheirKeys) {
  Doctor d;
  d.env_file(
      "NH_API_KEY=k\nNH_API_SECRET=s\nNH_ORG_ID=\nSALAD_API_KEY=salad\n"
      "ZORV_POOL_HOST=p\nZORV_POOL_USER=u\n");
  test::write_text(d.dir.file("zorv_markets.json"), R"({"braiins":"watch","salad":"watch"})");
  d.go();
  EXPECT_EQ(d.run.exit_code, 1);
  EXPECT_TRUE(
      d.has_line("  [FIX ]  NiceHash           set to live but missing NH_ORG_ID in "
                 "zorv.env: it can't trade until they're added"))
      << d.run.out;
  EXPECT_TRUE(
      d.has_line("  [WARN]  Braiins            watch \u00b7 missing ZORV_BRAIINS_KEY (it "
                 "can only read public prices)"))
      << d.run.out;
  EXPECT_TRUE(
      d.has_line("  [WARN]  SaladCloud         watch \u00b7 missing SALAD_ORGANIZATION, "
                 "SALAD_PROJECT: Salad's prices are not shown until it is added"))
      << d.run.out;
}

TEST(DoctorRun, AlertsAndTrading) {
  struct Case {
    Env env;
    size_t webhook_ok;
    size_t alerts_warn;
  };
  const std::vector<Case> cases = {
      {{{"ZORV_WEBHOOK_URL", "https://hooks.example/x"}}, 1, 0},
      {{}, 0, 1},
  };
  for (const auto& c : cases) {
    Doctor d;
    d.go(c.env);
    EXPECT_EQ(d.lines_of_group("webhook alerts").size(), c.webhook_ok) << d.run.out;
    EXPECT_EQ(d.lines_of_group("alerts").size(), c.alerts_warn) << d.run.out;
    EXPECT_TRUE(d.lines_of_group("phone alerts").empty());
  }
  Doctor spaced;
  spaced.go({{"DRY_RUN", " 0"}});
  EXPECT_TRUE(
      spaced.has_line("  [WARN]  trading            DRY_RUN is not 0: ZORV only watches. "
                      "Set DRY_RUN=0 in zorv.env when you're ready to trade"))
      << spaced.run.out;

  Doctor mail;
  mail.go({{"ZORV_GMAIL_USER", "me@example"}, {"ZORV_GMAIL_APP_PASSWORD", "abcd efgh"}});
  EXPECT_TRUE(
      mail.has_line("  [FIX ]  e-mail alerts      ZORV_GMAIL_USER is not a valid e-mail "
                    "address"))
      << mail.run.out;
  Doctor no_password;
  no_password.go({{"ZORV_GMAIL_USER", "me@example.com"}});
  EXPECT_TRUE(
      no_password.has_line("  [FIX ]  e-mail alerts      ZORV_GMAIL_USER is set but "
                           "ZORV_GMAIL_APP_PASSWORD is missing"))
      << no_password.run.out;
}

TEST(DoctorRun, BindAddresses) {
  struct Case {
    Env env;
    bool warns;
  };
  const std::vector<Case> cases = {
      {{{"ZORV_PELKAT_BIND", "0.0.0.0"}}, true},
      {{{"ZORV_PELKAT_BIND", "0.0.0.0"}, {"ZORV_PELKAT_TRUST_TS_HEADERS", "0"}}, false},
      {{{"ZORV_PELKAT_BIND", "127.5.5.5"}}, false},
      {{{"ZORV_PELKAT_BIND", "::1"}}, false},
      {{{"ZORV_PELKAT_BIND", "localhost"}}, false},
      {{{"ZORV_PELKAT_BIND", "LOCALHOST"}}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    Doctor d;
    d.go(c.env);
    const auto bind = c.env.contains("ZORV_PELKAT_BIND") ? c.env.at("ZORV_PELKAT_BIND") : "-";
    EXPECT_EQ(d.lines_of_group("PELKAT").size(), c.warns ? 1u : 0u) << bind << "\n" << d.run.out;
  }
}

TEST(DoctorRun, DashboardPortReading) {
  const std::string free = std::to_string(test::free_loopback_port());
  struct Case {
    std::string value;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"+" + free, free}, {" " + free + " ", free}, {"80a0", "8787"}, {"70000", "8787"}};
  for (const auto& c : cases) {
    Doctor d;
    d.run = test::run_zorv({"--doctor"}, d.dir.path(), {{"ZORV_PELKAT_PORT", c.value}});
    const auto lines = d.lines_of_group("PELKAT port");
    ASSERT_EQ(lines.size(), 1u) << c.value << "\n" << d.run.out;
    EXPECT_NE(lines[0].find("127.0.0.1:" + c.port + " "), std::string::npos)
        << c.value << ": " << lines[0];
  }
}

TEST(DoctorRun, TamperedAuditChainIsToFix) {
  Doctor d;
  test::write_text(d.dir.file("zorv_audit.jsonl"), "{\"event_type\":\"START\",\"hash\":\"00\"}\n");
  d.go();
  const auto lines = d.lines_of_group("audit log");
  ASSERT_EQ(lines.size(), 1u) << d.run.out;
  EXPECT_TRUE(lines[0].starts_with("  [FIX ]  audit log          chain broken: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (keep the file; rename it so ZORV starts a fresh chain)"))
      << lines[0];
  EXPECT_EQ(d.run.exit_code, 1);
}

// "nothing is changed": no file is made, the lock file included.
TEST(DoctorRun, LeavesTheFolderAsItFoundIt) {
  for (const char* env : {"", "DRY_RUN=0\nZORV_POOL_HOST=pool.example\nZORV_POOL_USER=worker\n"}) {
    Doctor d;
    if (*env) d.env_file(env);
    const auto before = test::folder_listing(d.dir.path());
    d.go();
    EXPECT_NE(d.run.out.find("  [WARN]  ZORV               not running right now"),
              std::string::npos)
        << d.run.out;
    EXPECT_EQ(test::folder_listing(d.dir.path()), before) << d.run.out;
    EXPECT_FALSE(std::filesystem::exists(d.dir.file("zorv.lock")));
  }
}

TEST(DoctorRun, KillFlagAndFleetFile) {
  Doctor d;
  test::write_text(d.dir.file("zorv_KILLED.flag"), "manual\n");
  test::write_text(d.dir.file("zorv_fleet.json"), "{}");
  d.go();
  EXPECT_TRUE(
      d.has_line("  [WARN]  kill switch        zorv_KILLED.flag exists: ZORV holds all "
                 "spending until you delete it"))
      << d.run.out;
  EXPECT_EQ(d.lines_of_group("PELKAT Fleet").size(), 1u) << d.run.out;
  Doctor off;
  test::write_text(off.dir.file("zorv_fleet.json"), "{}");
  off.go({{"ZORV_FLEET", " 0 "}});
  EXPECT_TRUE(
      off.has_line("  [WARN]  PELKAT Fleet       zorv_fleet.json exists but ZORV_FLEET=0 "
                   "turns the fleet view off"))
      << off.run.out;
}

TEST(DoctorRun, FleetSitesAreCheckedForTheirKeys) {
  Doctor d;
  test::write_text(
      d.dir.file("zorv_fleet.json"),
      R"({"v":1,"sites":[{"id":"hq","self":true},{"id":"n1","url":"https://n1.x.ts.net",)"
      R"("key_setting":"ZORV_FLEET_N1_KEY"},{"id":"N2"}]})");
  d.go();
  const auto lines = d.lines_of_group("PELKAT Fleet");
  ASSERT_EQ(lines.size(), 2u) << d.run.out;
  EXPECT_EQ(lines[0],
            "  [FIX ]  PELKAT Fleet       fleet site #3: \"id\" must be 1-24 of a-z, 0-9 and - - "
            "skipped");
  EXPECT_EQ(lines[1],
            "  [FIX ]  PELKAT Fleet       fleet site \"n1\": no usable key - ZORV_FLEET_N1_KEY is "
            "not set in zorv.env (or was sealed under another Linux account): put the key made at "
            "that site there (zorv --fleet add stores it for you) (add it with zorv --fleet add)");
  Doctor good;
  test::write_text(
      good.dir.file("zorv_fleet.json"),
      R"({"sites":[{"id":"n1","url":"https://n1.x.ts.net","key_setting":"ZORV_FLEET_N1_KEY"}]})");
  test::write_text(good.dir.file("zorv.env"), "ZORV_FLEET_N1_KEY=zpk_fleetkey1\n");
  good.go();
  EXPECT_TRUE(good.has_line("  [ OK ]  PELKAT Fleet       1 site(s) configured, every key set"))
      << good.run.out;
}

}  // namespace
}  // namespace zorv

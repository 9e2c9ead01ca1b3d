#include "app/upgrade.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/release_key.hpp"
#include "core/clock.hpp"
#include "core/events_log.hpp"
#include "core/sim.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "support/env_guard.hpp"
#include "support/run_binary.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// An Ed25519 pair made for the test: the public key as hex, and a signer.
struct TestKey {
  EVP_PKEY* key = nullptr;
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  std::string public_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return hex_encode(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string sign_hex(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return hex_encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }
};

// A program that answers --version as 1.10.3 (exit code as given), padded to size bytes.
std::string release_program(int exit_code = 0, size_t size = 1200000) {
  std::string text = "#!/bin/sh\necho 'ZORV Raduz 1.10.3 (linux x86_64)'\nexit " +
                     std::to_string(exit_code) + "\n#";
  text.resize(size, 'x');
  text.back() = '\n';
  return text;
}

TEST(UpgradePieces, Versions) {
  EXPECT_EQ(parse_version(" V01.010.3 "), (Version{1, 10, 3}));
  EXPECT_EQ(parse_version("vv1. 2 .+3"), (Version{1, 2, 3}));
  EXPECT_FALSE(parse_version("1.10"));
  EXPECT_FALSE(parse_version("1.10.2.1"));
  EXPECT_FALSE(parse_version("1..2"));
  EXPECT_FALSE(parse_version("1.2.4294967296"));
  EXPECT_FALSE(parse_version("1.2.3a"));
  EXPECT_LT(*parse_version("1.10.2"), *parse_version("1.10.3"));
}

TEST(UpgradePieces, SumEntries) {
  const std::string d(64, 'a'), upper(64, 'B');
  EXPECT_EQ(
      find_sum_entry(d.substr(1) + "  zorv-linux-x86_64\n" + upper + " *dist/zorv-linux-x86_64\r\n",
                     "zorv-linux-x86_64"),
      std::string(64, 'b'));
  EXPECT_EQ(find_sum_entry(d + " **zorv-linux-x86_64 extra\n", "zorv-linux-x86_64"), d);
  EXPECT_FALSE(find_sum_entry(d + "  zorv-linux-x86_64.sig\n" + d + "\n", "zorv-linux-x86_64"));
}

TEST(UpgradePieces, SignatureNeedsTheHeaderLine) {
  TestKey key;
  const std::string sums = std::string(64, 'a') + "  zorv-linux-x86_64\n";
  const std::string good = key.sign_hex(std::string(sums_header_line) + sums);
  EXPECT_TRUE(verify_release_sums(sums, " " + good + "\n", key.public_hex(), sums_header_line));
  EXPECT_FALSE(verify_release_sums(sums, key.sign_hex(sums), key.public_hex(), sums_header_line));
  EXPECT_FALSE(verify_release_sums(sums, good, release_signing_key, sums_header_line));
  EXPECT_FALSE(verify_release_sums(sums, good.substr(1), key.public_hex(), sums_header_line));
}

TEST(UpgradePieces, StartedLineFromTheSameSecondOn) {
  const std::string log =
      "2026-12-01T10:00:00+00:00 start: started (LIVE) · ZORV 1.10.3\n"
      "garbage line\n";
  const int64_t t = *parse_rfc3339_seconds("2026-12-01T10:00:00+00:00");
  EXPECT_TRUE(wait_for_started_line(log, "v1.10.3", t));
  EXPECT_FALSE(wait_for_started_line(log, "v1.10.3", t + 1));
  EXPECT_FALSE(wait_for_started_line(log, "v1.10.4", t));
}

TEST(UpgradePieces, CopyNames) {
  EXPECT_EQ(kept_copy_path("/opt/zorv/zorv"), "/opt/zorv/zorv.previous");
  EXPECT_EQ(kept_copy_path("/opt/zorv.exe"), "/opt/zorv.previous.exe");
  EXPECT_EQ(new_copy_path("/opt/zorv"), "/opt/zorv.new");
  EXPECT_EQ(failed_copy_path("/opt/zorv"), "/opt/zorv.failed");
}

class UpgradeFlow : public ::testing::Test {
 public:
  void SetUp() override {
    cwd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
    write_text("zorv.env", "");
    ::mkdir(dir_.file("bin").c_str(), 0755);
    program_ = dir_.file("bin/zorv");
    write_text(program_, "the old program");
    publish(release_program());
  }
  void TearDown() override {
    env_unset("ZORV_SIM_API");
    reset_sim_api_base_for_tests();
    cwd_.reset();
  }
  void route(const std::string& path, std::string body, int status = 200) {
    server_.route("GET", "/releases.zorv.app" + path,
                  [body, status](const test::ScriptedServer::Request&) {
                    return test::ScriptedServer::Response{status, body, "application/octet-stream"};
                  });
  }
  void publish(const std::string& program, std::optional<std::string> digest = std::nullopt,
               bool header = true) {
    route("/download/latest.json", R"({"version":" V01.010.3 "})");
    const std::string sums = digest.value_or(sha256_hex(program)) + "  zorv-linux-x86_64\n";
    route("/download/v1.10.3/SHA256SUMS.txt", sums);
    route("/download/v1.10.3/SHA256SUMS.txt.sig",
          key_.sign_hex(header ? std::string(sums_header_line) + sums : sums));
    route("/download/v1.10.3/zorv-linux-x86_64", program);
  }
  UpgradeOptions options() const {
    return UpgradeOptions{.release_host = "releases.zorv.app",
                          .signing_key_hex = key_.public_hex(),
                          .sums_header_line = std::string(sums_header_line),
                          .program_path = program_,
                          .flag_wait = 300ms,
                          .start_wait = 900ms,
                          .flag_poll = 20ms,
                          .start_poll = 30ms};
  }
  int run(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    const int code = test::run_task(run_upgrade(options()));
    const std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return code;
  }
  void expect_unchanged() {
    EXPECT_EQ(read_text(program_), "the old program");
    EXPECT_FALSE(file_exists(program_ + ".new"));
    EXPECT_FALSE(file_exists(program_ + ".previous"));
  }
  // Holds zorv.lock as a running copy would.
  int hold_lock() {
    const int fd = ::open("zorv.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
  test::ScriptedServer server_;
  TestKey key_;
  std::string program_;
};

TEST_F(UpgradeFlow, AGoodReleaseInstallsAndKeepsTheOldProgram) {
  std::string out;
  EXPECT_EQ(run(&out), 0) << out;
  EXPECT_EQ(read_text(program_), release_program());
  EXPECT_EQ(read_text(program_ + ".previous"), "the old program");
  EXPECT_FALSE(file_exists(program_ + ".new"));
  EXPECT_TRUE(out.ends_with("ZORV isn't running: start it (./zorv) and it will be v1.10.3.\n"))
      << out;
  EXPECT_NE(read_text(kEventsLogFile)
                .find(" upgrade: v1.10.3 downloaded; Dalvec signature and checksum verified\n"),
            std::string::npos);
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("User-Agent"), std::string("ZORV-Raduz-upgrader"));
}

TEST_F(UpgradeFlow, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(UpgradeFlow&)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"signature without the header line",
       [](UpgradeFlow& f) { f.publish(release_program(), std::nullopt, false); },
       "not upgraded: release 1.10.3 is not signed by Dalvec Quillmont: refused (nothing was "
       "changed)"},
      {"999,999 bytes", [](UpgradeFlow& f) { f.publish(release_program(0, 999999)); },
       "not upgraded: the download is 999999 bytes, which is not a ZORV program: refused"},
      {"200,000,001 bytes", [](UpgradeFlow& f) { f.publish(release_program(0, 200000001)); },
       "not upgraded: the download is 200000001 bytes, which is not a ZORV program: refused"},
      {"200,000,002 bytes, past what is read",
       [](UpgradeFlow& f) { f.publish(release_program(0, 200000002)); },
       "not upgraded: the download is 200000002 bytes, which is not a ZORV program: refused"},
      {"digest mismatch",
       [](UpgradeFlow& f) { f.publish(release_program(), std::string(64, '0')); },
       "not upgraded: the download does not match the release's signed checksum: refused "
       "(nothing was changed)"},
      {"new program fails", [](UpgradeFlow& f) { f.publish(release_program(3)); },
       "not upgraded: the new program (v1.10.3) didn't run correctly on this machine; nothing "
       "was changed"},
      {"two-part version",
       [](UpgradeFlow& f) { f.route("/download/latest.json", R"({"version":"1.11"})"); },
       "not upgraded: can't compare versions (1.11 vs 1.10.2)"},
      {"no program file",
       [](UpgradeFlow& f) { f.route("/download/v1.10.3/zorv-linux-x86_64", "gone", 404); },
       "not upgraded: the download page has no program for this release (HTTP 404)"},
  };
  for (const Case& c : cases) {
    publish(release_program());
    c.prepare(*this);
    std::string out;
    EXPECT_EQ(run(&out), 1) << c.name;
    EXPECT_NE(out.find(std::string(c.reason) + "\n"), std::string::npos) << c.name << "\n" << out;
    expect_unchanged();
  }
}

TEST_F(UpgradeFlow, NothingToDoWhenTheReleaseIsNotNewer) {
  route("/download/latest.json", R"({"version":"v1.10.2"})");
  std::string out;
  EXPECT_EQ(run(&out), 0);
  EXPECT_TRUE(out.ends_with("You already have the newest ZORV (1.10.2).\n")) << out;
  expect_unchanged();
}

TEST_F(UpgradeFlow, ARunningCopyRestartsIntoTheNewProgram) {
  const int lock = hold_lock();
  std::atomic<bool> stop{false};
  std::thread copy([&] {
    while (!stop && !file_exists("zorv_restart.flag")) std::this_thread::sleep_for(5ms);
    if (stop) return;
    EXPECT_EQ(read_text("zorv_restart.flag"), "upgrade to v1.10.3");
    remove_file("zorv_restart.flag");
    append_events_line("start: started (LIVE) · ZORV 1.10.3");
  });
  std::string out;
  EXPECT_EQ(run(&out), 0) << out;
  stop = true;
  copy.join();
  ::close(lock);
  EXPECT_NE(out.find("Asking the running ZORV to restart into v1.10.3 ...\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("upgraded: ZORV 1.10.3 is running\n")) << out;
  EXPECT_EQ(read_text(program_), release_program());
}

TEST_F(UpgradeFlow, ACopyThatNeverTakesTheFlagIsFromBefore171) {
  const int lock = hold_lock();
  std::string out;
  EXPECT_EQ(run(&out), 0);
  ::close(lock);
  EXPECT_TRUE(
      out.ends_with("The running ZORV is from before 1.7.1 and can't restart itself. "
                    "Installed: press Ctrl+C in the ZORV terminal, then start ./zorv once.\n"))
      << out;
  EXPECT_FALSE(file_exists("zorv_restart.flag"));
  EXPECT_EQ(read_text(program_), release_program());
}

TEST_F(UpgradeFlow, ANewProgramThatNeverStartsIsRolledBack) {
  const int lock = hold_lock();
  std::atomic<bool> stop{false};
  std::thread copy([&] {
    while (!stop && !file_exists("zorv_restart.flag")) std::this_thread::sleep_for(5ms);
    remove_file("zorv_restart.flag");
  });
  std::string out;
  EXPECT_EQ(run(&out), 2) << out;
  stop = true;
  copy.join();
  ::close(lock);
  EXPECT_TRUE(
      out.ends_with("v1.10.3 did not report it started within 120 s, so the old program "
                    "was put back. The watchdog starts it within 15 s.\n"))
      << out;
  EXPECT_EQ(read_text(program_), "the old program");
  EXPECT_EQ(read_text(program_ + ".failed"), release_program());
}

TEST(UpgradeCommand, TheBuiltProgramRefusesAReleaseSignedByATestKey) {
  test::TempDir dir;
  test::ScriptedServer server;
  TestKey key;
  const std::string program = release_program();
  const std::string sums = sha256_hex(program) + "  zorv-linux-x86_64\n";
  auto route = [&](const std::string& path, std::string body) {
    server.route("GET", "/releases.zorv.app" + path, [body](const test::ScriptedServer::Request&) {
      return test::ScriptedServer::Response{200, body, "application/octet-stream"};
    });
  };
  route("/download/latest.json", R"({"version":"1.10.3"})");
  route("/download/v1.10.3/SHA256SUMS.txt", sums);
  route("/download/v1.10.3/SHA256SUMS.txt.sig", key.sign_hex(std::string(sums_header_line) + sums));
  route("/download/v1.10.3/zorv-linux-x86_64", program);
  write_text(dir.file("zorv.env"), "");
  auto r = test::run_zorv({"--upgrade"}, dir.path(), {{"ZORV_SIM_API", server.base_url()}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("not upgraded: release 1.10.3 is not signed by Dalvec Quillmont: refused "
                       "(nothing was changed)\n"),
            std::string::npos)
      << r.out;
  for (const auto& q : server.requests())
    EXPECT_EQ(q.path.find("zorv-linux-x86_64"), std::string::npos);
}

}  // namespace
}  // namespace zorv

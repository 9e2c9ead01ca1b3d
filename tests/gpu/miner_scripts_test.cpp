#include "gpu/miner_scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr std::string_view kDigestA =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const MinerDigests kTestDigests{kDigestA, kDigestA, ""};

TEST(MinerScripts, CardsPickTheirMinerAndLogin) {
  test::EnvGuard env({"ZORV_RENTAL_CPU_XMR"});
  env_unset("ZORV_RENTAL_CPU_XMR");
  struct Case {
    std::string card;
    std::string_view label;
    std::string login;
  };
  for (const Case& c :
       std::vector<Case>{{"NVIDIA GeForce RTX 4090", kOneZeroMinerLabel, "-w acct/worker "},
                         {"RTX 3090 Ti", kOneZeroMinerLabel, "-w acct/worker "},
                         {"RTX 2060 SUPER", kOneZeroMinerLabel, "-w acct/worker "},
                         {"RTX 5090", kSrbMinerLabel, "--wallet acct.worker "},
                         {"H100 SXM", kSrbMinerLabel, "--wallet acct.worker "},
                         {"RTX 4000 Ada", kSrbMinerLabel, "--wallet acct.worker "},
                         {"RTX 4040", kSrbMinerLabel, "--wallet acct.worker "},
                         {"RTX 5060", kSrbMinerLabel, "--wallet acct.worker "}}) {
    auto built = container_start_script(c.card, "acct", "worker", kTestDigests);
    ASSERT_TRUE(built) << c.card << ": " << built.error();
    EXPECT_EQ(built->label, c.label) << c.card;
    EXPECT_NE(built->script.find(c.login), std::string::npos) << c.card;
    EXPECT_EQ(built->script.find("__"), std::string::npos) << c.card;
    EXPECT_NE(built->script.find("sha256sum -c -"), std::string::npos) << c.card;
    EXPECT_NE(built->script.find("--wallet acct/worker --cpu-threads"), std::string::npos)
        << c.card;
  }
}

TEST(MinerScripts, CpuSettingDropsTheCpuPartOnlyForZero) {
  test::EnvGuard env({"ZORV_RENTAL_CPU_XMR"});
  for (const auto& [value, on] :
       std::vector<std::pair<std::optional<std::string>, bool>>{{" 0 ", false},
                                                                {"0", false},
                                                                {"00", true},
                                                                {"false", true},
                                                                {"no", true},
                                                                {std::nullopt, true}}) {
    if (value)
      env_set("ZORV_RENTAL_CPU_XMR", *value);
    else
      env_unset("ZORV_RENTAL_CPU_XMR");
    EXPECT_EQ(rental_cpu_xmr_enabled(), on) << value.value_or("(absent)");
    auto built = container_start_script("RTX 4090", "a", "b", kTestDigests);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->script.find("randomx") != std::string::npos, on) << value.value_or("(absent)");
  }
}

TEST(MinerScripts, UnsafeNamesAndMissingDigestsBuildNoScript) {
  for (const auto& [account, worker] :
       std::vector<std::pair<std::string, std::string>>{{"acct", "a;b"},
                                                        {"acct", ""},
                                                        {"ac ct", "w"},
                                                        {"acct", std::string(65, 'w')},
                                                        {"$(reboot)", "w"},
                                                        {"acct", "w\nx"}}) {
    EXPECT_FALSE(container_start_script("RTX 4090", account, worker, kTestDigests))
        << account << "/" << worker;
    EXPECT_FALSE(fill_miner_script(account, worker, kTestDigests)) << account << "/" << worker;
    EXPECT_FALSE(cpu_miner_script_part(account, worker, kTestDigests)) << account << "/" << worker;
  }
  EXPECT_TRUE(container_start_script("RTX 4090", std::string(64, 'a'), "w-_9", kTestDigests));
  // No digest is set in the test's environment.
  EXPECT_FALSE(container_start_script("RTX 4090", "acct", "w"));
  EXPECT_FALSE(container_start_script("RTX 5090", "acct", "w"));
  const MinerDigests upper{std::string_view("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF01"
                                            "23456789ABCDEF"),
                           kDigestA, ""};
  EXPECT_FALSE(container_start_script("RTX 4090", "acct", "w", upper));
  auto no_digest = container_start_script("RTX 5090", "acct", "w", MinerDigests{kDigestA, "", ""});
  ASSERT_FALSE(no_digest);
  EXPECT_EQ(no_digest.error(),
            "no checked SHA-256 digest of SRBMiner-MULTI 3.9.0 is set (ZORV_SRBMINER_SHA256 in "
            "zorv.env), so it starts no rental with it");
}

TEST(MinerScripts, PeakMinerIsNeverChosenWithTheBuiltInRates) {
  const MinerDigests with_peak{kDigestA, kDigestA, kDigestA};
  for (bool after : {false, true}) {
    EXPECT_FALSE(miner_rate_check("H100 SXM", after, with_peak));
    EXPECT_FALSE(miner_rate_check("H100 SXM", after));
    EXPECT_FALSE(miner_rate_check("RTX 5090", after, with_peak));
  }
}

// Runs a built script with stand-in tools on PATH and /root moved into a temp folder, so the
// real sha256sum judges the "download".
struct ScriptRun {
  test::TempDir dir;
  std::string root = dir.file("root");
  std::string bin = dir.file("bin");
  std::string started = dir.file("started.log");

  ScriptRun() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(bin);
    tool("apt-get", "exit 0");
    tool("wget",
         "while [ $# -gt 0 ]; do [ \"$1\" = -O ] && printf 'archive' > \"$2\"; shift; done");
    tool("tar",
         "mkdir -p SRBMiner-Multi-x onezerominer-linux; while [ $# -gt 0 ]; do if [ \"$1\" = "
         "-C ]; then mkdir -p \"$2/SRBMiner-Multi-x\"; fi; shift; done");
    tool("nohup", "echo \"$@\" >> " + started);
    tool("nproc", "echo 4");
  }
  void tool(const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    ASSERT_TRUE(write_through_tmp(path, "#!/bin/sh\n" + body + "\n"));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  int run(std::string script) {
    for (size_t at = script.find("/root"); at != std::string::npos;
         at = script.find("/root", at + root.size()))
      script.replace(at, 5, root);
    ProcessOptions options;
    options.env = std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin"};
    options.stdin_text = script;
    auto result = run_process({"/bin/sh", "-s"}, options);
    EXPECT_TRUE(result);
    return result ? result->exit_code : -1;
  }
  // The miners start in the background: wait until `lines` of them have been started.
  std::string started_text(size_t lines = 0) const {
    for (int i = 0; i < 500; ++i) {
      const std::string text = read_file(started, zorv::kRecordFileMaxBytes).value_or("");
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(started, zorv::kRecordFileMaxBytes).value_or("");
  }
};

TEST(MinerScripts, NoMinerStartsAfterAFailedChecksum) {
  test::EnvGuard env({"ZORV_RENTAL_CPU_XMR"});
  env_unset("ZORV_RENTAL_CPU_XMR");
  const std::string good = sha256_hex("archive");
  const MinerDigests right{good, good, ""};
  {
    ScriptRun run;
    auto built = container_start_script("RTX 5090", "acct", "w", right);
    ASSERT_TRUE(built);
    EXPECT_EQ(run.run(built->script), 0);
    const std::string started = run.started_text(2);
    EXPECT_NE(started.find("--algorithm pearlhash"), std::string::npos) << started;
    EXPECT_NE(started.find("--algorithm randomx"), std::string::npos) << started;
  }
  {
    ScriptRun run;
    auto built = container_start_script("RTX 4090", "acct", "w", MinerDigests{kDigestA, good, ""});
    ASSERT_TRUE(built);
    EXPECT_EQ(run.run(built->script), 1);
    EXPECT_EQ(run.started_text(), "");
    EXPECT_EQ(read_file(run.root + "/miner.log", zorv::kRecordFileMaxBytes).value_or(""),
              "CHECKSUM FAILED - not running\n");
  }
  {
    // The GPU miner checks out, the CPU archive does not: only the GPU miner starts, and a
    // kept CPU folder is not run.
    ScriptRun run;
    std::filesystem::create_directories(run.root + "/srbcpu/SRBMiner-Multi-x");
    auto gpu = container_start_script("RTX 4090", "acct", "w", MinerDigests{good, good, ""});
    ASSERT_TRUE(gpu);
    auto cpu = cpu_miner_script_part("acct", "w", MinerDigests{good, kDigestA, ""});
    ASSERT_TRUE(cpu);
    const std::string gpu_only = gpu->script.substr(0, gpu->script.find("\ncd /root\nC="));
    EXPECT_EQ(run.run(gpu_only + *cpu), 1);  // the CPU chain's failed check
    const std::string started = run.started_text(1);
    EXPECT_NE(started.find("./onezerominer -a pearl -w acct/w"), std::string::npos) << started;
    EXPECT_EQ(started.find("randomx"), std::string::npos) << started;
  }
}

}  // namespace
}  // namespace zorv

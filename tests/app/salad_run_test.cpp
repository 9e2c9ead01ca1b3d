// The built zorv against the loopback Salad stand-in beside the stand-in NiceHash market: on
// watch without settings it sends Salad nothing; watch-only with an account and a profitable
// class it creates nothing; a live run creates one group and the kill switch stops it, both in
// the audit chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gpu/card_names.hpp"
#include "platform/json.hpp"
#include "support/gpu_venue_run.hpp"
#include "support/market_relay.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_until.hpp"
#include "support/salad_standin.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

const std::string kSaladKey = "salad-distinctive-key-8830";

class SaladRun : public ::testing::Test {
 protected:
  // Runs zorv until done(snapshot) holds; markets empty leaves every venue on its default.
  void run(const char* markets, std::map<std::string, std::string> extra,
           std::function<bool(const Json&)> done, int cycles = 400) {
    if (*markets) test::write_text(dir_.file("zorv_markets.json"), markets);
    const auto env = test::gpu_venue_run_env(relay_, cycles, std::move(extra));
    run_ = test::run_zorv_until(dir_.path(), env, dir_.file("zorv_pelkat_snapshot.json"),
                                std::move(done));
    ASSERT_TRUE(run_.snapshot.is_object()) << run_.result.out << run_.result.err;
  }
  static std::string status(const Json& s) {
    return s.contains("salad") ? s["salad"].value("status", std::string()) : std::string();
  }
  // An account, auto-rent and one RTX 4090 class the pool values far above its price.
  std::map<std::string, std::string> account() {
    auto guard = salad_.lock();
    salad_.card_rows[*gpu_model_slug("RTX 4090")] = Json::parse(
        R"([{"ticker":"PRL","algorithm":"pearl","hashrate":1e12,"power":300,"revenue_usd":12}])");
    return {{"SALAD_API_KEY", kSaladKey},
            {"SALAD_ORGANIZATION", "acme"},
            {"SALAD_PROJECT", "farm"},
            {"SALAD_AUTORENT", "1"},
            {"ZORV_CLORE_COIN", "PRL"}};
  }
  void expect_key_kept_out() {
    for (const std::string& text : {run_.result.out, run_.result.err})
      EXPECT_EQ(text.find(kSaladKey), std::string::npos);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file()) {
        EXPECT_EQ(test::read_text(entry.path().string()).find(kSaladKey), std::string::npos)
            << entry.path();
      }
    for (const auto& r : relay_.requests())
      if (r.path.starts_with(test::kSaladApi)) {
        EXPECT_EQ(r.header("salad-api-key"), kSaladKey) << r.path;
      }
  }

  test::TempDir dir_;
  test::MarketRelay relay_;
  test::SaladStandin salad_{relay_};
  test::RunUntil run_;
};

TEST_F(SaladRun, WatchWithoutSettingsSendsSaladNothing) {
  run("", {}, [](const Json& s) {
    const std::string text = status(s);
    return !text.empty() && text != "never read";
  });
  const Json& salad = run_.snapshot["salad"];
  EXPECT_EQ(salad["status"],
            "not set up · add SALAD_API_KEY, SALAD_ORGANIZATION and SALAD_PROJECT to zorv.env to "
            "see Salad's GPU prices")
      << salad;
  EXPECT_EQ(salad["mode"], "watch");
  EXPECT_EQ(salad["has_key"], false);
  EXPECT_EQ(salad["offers"], Json::array());
  EXPECT_EQ(salad["machines"], Json::array());
  auto guard = salad_.lock();
  EXPECT_TRUE(salad_.sent.empty());
}

TEST_F(SaladRun, WatchOnlyWithAnAccountAndAProfitableClassCreatesNothing) {
  auto env = account();
  env.emplace("DRY_RUN", "1");
  run(R"({"salad":"live"})", std::move(env), [](const Json& s) {
    return status(s).ends_with("paused: watch-only (DRY_RUN=1) - no new rentals");
  });
  const Json& salad = run_.snapshot["salad"];
  EXPECT_TRUE(status(run_.snapshot).ends_with("paused: watch-only (DRY_RUN=1) - no new rentals"))
      << salad;
  EXPECT_EQ(salad["has_key"], true);
  EXPECT_EQ(salad["mode"], "live");
  ASSERT_EQ(salad["offers"].size(), 1u) << salad;
  EXPECT_EQ(salad["offers"][0]["model"], "RTX 4090 (24 GB)");
  EXPECT_GT(salad["offers"][0]["margin_pct"].get<double>(), 100);
  EXPECT_EQ(salad["machines"], Json::array());
  EXPECT_GE(salad_.count("GET", test::kSaladProject), 1u);
  EXPECT_TRUE(salad_.creates().empty());
  EXPECT_TRUE(salad_.stops().empty());
  expect_key_kept_out();
}

TEST_F(SaladRun, ALiveRunCreatesOneGroupAndTheKillSwitchStopsIt) {
  {
    auto guard = salad_.lock();
    // The created group's worker mines at once, so no pay or hash guard stops it first.
    salad_.fault =
        [this](const test::SaladStandin::Sent& s) -> std::optional<test::SaladStandin::Fault> {
      const std::string name = s.body.is_object() ? s.body.value("name", "") : "";
      if (s.method == "POST" && s.path == test::kSaladProject && name.starts_with("zorv-"))
        salad_.prl_workers[name.substr(5)] = 1e12;
      return std::nullopt;
    };
  }
  auto env = account();
  env.insert({{"DRY_RUN", "0"},
              {"NH_API_KEY", "key"},
              {"NH_API_SECRET", "secret"},
              {"NH_ORG_ID", "org"},
              {"SALAD_MAX_RENTALS", "1"}});
  test::add_miner_digests(env);
  const std::string audit = dir_.file("zorv_audit.jsonl");
  bool pulled = false;
  run(R"({"salad":"live"})", std::move(env),
      [&](const Json& s) {
        if (!pulled) {
          // Guarded and counted: the group mines and fills the one slot.
          if (status(s).find("1 group(s): 1 mining") == std::string::npos ||
              !status(s).ends_with("all 1 group slots in use"))
            return false;
          test::pull_kill_switch(dir_);
          pulled = true;
          return false;
        }
        return !salad_.stops().empty() &&
               test::read_text_or_empty(audit).find("STOPPED by ZORV: the kill switch tripped") !=
                   std::string::npos;
      },
      3000);
  ASSERT_TRUE(pulled) << run_.snapshot["salad"] << run_.result.out << run_.result.err;
  const std::vector<Json> creates = salad_.creates();
  ASSERT_EQ(creates.size(), 1u);
  const std::string name = creates[0].value("name", "");
  EXPECT_EQ(salad_.stops(), std::vector<std::string>{name});
  bool rented = false, stopped = false;
  for (const Json& e : test::audit_records(audit, "EVENT")) {
    const std::string message = e.value("message", "");
    rented |= message.find("ZORV RENTED on Salad: group " + name +
                           " · 1x RTX 4090 at batch priority") != std::string::npos;
    stopped |= message.find("Salad group " + name + " STOPPED by ZORV: the kill switch tripped") !=
               std::string::npos;
  }
  EXPECT_TRUE(rented) << test::read_text_or_empty(audit);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(test::run_zorv({"--verify-audit"}, dir_.path()).exit_code, 0);
  expect_key_kept_out();
}

}  // namespace
}  // namespace zorv

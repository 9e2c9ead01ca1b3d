#include "gpu/clore/clore_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "gpu/clore/clore_books.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600 + 12 * 3600;  // noon of a UTC day
const std::string kState(kCloreStateFile);
const std::string kIntel(kCloreIntelFile);
const std::string kLog(kCloreCreateLogFile);

class CloreMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { cd_ = std::make_unique<test::ScopedChdir>(tmp_.path()); }
  void TearDown() override { cd_.reset(); }
  test::TempDir tmp_;
  std::unique_ptr<test::ScopedChdir> cd_;
};

std::string log_line(int64_t ts, int64_t server, std::string_view answer, double price = 0.001) {
  return fmt::format(
             R"({{"answer":{},"order_id_returned":false,"price":{},"sent":{{}},"server":{},"ts":{}}})",
             answer, price, server, ts) +
         "\n";
}

TEST_F(CloreMemoryTest, FirstStartIsTrustedEmptyAndQuiet) {
  CloreMemory m = load_clore_memory(kNow);
  EXPECT_FALSE(m.distrust_reason);
  EXPECT_TRUE(m.events.empty());
  EXPECT_EQ(m.state_path, kState);
  save_clore_state(m, kNow);
  EXPECT_FALSE(file_exists(kState)) << "written only after a change";
  m.creates.push_back(kNow);
  save_clore_state(m, kNow);
  EXPECT_EQ(test::read_text(kState),
            R"({"claims":[],"creates":[1767268800],"own":[],"pending":[],"v":1})");
}

TEST_F(CloreMemoryTest, DamagedStateFilesAreDistrustedAndKept) {
  const char* damaged[] = {
      R"({"v":2,"claims":[],"creates":[],"own":[],"pending":[]})",
      R"({"v":1,"claims":[],"creates":[],"own":[],"pending":[{"at":1,"gpus":1,"margin":0,"model":"x","price":0.1,"server":5}]})",
      R"({"v":1,"claims":[[1,2,3]],"creates":[],"own":[],"pending":[]})",
      R"({"v":1,"claims":[],"creates":[1.5],"own":[],"pending":[]})",
      "not json",
  };
  for (const char* text : damaged) {
    test::write_text(kState, text);
    CloreMemory m = load_clore_memory(kNow);
    ASSERT_TRUE(m.distrust_reason) << text;
    EXPECT_EQ(*m.distrust_reason, "zorv_clore_state.json is damaged or from another version");
    ASSERT_EQ(m.events.size(), 1u);
    EXPECT_TRUE(m.events[0].urgent);
    EXPECT_NE(m.events[0].text.find("no new Clore rentals until ZORV has read your Clore orders"),
              std::string::npos);
    m.creates.push_back(kNow);
    save_clore_state(m, kNow);
    EXPECT_EQ(test::read_text(kState), text) << "its bytes stay until the rebuild";
  }
}

TEST_F(CloreMemoryTest, ValidStateLoadsWithFutureTimesBroughtToNow) {
  test::write_text(
      kState,
      fmt::format(
          R"({{"claims":[[9,{}]],"creates":[{},{},{}],"own":[0,12],"pending":[{{"at":{},"gpus":2,)"
          R"("margin":0.2,"model":"RTX 4090","price":0.0004,"server":9,"unclear":true}}],"v":1}})",
          kNow + 50, kNow - 90'000, kNow - 10, kNow + 100, kNow + 500));
  CloreMemory m = load_clore_memory(kNow);
  EXPECT_FALSE(m.distrust_reason);
  EXPECT_EQ(m.creates, (std::vector<int64_t>{kNow - 10, kNow}));
  EXPECT_EQ(m.own, (std::set<int64_t>{12}));
  ASSERT_TRUE(m.pending.contains(9));
  EXPECT_EQ(m.pending[9].at, kNow);
  EXPECT_TRUE(m.pending[9].unclear);
  EXPECT_EQ(m.claims, (std::vector<CreateClaim>{{9, kNow}}));
}

TEST_F(CloreMemoryTest, RebuildFromTheCreateLog) {
  test::write_text(kState, "{broken");
  const int64_t twenty_days = kNow - 20 * 86'400;
  test::write_text(kLog, log_line(twenty_days, 5, R"({"code":0})") +                   // claim only
                             log_line(kNow - 1800, 6, "null", 0.0007) +                // unclear
                             log_line(kNow - 600, 7, R"({"code":0,"order_id":88})") +  // own
                             log_line(kNow - 500, 8, R"({"code":0,"order_id":0})") +   // claim
                             log_line(kNow - 400, 9, R"({"code":3,"error":"no"})") +   // refused
                             log_line(kNow - 31 * 86'400, 10, "null") + "garbage\r\n");
  // The audit chain of an earlier run reads to its end (it holds no Clore record here).
  reset_audit_state_for_tests();
  ASSERT_TRUE(append_audit_record("START", Json::object(), false));
  reset_audit_state_for_tests();
  CloreMemory m = load_clore_memory(kNow);
  EXPECT_EQ(m.own, (std::set<int64_t>{88}));
  EXPECT_EQ(m.claims,
            (std::vector<CreateClaim>{{5, twenty_days}, {6, kNow - 1800}, {8, kNow - 500}}));
  EXPECT_EQ(m.creates, (std::vector<int64_t>{kNow - 1800, kNow - 600, kNow - 500}));
  ASSERT_TRUE(m.pending.contains(6));
  EXPECT_TRUE(m.pending[6].unclear);
  EXPECT_DOUBLE_EQ(m.pending[6].price, 0.0007);
  EXPECT_FALSE(m.pending[7].unclear);
  EXPECT_FALSE(m.pending.contains(9));
  EXPECT_FALSE(m.pending.contains(5));
  // Accepted requests of the last 6 h keep their servers off the rent list.
  EXPECT_TRUE(m.skip.contains(7));
  EXPECT_FALSE(m.skip.contains(6));

  // The 20-day claim adopts a bitcoin spot order on its server made in its window.
  const auto rows = read_clore_orders(
      200, fmt::format(R"({{"orders":[{{"id":88,"si":7,"ct":{},"spot":true,"currency":"bitcoin"}},)"
                       R"({{"id":501,"si":5,"ct":{},"spot":true,"currency":"bitcoin"}},)"
                       R"({{"id":502,"si":8,"ct":{},"spot":true,"currency":"Bitcoin"}}]}})",
                       kNow - 600, twenty_days + 120, kNow - 480));
  prune_server_entries(m, *rows, kNow);
  EXPECT_TRUE(m.reconciled_since_start);
  EXPECT_EQ(m.own, (std::set<int64_t>{88, 501}));
  EXPECT_EQ(m.claims, (std::vector<CreateClaim>{{6, kNow - 1800}, {8, kNow - 500}}));

  end_clore_rebuild(m, kNow);
  EXPECT_FALSE(m.distrust_reason);
  EXPECT_EQ(m.events.back().text,
            "Clore: ZORV rebuilt its Clore memory (zorv_clore_state.json is damaged or from "
            "another version) from your Clore orders just read and its rental log: 2 rental(s) "
            "of ZORV's running, 3 waiting to be listed. Auto-rent may rent again.");
  EXPECT_NE(test::read_text(kState).find(R"("own":[88,501])"), std::string::npos);
}

TEST_F(CloreMemoryTest, ClaimsAgeOutAndOwnFollowsTheList) {
  CloreMemory m = load_clore_memory(kNow);
  m.own = {1, 2};
  m.claims = {{5, kNow - 2'592'000}, {6, kNow - 100}};
  const auto rows = read_clore_orders(
      200, R"({"orders":[{"id":2},{"id":60,"si":6,"spot":true,"currency":"bitcoin"}]})");
  prune_server_entries(m, *rows, kNow);
  EXPECT_EQ(m.own, (std::set<int64_t>{2, 60}));
  EXPECT_TRUE(m.claims.empty());
  prune_server_entries(m, {}, kNow);
  EXPECT_TRUE(m.own.empty());
}

TEST_F(CloreMemoryTest, WriteHoldWarnsOnceAnHour) {
  CloreMemory m = load_clore_memory(kNow);
  ::mkdir(kState.c_str(), 0700);  // a folder in its place: every write fails
  m.creates.push_back(kNow);
  for (int64_t t : {kNow, kNow + 60, kNow + 3599}) save_clore_state(m, t);
  EXPECT_TRUE(m.write_hold);
  ASSERT_EQ(m.events.size(), 1u);
  EXPECT_TRUE(m.events[0].text.starts_with("Clore: ZORV can't write zorv_clore_state.json"));
  save_clore_state(m, kNow + 3600);
  EXPECT_EQ(m.events.size(), 2u);
  ::rmdir(kState.c_str());
  save_clore_state(m, kNow + 3700);
  EXPECT_FALSE(m.write_hold);
  EXPECT_EQ(m.events.back().text,
            "Clore: ZORV can write zorv_clore_state.json again; auto-rent may rent again.");
  EXPECT_FALSE(m.events.back().urgent);
}

TEST_F(CloreMemoryTest, IntelRoundTrip) {
  test::write_text(
      kIntel,
      fmt::format(R"({{"delivery":{{"RTX4090":1.5,"A100":"0.9","bad":"abc","low":0.1}},)"
                  R"("rivals":{{"+12":{{"last_ts":{},"max_usd":"2.5","wars":3}},"x":{{}},)"
                  R"("13":{{"last_ts":{},"max_usd":1,"react_secs":40,"wars":-2}}}},)"
                  R"("quant":{{"rivals":{{"12":{{"countered":1,"hi":3,"lo":2,"react":[5]}}}}}},)"
                  R"("books":{{"day":{},"charged":0.001,"credited":"0.0005","rentals":2,)"
                  R"("last_spend":{{"77":0.0004}}}},"worker_seen":true}})",
                  kNow - 100, kNow - 8 * 86'400, kNow / 86'400));
  CloreMemory m = load_clore_memory(kNow);
  EXPECT_DOUBLE_EQ(m.delivery["RTX4090"], 1.2);
  EXPECT_DOUBLE_EQ(m.delivery["A100"], 0.9);
  EXPECT_DOUBLE_EQ(m.delivery["low"], 0.3);
  EXPECT_FALSE(m.delivery.contains("bad"));
  ASSERT_EQ(m.rivals.size(), 2u);
  EXPECT_DOUBLE_EQ(m.rivals[12].max_usd, 2.5);
  EXPECT_EQ(m.rivals[13].wars, 0u);
  EXPECT_EQ(m.rivals[13].react_secs, 40);
  EXPECT_DOUBLE_EQ(m.rival_records["12"].hi, 3);
  EXPECT_EQ(m.books.rentals, 2u);
  EXPECT_DOUBLE_EQ(m.books.credited, 0.0005);
  EXPECT_DOUBLE_EQ(m.order_last_spend[77], 0.0004);
  EXPECT_TRUE(m.worker_seen);
  m.intel_changed = true;
  save_clore_intel(m, kNow);
  const Json saved = *parse_json(test::read_text(kIntel));
  EXPECT_TRUE(saved["rivals"].contains("12"));
  EXPECT_FALSE(saved["rivals"].contains("13")) << "a sighting 8 days old is not written";
  EXPECT_TRUE(saved["quant"]["rivals"].contains("12"));
  EXPECT_EQ(saved["books"]["last_spend"]["77"], 0.0004);
  EXPECT_FALSE(m.intel_changed);
  m.intel_changed = true;
  save_clore_intel(m, kNow + 30);
  EXPECT_TRUE(m.intel_changed) << "at most once a minute";
}

// A line of the log is an entry exactly when the JSON reader makes an object of it, however it
// begins and ends: the lines it cannot be are skipped before they are read.
TEST(CloreCreateLog, ALineIsAnEntryExactlyWhenItReadsAsAnObject) {
  const std::string_view lines[] = {
      R"({"ts":5,"server":7})",
      "{}",
      " \t{\"ts\":5} \t",
      "\xEF\xBB\xBF{\"ts\":5}",
      "\xEF\xBB\xBF \t{}",
      "\xEF\xBB{}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      " \xEF\xBB\xBF{}",
      "{\"ts\":5}\r",
      "{\"ts\":5}\f",
      "\v{}",
      "\xC2\xA0{}",
      "{",
      "}",
      "{}}",
      "{{}",
      "[{}]",
      R"("{}")",
      "x{}",
      "{}x",
      "{} {}",
      "{\"a\":}",
      R"({"ts":1} // note)",
      "",
      " ",
  };
  for (const std::string_view line : lines) {
    const std::optional<Json> doc = parse_json(line);
    const bool object = doc && doc->is_object();
    const auto log = read_clore_create_log(line);
    EXPECT_EQ(log.has_value() && log->size() == 1, object) << line;
    // Between other lines it reads the same.
    const std::string text = fmt::format("torn\n{}\n{{\"ts\":9}}\n", line);
    const auto between = read_clore_create_log(text);
    ASSERT_TRUE(between.has_value()) << line;
    ASSERT_EQ(between->size(), object ? 2u : 1u) << line;
    EXPECT_EQ(between->back().ts, 9) << line;
  }
}

}  // namespace
}  // namespace zorv

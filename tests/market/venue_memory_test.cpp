#include "market/venue_memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "records/audit.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

constexpr int64_t kNow = 1'767'225'600;
const std::string kFile = "zorv_test_state.json";

class VenueMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    set_sim_clock_ms(kNow * 1000);
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_audit_state_for_tests();
    cd_.reset();
  }
  // A venue whose memory is a list of request times.
  VenueMemoryHooks hooks() {
    VenueMemoryHooks h;
    h.file = kFile;
    h.venue = "test";
    h.label = "Test";
    h.take = [this](const Json& doc) {
      for (const Json& t : doc.value("creates", Json::array()))
        creates_.push_back(t.get<int64_t>());
    };
    h.reset = [this] { creates_.clear(); };
    h.rebuild =
        [this](const std::vector<VenueChainAttempt>& attempts) -> std::expected<void, std::string> {
      creates_ = venue_attempt_times(attempts);
      return {};
    };
    return h;
  }
  static void record(int64_t at, std::string_view type, Json fields) {
    set_sim_clock_ms(at * 1000);
    ASSERT_TRUE(append_audit_record(type, std::move(fields), false));
    set_sim_clock_ms(kNow * 1000);
  }

  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
  std::vector<int64_t> creates_;
};

TEST_F(VenueMemory, EveryKindOfDamageIsNamed) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* problem;  // empty: the file reads
  };
  const std::vector<Case> cases = {
      {"plain", [] { test::write_text(kFile, R"({"creates":[1]})"); }, ""},
      {"truncated", [] { test::write_text(kFile, R"({"creates":[1)"); }, "is not valid JSON"},
      {"garbage", [] { test::write_text(kFile, "\xff\x01zz"); }, "is not valid JSON"},
      {"nan", [] { test::write_text(kFile, R"({"creates":[NaN]})"); }, "is not valid JSON"},
      {"huge number", [] { test::write_text(kFile, R"({"day":1e999})"); }, "is not valid JSON"},
      {"array", [] { test::write_text(kFile, "[1]"); }, "is not a JSON object"},
      {"empty", [] { test::write_text(kFile, ""); }, "is empty"},
      {"oversized", [] { test::write_text(kFile, std::string(kVenueMemoryMaxBytes + 1, ' ')); },
       "is larger than 8 MiB"},
      {"folder", [] { std::filesystem::create_directory(kFile); }, "is not a regular file"},
      {"fifo", [] { ASSERT_EQ(::mkfifo(kFile.c_str(), 0600), 0); }, "is not a regular file"},
      {"link",
       [] {
         test::write_text("elsewhere.json", R"({"creates":[1]})");
         std::filesystem::create_symlink("elsewhere.json", kFile);
       },
       "is a symbolic link"},
      {"dangling link", [] { std::filesystem::create_symlink("gone.json", kFile); },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kFile);
    c.make();
    const VenueMemoryFile f = read_venue_memory_file(kFile);
    EXPECT_TRUE(f.exists);
    std::string problem = f.problem.value_or("");
    if (f.text)
      if (auto doc = venue_memory_document(kFile, *f.text); !doc) problem = doc.error();
    if (*c.problem == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(kFile), std::string::npos) << problem;
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
  std::filesystem::remove_all(kFile);
  EXPECT_FALSE(read_venue_memory_file(kFile).exists);
}

TEST_F(VenueMemory, AttemptsPairIntentsWithTheirAnswers) {
  record(kNow - 90'000, "ORDER_INTENT", Json{{"venue", "test"}});  // older than a day
  record(kNow - 500, "ORDER_INTENT", Json{{"venue", "test"}, {"action", "create"}});
  record(kNow - 499, "ORDER_CREATE", Json{{"venue", "test"}, {"order", 5}});
  record(kNow - 400, "ORDER_INTENT", Json{{"venue", "test"}, {"action", "price"}});
  record(kNow - 300, "ORDER_INTENT", Json{{"venue", "test"}});
  record(kNow - 299, "ORDER_REFUSED", Json{{"venue", "test"}});
  record(kNow - 200, "ORDER_UNKNOWN", Json{{"venue", "test"}});  // no intent before it
  record(kNow - 150, "ORDER_CREATE", Json{{"venue", "test"}, {"confirmed_late", true}});
  record(kNow - 100, "ORDER_INTENT", Json{{"venue", "test"}});  // no answer yet
  record(kNow - 50, "ORDER_INTENT", Json{{"venue", "other"}});
  reset_audit_state_for_tests();  // the chain of an earlier run
  const auto attempts = read_venue_chain_attempts("test", kNow);
  ASSERT_TRUE(attempts.has_value()) << attempts.error();
  ASSERT_EQ(attempts->size(), 4u);
  EXPECT_EQ((*attempts)[0].outcome, "ORDER_CREATE");
  EXPECT_EQ((*attempts)[0].outcome_record["order"], 5);
  EXPECT_EQ((*attempts)[1].outcome, "ORDER_REFUSED");
  EXPECT_EQ((*attempts)[2].outcome, "ORDER_UNKNOWN");
  EXPECT_TRUE((*attempts)[2].intent.is_null());
  EXPECT_FALSE((*attempts)[3].outcome.has_value());
  EXPECT_EQ(venue_attempt_times(*attempts),
            (std::vector<int64_t>{kNow - 500, kNow - 200, kNow - 100}));
}

TEST_F(VenueMemory, ADamagedFileIsKeptAndRebuiltFromTheChain) {
  record(kNow - 60, "ORDER_INTENT", Json{{"venue", "test"}});
  reset_audit_state_for_tests();  // the chain of an earlier run
  test::write_text(kFile, "{torn");
  std::optional<VenueMemoryHold> hold;
  const VenueMemoryOutcome out = load_venue_memory(hold, hooks(), kNow);
  EXPECT_FALSE(hold.has_value());
  EXPECT_TRUE(out.save_due);
  EXPECT_EQ(creates_, std::vector<int64_t>{kNow - 60});
  EXPECT_EQ(test::read_text(test::newest_damaged_copy(kFile)), "{torn");
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0],
            "Test: zorv_test_state.json is not valid JSON, kept as " +
                test::newest_damaged_copy(kFile) +
                ". ZORV never takes it as empty: no new Test rentals until it has rebuilt its "
                "rental requests of the last 24 h from the audit chain, or you replace or delete "
                "the file. Running rentals stay guarded.");
  EXPECT_NE(out.events[1].find("rebuilt its memory"), std::string::npos) << out.events[1];
  // The venue notes the text as an urgent event, which the events log takes: the guard's own
  // WARNING goes to the console only, so the damage is logged once.
  EXPECT_EQ(test::read_text_or_empty("zorv_events.log").find(kFile), std::string::npos);
}

TEST_F(VenueMemory, AHeldFileWaitsForTheChainOrTheOperator) {
  std::filesystem::create_directory(std::string(kAuditFile));
  std::filesystem::create_directory(kFile);
  std::optional<VenueMemoryHold> hold;
  (void)load_venue_memory(hold, hooks(), kNow);
  ASSERT_TRUE(hold.has_value());
  EXPECT_TRUE(hold->rebuild_problem.has_value());
  // Not tried again within the minute; then the chain reads and the folder is moved aside.
  std::filesystem::remove(std::string(kAuditFile));
  record(kNow - 60, "START", Json::object());
  reset_audit_state_for_tests();
  EXPECT_TRUE(recheck_venue_memory(hold, hooks(), kNow + 10).events.empty());
  ASSERT_TRUE(hold.has_value());
  const VenueMemoryOutcome out = recheck_venue_memory(hold, hooks(), kNow + 60);
  EXPECT_FALSE(hold.has_value());
  EXPECT_TRUE(out.save_due);
  EXPECT_TRUE(std::filesystem::is_directory(test::newest_damaged_copy(kFile)));
  EXPECT_FALSE(std::filesystem::exists(kFile));

  // The operator puts a good file in place of a damaged one.
  test::write_text(kFile, "nan");
  std::filesystem::remove(std::string(kAuditFile));
  std::filesystem::create_directory(std::string(kAuditFile));
  (void)load_venue_memory(hold, hooks(), kNow);
  ASSERT_TRUE(hold.has_value());
  test::write_text(kFile, R"({"creates":[7,8,9]})");
  (void)recheck_venue_memory(hold, hooks(), kNow + 1);
  EXPECT_FALSE(hold.has_value());
  EXPECT_EQ(creates_, (std::vector<int64_t>{7, 8, 9}));
}

}  // namespace
}  // namespace zorv

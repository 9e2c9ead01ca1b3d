// The audit file read as a stream and from its tail: long files give the same verdicts and
// the same tip as short ones.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::write_text;

class AuditStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    cwd_ = std::make_unique<test::ScopedChdir>(dir_->path());
    reset_audit_state_for_tests();
    set_sim_clock_ms(1740830405000);
  }
  void TearDown() override {
    reset_audit_state_for_tests();
    set_sim_clock_ms(0);
    cwd_.reset();
    dir_.reset();
  }
  // n records as the writer would have written them, each with a message long enough that a
  // few thousand pass the tail window; the tip they end with.
  static AuditTip append_many(int n) {
    AuditTip tip{0, std::string(64, '0')};
    if (auto head = verify_audit_chain("zorv_audit.jsonl"))
      tip = AuditTip{head->records, head->head_hash};
    std::string text;
    for (int i = 0; i < n; ++i) {
      Json record = {{"seq", tip.seq + 1},
                     {"ts", "2025-03-01T12:00:05+00:00"},
                     {"event_type", "EVENT"},
                     {"prev_hash", tip.hash},
                     {"message", "record " + std::to_string(i) + std::string(200, 'x')}};
      tip = AuditTip{tip.seq + 1, audit_hash(record)};
      record["hash"] = tip.hash;
      canonical_json(record, text);
      text.push_back('\n');
    }
    EXPECT_TRUE(append_to_file("zorv_audit.jsonl", text));
    return tip;
  }
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(AuditStreamTest, LongFilesVerifyAcrossReadChunks) {
  const AuditTip tip = append_many(6000);  // about 1.8 MB: lines straddle 1 MiB chunks
  auto v = verify_audit_chain("zorv_audit.jsonl");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->records, 6000u);
  EXPECT_EQ(v->head_hash, tip.hash);
  run_audit_chain_check();
  ASSERT_TRUE(audit_check()->outcome);
  EXPECT_EQ(audit_check()->outcome->records, 6000u);
}

TEST_F(AuditStreamTest, BytesThatAreNotUtf8AfterABreakStillMakeTheFileUnreadable) {
  append_many(3);
  std::string text = read_text("zorv_audit.jsonl");
  const size_t second = text.find('\n') + 1;
  text.erase(second, text.find('\n', second) + 1 - second);  // a chain break at line 2
  text += "\xff\n";
  write_text("zorv_audit.jsonl", text);
  auto v = verify_audit_chain("zorv_audit.jsonl");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "cannot read zorv_audit.jsonl: stream did not contain valid UTF-8");
  // Without those bytes the break is the verdict.
  text.resize(text.size() - 2);
  write_text("zorv_audit.jsonl", text);
  v = verify_audit_chain("zorv_audit.jsonl");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("line 2: chain break")) << v.error();
}

TEST_F(AuditStreamTest, ChainCheckLeavesOutAnUnfinishedLastLine) {
  append_many(2);
  const std::string text = read_text("zorv_audit.jsonl");
  write_text("zorv_audit.jsonl", text + "{\"seq\":3,\"ha\xc3");
  run_audit_chain_check();
  ASSERT_TRUE(audit_check()->outcome) << audit_check()->outcome.error();
  EXPECT_EQ(audit_check()->outcome->records, 2u);
}

TEST_F(AuditStreamTest, TipOfALongFileComesFromItsTail) {
  const AuditTip before = append_many(3000);
  ASSERT_TRUE(append_audit_record("START", Json::object(), true));
  EXPECT_EQ(audit_tip()->seq, before.seq + 1);
  const auto recent = recent_audit_lines();
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent[0].text, "ZORV ? started (?)");
  EXPECT_EQ(recent[1].text, "record 2999" + std::string(200, 'x'));
  EXPECT_EQ(recent[7].text, "record 2993" + std::string(200, 'x'));
  auto v = verify_audit_chain("zorv_audit.jsonl");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->records, 3001u);
}

TEST_F(AuditStreamTest, ManyBadLinesAtTheEndReachBackToTheLastRecord) {
  const AuditTip last = append_many(400);
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk += "not json\n";  // 180 kB: past the first window
  append_to_file("zorv_audit.jsonl", junk);
  ASSERT_TRUE(append_audit_record("START", Json::object(), true));
  // The last junk line counts as torn; RECOVERY links to the last record, START follows.
  EXPECT_EQ(audit_tip()->seq, last.seq + 2);
  const auto recent = recent_audit_lines();
  ASSERT_EQ(recent.size(), 2u);  // none of the junk
  EXPECT_EQ(recent[1].prev_hash, last.hash);
  EXPECT_EQ(recent[1].label, "RECOVERY");
}

TEST_F(AuditStreamTest, TornEndOfALongFileKeepsEveryCompleteLine) {
  append_many(3000);
  const std::string complete = read_text("zorv_audit.jsonl");
  append_to_file("zorv_audit.jsonl", "{\"seq\":3001,\"ts\":");
  ASSERT_TRUE(append_audit_record("START", Json::object(), true));
  const std::string after = read_text("zorv_audit.jsonl");
  ASSERT_TRUE(after.starts_with(complete));
  EXPECT_EQ(read_text("zorv_audit.torn"), "{\"seq\":3001,\"ts\":\n");
  EXPECT_FALSE(file_exists("zorv_audit.jsonl.repair"));
  auto v = verify_audit_chain("zorv_audit.jsonl");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->records, 3002u);  // RECOVERY, then START
}

TEST_F(AuditStreamTest, BytesThatAreNotUtf8InTheTailHoldTheWriter) {
  append_many(3000);
  append_to_file("zorv_audit.jsonl", "\xff\n");
  auto r = append_audit_record("START", Json::object(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read zorv_audit.jsonl: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace zorv

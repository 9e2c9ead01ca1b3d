// The audit file read as a stream and from its tail: long files give the same verdicts and
// the same tip as short ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

TEST_F(AuditStreamTest, ManyBadLinesAtTheEndAreRefusedWhereTheCheckRefusesThem) {
  append_many(400);
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk += "not json\n";  // 180 kB: past the first window
  append_to_file("zorv_audit.jsonl", junk);
  const std::string before = read_text("zorv_audit.jsonl");
  // Only the last junk line would count as torn; the others are lines of the chain that the
  // check refuses, so nothing is moved aside or appended.
  auto r = append_audit_record("START", Json::object(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(
      "zorv_audit.jsonl does not verify: line 401: not valid JSON ("))
      << r.error();
  EXPECT_TRUE(r.error().ends_with("(keep the file; rename it so ZORV starts a fresh chain)"))
      << r.error();
  EXPECT_EQ(read_text("zorv_audit.jsonl"), before);
  EXPECT_FALSE(file_exists("zorv_audit.torn"));
  EXPECT_FALSE(audit_tip());
}

// Bytes this process has read so far, every read and pread counted.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A record linked to tip whose line, without its line feed, is exactly `bytes` long.
std::string record_line_of(AuditTip& tip, size_t bytes) {
  Json record = {{"seq", tip.seq + 1},
                 {"ts", "2025-03-01T12:00:05+00:00"},
                 {"event_type", "EVENT"},
                 {"prev_hash", tip.hash},
                 {"message", ""}};
  Json sealed = record;
  sealed["hash"] = audit_hash(record);
  const size_t bare = canonical_json_text(sealed).size();
  record["message"] = std::string(bytes - bare, 'x');
  tip = AuditTip{tip.seq + 1, audit_hash(record)};
  record["hash"] = tip.hash;
  return canonical_json_text(record);
}

const std::string kTooLong = "cannot read zorv_audit.jsonl: a line is longer than 16 MiB";

// A tail that holds a line longer than the verifier reads is never read to its start: the search
// stops at twice that line bound, refuses in the verifier's words, and the record waits in the
// backlog. The same file is refused again without being read; once it is moved away the chain
// begins afresh with the backlog written late.
TEST_F(AuditStreamTest, TheTipSearchStopsAtTwiceTheLongestLineTheVerifierReads) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"10 GiB without a line feed",
       [] {
         write_text("zorv_audit.jsonl", "");
         ASSERT_EQ(::truncate("zorv_audit.jsonl", static_cast<off_t>(uint64_t{10} << 30)), 0);
       }},
      {"a last record one byte past the bound",
       [] {
         AuditTip tip = append_many(3);
         append_to_file("zorv_audit.jsonl", record_line_of(tip, kAuditLineMaxBytes + 1) + "\n");
       }},
      {"a torn piece one byte past the bound",
       [] {
         append_many(3);
         append_to_file("zorv_audit.jsonl", std::string(kAuditLineMaxBytes + 1, 'x'));
       }},
      {"a line of 40 MiB before the last records",
       [] {
         AuditTip tip = append_many(1);
         std::string text = std::string(40 << 20, ' ') + "{}\n";
         for (int i = 0; i < 3; ++i) text += record_line_of(tip, 300) + "\n";
         append_to_file("zorv_audit.jsonl", text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_audit_state_for_tests();
    (void)remove_file("zorv_audit.jsonl");
    (void)remove_file("zorv_audit.pending.jsonl");
    (void)remove_file("zorv_audit.anchor.json");
    c.make();
    const auto size = file_size("zorv_audit.jsonl");
    const auto mtime = file_mtime_ns("zorv_audit.jsonl");
    reset_audit_state_for_tests();

    uint64_t read_from = bytes_read_so_far();
    auto r = append_audit_record("START", Json::object(), true);
    // The tail's windows come to less than 64 MiB; the check of the whole chain, when the tail
    // shows no long line, stops at the first one.
    EXPECT_LT(bytes_read_so_far() - read_from, 6 * uint64_t{kAuditLineMaxBytes});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kTooLong);
    ASSERT_TRUE(audit_health());
    EXPECT_EQ(audit_health()->last_error, kTooLong);
    EXPECT_EQ(audit_health()->pending, 1u);
    // The verifier says the same of the file.
    const auto verdict = verify_audit_chain("zorv_audit.jsonl");
    EXPECT_EQ(verdict ? std::string("verifies") : verdict.error(), kTooLong);

    // Unchanged, it is not read again.
    read_from = bytes_read_so_far();
    const auto again = append_audit_record("EVENT", Json::object(), true);
    EXPECT_EQ(again ? std::string("written") : again.error(), kTooLong);
    EXPECT_LT(bytes_read_so_far() - read_from, uint64_t{1} << 20);
    EXPECT_EQ(file_size("zorv_audit.jsonl"), size);
    EXPECT_EQ(file_mtime_ns("zorv_audit.jsonl"), mtime);
    EXPECT_FALSE(file_exists("zorv_audit.torn"));

    ASSERT_TRUE(rename_file("zorv_audit.jsonl", "kept.jsonl"));
    ASSERT_TRUE(append_audit_record("EVENT", Json::object(), true));
    EXPECT_FALSE(audit_health());
    auto v = verify_audit_chain("zorv_audit.jsonl");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->records, 4u);  // AUDIT_RESUMED, START and EVENT written late, the last one
    ASSERT_TRUE(remove_file("kept.jsonl"));
  }
}

// Lines as long as the verifier reads still give the tip; when the largest window holds fewer
// than eight, the recent list takes those it holds.
TEST_F(AuditStreamTest, LinesUpToTheVerifiersBoundStillGiveTheTip) {
  struct Case {
    const char* name;
    int small, large;  // records before, then records of `bytes`
    size_t bytes;
    size_t recent;  // summaries after one more append
  };
  const std::vector<Case> cases = {
      {"a last record exactly at the bound", 2, 1, kAuditLineMaxBytes, 4},
      {"three records of 12 MiB", 0, 3, size_t{12} << 20, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_audit_state_for_tests();
    (void)remove_file("zorv_audit.jsonl");
    (void)remove_file("zorv_audit.anchor.json");
    AuditTip tip = c.small ? append_many(c.small) : AuditTip{0, std::string(64, '0')};
    std::string text;
    for (int i = 0; i < c.large; ++i) text += record_line_of(tip, c.bytes) + "\n";
    ASSERT_TRUE(append_to_file("zorv_audit.jsonl", text));
    reset_audit_state_for_tests();

    auto r = append_audit_record("START", Json::object(), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(audit_tip()->seq, tip.seq + 1);
    EXPECT_EQ(recent_audit_lines().size(), c.recent);
    EXPECT_EQ(recent_audit_lines()[1].hash, tip.hash);
    auto v = verify_audit_chain("zorv_audit.jsonl");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->records, tip.seq + 1);
  }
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

#include "records/audit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/commands.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/exit.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "records/gate.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::write_text;

const std::string kZeros(64, '0');
constexpr int64_t kStartMs = 1740830405000;  // 2025-03-01T12:00:05Z

std::string join_lines(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += end;
  }
  return out;
}

Json parse_line(std::string_view line) {
  auto parsed = parse_json(line);
  EXPECT_TRUE(parsed.has_value()) << line;
  return parsed.value_or(Json());
}

// Re-seals a record after an edit, as a forger who knows the hash rule would.
std::string reseal(Json record) {
  record.erase("hash");
  record["hash"] = audit_hash(record);
  return canonical_json_text(record);
}

// ---------------------------------------------------------------------------------------------
// Canonical text and hash

struct CanonicalCase {
  const char* name;
  Json value;
  std::string text;
};

TEST(AuditCanonicalJson, HandWorkedVectors) {
  const std::vector<CanonicalCase> cases = {
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"null", Json(nullptr), "null"},
      {"booleans", Json::array({true, false}), "[true,false]"},
      {"byte order of keys", Json{{"a", 1}, {"B", 2}, {"_", 3}}, R"({"B":2,"_":3,"a":1})"},
      {"prefix key first", Json{{"ab", 1}, {"a", 2}}, R"({"a":2,"ab":1})"},
      {"non-ASCII key after ASCII", Json{{"\xc3\xa9", 1}, {"z", 2}}, R"({"z":2,"\u00e9":1})"},
      {"nested objects sorted",
       Json{{"z", Json{{"b", Json::array({1, Json{{"d", nullptr}, {"c", true}}})}, {"a", false}}}},
       R"({"z":{"a":false,"b":[1,{"c":true,"d":null}]}})"},
      {"e acute", Json("\xc3\xa9"), R"("\u00e9")"},
      {"euro sign", Json("\xe2\x82\xac"), R"("\u20ac")"},
      {"astral as surrogate pair", Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {"DEL", Json("\x7f"), R"("\u007f")"},
      {"solidus as itself", Json("a/b"), R"("a/b")"},
      {"short escapes", Json("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")"},
      {"vertical tab", Json("\x0b"), R"("\u000b")"},
      {"other control", Json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {"printable ASCII", Json(" ~azAZ09"), R"(" ~azAZ09")"},
      {"double one", Json(1.0), R"("1.0")"},
      {"double half", Json(0.5), R"("0.5")"},
      {"double with fraction", Json(12.5), R"("12.5")"},
      {"double millionth", Json(0.000001), R"("1e-6")"},
      {"double 1e-5 plain", Json(0.00001), R"("0.00001")"},
      {"double 1e15 plain", Json(1e15), R"("1000000000000000.0")"},
      {"double 1e16", Json(1e16), R"("1e+16")"},
      {"double 1.5e-7", Json(1.5e-7), R"("1.5e-7")"},
      {"double negative", Json(-2.5), R"("-2.5")"},
      {"double zero", Json(0.0), R"("0.0")"},
      {"double negative zero", Json(-0.0), R"("-0.0")"},
      {"smallest subnormal", Json(5e-324), R"("5e-324")"},
      {"integer stays bare", Json(5), "5"},
      {"unsigned max", Json(UINT64_MAX), "18446744073709551615"},
      {"signed min", Json(INT64_MIN), "-9223372036854775808"},
      {"zero integer", Json(0), "0"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    canonical_json(c.value, out);
    EXPECT_EQ(out, "prefix:" + c.text) << c.name;
  }
}

TEST(AuditCanonicalJson, StringFormAppendsQuotedText) {
  std::string out = "x";
  canonical_json_string("caf\xc3\xa9 \xf0\x9f\x98\x80/\t", out);
  EXPECT_EQ(out, R"(x"caf\u00e9 \ud83d\ude00/\t")");
}

TEST(AuditHash, IsSha256OfCanonicalText) {
  EXPECT_EQ(audit_hash(Json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  const Json value = {{"b", 0.5}, {"a", "\xc3\xa9"}};
  EXPECT_EQ(audit_hash(value), sha256_hex(R"({"a":"\u00e9","b":"0.5"})"));
}

TEST(AuditSatsText, EightDecimals) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0.00000000"},
      {-5, "-0.00000005"},
      {123456789, "1.23456789"},
      {100000000, "1.00000000"},
      {INT64_MAX, "92233720368.54775807"},
      {INT64_MIN, "-92233720368.54775808"},
  };
  for (const auto& [sats, text] : cases) EXPECT_EQ(sats_to_btc_text(sats), text) << sats;
}

// The next check is due 600 s after the last one on the program's clock: in a sandbox run the
// simulated clock, so a verdict is never "late" only because that clock runs fast.
TEST(AuditCheckWait, DueAfterTenMinutesOnTheProgramsClock) {
  struct Case {
    int64_t checked_at, now;
    bool waits;
  };
  const int64_t t = 1'767'000'000;
  for (const Case& c : std::initializer_list<Case>{
           {t, t, true},
           {t, t + 1, true},
           {t, t + 599, true},
           {t, t + 600, false},
           {t, t + 24 * 60, false},
           {t, t - 10, true},
           {t, t - 600, true},
           {t, t - 601, false},
       }) {
    const std::optional<int64_t> sleep = audit_check_sleep_secs(c.checked_at, c.now);
    EXPECT_EQ(sleep.has_value(), c.waits) << c.now - c.checked_at;
    if (sleep) {
      EXPECT_EQ(*sleep, 1);
    }
  }
}

TEST(AuditPendingLine, ReadsOnlyCompleteLines) {
  struct Case {
    const char* json;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"event_type":"START","fields":{"a":1},"ts":"t"})", true},
      {R"({"event_type":"START","fields":null,"ts":"t"})", true},
      {R"({"event_type":"START","fields":[1],"ts":"t","extra":1})", true},
      {R"({"event_type":"START","fields":{}})", false},
      {R"({"event_type":5,"fields":{},"ts":"t"})", false},
      {R"({"event_type":"START","ts":"t"})", false},
      {R"({"event_type":"START","fields":{},"ts":7})", false},
      {R"([1,2])", false},
  };
  for (const auto& c : cases) {
    auto record = read_pending_audit_line(parse_line(c.json));
    EXPECT_EQ(record.has_value(), c.ok) << c.json;
  }
  auto record = read_pending_audit_line(parse_line(R"({"event_type":"E","fields":null,"ts":"t"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->event_type, "E");
  EXPECT_EQ(record->ts, "t");
  EXPECT_TRUE(record->fields.is_null());
}

TEST(AuditAccessLogName, LastPartDecides) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zorv_pelkat_access", true},
      {"zorv_pelkat_access.jsonl", true},
      {"zorv_pelkat_access.jsonl.1", true},
      {"logs/zorv_pelkat_access.jsonl", true},
      {"zorv_pelkat_acces", false},
      {"Zorv_pelkat_access.jsonl", false},
      {"zorv_pelkat_access.jsonl/..", false},
      {"zorv_pelkat_access/x", false},
      {"zorv_audit.jsonl", false},
      {"", false},
      {"/", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_access_log_name(path), want) << path;
}

TEST(AuditSummary, TextsByEventType) {
  struct Case {
    const char* json;
    const char* label;
    const char* text;
  };
  const std::vector<Case> cases = {
      {R"({"event_type":"EVENT","message":"hello","venue":"clore"})", "EVENT · CLORE", "hello"},
      {R"({"event_type":"LEDGER_DAY","date":"2025-03-01","billed_sats":10,"credited_sats":"2.5"})",
       "LEDGER_DAY",
       "day 2025-03-01 closed: billed 10 sats, credited \"2.5\" sats, verified null sats"},
      {R"({"event_type":"LEDGER_DAY"})", "LEDGER_DAY",
       "day ? closed: billed null sats, credited null sats, verified null sats"},
      {R"({"event_type":"RECOVERY"})", "RECOVERY", "recovered after an abrupt stop"},
      {R"({"event_type":"RECOVERY","note":"moved"})", "RECOVERY", "moved"},
      {R"({"event_type":"START","version":"1.10.2"})", "START", "ZORV 1.10.2 started (?)"},
      {R"({"event_type":"ORDER_CANCEL"})", "ORDER_CANCEL", "ORDER_CANCEL"},
      {R"({"seq":-1})", "", ""},
  };
  for (const auto& c : cases) {
    const AuditSummary s = audit_record_summary(parse_line(c.json));
    EXPECT_EQ(s.label, c.label) << c.json;
    EXPECT_EQ(s.text, c.text) << c.json;
    EXPECT_EQ(s.seq, 0u) << c.json;
  }
  const AuditSummary s = audit_record_summary(
      parse_line(R"({"event_type":"E","seq":4,"ts":"t","hash":"h","prev_hash":"p"})"));
  EXPECT_EQ(s.seq, 4u);
  EXPECT_EQ(s.ts, "t");
  EXPECT_EQ(s.hash, "h");
  EXPECT_EQ(s.prev_hash, "p");
}

// ---------------------------------------------------------------------------------------------
// Writer and backlog (fixed file names: each test runs in its own folder)

class AuditWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<test::TempDir>();
    cwd_ = std::make_unique<test::ScopedChdir>(dir_->path());
    reset_audit_state_for_tests();
    set_sim_clock_ms(kStartMs);
  }
  void TearDown() override {
    reset_audit_state_for_tests();
    set_sim_clock_ms(0);
    cwd_.reset();
    dir_.reset();
  }

  // Drains the pending records while no file may grow past `bytes`.
  static void drain_with_files_capped_at(rlim_t bytes) {
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    flush_audit_pending();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
  }
  static void append_ok(std::string_view type, Json fields = Json::object()) {
    auto r = append_audit_record(type, std::move(fields), true);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  static std::vector<Json> records() {
    std::vector<Json> out;
    for (const auto& line : test::lines_of(read_text("zorv_audit.jsonl")))
      out.push_back(parse_line(line));
    return out;
  }
  static void expect_chain(uint64_t count) {
    auto v = verify_audit_chain("zorv_audit.jsonl");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->records, count);
  }
  // A new process: the file stays, the writer's memory goes.
  static void restart() { reset_audit_state_for_tests(); }
  // Writing fails while the audit file's name is taken by a folder.
  static void block(const std::string& name) { ASSERT_EQ(::mkdir(name.c_str(), 0755), 0) << name; }
  static void unblock(const std::string& name) { ASSERT_EQ(::rmdir(name.c_str()), 0) << name; }

  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::ScopedChdir> cwd_;
};

TEST_F(AuditWriterTest, FirstRecordLineForm) {
  set_sim_clock_ms(kStartMs + 250);
  Json fields = {{"price", 0.5}, {"n", 3},       {"name", "caf\xc3\xa9"}, {"hash", "x"},
                 {"seq", 99},    {"ts", "then"}, {"prev_hash", 1},        {"event_type", "OTHER"}};
  append_ok("ORDER_PRICE", fields);
  const std::string text = read_text("zorv_audit.jsonl");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const Json rec = parse_line(text);
  Json unsealed = rec;
  unsealed.erase("hash");
  const std::string hash = audit_hash(unsealed);
  EXPECT_EQ(text, R"({"event_type":"ORDER_PRICE","hash":")" + hash +
                      R"(","n":3,"name":"caf\u00e9","prev_hash":")" + kZeros +
                      R"(","price":"0.5","seq":1,"ts":"2025-03-01T12:00:05.250+00:00"})" + "\n");
  EXPECT_EQ(audit_tip(), (AuditTip{1, hash}));
  for (char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST_F(AuditWriterTest, FieldsThatAreNotAnObjectAddNothing) {
  append_ok("A", Json::array({1, 2}));
  append_ok("B", Json(7));
  for (const auto& rec : records()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"event_type", "hash", "prev_hash", "seq", "ts"}));
  }
  expect_chain(2);
}

TEST_F(AuditWriterTest, ChainContinuesAcrossRestartsAndSummariesRefill) {
  for (int i = 0; i < 10; ++i) append_ok("EVENT", Json{{"message", "m" + std::to_string(i)}});
  restart();
  EXPECT_FALSE(audit_tip());
  append_ok("START", Json{{"version", "1.10.2"}, {"mode", "sandbox"}});
  expect_chain(11);
  const auto recent = recent_audit_lines();
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent[0].text, "ZORV 1.10.2 started (sandbox)");
  EXPECT_EQ(recent[0].seq, 11u);
  EXPECT_EQ(recent[1].text, "m9");
  EXPECT_EQ(recent[7].text, "m3");
  EXPECT_EQ(recent[0].prev_hash, recent[1].hash);
}

TEST_F(AuditWriterTest, MissingFileKeepsTheRunsRecentList) {
  append_ok("EVENT", Json{{"message", "a"}});
  // A failed write forgets the tip; the file is gone when writing works again.
  ASSERT_TRUE(remove_file("zorv_audit.jsonl"));
  block("zorv_audit.jsonl");
  record_audit_quietly("EVENT", Json{{"message", "q"}});
  unblock("zorv_audit.jsonl");
  append_ok("EVENT", Json{{"message", "b"}});
  std::vector<std::string> texts;
  for (const auto& s : recent_audit_lines()) texts.push_back(s.text.substr(0, 16));
  EXPECT_EQ(texts, (std::vector<std::string>{"b", "q", "the audit record", "a"}));
  expect_chain(3);
}

struct TornCase {
  const char* name;
  int complete_records;
  std::string tail;  // added after the complete records
  size_t torn_bytes;
};

TEST_F(AuditWriterTest, TornLastLineIsMovedAsideAndRecovered) {
  const std::vector<TornCase> cases = {
      {"half a record", 2, R"({"seq":3,"ts":)", 14},
      {"complete JSON without line feed", 2, R"({"seq":3})", 9},
      {"empty line before the final line feed", 2, "\n", 0},
      {"only a torn piece", 0, R"({"se)", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a folder of its own: no chain, and no record of an earlier one.
    std::remove("zorv_audit.jsonl");
    std::remove("zorv_audit.torn");
    std::remove("zorv_audit.anchor.json");
    restart();
    for (int i = 0; i < c.complete_records; ++i) append_ok("EVENT", Json{{"message", "ok"}});
    const std::string before = c.complete_records ? read_text("zorv_audit.jsonl") : "";
    const AuditTip tip = audit_tip().value_or(AuditTip{0, kZeros});
    write_text("zorv_audit.jsonl", before + c.tail);
    restart();

    append_ok("EVENT", Json{{"message", "after"}});
    std::string torn_piece = c.tail;
    if (!torn_piece.empty() && torn_piece.back() == '\n') torn_piece.pop_back();
    EXPECT_EQ(read_text("zorv_audit.torn"), torn_piece + "\n");
    EXPECT_FALSE(file_exists("zorv_audit.jsonl.repair"));
    const auto recs = records();
    ASSERT_EQ(recs.size(), static_cast<size_t>(c.complete_records) + 2);
    const Json& recovery = recs[c.complete_records];
    EXPECT_EQ(recovery["event_type"], "RECOVERY");
    EXPECT_EQ(recovery["seq"], tip.seq + 1);
    EXPECT_EQ(recovery["prev_hash"], tip.hash);
    EXPECT_EQ(recovery["torn_bytes"], c.torn_bytes);
    EXPECT_EQ(recovery["note"],
              "an incomplete record left by an abrupt stop was moved to zorv_audit.torn; the "
              "chain continues from the last complete record");
    EXPECT_EQ(recs.back()["message"], "after");
    EXPECT_EQ(recs.back()["prev_hash"], recovery["hash"]);
    EXPECT_EQ(read_text("zorv_audit.jsonl").substr(0, before.size()), before);
    expect_chain(recs.size());
  }
}

TEST_F(AuditWriterTest, TornLineThatCannotBeKeptLeavesTheFileUntouched) {
  append_ok("EVENT");
  const std::string damaged = read_text("zorv_audit.jsonl") + "{\"half";
  write_text("zorv_audit.jsonl", damaged);
  block("zorv_audit.torn");
  restart();
  auto r = append_audit_record("EVENT", Json::object(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not keep the torn line in zorv_audit.torn: "))
      << r.error();
  EXPECT_EQ(read_text("zorv_audit.jsonl"), damaged);
  unblock("zorv_audit.torn");
  append_ok("EVENT");
  expect_chain(5);  // the first record, RECOVERY, AUDIT_RESUMED, the queued one, the last one
  EXPECT_FALSE(audit_health());
}

TEST_F(AuditWriterTest, PendingFileFromAnEarlierRunIsWrittenLate) {
  append_ok("START");
  restart();
  write_text(
      "zorv_audit.pending.jsonl",
      R"({"event_type":"EVENT","fields":{"message":"one","x":0.5},"ts":"2025-03-01T11:00:00+00:00"})"
      "\r\n"
      "not json\n"
      R"({"event_type":"ORDER_PRICE","fields":{"price":1.25},"ts":"2025-03-01T11:01:00+00:00"})"
      "\n"
      R"({"event_type":5,"fields":{},"ts":"t"})"
      "\n"
      R"({"event_type":"LEDGER_DAY","fields":null,"ts":"2025-03-01T11:02:00+00:00"})");
  append_ok("EVENT", Json{{"message", "now"}});

  const auto recs = records();
  ASSERT_EQ(recs.size(), 6u);
  const Json& resumed = recs[1];
  EXPECT_EQ(resumed["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(resumed["message"],
            "the audit record can be written again after 0 min; 3 record(s) from that time are "
            "written now, marked as written late; 0 could not be kept (last error: records kept "
            "from before a restart)");
  EXPECT_EQ(resumed["failed_since_unix"], kStartMs / 1000);
  EXPECT_EQ(resumed["lost_records"], 0);
  EXPECT_EQ(resumed["late_records"], 3);
  EXPECT_EQ(recs[2]["message"], "one");
  EXPECT_EQ(recs[2]["x"], "0.5");
  EXPECT_EQ(recs[2]["written_late"], true);
  EXPECT_EQ(recs[2]["happened_at"], "2025-03-01T11:00:00+00:00");
  EXPECT_EQ(recs[3]["event_type"], "ORDER_PRICE");
  EXPECT_EQ(recs[3]["price"], "1.25");
  EXPECT_EQ(recs[3]["happened_at"], "2025-03-01T11:01:00+00:00");
  EXPECT_EQ(recs[4]["event_type"], "LEDGER_DAY");
  EXPECT_FALSE(recs[4].contains("written_late"));
  EXPECT_FALSE(recs[4].contains("happened_at"));
  EXPECT_EQ(recs[5]["message"], "now");
  EXPECT_FALSE(file_exists("zorv_audit.pending.jsonl"));
  EXPECT_FALSE(audit_health());
  EXPECT_EQ(take_audit_resumed_notice(),
            "The audit record could not be written for a while. It works again: 3 record(s) from "
            "that time were written late (marked as such), 0 could not be kept.");
  EXPECT_EQ(take_audit_resumed_notice(), std::nullopt);
  expect_chain(6);
}

TEST_F(AuditWriterTest, PendingFileBeyondTheQueuesRoomCountsAsLost) {
  std::string pending;
  for (int i = 0; i < 6000; ++i)
    pending += R"({"event_type":"EVENT","fields":{"i":)" + std::to_string(i) +
               R"(},"ts":"2025-03-01T11:00:00+00:00"})"
               "\n";
  write_text("zorv_audit.pending.jsonl", pending);
  flush_audit_pending();
  const auto recs = records();
  ASSERT_EQ(recs.size(), 5001u);
  EXPECT_EQ(recs[0]["message"],
            "the audit record can be written again after 0 min; 5000 record(s) from that time are "
            "written now, marked as written late; 1000 could not be kept (last error: records "
            "kept from before a restart)");
  EXPECT_EQ(recs[0]["lost_records"], 1000);
  EXPECT_EQ(recs[1]["i"], 0);
  EXPECT_EQ(recs[5000]["i"], 4999);
  EXPECT_EQ(take_audit_resumed_notice(),
            "The audit record could not be written for a while. It works again: 5000 record(s) "
            "from that time were written late (marked as such), 1000 could not be kept.");
  EXPECT_FALSE(file_exists("zorv_audit.pending.jsonl"));
}

TEST_F(AuditWriterTest, OutageQueuesThenDrainsInOrderWithNothingLostOrDoubled) {
  append_ok("START");
  // The audit file can't be opened for appending: its name is taken by a folder.
  ASSERT_TRUE(rename_file("zorv_audit.jsonl", "kept.jsonl"));
  block("zorv_audit.jsonl");
  set_sim_clock_ms(kStartMs + 10'000);
  auto r = append_audit_record("EVENT", Json{{"message", "q1"}}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zorv_audit.jsonl could not be written: it is not a regular file");
  EXPECT_FALSE(audit_tip());
  // The tip is gone, so the next attempt reads the file, and fails reading it.
  set_sim_clock_ms(kStartMs + 20'000);
  record_audit_quietly("EVENT", Json{{"message", "q2"}});
  EXPECT_FALSE(AuditCallback(audit_callback)("DIP_RESULT", Json{{"message", "not kept"}}));

  auto health = audit_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->last_error, "zorv_audit.jsonl is not a regular file");
  EXPECT_EQ(health->failing_since, kStartMs / 1000 + 10);
  EXPECT_EQ(health->pending, 2u);
  EXPECT_EQ(health->lost, 0u);
  EXPECT_EQ(
      test::lines_of(read_text("zorv_audit.pending.jsonl")),
      (std::vector<std::string>{
          R"({"event_type":"EVENT","fields":{"message":"q1"},"ts":"2025-03-01T12:00:15+00:00"})",
          R"({"event_type":"EVENT","fields":{"message":"q2"},"ts":"2025-03-01T12:00:25+00:00"})"}));

  unblock("zorv_audit.jsonl");
  ASSERT_TRUE(rename_file("kept.jsonl", "zorv_audit.jsonl"));
  set_sim_clock_ms(kStartMs + 10'000 + 185'000);
  flush_audit_pending();
  EXPECT_FALSE(audit_health());
  append_ok("EVENT", Json{{"message", "after"}});

  const auto recs = records();
  std::vector<std::string> seen;
  for (const auto& rec : recs)
    seen.push_back(rec["event_type"].get<std::string>() + ":" +
                   rec.value("message", std::string()).substr(0, 20));
  EXPECT_EQ(seen, (std::vector<std::string>{"START:", "AUDIT_RESUMED:the audit record can",
                                            "EVENT:q1", "EVENT:q2", "EVENT:after"}));
  EXPECT_EQ(recs[1]["message"],
            "the audit record can be written again after 3 min; 2 record(s) from that time are "
            "written now, marked as written late; 0 could not be kept (last error: "
            "zorv_audit.jsonl is not a regular file)");
  EXPECT_EQ(recs[1]["failed_since_unix"], kStartMs / 1000 + 10);
  EXPECT_EQ(recs[2]["happened_at"], "2025-03-01T12:00:15+00:00");
  EXPECT_EQ(recs[3]["happened_at"], "2025-03-01T12:00:25+00:00");
  EXPECT_FALSE(file_exists("zorv_audit.pending.jsonl"));
  EXPECT_TRUE(take_audit_resumed_notice());
  expect_chain(5);
}

TEST_F(AuditWriterTest, BacklogLivesInMemoryWhenThePendingFileCannotBeWritten) {
  block("zorv_audit.jsonl");
  block("zorv_audit.pending.jsonl");
  for (int i = 0; i < 3; ++i) record_audit_quietly("EVENT", Json{{"i", i}});
  ASSERT_EQ(audit_health()->pending, 3u);
  unblock("zorv_audit.jsonl");
  unblock("zorv_audit.pending.jsonl");
  append_ok("EVENT", Json{{"i", 3}});
  const auto recs = records();
  ASSERT_EQ(recs.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recs[i + 1]["i"], i);
  expect_chain(5);
}

TEST_F(AuditWriterTest, FullQueueCountsLostRecords) {
  block("zorv_audit.jsonl");
  block("zorv_audit.pending.jsonl");  // keeps this test off the disk while it queues
  for (size_t i = 0; i < kAuditPendingMax + 1; ++i) record_audit_quietly("EVENT", Json{{"i", i}});
  auto health = audit_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->pending, 5000u);
  EXPECT_EQ(health->lost, 1u);
  EXPECT_EQ(health->last_error, "zorv_audit.jsonl is not a regular file");
  unblock("zorv_audit.jsonl");
  unblock("zorv_audit.pending.jsonl");
  set_sim_clock_ms(kStartMs + 61'000);
  flush_audit_pending();
  const auto recs = records();
  ASSERT_EQ(recs.size(), 5001u);
  EXPECT_EQ(recs[0]["late_records"], 5000);
  EXPECT_EQ(recs[0]["lost_records"], 1);
  EXPECT_TRUE(recs[0]["message"].get<std::string>().starts_with(
      "the audit record can be written again after 1 min; 5000 record(s)"));
  EXPECT_EQ(recs[5000]["i"], 4999);
  EXPECT_EQ(take_audit_resumed_notice(),
            "The audit record could not be written for a while. It works again: 5000 record(s) "
            "from that time were written late (marked as such), 1 could not be kept.");
}

// The record of a stop is never refused: it waits in the pending file or, where that can't be
// written either, in memory, even past the queue's room, and is written late in its turn.
TEST_F(AuditWriterTest, ARecordNeverRefusedIsQueuedEvenWhenTheQueueIsFull) {
  block("zorv_audit.jsonl");
  const KeptAuditRecord in_file = append_audit_record_never_refused("ORDER_INTENT", Json{{"i", 1}});
  EXPECT_EQ(in_file.failure, "zorv_audit.jsonl is not a regular file");
  EXPECT_TRUE(in_file.in_pending_file);
  // Then the disk fills: not even the pending file takes a line.
  ASSERT_EQ(::unlink("zorv_audit.pending.jsonl"), 0);
  block("zorv_audit.pending.jsonl");
  for (size_t i = 2; i < kAuditPendingMax + 1; ++i) record_audit_quietly("EVENT", Json{{"i", i}});
  ASSERT_EQ(audit_health()->pending, kAuditPendingMax);
  const KeptAuditRecord in_memory =
      append_audit_record_never_refused("ORDER_INTENT", Json{{"i", kAuditPendingMax + 1}});
  EXPECT_TRUE(in_memory.failure);
  EXPECT_FALSE(in_memory.in_pending_file);
  record_audit_quietly("EVENT", Json{{"i", kAuditPendingMax + 2}});
  const auto health = audit_health();
  EXPECT_EQ(health->pending, kAuditPendingMax + 1);
  EXPECT_EQ(health->lost, 1u);
  unblock("zorv_audit.jsonl");
  unblock("zorv_audit.pending.jsonl");
  flush_audit_pending();
  const auto recs = records();
  ASSERT_EQ(recs.size(), kAuditPendingMax + 2);
  EXPECT_EQ(recs[0]["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(recs[0]["lost_records"], 1);
  EXPECT_EQ(recs[1]["i"], 1);
  EXPECT_EQ(recs[1]["written_late"], true);
  EXPECT_EQ(recs.back()["event_type"], "ORDER_INTENT");
  EXPECT_EQ(recs.back()["i"], kAuditPendingMax + 1);
  EXPECT_EQ(recs.back()["written_late"], true);
  EXPECT_FALSE(audit_health());
}

TEST_F(AuditWriterTest, DrainCutShortByANewFailureResumesWithoutASecondResumedRecord) {
  block("zorv_audit.jsonl");
  block("zorv_audit.pending.jsonl");
  for (int i = 0; i < 3; ++i) record_audit_quietly("EVENT", Json{{"i", i}});
  unblock("zorv_audit.jsonl");
  // Files may not grow past the resumed record and one late record: the drain stops there.
  drain_with_files_capped_at(900);

  auto health = audit_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->pending, 2u);
  EXPECT_TRUE(health->last_error.starts_with("zorv_audit.jsonl could not be written: "))
      << health->last_error;
  flush_audit_pending();
  EXPECT_FALSE(audit_health());
  std::vector<std::string> seen;
  for (const auto& rec : records())
    seen.push_back(rec["event_type"].get<std::string>() +
                   (rec.contains("i") ? std::to_string(rec["i"].get<int>()) : ""));
  // The half-written record was moved aside, not doubled.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"AUDIT_RESUMED", "EVENT0", "RECOVERY", "EVENT1", "EVENT2"}));
  EXPECT_EQ(take_audit_resumed_notice(),
            "The audit record could not be written for a while. It works again: 3 record(s) from "
            "that time were written late (marked as such), 0 could not be kept.");
  expect_chain(5);
}

TEST_F(AuditWriterTest, APendingFileThatIsNotTextIsKeptAsideAndRecordedInTheChain) {
  const std::string bad =
      R"({"event_type":"EVENT","fields":{"n":1},"ts":"2025-03-01T11:00:00+00:00"})"
      "\n"
      "{\"event_type\":\"EVENT\",\"fields\":{\"n\":\"\xFF\"},\"ts\":\"2025-03-01T11:01:00+00:00\"}"
      "\n"
      R"({"event_type":"EVENT","fields":{"n":3},"ts":"2025-03-01T11:02:00+00:00"})"
      "\n";
  const std::string kept = "zorv_audit.pending.jsonl.unreadable";
  const std::string last_error =
      "zorv_audit.pending.jsonl could not be read (it is not UTF-8 text); it was kept as " + kept;
  write_text("zorv_audit.pending.jsonl", bad);
  append_ok("START");

  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(recs[0]["kept_file"], kept);
  EXPECT_EQ(recs[0]["message"],
            "the audit record can be written again after 0 min; 2 record(s) from that time are "
            "written now, marked as written late; 0 could not be kept (last error: " +
                last_error + ")");
  EXPECT_EQ(recs[0]["late_records"], 2);
  EXPECT_EQ(recs[1]["n"], 1);
  EXPECT_EQ(recs[1]["written_late"], true);
  EXPECT_EQ(recs[2]["n"], 3);
  EXPECT_EQ(recs[3]["event_type"], "START");
  EXPECT_EQ(read_text(kept), bad);
  EXPECT_FALSE(file_exists("zorv_audit.pending.jsonl"));
  EXPECT_FALSE(audit_health());
  EXPECT_EQ(take_audit_resumed_notice(),
            "The audit record could not be written for a while. It works again: 2 record(s) from "
            "that time were written late (marked as such), 0 could not be kept. ZORV could not "
            "read zorv_audit.pending.jsonl (it is not UTF-8 text) and kept it as " +
                kept + ": any record in it that the audit chain does not hold now is only there.");

  // A second one never takes the first one's place.
  restart();
  write_text("zorv_audit.pending.jsonl", "\xFE\n");
  flush_audit_pending();
  EXPECT_EQ(read_text(kept), bad);
  EXPECT_EQ(read_text(kept + ".2"), "\xFE\n");
  const auto more = records();
  ASSERT_EQ(more.size(), 5u);
  EXPECT_EQ(more[4]["kept_file"], kept + ".2");
  EXPECT_EQ(more[4]["late_records"], 0);
  EXPECT_EQ(take_audit_resumed_notice(),
            "ZORV could not read zorv_audit.pending.jsonl (it is not UTF-8 text) and kept it as " +
                kept +
                ".2: any record in it that the audit chain does not hold now is only there.");
  expect_chain(5);
}

TEST_F(AuditWriterTest, APendingFileThatCannotBeReadIsKeptAsideAndRecorded) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without read permission";
  write_text("zorv_audit.pending.jsonl",
             R"({"event_type":"EVENT","fields":{"n":1},"ts":"2025-03-01T11:00:00+00:00"})"
             "\n");
  ASSERT_EQ(::chmod("zorv_audit.pending.jsonl", 0), 0);
  append_ok("START");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["kept_file"], "zorv_audit.pending.jsonl.unreadable");
  EXPECT_EQ(recs[0]["late_records"], 0);
  EXPECT_NE(recs[0]["message"].get<std::string>().find(
                "(last error: zorv_audit.pending.jsonl could not be read (Permission denied"),
            std::string::npos);
  EXPECT_TRUE(file_exists("zorv_audit.pending.jsonl.unreadable"));
  EXPECT_TRUE(take_audit_resumed_notice());
}

TEST_F(AuditWriterTest, AnUnreadablePendingFileThatCannotBeMovedStaysAsItIs) {
  // Every name it could be kept under is taken.
  write_text("zorv_audit.pending.jsonl.unreadable", "");
  for (int n = 2; n <= 999; ++n)
    write_text("zorv_audit.pending.jsonl.unreadable." + std::to_string(n), "");
  write_text("zorv_audit.pending.jsonl", "\xFF\n");
  append_ok("START");
  append_ok("EVENT");
  flush_audit_pending();
  const auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(recs[0]["kept_file"], "zorv_audit.pending.jsonl");
  EXPECT_EQ(recs[0]["late_records"], 0);
  EXPECT_EQ(read_text("zorv_audit.pending.jsonl"), "\xFF\n");
  EXPECT_EQ(take_audit_resumed_notice(),
            "ZORV could not read zorv_audit.pending.jsonl (it is not UTF-8 text) and kept it as "
            "zorv_audit.pending.jsonl: any record in it that the audit chain does not hold now is "
            "only there.");
  EXPECT_FALSE(audit_health());
}

TEST_F(AuditWriterTest, AnExitSavesTheRecordsOnlyMemoryHeld) {
  save_queued_audit_records();  // healthy: nothing to save
  EXPECT_FALSE(file_exists("zorv_audit.pending.jsonl"));
  block("zorv_audit.jsonl");
  block("zorv_audit.pending.jsonl");
  for (int i = 0; i < 3; ++i) {
    set_sim_clock_ms(kStartMs + i * 1000);
    record_audit_quietly("EVENT", Json{{"i", i}});
  }
  unblock("zorv_audit.pending.jsonl");
  save_queued_audit_records();
  EXPECT_EQ(test::lines_of(read_text("zorv_audit.pending.jsonl")),
            (std::vector<std::string>{
                R"({"event_type":"EVENT","fields":{"i":0},"ts":"2025-03-01T12:00:05+00:00"})",
                R"({"event_type":"EVENT","fields":{"i":1},"ts":"2025-03-01T12:00:06+00:00"})",
                R"({"event_type":"EVENT","fields":{"i":2},"ts":"2025-03-01T12:00:07+00:00"})"}));

  restart();
  unblock("zorv_audit.jsonl");
  flush_audit_pending();
  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recs[i + 1]["i"], i);
  expect_chain(4);
}

TEST_F(AuditWriterTest, AnExitDuringADrainLeavesOnlyTheRecordsNotYetWritten) {
  block("zorv_audit.jsonl");
  for (int i = 0; i < 3; ++i) record_audit_quietly("EVENT", Json{{"i", i}});
  ASSERT_EQ(test::lines_of(read_text("zorv_audit.pending.jsonl")).size(), 3u);
  unblock("zorv_audit.jsonl");
  // Files may not grow past the resumed record and one late record: the drain stops there.
  drain_with_files_capped_at(900);
  ASSERT_EQ(audit_health()->pending, 2u);

  save_queued_audit_records();
  const auto left = test::lines_of(read_text("zorv_audit.pending.jsonl"));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(parse_line(left[0])["fields"]["i"], 1);
  EXPECT_EQ(parse_line(left[1])["fields"]["i"], 2);

  restart();
  flush_audit_pending();
  std::vector<int> seen;
  for (const auto& rec : records())
    if (rec.contains("i")) seen.push_back(rec["i"].get<int>());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));  // none written twice
  expect_chain(records().size());
}

// Run as a child process by the test below: queues records only memory holds, then exits.
TEST(AuditChild, QueueThenExit) {
  if (!env_get("ZORV_TEST_AUDIT_CHILD")) GTEST_SKIP() << "child process only";
  for (int i = 0; i < 2; ++i) record_audit_quietly("EVENT", Json{{"i", i}});
  if (::rmdir("zorv_audit.pending.jsonl") != 0) exit_process(9);
  exit_process(0);
}

TEST_F(AuditWriterTest, AnOrderlyExitOfTheProcessSavesTheQueue) {
  block("zorv_audit.jsonl");
  block("zorv_audit.pending.jsonl");
  ProcessOptions options;
  options.working_dir = dir_->path();
  auto env = minimal_environment();
  env.push_back("ZORV_TEST_AUDIT_CHILD=1");
  options.env = env;
  auto run = run_process({test::self_exe(), "--gtest_filter=AuditChild.QueueThenExit"}, options);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
  const auto lines = test::lines_of(read_text("zorv_audit.pending.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parse_line(lines[1])["fields"]["i"], 1);
}

TEST_F(AuditWriterTest, AppendWithoutKeepSetsFailingButQueuesNothing) {
  block("zorv_audit.jsonl");
  EXPECT_FALSE(append_audit_record("ORDER_INTENT", Json::object(), false));
  auto health = audit_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->pending, 0u);
  EXPECT_EQ(health->lost, 0u);
  EXPECT_FALSE(file_exists("zorv_audit.pending.jsonl"));
  unblock("zorv_audit.jsonl");
  append_ok("EVENT");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(recs[0]["late_records"], 0);
  EXPECT_EQ(recs[0]["lost_records"], 0);
  EXPECT_EQ(take_audit_resumed_notice(), std::nullopt);
}

TEST_F(AuditWriterTest, DrainedPendingFileThatCannotBeRemovedIsNotReplayed) {
  // A folder under the pending name can be neither read, removed nor emptied.
  block("zorv_audit.pending.jsonl");
  append_ok("EVENT", Json{{"n", 1}});
  append_ok("EVENT", Json{{"n", 2}});
  flush_audit_pending();
  const auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(recs[1]["n"], 1);
  EXPECT_EQ(recs[2]["n"], 2);
  EXPECT_FALSE(audit_health());
  unblock("zorv_audit.pending.jsonl");
}

TEST_F(AuditWriterTest, UnreadableAuditTextHoldsEveryAppend) {
  write_text("zorv_audit.jsonl", "\xff\xfe\n");
  for (int i = 0; i < 2; ++i) {
    auto r = append_audit_record("EVENT", Json::object(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read zorv_audit.jsonl: stream did not contain valid UTF-8");
  }
  EXPECT_EQ(audit_health()->pending, 2u);
  EXPECT_EQ(read_text("zorv_audit.jsonl"), "\xff\xfe\n");
}

TEST_F(AuditWriterTest, ConcurrentAppendsKeepOneChain) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) record_audit_quietly("EVENT", Json{{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  expect_chain(100);
  EXPECT_EQ(audit_tip()->seq, 100u);
}

// ---------------------------------------------------------------------------------------------
// Verification

class AuditVerifyTest : public AuditWriterTest {
 protected:
  void SetUp() override {
    AuditWriterTest::SetUp();
    append_ok("START", Json{{"version", "1.10.2"}});
    append_ok("EVENT", Json{{"message", "two"}, {"price", 0.25}});
    append_ok("EVENT", Json{{"message", "thr\xc3\xa9\x65"}});
    append_ok("LEDGER_DAY", Json{{"billed_sats", 5}});
    lines_ = test::lines_of(read_text("zorv_audit.jsonl"));
    restart();
  }
  std::string hash_of(size_t i) const { return parse_line(lines_[i])["hash"]; }
  std::vector<std::string> lines_;
};

std::string run_verify(const Args& args, int& code) {
  testing::internal::CaptureStdout();
  code = command_verify_audit_log(args);
  return testing::internal::GetCapturedStdout();
}

TEST_F(AuditVerifyTest, CommandReportsTheFirstProblem) {
  const std::string h1 = hash_of(0), h2 = hash_of(1), h3 = hash_of(2);
  Json changed = parse_line(lines_[1]);
  changed["message"] = "TWO";
  Json changed_unsealed = changed;
  changed_unsealed.erase("hash");
  Json text_seq = parse_line(lines_[2]);
  text_seq["seq"] = "3";
  Json edited_seq = parse_line(lines_[2]);
  edited_seq["seq"] = 7;
  Json edited_seq_unsealed = edited_seq;
  edited_seq_unsealed.erase("hash");
  // The same record with white space and é written as UTF-8.
  std::string reformatted = "  " + lines_[2];
  reformatted.replace(reformatted.find("\\u00e9"), 6, "\xc3\xa9");
  reformatted.replace(reformatted.find(":"), 1, " : ");
  Json no_prev = parse_line(lines_[0]);
  no_prev.erase("prev_hash");

  struct Case {
    const char* name;
    std::string text;
    std::string failure;  // empty: the chain verifies
  };
  const std::string prefix12 = kZeros.substr(0, 12);
  const std::vector<Case> cases = {
      {"intact", join_lines(lines_), ""},
      {"CRLF line ends", join_lines(lines_, "\r\n"), ""},
      {"re-formatted line", join_lines({lines_[0], lines_[1], reformatted, lines_[3]}), ""},
      {"changed field", join_lines({lines_[0], canonical_json_text(changed), lines_[2], lines_[3]}),
       "line 2: contents changed after it was written (hash " + h2.substr(0, 12) +
           "\u2026 recomputes to " + audit_hash(changed_unsealed).substr(0, 12) + "\u2026)"},
      {"deleted first line", join_lines({lines_[1], lines_[2], lines_[3]}),
       "line 1: chain break (prev_hash " + h1.substr(0, 12) + "\u2026 but the record before ends " +
           prefix12 + "\u2026) - a record was removed, inserted or reordered"},
      {"swapped records", join_lines({lines_[0], lines_[2], lines_[1], lines_[3]}),
       "line 2: chain break (prev_hash " + h2.substr(0, 12) + "\u2026 but the record before ends " +
           h1.substr(0, 12) + "\u2026) - a record was removed, inserted or reordered"},
      {"text seq", join_lines({lines_[0], lines_[1], reseal(text_seq), lines_[3]}),
       "line 3: sequence number \"3\" where 3 was expected"},
      {"edited seq", join_lines({lines_[0], lines_[1], canonical_json_text(edited_seq), lines_[3]}),
       "line 3: contents changed after it was written (hash " + h3.substr(0, 12) +
           "\u2026 recomputes to " + audit_hash(edited_seq_unsealed).substr(0, 12) + "\u2026)"},
      {"edited and resealed seq", join_lines({lines_[0], lines_[1], reseal(edited_seq), lines_[3]}),
       "line 3: sequence number 7 where 3 was expected"},
      {"a line that is only a number", join_lines({lines_[0], "5", lines_[1]}), "line 2: no hash"},
      {"no prev_hash", join_lines({canonical_json_text(no_prev)}), "line 1: no prev_hash"},
      {"blank lines count", join_lines({"", lines_[0], "  \t", "{"}), "line 4: not valid JSON ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("zorv_audit.jsonl", c.text);
    int code = -1;
    const std::string out = run_verify({"zorv", "--verify-audit"}, code);
    if (c.failure.empty()) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out, "AUDIT OK · zorv_audit.jsonl · 4 records · chain tip " + hash_of(3) + "\n");
    } else if (c.failure.back() == '(') {
      EXPECT_EQ(code, 2);
      EXPECT_TRUE(out.starts_with("AUDIT FAILED · zorv_audit.jsonl · " + c.failure)) << out;
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(out, "AUDIT FAILED · zorv_audit.jsonl · " + c.failure + "\n");
    }
  }
}

// Records of every shape the writer gives, read both where a line can be hashed as it stands and
// where it must be parsed: each verdict is the same as for the plain records above.
TEST_F(AuditVerifyTest, RecordsOfEveryShapeGetTheSameVerdicts) {
  const std::vector<Json> fields = {
      Json{{"message", "plain"}, {"n", -12}, {"none", nullptr}, {"ok", true}, {"price", 0.5}},
      Json{{"message", "say \"hi\" \\ \t\n/"}},
      Json{{"message", "thr\xc3\xa9\x65 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f"}},
      Json{{"fields", {{"a", Json::array({1, 2, Json{{"hash", "x"}, {"seq", 9}}})}}}},
      Json{{"big", 18446744073709551615ull}, {"low", INT64_MIN}, {"zero", 0}},
      Json{{"message", ""}, {"venue", std::string(300, 'v')}},
  };
  std::vector<std::string> lines;
  std::string prev = kZeros;
  for (size_t i = 0; i < fields.size(); ++i) {
    Json record = fields[i];
    record["seq"] = i + 1;
    record["ts"] = "2025-03-01T12:00:05+00:00";
    record["event_type"] = "EVENT";
    record["prev_hash"] = prev;
    prev = audit_hash(record);
    record["hash"] = prev;
    lines.push_back(canonical_json_text(record));
  }
  const auto hash_at = [&](size_t i) { return parse_line(lines[i])["hash"].get<std::string>(); };
  const std::string ok = "AUDIT OK · shapes.jsonl · 6 records · chain tip " + hash_at(5) + "\n";
  struct Case {
    std::string name;
    std::string text;
    std::string out;  // ending in "(": the start of the output
  };
  std::vector<Case> cases = {{"intact", join_lines(lines), ok}};
  for (size_t i = 0; i < lines.size(); ++i) {
    Json changed = parse_line(lines[i]);
    changed["tampered"] = 1;
    std::vector<std::string> edited = lines;
    edited[i] = canonical_json_text(changed);
    changed.erase("hash");
    cases.push_back(
        {"changed line " + std::to_string(i + 1), join_lines(edited),
         fmt::format("AUDIT FAILED · shapes.jsonl · line {}: contents changed after "
                     "it was written (hash {}\u2026 recomputes to {}\u2026)\n",
                     i + 1, hash_at(i).substr(0, 12), audit_hash(changed).substr(0, 12))});
    // The same record written another way: members spaced out, characters not escaped.
    Json record = parse_line(lines[i]);
    edited[i] = record.dump(-1, ' ', false);
    edited[i].replace(edited[i].find(':'), 1, " : ");
    cases.push_back({"re-written line " + std::to_string(i + 1), join_lines(edited), ok});
  }
  std::vector<std::string> cut = lines;
  cut.erase(cut.begin() + 2);
  cases.push_back({"a record removed", join_lines(cut),
                   "AUDIT FAILED · shapes.jsonl · line 3: chain break (prev_hash " +
                       hash_at(2).substr(0, 12) + "\u2026 but the record before ends " +
                       hash_at(1).substr(0, 12) +
                       "\u2026) - a record was removed, inserted or reordered\n"});
  cases.push_back({"a torn last line", join_lines(lines) + lines[5].substr(0, 90),
                   "AUDIT FAILED · shapes.jsonl · line 7: not valid JSON ("});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("shapes.jsonl", c.text);
    int code = -1;
    const std::string out = run_verify({"zorv", "--verify-audit", "shapes.jsonl"}, code);
    EXPECT_EQ(code, c.out == ok ? 0 : 2);
    if (c.out.back() == '(')
      EXPECT_TRUE(out.starts_with(c.out)) << out;
    else
      EXPECT_EQ(out, c.out);
  }
}

// Lines hashed a few at a time are still checked in their order: in a long chain, each record
// changed or swapped with the next fails at its own line, whatever stands around it (blank
// lines, lines that must be parsed, a line too long to hash beside others).
TEST_F(AuditVerifyTest, EachRecordOfALongChainFailsAtItsOwnLine) {
  constexpr size_t kRecords = 40;
  std::vector<std::string> lines;
  std::string prev = kZeros;
  for (size_t i = 0; i < kRecords; ++i) {
    Json record = {{"seq", i + 1},
                   {"ts", "2025-03-01T12:00:05+00:00"},
                   {"event_type", "EVENT"},
                   {"prev_hash", prev},
                   {"message", std::string(i == 13 ? 1500 : 20 + 37 * i % 300, 'm')}};
    prev = audit_hash(record);
    record["hash"] = prev;
    lines.push_back(canonical_json_text(record));
  }
  const auto hash_at = [&](size_t i) { return parse_line(lines[i])["hash"].get<std::string>(); };
  // How record i is written in each layout, and the lines before it.
  struct Layout {
    const char* name;
    std::function<std::string(size_t i, const std::string& line)> write;
    size_t blank_every;  // a blank line after every so many records; 0: none
  };
  const Layout layouts[] = {
      {"canonical", [](size_t, const std::string& line) { return line; }, 0},
      {"blank lines", [](size_t, const std::string& line) { return line; }, 5},
      {"every third re-written",
       [](size_t i, const std::string& line) {
         return i % 3 == 1 ? parse_line(line).dump(-1, ' ', false) : line;
       },
       0},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const auto text_of = [&](const std::vector<std::string>& records) {
      std::string text;
      for (size_t i = 0; i < records.size(); ++i) {
        text += layout.write(i, records[i]) + "\n";
        if (layout.blank_every && (i + 1) % layout.blank_every == 0) text += "\n";
      }
      return text;
    };
    const auto line_of = [&](size_t i) {
      return i + 1 + (layout.blank_every ? i / layout.blank_every : 0);
    };
    struct Case {
      std::string name, text;
      std::optional<std::string> failure;
    };
    std::vector<Case> cases = {{"intact", text_of(lines), std::nullopt}};
    for (size_t i = 0; i < kRecords; ++i) {
      Json changed = parse_line(lines[i]);
      changed["message"] = "changed";
      std::vector<std::string> edited = lines;
      edited[i] = canonical_json_text(changed);
      changed.erase("hash");
      cases.push_back(
          {"record " + std::to_string(i + 1) + " changed", text_of(edited),
           fmt::format("line {}: contents changed after it was written (hash {}\u2026 "
                       "recomputes to {}\u2026)",
                       line_of(i), hash_at(i).substr(0, 12), audit_hash(changed).substr(0, 12))});
      if (i + 1 == kRecords) continue;
      std::vector<std::string> swapped = lines;
      std::swap(swapped[i], swapped[i + 1]);
      cases.push_back({"records " + std::to_string(i + 1) + " and next swapped", text_of(swapped),
                       fmt::format("line {}: chain break (prev_hash {}\u2026 but the record before "
                                   "ends {}\u2026) - a record was removed, inserted or reordered",
                                   line_of(i), hash_at(i).substr(0, 12),
                                   (i == 0 ? kZeros : hash_at(i - 1)).substr(0, 12))});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      write_text("long.jsonl", c.text);
      for (const auto& verdict : {verify_audit_chain("long.jsonl"), verify_audit_text(c.text)}) {
        if (!c.failure) {
          ASSERT_TRUE(verdict) << verdict.error();
          EXPECT_EQ(verdict->records, kRecords);
          EXPECT_EQ(verdict->head_hash, hash_at(kRecords - 1));
        } else {
          ASSERT_FALSE(verdict);
          EXPECT_EQ(verdict.error(), *c.failure);
        }
      }
    }
  }
}

// A reader keeps the last of two equal keys: a forger puts a second value in front of the one
// the hash covers, and another tool reading the first would see it.
std::string with_key_twice(std::string line, std::string_view member, std::string_view forged) {
  const size_t at = line.find(member);
  EXPECT_NE(at, std::string::npos) << member;
  line.insert(at, std::string(forged) + ",");
  return line;
}

TEST_F(AuditVerifyTest, ALineWithAKeyTwiceIsNotValidJson) {
  struct Case {
    const char* name;
    std::string line2;
    std::string failure;
  };
  const std::string message = R"("message":"two")";
  const std::vector<Case> cases = {
      {"forged value first", with_key_twice(lines_[1], message, R"("message":"TWO")"),
       R"(line 2: not valid JSON (key "message" appears twice in one object))"},
      {"forged value last",
       with_key_twice(lines_[1], R"("prev_hash")", R"("message":"two","message":"TWO")"),
       R"(line 2: not valid JSON (key "message" appears twice in one object))"},
      {"the same key written with an escape",
       with_key_twice(lines_[1], message, R"("mess\u0061ge":"TWO")"),
       R"(line 2: not valid JSON (key "message" appears twice in one object))"},
      {"seq twice", with_key_twice(lines_[1], R"("seq":2)", R"("seq":2)"),
       R"(line 2: not valid JSON (key "seq" appears twice in one object))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("zorv_audit.jsonl", join_lines({lines_[0], c.line2, lines_[2], lines_[3]}));
    int code = -1;
    EXPECT_EQ(run_verify({"zorv", "--verify-audit"}, code),
              "AUDIT FAILED · zorv_audit.jsonl · " + c.failure + "\n");
    EXPECT_EQ(code, 2);
  }
  auto run = test::run_zorv({"--verify-audit"}, dir_->path());
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_EQ(run.out,
            "AUDIT FAILED · zorv_audit.jsonl · line 2: not valid JSON (key \"seq\" "
            "appears twice in one object)\n");
}

TEST_F(AuditVerifyTest, ALineWithARawNulIsNotValidJson) {
  // The JSON reader alone would end the line at the NUL and find the record before it whole.
  for (const std::string& tail : {std::string(1, '\0'), std::string(1, '\0') + R"(,"seq":9})"}) {
    write_text("zorv_audit.jsonl", join_lines({lines_[0], lines_[1] + tail, lines_[2], lines_[3]}));
    int code = -1;
    EXPECT_EQ(run_verify({"zorv", "--verify-audit"}, code),
              "AUDIT FAILED · zorv_audit.jsonl · line 2: not valid JSON (a raw NUL byte)\n");
    EXPECT_EQ(code, 2);
  }
}

TEST_F(AuditWriterTest, AKeyTwiceInsideANestedObjectFailsOnlyThere) {
  append_ok("EVENT",
            Json{{"a", 1}, {"detail", Json{{"a", 2}, {"b", Json::array({Json{{"a", 3}}})}}}});
  append_ok("EVENT", Json{{"message", "two"}});
  const auto lines = test::lines_of(read_text("zorv_audit.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  expect_chain(2);  // the same key in different objects is no fault
  for (const std::string& forged : {with_key_twice(lines[0], R"("a":2)", R"("a":9)"),
                                    with_key_twice(lines[0], R"("a":3)", R"("a":9)")}) {
    write_text("zorv_audit.jsonl", join_lines({forged, lines[1]}));
    EXPECT_EQ(verify_audit_chain("zorv_audit.jsonl").error(),
              R"(line 1: not valid JSON (key "a" appears twice in one object))")
        << forged;
  }
}

TEST_F(AuditWriterTest, ALastRecordWithAKeyTwiceIsNoTipAndIsMovedAside) {
  append_ok("EVENT", Json{{"message", "one"}});
  const AuditTip first = *audit_tip();
  append_ok("EVENT", Json{{"message", "two"}});
  const auto lines = test::lines_of(read_text("zorv_audit.jsonl"));
  const std::string forged = with_key_twice(lines[1], R"("message":"two")", R"("message":"TWO")");
  write_text("zorv_audit.jsonl", join_lines({lines[0], forged}));
  restart();

  append_ok("EVENT", Json{{"message", "after"}});
  EXPECT_EQ(read_text("zorv_audit.torn"), forged + "\n");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1]["event_type"], "RECOVERY");
  EXPECT_EQ(recs[1]["seq"], first.seq + 1);
  EXPECT_EQ(recs[1]["prev_hash"], first.hash);
  EXPECT_EQ(recs[2]["message"], "after");
  expect_chain(3);
}

TEST_F(AuditVerifyTest, EmptyMissingAndUnreadableFiles) {
  int code = -1;
  write_text("empty.jsonl", "");
  EXPECT_EQ(run_verify({"zorv", "--verify-audit", "empty.jsonl"}, code),
            "AUDIT OK · empty.jsonl · 0 records · chain tip " + kZeros + "\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run_verify({"zorv", "--verify-audit", "missing.jsonl"}, code),
            "AUDIT FAILED · missing.jsonl · cannot read missing.jsonl: No such file or directory "
            "(os error 2)\n");
  EXPECT_EQ(code, 2);
  write_text("bad.jsonl", lines_[0] + "\n\xc3\n");
  EXPECT_EQ(run_verify({"zorv", "--verify-audit", "bad.jsonl"}, code),
            "AUDIT FAILED · bad.jsonl · cannot read bad.jsonl: stream did not contain valid "
            "UTF-8\n");
  EXPECT_EQ(code, 2);
  // A value that looks like a switch is no file name.
  EXPECT_EQ(run_verify({"zorv", "--verify-audit", "--brain"}, code),
            "AUDIT OK · zorv_audit.jsonl · 4 records · chain tip " + hash_of(3) + "\n");
}

TEST_F(AuditVerifyTest, BackgroundCheckStoresTheVerdict) {
  EXPECT_FALSE(audit_check());
  set_sim_clock_ms(kStartMs + 42'000);
  run_audit_chain_check();
  auto check = audit_check();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->checked_at, kStartMs / 1000 + 42);
  ASSERT_TRUE(check->outcome.has_value());
  EXPECT_EQ(check->outcome.value(), (AuditChainHead{4, hash_of(3)}));

  // A record still being appended is left for the next check.
  write_text("zorv_audit.jsonl", join_lines(lines_) + lines_[0].substr(0, 10));
  run_audit_chain_check();
  ASSERT_TRUE(audit_check()->outcome.has_value());
  EXPECT_EQ(audit_check()->outcome->records, 4u);

  write_text("zorv_audit.jsonl", join_lines({lines_[1]}));
  run_audit_chain_check();
  ASSERT_FALSE(audit_check()->outcome.has_value());
  EXPECT_TRUE(audit_check()->outcome.error().starts_with("line 1: chain break"))
      << audit_check()->outcome.error();

  // A folder with no chain and no record of one, as at a first start.
  ASSERT_TRUE(remove_file("zorv_audit.jsonl"));
  ASSERT_TRUE(remove_file("zorv_audit.anchor.json"));
  run_audit_chain_check();
  ASSERT_TRUE(audit_check()->outcome.has_value());
  EXPECT_EQ(audit_check()->outcome.value(), (AuditChainHead{0, kZeros}));
}

// The fixture's writer wrote four records; the chain is then cut or replaced behind its back.
TEST_F(AuditVerifyTest, AChainShorterThanTheRecordsWrittenFails) {
  const std::string cut = "the chain ends at record 2 but ZORV wrote record 4 (" +
                          hash_of(3).substr(0, 12) + "\u2026) - records were removed";
  const std::string emptied = "the chain ends at record 0 but ZORV wrote record 4 (" +
                              hash_of(3).substr(0, 12) + "\u2026) - records were removed";
  // Four records of another chain: every link holds, but record 4 is not the one written.
  std::vector<std::string> other;
  {
    test::TempDir elsewhere;
    test::ScopedChdir cd(elsewhere.path());
    reset_audit_state_for_tests();
    for (int i = 0; i < 4; ++i) append_ok("EVENT", Json{{"message", "other"}});
    other = test::lines_of(read_text("zorv_audit.jsonl"));
    reset_audit_state_for_tests();
  }
  // A record written after the anchor (a stop between the two writes) is no loss.
  Json next = parse_line(lines_[3]);
  next["seq"] = 5;
  next["prev_hash"] = hash_of(3);
  const std::string fifth = reseal(next);
  const std::string replaced = "the chain ends at record 4 but ZORV wrote record 4 (" +
                               hash_of(3).substr(0, 12) + "\u2026) - records were removed";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no chain file
    std::string failure;              // empty: verifies
  };
  const std::vector<Case> cases = {
      {"whole", join_lines(lines_), ""},
      {"longer than the anchor", join_lines(lines_) + fifth + "\n", ""},
      {"cut by two records", join_lines({lines_[0], lines_[1]}), cut},
      {"emptied", "", emptied},
      {"replaced by another chain", join_lines(other), replaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("zorv_audit.jsonl", *c.text);
    int code = -1;
    const std::string out = run_verify({"zorv", "--verify-audit"}, code);
    run_audit_chain_check();
    const auto check = audit_check();
    ASSERT_TRUE(check);
    if (c.failure.empty()) {
      EXPECT_EQ(code, 0) << out;
      EXPECT_TRUE(check->outcome.has_value());
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(out, "AUDIT FAILED · zorv_audit.jsonl · " + c.failure + "\n");
      ASSERT_FALSE(check->outcome.has_value());
      EXPECT_EQ(check->outcome.error(), c.failure);
    }
  }
  // The background check counts a missing chain as 0 records: ZORV wrote 4.
  ASSERT_TRUE(remove_file("zorv_audit.jsonl"));
  run_audit_chain_check();
  ASSERT_FALSE(audit_check()->outcome.has_value());
  EXPECT_EQ(audit_check()->outcome.error(), emptied);

  // Any other file keeps its own verdict, and so does a folder without the anchor.
  write_text("zorv_audit.jsonl", join_lines({lines_[0], lines_[1]}));
  write_text("copy.jsonl", join_lines({lines_[0], lines_[1]}));
  int code = -1;
  EXPECT_EQ(run_verify({"zorv", "--verify-audit", "copy.jsonl"}, code),
            "AUDIT OK · copy.jsonl · 2 records · chain tip " + hash_of(1) + "\n");
  EXPECT_NE(run_verify({"zorv", "--verify-audit", "./zorv_audit.jsonl"}, code).find(cut),
            std::string::npos);
  EXPECT_EQ(code, 2);
  for (const char* anchor : {"{\"seq\":", ""}) {
    write_text("zorv_audit.anchor.json", anchor);
    EXPECT_EQ(run_verify({"zorv", "--verify-audit"}, code),
              "AUDIT OK · zorv_audit.jsonl · 2 records · chain tip " + hash_of(1) + "\n");
  }
  ASSERT_TRUE(remove_file("zorv_audit.anchor.json"));
  EXPECT_EQ(run_verify({"zorv", "--verify-audit"}, code),
            "AUDIT OK · zorv_audit.jsonl · 2 records · chain tip " + hash_of(1) + "\n");
}

// A chain that ends before the last record written to it is refused as the check refuses it:
// nothing is appended or moved aside, and new spending holds. Only the last record itself,
// damaged in place, goes aside as any torn line.
TEST_F(AuditVerifyTest, ACutChainIsLeftAsItIsUnlessOnlyItsLastRecordIsTorn) {
  const auto cut_at = [this](int records) {
    return fmt::format(
        "zorv_audit.jsonl does not verify: the chain ends at record {} but ZORV wrote record 4 "
        "({}\u2026) - records were removed (keep the file; rename it so ZORV starts a fresh "
        "chain)",
        records, hash_of(3).substr(0, 12));
  };
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"cut by two records", join_lines({lines_[0], lines_[1]}), cut_at(2)},
      {"cut inside the third record", join_lines({lines_[0], lines_[1]}) + lines_[2].substr(0, 20),
       cut_at(2)},
      {"emptied", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("zorv_audit.jsonl", c.text);
    restart();
    auto r = append_audit_record("START", Json::object(), true);
    ASSERT_FALSE(r);
    // An emptied chain holds no record to name a line of.
    const std::string failure =
        c.failure.empty()
            ? fmt::format(
                  "zorv_audit.jsonl does not verify: the chain ends at record 0 but ZORV wrote "
                  "record 4 ({}\u2026) - records were removed (keep the file; rename it so ZORV "
                  "starts a fresh chain)",
                  hash_of(3).substr(0, 12))
            : c.failure;
    EXPECT_EQ(r.error(), failure);
    EXPECT_EQ(audit_health()->last_error, failure);
    EXPECT_EQ(read_text("zorv_audit.jsonl"), c.text);
    EXPECT_FALSE(file_exists("zorv_audit.torn"));
  }

  // The last record torn in place: it goes aside, RECOVERY takes its number.
  ASSERT_TRUE(remove_file("zorv_audit.pending.jsonl"));
  restart();
  write_text("zorv_audit.jsonl",
             join_lines({lines_[0], lines_[1], lines_[2]}) + lines_[3].substr(0, 20));
  append_ok("START");
  const auto recs = records();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[3]["event_type"], "RECOVERY");
  EXPECT_EQ(recs[3]["seq"], 4);
  EXPECT_EQ(recs[3]["prev_hash"], hash_of(2));
  EXPECT_EQ(read_text("zorv_audit.torn"), lines_[3].substr(0, 20) + "\n");
  EXPECT_TRUE(verify_own_audit_chain("zorv_audit.jsonl"));

  // A chain moved away is a fresh one.
  restart();
  ASSERT_TRUE(remove_file("zorv_audit.jsonl"));
  append_ok("START");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]["seq"], 1);
  EXPECT_EQ(read_audit_anchor(), (AuditTip{1, parse_line(read_text("zorv_audit.jsonl"))["hash"]}));
  expect_chain(1);
  EXPECT_EQ(file_mode("zorv_audit.anchor.json"), 0600u);
}

// A chain the check refuses anywhere before its torn end is not written to: the hold on new
// spending names it, the record waits in the backlog (a stop's never-refused record too), and
// once the chain is moved away a fresh one takes the backlog.
TEST_F(AuditVerifyTest, AChainTheCheckRefusesIsLeftAsItIsAndHoldsNewSpending) {
  Json changed = parse_line(lines_[1]);
  changed["message"] = "TWO";
  struct Case {
    const char* name;
    std::string text;
    std::string verdict;  // the start of the check's verdict
  };
  const std::vector<Case> cases = {
      {"a record changed",
       join_lines({lines_[0], canonical_json_text(changed), lines_[2], lines_[3]}),
       "line 2: contents changed after it was written"},
      {"a record taken out", join_lines({lines_[0], lines_[2], lines_[3]}), "line 2: chain break"},
      {"a line that is no record",
       join_lines({lines_[0], "{\"note\":", lines_[1], lines_[2], lines_[3]}),
       "line 2: not valid JSON"},
      {"the same with a torn end",
       join_lines({lines_[0], "{\"note\":", lines_[1], lines_[2], lines_[3]}) + "{\"se",
       "line 2: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("zorv_audit.jsonl", c.text);
    (void)remove_file("zorv_audit.pending.jsonl");
    restart();
    auto r = append_audit_record("START", Json::object(), true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("zorv_audit.jsonl does not verify: " + c.verdict))
        << r.error();
    const auto block = new_action_block_reason(false, std::nullopt);
    ASSERT_TRUE(block);
    EXPECT_EQ(*block, audit_hold_text(r.error(), 0));
    const KeptAuditRecord stop = append_audit_record_never_refused("ORDER_INTENT", Json::object());
    EXPECT_EQ(stop.failure, r.error());
    EXPECT_TRUE(stop.in_pending_file);
    EXPECT_EQ(audit_health()->pending, 2u);
    EXPECT_EQ(read_text("zorv_audit.jsonl"), c.text);
    EXPECT_FALSE(file_exists("zorv_audit.torn"));
  }
  ASSERT_TRUE(rename_file("zorv_audit.jsonl", "kept.jsonl"));
  append_ok("EVENT");
  EXPECT_FALSE(new_action_block_reason(false, std::nullopt));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0]["event_type"], "AUDIT_RESUMED");
  EXPECT_EQ(recs[1]["event_type"], "START");
  EXPECT_EQ(recs[2]["event_type"], "ORDER_INTENT");
  EXPECT_EQ(recs[2]["written_late"], true);
}

// What stands at the chain's name and is no regular file is looked at, never read through or
// written: the writer, the background check and the command name it in the same words.
TEST_F(AuditWriterTest, WhatIsNoRegularFileAtTheChainsNameIsNeitherReadNorWritten) {
  test::TempDir outside;
  const std::string lines = "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2:bin:/bin:/bin/sh\n";
  write_text(outside.file("lines.txt"), lines);
  const std::string link = "zorv_audit.jsonl is a symbolic link, which ZORV does not follow";
  const std::string other = "zorv_audit.jsonl is not a regular file";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside",
       [&] { ASSERT_EQ(::symlink(outside.file("lines.txt").c_str(), "zorv_audit.jsonl"), 0); },
       link},
      {"a dangling link",
       [&] { ASSERT_EQ(::symlink(outside.file("gone").c_str(), "zorv_audit.jsonl"), 0); }, link},
      {"a FIFO", [] { ASSERT_EQ(::mkfifo("zorv_audit.jsonl", 0600), 0); }, other},
      {"a folder", [] { ASSERT_EQ(::mkdir("zorv_audit.jsonl", 0700), 0); }, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.make();
    auto r = append_audit_record("START", Json::object(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.named);
    EXPECT_EQ(audit_health()->last_error, c.named);
    run_audit_chain_check();
    ASSERT_FALSE(audit_check()->outcome);
    EXPECT_EQ(audit_check()->outcome.error(), c.named);
    EXPECT_EQ(verify_own_audit_chain("zorv_audit.jsonl").error(), c.named);
    EXPECT_FALSE(file_exists("zorv_audit.torn"));
    std::filesystem::remove("zorv_audit.jsonl");
  }
  EXPECT_EQ(read_text(outside.file("lines.txt")), lines);
  EXPECT_FALSE(file_exists(outside.file("gone")));
}

// An anchor that is a link is no anchor: what it leads to is not read.
TEST_F(AuditVerifyTest, AnAnchorThatIsALinkCountsAsDamaged) {
  test::TempDir outside;
  write_text(outside.file("anchor.json"),
             write_json(Json{{"hash", hash_of(3)}, {"seq", 4}}) + "\n");
  ASSERT_TRUE(remove_file("zorv_audit.anchor.json"));
  ASSERT_EQ(::symlink(outside.file("anchor.json").c_str(), "zorv_audit.anchor.json"), 0);
  EXPECT_FALSE(read_audit_anchor());
  // The chain cut by two records verifies without it, as without any anchor.
  write_text("zorv_audit.jsonl", join_lines({lines_[0], lines_[1]}));
  EXPECT_TRUE(verify_own_audit_chain("zorv_audit.jsonl"));
}

TEST_F(AuditVerifyTest, LinesReadBackHashTheSameBytes) {
  for (const auto& line : lines_) {
    Json rec = parse_line(line);
    const std::string hash = rec["hash"];
    rec.erase("hash");
    EXPECT_EQ(audit_hash(rec), hash);
    rec["hash"] = hash;
    EXPECT_EQ(canonical_json_text(rec), line);
  }
}

TEST_F(AuditVerifyTest, BinaryVerifiesAGoodChainAndRejectsATamperedOne) {
  auto good = test::run_zorv({"--verify-audit"}, dir_->path());
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(good.out, "AUDIT OK · zorv_audit.jsonl · 4 records · chain tip " + hash_of(3) + "\n");

  Json changed = parse_line(lines_[3]);
  changed["billed_sats"] = 6;
  write_text("zorv_audit.jsonl",
             join_lines({lines_[0], lines_[1], lines_[2], canonical_json_text(changed)}));
  auto bad = test::run_zorv({"--verify-audit", "zorv_audit.jsonl"}, dir_->path());
  EXPECT_EQ(bad.exit_code, 2) << bad.err;
  EXPECT_TRUE(bad.out.starts_with("AUDIT FAILED · zorv_audit.jsonl · line 4: contents changed"))
      << bad.out;
}

}  // namespace
}  // namespace zorv

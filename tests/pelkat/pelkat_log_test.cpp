// The access log's writer (folding, chain, rotation) and its verifier.
#include "pelkat/pelkat_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

AccessLogEntry bad_key(std::string peer = "10.0.0.5") {
  AccessLogEntry e;
  e.ev = "bad_key";
  e.view = "status";
  e.status = 401;
  e.peer = std::move(peer);
  return e;
}

AccessLogEntry view_entry() {
  AccessLogEntry e;
  e.who = std::pair{std::string("0123456789"), std::string("Ann (phone)")};
  e.ev = "view";
  e.view = "status";
  e.status = 200;
  e.peer = "127.0.0.1";
  e.role = DashboardRole::kFinance;
  e.login = "ann @exämple.com";
  return e;
}

class AccessLogTest : public ::testing::Test {
 protected:
  std::shared_ptr<AccessLogWriter> writer() {
    return std::make_shared<AccessLogWriter>(
        path_, dropped_, [this] { return mono_; }, [this] { return utc_; });
  }
  std::vector<Json> lines(const std::string& path) {
    std::vector<Json> out;
    for (const auto& l : test::lines_of(test::read_text(path))) out.push_back(*parse_json(l));
    return out;
  }

  test::TempDir dir_;
  std::string path_ = dir_.file("zorv_pelkat_access.log");
  std::shared_ptr<std::atomic<uint64_t>> dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::chrono::steady_clock::time_point mono_{};
  int64_t utc_ = 1767225600;
};

TEST_F(AccessLogTest, FirstLineStartsTheChainWithExactlyTheMembers) {
  auto w = writer();
  w->coalesce(view_entry());
  const auto l = lines(path_);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["seq"], 1);
  EXPECT_EQ(l[0]["prev"], access_first_link());
  EXPECT_EQ(access_first_link(), sha256_hex(kAccessFirstLinkLabel));
  EXPECT_EQ(kAccessFirstLinkLabel.size(), 21u);
  std::vector<std::string> keys;
  for (auto it = l[0].begin(); it != l[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ev", "hash", "login", "n", "name", "peer", "prev", "role",
                                      "seq", "site", "status", "ts", "user", "via", "view"}));
  EXPECT_EQ(l[0]["ts"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(l[0]["login"], "ann@exmple.com");
  EXPECT_EQ(l[0]["role"], "finance");
  EXPECT_EQ(l[0]["user"], "0123456789");
  EXPECT_EQ(l[0]["name"], "Ann (phone)");
  EXPECT_TRUE(l[0]["site"].is_null());
  EXPECT_EQ(file_mode(path_), 0600u);
  Json copy = l[0];
  copy.erase("hash");
  EXPECT_EQ(l[0]["hash"], audit_hash(copy));
}

TEST_F(AccessLogTest, RestartContinuesTheChainTornLineFallsBackToTheOlderFile) {
  {
    auto w = writer();
    for (int i = 0; i < 10; ++i) w->coalesce(bad_key(fmt::format("10.0.0.{}", i)));
  }
  const auto ten = lines(path_);
  ASSERT_EQ(ten.size(), 10u);
  writer()->coalesce(bad_key("10.1.1.1"));
  auto l = lines(path_);
  EXPECT_EQ(l[10]["seq"], 11);
  EXPECT_EQ(l[10]["prev"], ten[9]["hash"]);
  // A torn last line: the tip comes from .1.
  ASSERT_TRUE(rename_file(path_, rotated_log_path(path_, 1)));
  test::write_text(path_, "{\"seq\":5,\"ha");
  writer()->coalesce(bad_key("10.1.1.2"));
  l = lines(rotated_log_path(path_, 1));
  const auto text = test::lines_of(test::read_text(path_));
  auto last = parse_json(text.back());
  EXPECT_EQ((*last)["seq"], 12);
  EXPECT_EQ((*last)["prev"], l.back()["hash"]);
  // Neither file gives a tip: a new chain.
  remove_file(rotated_log_path(path_, 1));
  test::write_text(path_, "torn");
  writer()->coalesce(bad_key("10.1.1.3"));
  last = parse_json(test::lines_of(test::read_text(path_)).back());
  EXPECT_EQ((*last)["seq"], 1);
  EXPECT_EQ((*last)["prev"], access_first_link());
}

TEST_F(AccessLogTest, RotatesAtFiveMebibytesAndKeepsTheChain) {
  auto w = writer();
  for (int n = 1; n <= 3; ++n)
    test::write_text(rotated_log_path(path_, n), fmt::format("old {}\n", n));
  w->coalesce(bad_key("10.0.0.1"));
  const Json first = lines(path_).back();
  ASSERT_TRUE(append_to_file(path_, std::string(kAccessRotateBytes, '\n')));
  w->coalesce(bad_key("10.0.0.2"));
  const auto fresh = lines(path_);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["prev"], first["hash"]);
  EXPECT_EQ(fresh[0]["seq"], 2);
  EXPECT_EQ(test::read_text(rotated_log_path(path_, 2)), "old 1\n");
  EXPECT_EQ(test::read_text(rotated_log_path(path_, 3)), "old 2\n");
  EXPECT_EQ(file_mode(path_), 0600u);
  EXPECT_EQ(file_mode(rotated_log_path(path_, 1)), 0600u);
  auto older = verify_access_log(rotated_log_path(path_, 1));
  ASSERT_TRUE(older) << older.error();
  auto current = verify_access_log(path_);
  ASSERT_TRUE(current) << current.error();
  EXPECT_TRUE(current->continues);
  EXPECT_FALSE(older->continues);
}

TEST_F(AccessLogTest, BadKeysFoldIntoACountedLineAfterTheirWindow) {
  auto w = writer();
  for (int i = 0; i < 30; ++i) {
    w->coalesce(bad_key());
    w->flush(false);
    mono_ += 333ms;
  }
  auto l = lines(path_);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["n"], 1);
  mono_ = std::chrono::steady_clock::time_point{} + 59s;
  w->flush(false);
  EXPECT_EQ(lines(path_).size(), 1u);
  mono_ = std::chrono::steady_clock::time_point{} + 60s;
  w->flush(false);
  l = lines(path_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["n"], 29);
  // Then nothing more is counted, and the key is forgotten after another window.
  mono_ += 60s;
  w->flush(false);
  EXPECT_EQ(w->table_size(), 0u);
  EXPECT_EQ(lines(path_).size(), 2u);
}

TEST_F(AccessLogTest, ARepeatAfterItsWindowButBeforeAFlushIsWrittenAtOnce) {
  auto w = writer();
  w->coalesce(view_entry());
  mono_ += 10s;
  w->coalesce(view_entry());
  w->coalesce(view_entry());
  mono_ += 600s;
  w->coalesce(view_entry());
  const auto l = lines(path_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["n"], 3);
}

TEST_F(AccessLogTest, AWindowRestartedByALateRepeatRunsItsFullLength) {
  auto w = writer();
  w->coalesce(bad_key());
  mono_ += 70s;
  w->coalesce(bad_key());  // its window passed before a flush: written now, a new window begins
  mono_ += 10s;
  w->coalesce(bad_key());
  mono_ += 45s;  // long after the first window, 55 s into the new one
  w->flush(false);
  EXPECT_EQ(lines(path_).size(), 2u);
  mono_ += 5s;
  w->flush(false);
  const auto l = lines(path_);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2]["n"], 1);
}

TEST_F(AccessLogTest, ManyClientsAreEachWrittenAndForgottenAfterTheirOwnWindow) {
  auto w = writer();
  for (int i = 0; i < 3000; ++i) {
    const std::string peer = fmt::format("10.{}.{}.1", i / 256, i % 256);
    w->coalesce(bad_key(peer));
    w->coalesce(bad_key(peer));
    if (i % 2 == 0) w->coalesce(view_entry());
    w->flush(false);
    mono_ += 10ms;
  }
  EXPECT_EQ(lines(path_).size(), 3001u);
  EXPECT_EQ(w->table_size(), 3001u);
  mono_ = std::chrono::steady_clock::time_point{} + 45s;
  w->flush(false);
  EXPECT_EQ(lines(path_).size(), 3001u);
  mono_ = std::chrono::steady_clock::time_point{} + 89990ms;  // the last window began at 29.99 s
  w->flush(false);
  const auto l = lines(path_);
  ASSERT_EQ(l.size(), 6001u);
  EXPECT_EQ(l.back()["n"], 1);
  mono_ += 60s;
  w->flush(false);
  EXPECT_EQ(w->table_size(), 1u);  // the page view's window is 600 s
  EXPECT_EQ(lines(path_).size(), 6001u);
  mono_ += 600s;
  w->flush(false);
  EXPECT_EQ(lines(path_).back()["ev"], "view");
  EXPECT_EQ(lines(path_).back()["n"], 1499);
  mono_ += 600s;
  w->flush(false);
  EXPECT_EQ(w->table_size(), 0u);
}

TEST_F(AccessLogTest, ClosingWritesWhatIsStillCounted) {
  auto w = writer();
  w->coalesce(view_entry());
  w->coalesce(view_entry());
  w->flush(true);
  const auto l = lines(path_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["n"], 1);
  EXPECT_EQ(w->table_size(), 0u);
}

TEST_F(AccessLogTest, DroppedEntriesAreCountedBeforeTheNextLine) {
  auto w = writer();
  dropped_->store(976);
  w->coalesce(bad_key());
  const auto l = lines(path_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(write_json(l[0]).find(R"("ev":"log_dropped","hash":)"), 1u);
  EXPECT_EQ(l[0]["n"], 976);
  EXPECT_EQ(l[0].size(), 6u);
  EXPECT_EQ(l[1]["ev"], "bad_key");
  EXPECT_EQ(dropped_->load(), 0u);
}

TEST(AccessLogText, PrintableLogin) {
  EXPECT_EQ(printable_login("a b\xc3\xa9"
                            "c"),
            "abc");
  EXPECT_EQ(printable_login(std::string(200, 'x')), std::string(128, 'x'));
}

TEST(AccessLogOff, NoHandleNoFile) {
  test::TempDir dir;
  EXPECT_EQ(start_access_log(dir.path(), false), nullptr);
  EXPECT_FALSE(file_exists(dir.file("zorv_pelkat_access.log")));
}

TEST_F(AccessLogTest, VerifierTamperTable) {
  auto w = writer();
  for (int i = 0; i < 5; ++i) w->coalesce(bad_key(fmt::format("10.0.0.{}", i)));
  const auto good = test::lines_of(test::read_text(path_));
  ASSERT_EQ(good.size(), 5u);
  const auto rehash = [](Json j) {
    j.erase("hash");
    j["hash"] = audit_hash(j);
    return write_json(j);
  };
  const auto edit = [&](size_t i, const char* key, Json value, bool rehashed) {
    Json j = *parse_json(good[i]);
    j[key] = std::move(value);
    return rehashed ? rehash(j) : write_json(j);
  };
  const auto join = [](std::vector<std::string> ls) {
    std::string t;
    for (auto& l : ls) t += l + "\n";
    return t;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: clean
  };
  const Case cases[] = {
      {"clean", join(good), ""},
      {"empty", "", ""},
      {"blank only", "\n  \n", ""},
      {"edited status", join({good[0], good[1], edit(2, "status", 200, false), good[3]}),
       "line 3: contents changed after it was written"},
      {"deleted middle", join({good[0], good[1], good[3], good[4]}),
       "line 3: chain break - a record was removed, inserted or reordered"},
      {"swapped", join({good[0], good[2], good[1], good[3]}),
       "line 2: chain break - a record was removed, inserted or reordered"},
      {"edit rehashed", join({good[0], good[1], edit(2, "status", 200, true), good[3]}),
       "line 4: chain break - a record was removed, inserted or reordered"},
      {"seq rehashed", join({good[0], good[1], edit(2, "seq", 9, true), good[3]}),
       "line 3: sequence number 9 where 3 was expected"},
      {"torn last", join({good[0], good[1]}) + good[2].substr(0, 20), "line 3: not valid JSON"},
      {"blank middle counts", join({good[0], "", good[2]}),
       "line 3: chain break - a record was removed, inserted or reordered"},
      {"no hash", "[1]\n", "line 1: no hash"},
      {"no prev",
       R"({"hash":"x"})"
       "\n",
       "line 1: no prev"},
      {"no seq",
       R"({"hash":"x","prev":"y","seq":-1})"
       "\n",
       "line 1: no seq"},
      {"end removed", join({good[0], good[1]}), ""},
  };
  const std::string file = dir_.file("check.log");
  for (const auto& c : cases) {
    test::write_text(file, c.text);
    const auto result = verify_access_log(file);
    if (c.want.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.want) << c.name;
    }
  }
  test::write_text(file, "");
  EXPECT_EQ(verify_access_log(file)->tip, access_first_link());
  test::write_text(file, join(good));
  const auto clean = verify_access_log(file);
  EXPECT_EQ(clean->records, 5u);
  EXPECT_EQ(clean->tip, parse_json(good[4]).value()["hash"]);
  EXPECT_FALSE(clean->continues);
}

}  // namespace
}  // namespace zorv

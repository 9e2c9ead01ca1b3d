// The memory files of every venue that counts the day's rentals or remembers one not yet
// confirmed: damaged in each way, the built program keeps a ".bad" copy, warns and holds; each
// venue's own loader rebuilds the day from the audit chain, so a restart on the same day counts
// as many rental requests as with the file intact.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "gpu/clore/clore_state.hpp"
#include "gpu/octa/octa_state.hpp"
#include "gpu/salad/salad_state.hpp"
#include "gpu/vast/vast_state.hpp"
#include "platform/damaged_copies.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/market_relay.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_file.hpp"
#include "venues/braiins/braiins_state.hpp"
#include "venues/mrr/mrr_state.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1'767'225'600;  // the runs' simulated start

struct Damage {
  const char* name;
  std::function<void(const std::string&)> make;
  bool copied;  // the bytes are copied to ".bad" at once
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> kDamages = {
      {"truncated", [](const std::string& f) { test::write_text(f, R"({"creates":[17672)"); },
       true},
      {"garbage", [](const std::string& f) { test::write_text(f, "\x01\xfe garbage"); }, true},
      {"nan", [](const std::string& f) { test::write_text(f, R"({"creates":[NaN],"day":1e999})"); },
       true},
      {"oversized",
       [](const std::string& f) {
         test::write_text(f, "{\"pad\":\"" + std::string(kStateFileMaxBytes, 'x') + "\"}");
       },
       false},
      {"empty", [](const std::string& f) { test::write_text(f, ""); }, true},
      {"folder", [](const std::string& f) { std::filesystem::create_directory(f); }, false},
  };
  return kDamages;
}

struct VenueFile {
  const char* file;
  const char* label;  // as the WARNING names the venue
  const char* venue;  // as the audit chain names it
  const char* count;  // the member that counts the day's requests; none while Clore rebuilds
};

const VenueFile kFiles[] = {
    {"zorv_mrr_state.json", "MRR", "mrr", "starts"},
    {"zorv_braiins_state.json", "Braiins", "braiins", "placed"},
    {"zorv_salad_state.json", "Salad", "salad", "creates"},
    {"zorv_octa_state.json", "OctaSpace", "octa", "creates"},
    {"zorv_vast_state.json", "Vast", "vast", "creates"},
    {"zorv_clore_state.json", "Clore", "clore", nullptr},
    {"zorv_clore_create_log.jsonl", "Clore", "clore", nullptr},
};

void PrintTo(const VenueFile& venue, std::ostream* os) { *os << venue.file; }

// Two rental requests of the venue within the day, beside a price change and a refusal that
// count for nothing, and a request of another venue; written at the given time.
void write_chain(const std::string& venue, int64_t at) {
  reset_audit_state_for_tests();
  auto with = [&](Json extra) {
    Json f{{"venue", venue}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
  };
  for (int i = 0; i < 2; ++i) {
    set_sim_clock_ms((at + 60 * i) * 1000);
    ASSERT_TRUE(append_audit_record(
        "ORDER_INTENT", with({{"action", "create"}, {"amount_sat", 1000}, {"server", 7 + i}}),
        false));
    ASSERT_TRUE(append_audit_record("ORDER_CREATE",
                                    with({{"rental", 100 + i},
                                          {"order", 500 + i},
                                          {"server", 7 + i},
                                          {"paid_sats", 1000},
                                          {"amount_sat", 1000},
                                          {"confirmed", true}}),
                                    false));
  }
  set_sim_clock_ms((at + 600) * 1000);
  ASSERT_TRUE(append_audit_record("ORDER_INTENT", with({{"action", "price"}}), false));
  ASSERT_TRUE(
      append_audit_record("ORDER_INTENT", with({{"action", "create"}, {"server", 9}}), false));
  ASSERT_TRUE(append_audit_record("ORDER_REFUSED", with({{"server", 9}}), false));
  ASSERT_TRUE(append_audit_record("ORDER_INTENT", Json{{"venue", "nicehash"}}, false));
  set_sim_clock_ms(0);
  reset_audit_state_for_tests();
}

// The requests a memory file counts.
size_t counted(const VenueFile& venue, const std::string& text) {
  const Json doc = parse_json(text).value_or(Json());
  const Json* n = json_get(doc, venue.count);
  if (n == nullptr) return 0;
  return n->is_array() ? n->size() : n->get<size_t>();
}

class VenueMemoryRun : public ::testing::TestWithParam<VenueFile> {};

// The built program, a few cycles at full speed with every venue's key set.
TEST_P(VenueMemoryRun, ADamagedFileIsKeptWarnedAboutAndNeverTakenAsEmpty) {
  const VenueFile venue = GetParam();
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    // An empty log is a log with no line yet.
    if (std::string(venue.file).ends_with(".jsonl") && std::string(damage.name) == "empty")
      continue;
    test::TempDir dir;
    test::MarketRelay relay;
    {
      test::ScopedChdir cd(dir.path());
      write_chain(venue.venue, kStart);
    }
    const std::string file = dir.file(venue.file);
    damage.make(file);
    test::write_text(dir.file("zorv_markets.json"),
                     R"({"braiins":"live","clore":"live","mrr":"live","octa":"live",)"
                     R"("salad":"live","vast":"live"})");
    auto env = test::every_venue_run_env(relay, kStart + 3600);
    const test::RunResult run = test::run_zorv({}, dir.path(), env, 60s * test::kSlowBuildFactor);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string("WARNING: ") + venue.label + ": "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(venue.file), std::string::npos) << run.out;
    // The damage is told once in the events log, not once by the warning and again by the
    // venue's event.
    {
      const std::string events = test::read_text_or_empty(dir.file("zorv_events.log"));
      const std::string told = std::string(venue.label) + ": " + venue.file;
      size_t n = 0;
      for (size_t at = events.find(told); at != std::string::npos; at = events.find(told, at + 1))
        ++n;
      EXPECT_EQ(n, 1u) << events;
    }
    const std::string bad = test::newest_damaged_copy(file);
    const bool log = std::string(venue.file).ends_with(".jsonl");
    // A folder or a file too large to copy is moved aside once the rebuilt memory replaces it.
    if (damage.copied || venue.count || log) EXPECT_TRUE(std::filesystem::exists(bad)) << bad;
    // Rebuilt from the chain, never taken as empty: a restart counts both requests of the day
    // (a Clore memory is rebuilt only after a good read of the Clore orders, which this run has
    // no stand-in for: it stays as it was, held).
    if (venue.count) {
      EXPECT_EQ(counted(venue, test::read_text(file)), 2u) << test::read_text(file);
    } else if (damage.copied && !log) {
      EXPECT_EQ(test::read_text(file), test::read_text(bad));
    }
  }
}

// The environment of a run with every venue's key set, starting an hour after the chain's day.
std::map<std::string, std::string> every_venue_env(const test::MarketRelay& relay) {
  return test::every_venue_run_env(relay, kStart + 3600);
}

void write_live_markets(const test::TempDir& dir) {
  test::write_text(dir.file("zorv_markets.json"),
                   R"({"braiins":"live","clore":"live","mrr":"live","octa":"live",)"
                   R"("salad":"live","vast":"live"})");
}

// A second damage never destroys the first copy, and a FIFO moved aside removes no regular one.
TEST(VenueMemoryDamagedAgain, EveryDamageLeavesItsOwnCopy) {
  test::TempDir dir;
  test::MarketRelay relay;
  {
    test::ScopedChdir cd(dir.path());
    write_chain("octa", kStart);
  }
  write_live_markets(dir);
  const std::string file = dir.file(kOctaStateFile);
  const std::vector<std::string> damages = {"{first damage", R"({"creates":[NaN]})"};
  for (const std::string& bytes : damages) {
    test::write_text(file, bytes);
    const test::RunResult run =
        test::run_zorv({}, dir.path(), every_venue_env(relay), 60s * test::kSlowBuildFactor);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("kept as " + std::string(kOctaStateFile) + ".bad-"), std::string::npos)
        << run.out;
    // Named once, not once per reader.
    const std::string warning = "WARNING: OctaSpace: " + std::string(kOctaStateFile);
    const size_t first = run.out.find(warning);
    EXPECT_EQ(run.out.find(warning, first + 1), std::string::npos) << run.out;
    // Rebuilt from the chain each time.
    EXPECT_EQ(counted(kFiles[3], test::read_text(file)), 2u);
  }
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const test::RunResult run =
      test::run_zorv({}, dir.path(), every_venue_env(relay), 60s * test::kSlowBuildFactor);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::vector<std::string> copies = damaged_copies(file);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(test::read_text(copies[0]), damages[0]);
  EXPECT_EQ(test::read_text(copies[1]), damages[1]);
  EXPECT_TRUE(std::filesystem::is_fifo(copies[2]));
  EXPECT_EQ(counted(kFiles[3], test::read_text(file)), 2u);
}

// The built program with a damaged OctaSpace memory and a chain it cannot read to its end: no
// "0 rental requests" rebuild, the hold stays with its reason and the file stays as it was.
TEST(VenueMemoryDamagedAgain, AChainNotReadToItsEndKeepsTheHold) {
  struct Case {
    const char* name;
    std::function<void()> make;  // run in the working folder
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"unreadable", [] { test::write_text(std::string(kAuditFile), "\xff\xfe{not a chain\n"); }},
      {"cut",
       [] {
         write_chain("octa", kStart);
         std::string text = test::read_text(std::string(kAuditFile));
         text.resize(text.rfind('\n', text.size() - 2) + 1);
         test::write_text(std::string(kAuditFile), text);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::MarketRelay relay;
    {
      test::ScopedChdir cd(dir.path());
      c.make();
    }
    write_live_markets(dir);
    const std::string file = dir.file(kOctaStateFile);
    test::write_text(file, "{damaged");
    const test::RunResult run =
        test::run_zorv({}, dir.path(), every_venue_env(relay), 60s * test::kSlowBuildFactor);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("rebuilt its memory"), std::string::npos) << run.out;
    EXPECT_EQ(test::read_text(file), "{damaged");
    const std::string events = test::read_text_or_empty(dir.file("zorv_events.log"));
    EXPECT_NE(events.find("OctaSpace: ZORV could not rebuild its memory"), std::string::npos)
        << events;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, VenueMemoryRun, ::testing::ValuesIn(kFiles), [](const auto& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
});

// ---- each venue's loader against the chain ----

struct Venue {
  const char* file;
  const char* venue;
  // Loads the memory as the venue's agent does at start: (requests counted, held).
  std::function<std::pair<size_t, bool>()> load;
};

std::vector<Venue> venues() {
  const int64_t now = kStart + 3600;
  return {
      {"zorv_mrr_state.json", "mrr",
       [] {
         const mrr::MrrAgentSettings a = mrr::load_mrr_agent_settings();
         if (!a.memory_hold) {
           EXPECT_EQ(a.rentals_today, 2u);
           EXPECT_DOUBLE_EQ(a.charged, 0.00002);
         }
         return std::pair{a.starts.size(), a.memory_hold.has_value()};
       }},
      {"zorv_braiins_state.json", "braiins",
       [] {
         const BraiinsSettings s = load_braiins_settings();
         if (!s.memory_hold) EXPECT_EQ(s.spent_sat, 2000);
         return std::pair{size_t{s.placed}, s.memory_hold.has_value()};
       }},
      {"zorv_salad_state.json", "salad",
       [now] {
         SaladState s;
         load_salad_settings(s, now);
         return std::pair{s.creates.size(), s.memory_hold.has_value()};
       }},
      {"zorv_octa_state.json", "octa",
       [now] {
         OctaState s;
         load_octa_settings(s, now);
         return std::pair{s.creates.size(), s.memory_hold.has_value()};
       }},
      {"zorv_vast_state.json", "vast",
       [now] {
         VastState s;
         load_vast_state(s, now);
         return std::pair{s.creates.size(), s.memory_hold.has_value()};
       }},
      {"zorv_clore_state.json", "clore",
       [now] {
         CloreMemory m = load_clore_memory(now);
         const bool held = m.distrust_reason.has_value();
         // The order guard's first good read ends the rebuild.
         prune_server_entries(m, {}, now);
         end_clore_rebuild(m, now);
         return std::pair{m.creates.size(), held};
       }},
  };
}

class VenueMemoryRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    cd_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    set_sim_clock_ms((kStart + 3600) * 1000);
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_audit_state_for_tests();
    cd_.reset();
  }
  test::EnvGuard env_{{"ZORV_MRR_KEY", "ZORV_MRR_SECRET"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> cd_;
};

TEST_F(VenueMemoryRebuild, TheChainRebuildsTheDayAndARestartCountsTheSame) {
  for (const Venue& v : venues()) {
    SCOPED_TRACE(v.file);
    std::filesystem::remove(kAuditFile);
    std::filesystem::remove(std::string(kAuditAnchorFile));
    write_chain(v.venue, kStart);
    set_sim_clock_ms((kStart + 3600) * 1000);
    test::write_text(v.file, "{garbage");
    const auto [count, held] = v.load();
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(test::read_text(test::newest_damaged_copy(v.file)), "{garbage");
    // Rebuilt and written: the next start reads it as it is.
    ASSERT_TRUE(parse_json(test::read_text(v.file)).has_value()) << test::read_text(v.file);
    const auto [again, held_again] = v.load();
    EXPECT_EQ(again, 2u);
    EXPECT_FALSE(held_again);
    (void)held;
  }
}

// What a chain may be that cannot be read to its end: each rebuilds nothing, so the hold stays,
// with the reason, and the damaged file stays for the next start to find.
struct ChainFault {
  const char* name;
  std::function<void(const std::string& venue)> make;
  const char* reason;  // in the hold's rebuild problem
};

void drop_lines(size_t from_front, size_t from_back) {
  std::vector<std::string> lines = test::lines_of(test::read_text(std::string(kAuditFile)));
  lines.erase(lines.end() - static_cast<std::ptrdiff_t>(from_back), lines.end());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from_front));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  test::write_text(std::string(kAuditFile), text);
}

const std::vector<ChainFault>& chain_faults() {
  static const std::vector<ChainFault> kFaults = {
      {"missing", [](const std::string&) {}, "is not there"},
      {"moved away, an empty one in its place",
       [](const std::string& venue) {
         write_chain(venue, kStart);
         test::write_text(std::string(kAuditFile), "");
       },
       "is not there"},
      {"a folder",
       [](const std::string&) { std::filesystem::create_directory(std::string(kAuditFile)); },
       "could not be read to its end"},
      {"garbage",
       [](const std::string&) { test::write_text(std::string(kAuditFile), "\x01\xfe garbage\n"); },
       "could not be read to its end"},
      {"head cut off",
       [](const std::string& venue) {
         write_chain(venue, kStart);
         drop_lines(1, 0);
       },
       "chain break"},
      {"tail cut off",
       [](const std::string& venue) {
         write_chain(venue, kStart);
         drop_lines(0, 3);
       },
       "records were removed"},
      {"torn in the middle of a line",
       [](const std::string& venue) {
         write_chain(venue, kStart);
         std::string text = test::read_text(std::string(kAuditFile));
         text.resize(text.size() - 40);
         test::write_text(std::string(kAuditFile), text);
       },
       "could not be read to its end"},
      {"a backlog line that is no record",
       [](const std::string& venue) {
         write_chain(venue, kStart);
         test::write_text(std::string(kAuditPendingFile), "{\"event_type\":\"ORDER_INT\n");
       },
       "not a record ZORV wrote"},
  };
  return kFaults;
}

TEST_F(VenueMemoryRebuild, AChainNotReadToItsEndRebuildsNothing) {
  for (const Venue& v : venues()) {
    for (const ChainFault& fault : chain_faults()) {
      SCOPED_TRACE(std::string(v.file) + " / " + fault.name);
      std::filesystem::remove_all(std::string(kAuditFile));
      std::filesystem::remove(std::string(kAuditAnchorFile));
      std::filesystem::remove(std::string(kAuditPendingFile));
      fault.make(v.venue);
      reset_audit_state_for_tests();
      set_sim_clock_ms((kStart + 3600) * 1000);
      test::write_text(v.file, "{garbage");
      const auto [count, held] = v.load();
      EXPECT_TRUE(held);
      EXPECT_EQ(count, 0u);
      // Nothing rebuilt, nothing saved over the damaged file.
      EXPECT_EQ(test::read_text(v.file), "{garbage");
    }
  }
  // The hold names why.
  std::filesystem::remove_all(std::string(kAuditFile));
  std::filesystem::remove(std::string(kAuditPendingFile));
  for (const ChainFault& fault : chain_faults()) {
    SCOPED_TRACE(fault.name);
    std::filesystem::remove_all(std::string(kAuditFile));
    std::filesystem::remove(std::string(kAuditAnchorFile));
    std::filesystem::remove(std::string(kAuditPendingFile));
    fault.make("octa");
    reset_audit_state_for_tests();
    set_sim_clock_ms((kStart + 3600) * 1000);
    test::write_text(kOctaStateFile, "{garbage");
    OctaState s;
    load_octa_settings(s, kStart + 3600);
    ASSERT_TRUE(s.memory_hold.has_value());
    ASSERT_TRUE(s.memory_hold->rebuild_problem.has_value());
    EXPECT_NE(s.memory_hold->rebuild_problem->find(fault.reason), std::string::npos)
        << *s.memory_hold->rebuild_problem;
  }
}

// OctaSpace's memory rebuilt from the chain knows the sessions it started and has not stopped as
// pending, so the kill switch and the listing check still cover them.
TEST_F(VenueMemoryRebuild, OctaSpacesPendingSessionsComeBackFromTheChain) {
  std::filesystem::remove(std::string(kAuditFile));
  std::filesystem::remove(std::string(kAuditAnchorFile));
  reset_audit_state_for_tests();
  for (const char* session :
       {"5b7c0f3e-1111-4c1a-9d7e-000000000001", "5b7c0f3e-1111-4c1a-9d7e-000000000002"}) {
    set_sim_clock_ms((kStart + 60) * 1000);
    ASSERT_TRUE(append_audit_record(
        "ORDER_INTENT", Json{{"venue", "octa"}, {"action", "rent"}, {"id", "node-1"}}, false));
    ASSERT_TRUE(append_audit_record(
        "ORDER_CREATE", Json{{"venue", "octa"}, {"node", "node-1"}, {"session", session}}, false));
  }
  ASSERT_TRUE(append_audit_record(
      "ORDER_INTENT",
      Json{{"venue", "octa"}, {"action", "stop"}, {"id", "5b7c0f3e-1111-4c1a-9d7e-000000000002"}},
      false));
  reset_audit_state_for_tests();
  set_sim_clock_ms((kStart + 3600) * 1000);
  test::write_text(kOctaStateFile, "{garbage");
  OctaState s;
  load_octa_settings(s, kStart + 3600);
  ASSERT_FALSE(s.memory_hold.has_value());
  EXPECT_EQ(s.creates.size(), 2u);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].id, "5b7c0f3e-1111-4c1a-9d7e-000000000001");
  EXPECT_EQ(s.pending[0].at, kStart + 60);
  // Saved with the rest: the next start knows it as well.
  OctaState again;
  load_octa_settings(again, kStart + 3601);
  ASSERT_EQ(again.pending.size(), 1u);
}

// A chain this very run began holds nothing from before it: the operator moved the old one
// away, and the program's first record started a new one.
TEST_F(VenueMemoryRebuild, AChainBegunInThisRunRebuildsNothing) {
  ASSERT_TRUE(append_audit_record("START", Json::object(), false));
  test::write_text(kOctaStateFile, "{garbage");
  OctaState s;
  load_octa_settings(s, kStart + 3600);
  ASSERT_TRUE(s.memory_hold.has_value());
  EXPECT_NE(s.memory_hold->rebuild_problem.value_or("").find("begun afresh in this run"),
            std::string::npos);
  EXPECT_EQ(test::read_text(kOctaStateFile), "{garbage");
}

// While records wait to be written (the log fails), the chain is not whole yet: nothing is
// rebuilt until they are in it.
TEST_F(VenueMemoryRebuild, RecordsWaitingToBeWrittenHoldTheRebuild) {
  std::filesystem::remove(std::string(kAuditFile));
  std::filesystem::remove(std::string(kAuditAnchorFile));
  reset_audit_state_for_tests();
  set_sim_clock_ms((kStart + 60) * 1000);
  ASSERT_TRUE(append_audit_record(
      "ORDER_INTENT", Json{{"venue", "octa"}, {"action", "rent"}, {"id", "node-1"}}, false));
  reset_audit_state_for_tests();
  {
    test::UnwritableFile chain{std::string(kAuditFile)};
    if (!chain.refuses_writes()) GTEST_SKIP() << "the immutable attribute can't be set here";
    const KeptAuditRecord kept = append_audit_record_never_refused(
        "ORDER_INTENT", Json{{"venue", "octa"}, {"action", "stop"}, {"id", "s-1"}});
    ASSERT_TRUE(kept.failure.has_value());
    test::write_text(kOctaStateFile, "{garbage");
    OctaState s;
    load_octa_settings(s, kStart + 3600);
    ASSERT_TRUE(s.memory_hold.has_value());
    EXPECT_NE(s.memory_hold->rebuild_problem.value_or("").find("wait to be written"),
              std::string::npos)
        << s.memory_hold->rebuild_problem.value_or("");
    EXPECT_EQ(test::read_text(kOctaStateFile), "{garbage");
  }
  flush_audit_pending();
  ASSERT_FALSE(audit_health().has_value());
  OctaState s;
  load_octa_settings(s, kStart + 3600);
  EXPECT_FALSE(s.memory_hold.has_value());
  EXPECT_EQ(s.creates.size(), 1u);
}

TEST_F(VenueMemoryRebuild, AnUnreadableChainKeepsTheHoldAndTheFile) {
  std::filesystem::create_directory(std::string(kAuditFile));
  for (const Venue& v : venues()) {
    SCOPED_TRACE(v.file);
    test::write_text(v.file, "{garbage");
    const auto [count, held] = v.load();
    EXPECT_TRUE(held);
    EXPECT_EQ(test::read_text(v.file), "{garbage");
  }
  SaladState s;
  test::write_text(kSaladStateFile, "{garbage");
  load_salad_settings(s, kStart);
  ASSERT_TRUE(s.memory_hold.has_value());
  EXPECT_EQ(venue_memory_hold_status(*s.memory_hold, "Salad"),
            "paused: zorv_salad_state.json is not valid JSON - no new Salad rentals until ZORV "
            "has rebuilt it from the audit chain or you replace or delete the file");
  save_salad_state(s);
  EXPECT_EQ(test::read_text(kSaladStateFile), "{garbage");
  // The operator deletes the file: a fresh memory, renting again.
  std::filesystem::remove(kSaladStateFile);
  recheck_salad_memory(s, kStart + 1);
  EXPECT_FALSE(s.memory_hold.has_value());
}

}  // namespace
}  // namespace zorv

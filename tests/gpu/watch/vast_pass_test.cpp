// The Vast pass: its pure steps as tables, and whole passes on the simulated clock against the
// loopback Vast stand-in (instance pages, credit, destroys answered late, twice, garbled or not
// at all).
#include "gpu/vast/vast_pass.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "gpu/card_names.hpp"
#include "gpu/rental_margin.hpp"
#include "gpu/vast/vast_offer_board.hpp"
#include "gpu/watch/gpu_passes.hpp"
#include "gpu/watch/gpu_watch.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/gpu_pass_fixture.hpp"
#include "support/pace_on.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vast_standin.hpp"

namespace zorv {
namespace {

// Midnight UTC, exactly 20454 days of 86'400 s since the epoch. So kT0 / 86'400 is a day number
// without a remainder, kT0 + 3600 is still the same day, and kT0 + 86'400 is the first second of
// the next one. The offsets passed to tick_at count seconds from here.
constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

// ---- pure steps ----

TEST(VastTickSteps, WorkerNamesFromLabels) {
  // The worker name is what follows "zorv-vast-". An empty rest, or a label without that second
  // dash, gives "vast1". The peak flag needs a 'p' followed by digits and nothing else: "p42" has
  // it, while "p" and "p4a" keep their names but not the flag.
  struct Case {
    const char* label;
    const char* worker;
    bool peak;
  } cases[] = {{"zorv-vast", "vast1", false},   {"zorv-vast-p42", "p42", true},
               {"zorv-vast-v42", "v42", false}, {"zorv-vast-", "vast1", false},
               {"zorv-vastx", "vast1", false},  {"zorv-vast-p", "p", false},
               {"zorv-vast-p4a", "p4a", false}};
  for (const Case& c : cases) {
    // The two empty arguments are the entries of the previous pass and the saved queue times, so
    // what is checked here comes from the label alone.
    const VastInstance i = vast_instance_from(Json{{"id", 1}, {"label", c.label}}, {}, {}, kT0);
    EXPECT_EQ(i.worker, c.worker) << c.label;
    EXPECT_EQ(i.peakminer, c.peak) << c.label;
  }
  // The prefix has to stand at the start of the label, and a label that is a number answers false
  // instead of throwing. This matters because instances that are not its own must stay out of the
  // list the destroys work from.
  EXPECT_FALSE(is_own_vast_label(Json{{"label", "my-zorv-vast"}}));
  EXPECT_FALSE(is_own_vast_label(Json{{"label", 5}}));
  EXPECT_TRUE(is_own_vast_label(Json{{"label", "zorv-vast"}}));
}

TEST(VastTickSteps, InstanceFieldsFromTheList) {
  const VastInstance floaty = vast_instance_from(
      Json::parse(R"({"id":12.0,"label":"zorv-vast","num_gpus":2.7,"machine_id":3.5})"), {}, {},
      kT0);
  // An id written as 12.0 parses as a floating number and is not accepted as an id, even though
  // its value is whole: it becomes 0, as does the machine id 3.5. The GPU count is treated
  // differently, 2.7 being cut to 2.
  EXPECT_EQ(floaty.id, 0);
  EXPECT_EQ(floaty.num_gpus, 2u);
  EXPECT_EQ(floaty.machine_id, 0);
  EXPECT_EQ(floaty.actual_status, "starting");
  // Without num_gpus in the entry the instance counts as one GPU, not zero.
  EXPECT_EQ(vast_instance_from(Json{{"id", 1}}, {}, {}, kT0).num_gpus, 1u);
  // The prefix is 28 characters, so the message is 228 long and the stored error keeps the first
  // 140: the prefix and 112 of the x's. The unusual capitals show that this spelling is recognised
  // too.
  const std::string msg = "Error Response From DAEMON: " + std::string(200, 'x');
  const VastInstance broken = vast_instance_from(Json{{"id", 1}, {"status_msg", msg}}, {}, {}, kT0);
  ASSERT_TRUE(broken.host_error);
  EXPECT_EQ(*broken.host_error, msg.substr(0, 140));
  // A bid outbid 30 s after its start is not waiting yet; 60 s after it is.
  const Json bid{{"id", 5},
                 {"label", "zorv-vast-v5"},
                 {"is_bid", true},
                 {"actual_status", "loading"},
                 {"dph_base", 0.4},
                 {"min_bid", 0.5},
                 {"start_date", static_cast<double>(kT0)}};
  EXPECT_FALSE(vast_instance_from(bid, {}, {}, kT0 + 30).waiting);
  EXPECT_TRUE(vast_instance_from(bid, {}, {}, kT0 + 60).waiting);
  // Carried fields come from the previous entry; a new id takes its saved queue time.
  VastInstance before = vast_instance_from(bid, {}, {}, kT0 + 60);
  before.running_since = kT0 + 61;
  before.cost_usd = 1.25;
  const VastInstance again = vast_instance_from(bid, {before}, {{5, kT0 - 9}}, kT0 + 120);
  EXPECT_EQ(again.running_since, kT0 + 61);
  EXPECT_EQ(again.cost_usd, 1.25);
  // `before` carries no queue time, and a matching previous entry wins over the saved map. So kT0
  // - 9 is ignored here, and used in the next check where no previous entry exists.
  EXPECT_FALSE(again.queued_since);
  EXPECT_EQ(vast_instance_from(bid, {}, {{5, kT0 - 9}}, kT0 + 120).queued_since, kT0 - 9);
}

TEST(VastTickSteps, CreditAndItsDayBook) {
  // A credit sent as text is read as a number. Text that is not a number falls through to the
  // balance, and with neither the result is empty rather than 0, so an unreadable answer cannot
  // pass for an empty account.
  EXPECT_EQ(vast_credit_of(Json{{"credit", "12.5"}}), 12.5);
  EXPECT_EQ(vast_credit_of(Json{{"credit", "lots"}, {"balance", 3.0}}), 3.0);
  EXPECT_FALSE(vast_credit_of(Json{{"credit", "lots"}}));
  VastState v;
  // 20 opens the day's basis. The fall to 15 is spending and leaves the basis alone. The rise to
  // 40 is money added, so its 25 goes onto the basis: 20 + 25 = 45, which less the last credit of
  // 40 leaves the 5 that were spent.
  for (double c : {20.0, 15.0, 40.0}) vast_credit_book(v, c, kT0 + 100);
  EXPECT_EQ(v.credit_basis, 45.0);
  EXPECT_EQ(v.credit_last, 40.0);
  // First second of the next day: the basis starts again at the credit just read, and the drop
  // from 40 to 30 is not charged to the new day.
  vast_credit_book(v, 30.0, kT0 + 86'400);
  EXPECT_EQ(v.credit_basis, 30.0);
}

TEST(VastTickSteps, BooksEdges) {
  test::TempDir dir;
  // Destroyed before `dir`, being declared after it, so the working directory is given up before
  // the directory itself goes.
  test::ScopedChdir cd(dir.path());
  const int64_t now = kT0 + 3600;
  GpuVenueState gpu;
  VastState v;
  // The prices are picked for easy sums: 3.6 an hour is 0.001 a second, and the disk price of 0.36
  // an hour is 0.0001 a second.
  VastInstance running;
  running.actual_status = "running";
  running.dph_total = 3.6;
  running.start = kT0;
  VastInstance stopped;
  stopped.actual_status = "stopped";
  stopped.dph_total = 3.6;
  stopped.disk_usd_hour = 0.36;
  // A start of 0 means no known start, so it must not shorten the booked time: this instance is
  // charged for the whole interval.
  stopped.start = 0;
  VastInstance frozen = running;
  frozen.actual_status = "frozen";
  v.instances = {running, stopped, frozen};
  // The day has to be the current one already, or the first call would take the path of a new day
  // and book nothing, whatever the interval.
  v.books.day = now / 86'400;
  v.books.at = now - 30;
  vast_books_update(v, gpu, "PRL", now);  // 30 s after the last booking: nothing
  EXPECT_EQ(v.books.cost_usd, 0.0);
  EXPECT_EQ(v.books.at, now - 30);
  v.books.at = now - 60;
  v.instances[0].start = now - 10;  // started 10 s ago: charged for 10 s
  vast_books_update(v, gpu, "PRL", now);
  // 10 s x 0.001. The interval since the last booking is 60 s, but an instance is not charged for
  // time before its own start.
  EXPECT_NEAR(v.instances[0].cost_usd, 0.01, 1e-12);
  EXPECT_NEAR(v.instances[1].cost_usd, 0.006, 1e-12);  // the disk price for 60 s
  EXPECT_NEAR(v.instances[2].cost_usd, 0.06, 1e-12);   // frozen pays its running price
  // 0.01 + 0.006 + 0.06. No income was booked, so the result of the day is the same sum below
  // zero.
  EXPECT_NEAR(v.all_cost_usd, 0.076, 1e-12);
  EXPECT_NEAR(vast_day_result_usd(v.books, v.books.day), -0.076, 1e-12);
  // The first pass of a new day only resets the day and sets `at`.
  const int64_t next = kT0 + 86'400 + 5;
  vast_books_update(v, gpu, "PRL", next);
  EXPECT_EQ(v.books.cost_usd, 0.0);
  EXPECT_EQ(v.books.at, next);
  // The running total is not a figure of the day, so it survives the reset that brings
  // books.cost_usd back to 0.
  EXPECT_NEAR(v.all_cost_usd, 0.076, 1e-12);
  // A minute later only that minute is booked.
  vast_books_update(v, gpu, "PRL", next + 60);
  // The first instance now started well before the interval, so it pays the full 60 s like the
  // frozen one: 0.126 in all.
  EXPECT_NEAR(v.books.cost_usd, 0.06 + 0.006 + 0.06, 1e-12);
  // This is the day the books were begun, 20454, and the change of day does not move it.
  EXPECT_EQ(v.books_since_day, now / 86'400);
}

TEST(VastTickSteps, BidCeilingAndRebidPrice) {
  // Without an income figure the ceiling is 0, so no bid can be justified by it. The next line has
  // an income of 1.0 a day against an hourly deduction of 1.0, which would come out negative and
  // is held at 0 as well.
  EXPECT_EQ(vast_bid_ceiling(std::nullopt, 0.15, 6, 0), 0.0);
  EXPECT_EQ(vast_bid_ceiling(1.0, 0.15, 6, 1.0), 0.0);
  // The income is built so that dividing by 24 hours, the margin factor 1.15 and the start-up
  // factor leaves 1.0 an hour. Taking off the last argument, 0.1, gives 0.9. rates_for_ceiling
  // turns the same formula round, with kVastStartupHours in the place of 0.1333.
  EXPECT_NEAR(vast_bid_ceiling(24 * 1.15 * (1 + 0.13333333333333333 / 6), 0.15, 6, 0.1), 0.9,
              1e-12);
  // The arguments are the bid to beat, the own bid and the ceiling. A tie at 0.50 goes to 0.51,
  // two lines down. Here that step would pass the ceiling, so the price stops at 0.505. With the
  // other bid at 0.30 the own 0.50 is already enough and stays.
  EXPECT_EQ(vast_rebid_price(0.5, 0.48, 0.505), 0.505);
  EXPECT_EQ(vast_rebid_price(0.30, 0.50, 0.9), 0.50);
  EXPECT_EQ(vast_rebid_price(0.50, 0.50, 0.9), 0.51);
  // The name keeps the last six digits of the id, so 12'345'678 becomes 345678, and the letter
  // tells which miner runs. Ids that differ only above those digits share a name.
  EXPECT_EQ(vast_worker_name(true, 12'345'678), "p345678");
  EXPECT_EQ(vast_worker_name(false, 12'345'678), "v345678");
}

TEST(VastTickSteps, PauseReasonsInOrder) {
  const std::optional<std::string> none;
  // In these calls at most one gate is closed at a time, so the text that comes back identifies
  // the gate. With all of them open the answer is empty, which is what lets a pass go on to rent.
  EXPECT_EQ(gpu_block_reason(kVastPassWords, std::string("watch-only (DRY_RUN=1)"), true, true,
                             "PRL", none),
            "paused: watch-only (DRY_RUN=1) - no new rentals or re-bids");
  EXPECT_EQ(gpu_block_reason(kVastPassWords, none, false, true, "PRL", none),
            "watching (to let ZORV rent: zorv --market vast live)");
  EXPECT_EQ(gpu_block_reason(kVastPassWords, none, true, true, "PRL", std::string("hand")), "hand");
  EXPECT_EQ(gpu_block_reason(kVastPassWords, none, true, true, "KAS", none),
            "paused: Vast rentals mine Pearl, so set ZORV_CLORE_COIN=PRL (it is KAS) to let ZORV "
            "rent and check them");
  EXPECT_EQ(gpu_block_reason(kVastPassWords, none, true, true, "PRL", none), std::nullopt);
  EXPECT_EQ(gpu_block_reason(kVastPassWords, none, true, false, "PRL", none),
            "paused: waiting for a BTC price, so Vast spending counts toward your daily loss cap");
  VastState v;
  // A fresh state is not armed and says why. Once AUTO is armed there is no pause text at all, so
  // the gate above sees it as open.
  EXPECT_EQ(vast_hand_pause_text(v), "AUTO: waiting - waiting for the first reading");
  v.auto_status.armed = true;
  EXPECT_EQ(vast_hand_pause_text(v), std::nullopt);
}

TEST(VastTickSteps, AutoStatusArmsAfterThreeFreshReadings) {
  VastState v;
  VastTickOffers offers;
  VastTickOffer o;
  o.choice.profitable = true;
  o.choice.revenue_usd_day = 3.0;
  o.choice.total_usd_day = 1.0;
  offers.offers = {o};
  const VastAutoInputs in{.hold_hours = 6, .btc_usd = 90'000, .btc_at = kT0};
  // read_at moves on in each round because a reading has to be a new one to count. The third takes
  // the streak to the three that arm it.
  for (int k = 0; k < 3; ++k) {
    offers.read_at = kT0 + k;
    update_vast_auto_status(v, offers, in, kT0 + k);
  }
  EXPECT_TRUE(v.auto_status.armed);
  // Income 3.0 over a cost of 1.0 that is raised by the start-up share: 1 + 0.6333 / 6 = 1.1056,
  // and 3.0 / 1.1056 - 1 is about 1.71.
  EXPECT_NEAR(v.auto_status.best_margin, 3.0 / (1 + 0.6333333333333333 / 6) - 1, 1e-12);
  ASSERT_FALSE(v.events.empty());
  EXPECT_TRUE(v.events.back().text.starts_with("Vast AUTO: armed - ")) << v.events.back().text;
  // Stale offers disarm it.
  update_vast_auto_status(v, offers, in, kT0 + 1861);
  EXPECT_FALSE(v.auto_status.armed);
}

TEST(VenueGates, WorkerListAndFailureEvents) {
  // The coin has to be lower case, not empty and shorter than 17 characters. The account takes
  // letters, digits, '_' and '-', so the dot in "a.b" refuses it, and 65 characters are too many.
  EXPECT_TRUE(worker_list_allowed("prl", "acct_1-x"));
  EXPECT_FALSE(worker_list_allowed("PRL", "acct"));
  EXPECT_FALSE(worker_list_allowed("", "acct"));
  EXPECT_FALSE(worker_list_allowed(std::string(17, 'a'), "acct"));
  EXPECT_FALSE(worker_list_allowed("prl", "a.b"));
  EXPECT_FALSE(worker_list_allowed("prl", std::string(65, 'a')));
  std::map<std::string, int64_t> noted;
  EXPECT_TRUE(failure_event_due(noted, "7", 1000));
  // 599 s after the first event is too early and 600 s is due. The refused call must not move the
  // stored time, or the last line, one second later, would fail. The key "8" runs on its own
  // clock.
  EXPECT_FALSE(failure_event_due(noted, "7", 1599));
  EXPECT_TRUE(failure_event_due(noted, "8", 1599));
  EXPECT_TRUE(failure_event_due(noted, "7", 1600));
}

// ---- whole passes against the stand-in ----

class VastPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is entered first, so that the audit file and the state file, both named by
    // relative paths, land in the temporary one and not where the tests were started.
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
    // The environment has to be complete before load_clore_settings() reads it at the end, and the
    // server address has to be set before the cached API base is dropped below.
    env_set("ZORV_SIM_API", server_.base_url());
    env_set("ZORV_POOL_HOST", "btc.kryptex.network");
    env_set("ZORV_POOL_USER", "acct.rig1");
    env_set("ZORV_VAST_KEY", "vast-key");
    env_unset("ZORV_VAST_PAUSED");
    env_unset("ZORV_CLORE_KEY");
    env_set("ZORV_VAST_AUTORENT", "1");
    env_set("ZORV_VAST_MIN_RENTAL_THS", "0");
    env_set("ZORV_VAST_MIN_STAY_PCT", "0");
    // A pointer is kept, not a copy. It refers to a static object, so it stays valid for the whole
    // test, and TearDown clears it so that later tests get the usual digests back.
    set_vast_miner_digests_for_tests(&kTestDigests);
    reset_sim_api_base_for_tests();
    set_sim_clock_ms(kT0 * 1000);
    auto client = HttpClient::create();
    // A failure here leaves SetUp early; the test body is then skipped, but TearDown still runs.
    ASSERT_TRUE(client.has_value());
    w_ = test::fresh_gpu_watch(*client, load_clore_settings());
  }
  // Undoes what reaches beyond the fixture: the digests, the simulated clock, the working
  // directory and the audit state. The environment is put back by env_ when the fixture is
  // destroyed.
  void TearDown() override {
    set_vast_miner_digests_for_tests(nullptr);
    set_sim_clock_ms(0);
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  void tick_at(int64_t offset, bool live = true) {
    set_sim_clock_ms((kT0 + offset) * 1000);
    test::run_task(vast_tick(w_, kT0 + offset, live));
  }
  VastState& vast() { return w_.state.vast_state; }
  // Counts the recorded intents for Vast with this action. The audit file is not emptied by
  // fresh_watch, so a test that loops over cases has to compare with the count it took before.
  size_t intents(std::string_view action) {
    size_t n = 0;
    for (const Json& r : test::audit_records(std::string(kAuditFile), "ORDER_INTENT"))
      n += r.value("venue", "") == "vast" && r.value("action", "") == action;
    return n;
  }
  // Looks for the text anywhere in the events of the current watch. fresh_watch starts with a new
  // state, so events of an earlier case are not found.
  bool noted(std::string_view text) {
    for (const auto& e : vast().events)
      if (e.text.find(text) != std::string::npos) return true;
    return false;
  }
  // The same server also answers for the other services, such as the pool, so the count goes by
  // the path of the Vast API.
  size_t vast_requests() {
    size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path.starts_with(test::kVastApi)) ++n;
    return n;
  }
  // 29 instances of other renters, then the program's own on the second page.
  void two_pages() {
    auto guard = standin_.lock();
    for (int i = 1; i <= 29; ++i)
      standin_.instances.push_back(test::VastStandin::instance(i, "someone-else"));
    standin_.instances.push_back(test::VastStandin::instance(77, "zorv-vast-v77"));
  }

  // One profitable offer on the board, searched at that time, with Vast AUTO armed on it and a
  // fresh BTC price.
  void offer_on_board(int64_t at) {
    // Prices are per day: 4.8 on demand is 0.2 an hour. The net revenue of 12 and the verdict are
    // set by hand, so the pass does not depend on rates to find the offer profitable.
    GpuOfferVerdict v;
    v.offer.id = 555;
    v.offer.machine_id = 1555;
    v.offer.host_id = 9;
    v.offer.gpus = 1;
    v.offer.gpu_name = "RTX 4090";
    v.offer.location = "Austin, US";
    v.offer.on_demand_usd_day = 4.8;
    v.offer.bid_usd_day = 4.0;
    v.offer.total_usd_day = 4.8;
    v.offer.reliability = 0.99;
    v.offer.verified = true;
    v.profitable = true;
    v.net_revenue = 12;
    v.margin = 1.5;
    v.coin = "PRL";
    v.verdict = "profitable";
    // Replaces the whole board, so a change a test made to the offer, or a second offer it added,
    // is gone after the next call and has to be made again.
    w_.state.market.board.judged = {v};
    w_.state.market.board.last_good_sweep = kT0 + at;
    w_.state.btc_usd = 95'000;
    w_.state.btc_at = kT0 + at;
    AutoStatus& a = vast().auto_status;
    a.armed = true;
    // Writes the finished streak directly, sparing the three readings it takes to arm. The reading
    // time moves with `at`, since old readings, offers and prices stop a rental; tests call this
    // again before later passes.
    a.streak = a.needed = 3;
    a.last_reading = kT0 + at;
    a.has_last_reading = true;
    auto guard = standin_.lock();
    // The same offer as Vast knows it. The machine id 1555 has to match the one on the board.
    standin_.asks[555] = test::VastStandin::instance(0, "", "loading", "RTX 4090", 1555);
  }
  // The pool's rows for the RTX 4090 that give it this bid ceiling an hour.
  void rates_for_ceiling(double ceiling) {
    // The ceiling formula turned round: from the wanted hourly ceiling back to the income a day.
    // The 0.002 is the hourly amount the ceiling takes off, and the floor of 0.5 keeps very short
    // hold times from blowing up the start-up share.
    rates_for_usd_day((ceiling + 0.002) * 24 * (1 + w_.clore.min_margin) *
                      (1 + kVastStartupHours / std::max(w_.clore.hold_hours, 0.5)));
  }
  // ... or this expected income a day (1e12 H/s rated).
  void rates_for_usd_day(double usd) {
    // The pass cuts the pool's figure by these factors, so the row is raised by them first and the
    // expected income comes out at `usd`. The row is rated at 1e12 H/s, so a worker at 0.49e12
    // delivers 49%.
    const double revenue = usd / (kDefaultRealisation * kPoolFeeFactor * 0.98);
    w_.state.card_rates[*gpu_model_slug("RTX 4090")] =
        KryptexCardRates{kT0, {KryptexAlgoRow{"PRL", "pearl", 1e12, 300, revenue}}};
  }
  // Instance 77, a bid two minutes old that another bid outranks (or, at or under its own bid,
  // that waits in line for its GPUs).
  static Json waiting_bid(double own, double min_bid) {
    Json bid = test::VastStandin::instance(77, "zorv-vast-v77", "loading");
    if (min_bid <= own) bid["intended_status"] = "stopped";
    bid["is_bid"] = true;
    bid["dph_base"] = own;
    bid["min_bid"] = min_bid;
    // 120 s is past the first minute, in which a bid does not count as waiting, so the very first
    // pass already treats it as waiting.
    bid["start_date"] = static_cast<double>(kT0 - 120);
    return bid;
  }
  void fresh_watch() {
    w_ = test::fresh_gpu_watch(w_.http, w_.clore);
    std::remove(kVastStateFile);
    auto guard = standin_.lock();
    standin_.instances.clear();
    standin_.sent.clear();
    standin_.fault = nullptr;
  }

  static constexpr const MinerDigests& kTestDigests = test::kPassTestDigests;
  // Lists also the variables that just some tests set, such as the rental and budget limits, so
  // those do not leak into the next test.
  test::EnvGuard env_{{"ZORV_SIM_API", "ZORV_POOL_HOST", "ZORV_POOL_USER", "ZORV_VAST_KEY",
                       "ZORV_VAST_PAUSED", "ZORV_CLORE_KEY", "ZORV_VAST_AUTORENT",
                       "ZORV_VAST_MIN_RENTAL_THS", "ZORV_VAST_MIN_STAY_PCT",
                       "ZORV_PEARL_FP8_HEIGHT", "ZORV_VAST_MAX_RENTALS", "ZORV_VAST_MAX_USD_HOUR"}};
  test::ScriptedServer server_;
  // Built on server_, so it has to be declared after it.
  test::VastStandin standin_{server_};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> chdir_;
  GpuWatch w_;
};

TEST_F(VastPass, WithoutAKeyNothingIsSent) {
  env_unset("ZORV_VAST_KEY");
  tick_at(0);
  EXPECT_EQ(w_.state.vast.status, kVastNoKeyStatus);
  EXPECT_EQ(vast_requests(), 0u);
  EXPECT_FALSE(w_.state.vast.has_key);
}

TEST_F(VastPass, WatchOnlyRentsNothing) {
  // The hold closes renting but not reading: the list and the credit of 20 are still fetched, as
  // the last check shows.
  w_.cells.book_hold->set("watch-only (DRY_RUN=1)");
  tick_at(0);
  EXPECT_EQ(w_.state.vast.status, "paused: watch-only (DRY_RUN=1) - no new rentals or re-bids");
  EXPECT_EQ(standin_.count("PUT", "/api/v0/asks/"), 0u);
  EXPECT_EQ(vast().credit, 20.0);
}

TEST_F(VastPass, EveryPageIsReadAndTheKillSwitchEndsTheOwnRental) {
  two_pages();
  offer_on_board(0);
  tick_at(0);
  ASSERT_EQ(vast().instances.size(), 1u);
  EXPECT_EQ(vast().instances[0].id, 77);
  EXPECT_EQ(vast().instances[0].worker, "v77");
  // Two list requests, one for each page. Stopping after the first would miss 77, and with it both
  // the used slot and the rental the kill switch has to end.
  EXPECT_EQ(standin_.count("GET", "/api/v1/instances/"), 2u);
  EXPECT_TRUE(
      w_.state.vast.status.starts_with("1 rental(s): 1 running, 0 queued in line, 0 "
                                       "outbid, 0 starting · up to $0.282/h · "))
      << w_.state.vast.status;
  // The rental on the second page fills the one slot, so the profitable offer waits.
  EXPECT_TRUE(w_.state.vast.status.ends_with("all 1 rental slots in use")) << w_.state.vast.status;
  EXPECT_EQ(standin_.count("PUT", "/api/v0/asks/"), 0u);
  ASSERT_EQ(w_.state.vast.rentals.size(), 1u);
  ASSERT_TRUE(vast().history.open.contains(77));

  // Set between passes, so the destroy at 30 s belongs to the first pass that sees it.
  w_.cells.kill_reason->set("loss cap");
  tick_at(30);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  // Vast took it; it is done once the list no longer shows it.
  EXPECT_EQ(vast().instances.size(), 1u);
  EXPECT_EQ(w_.state.vast.status,
            "paused: kill switch tripped - stopping 1 Vast rental(s) · stop sent, waiting for Vast "
            "to end it");
  EXPECT_FALSE(noted("DESTROYED by ZORV"));
  tick_at(90);
  EXPECT_TRUE(vast().instances.empty());
  EXPECT_TRUE(noted("DESTROYED by ZORV: the kill switch tripped (loss cap)"));
  EXPECT_EQ(w_.state.vast.status, "paused: kill switch tripped - no Vast rentals left running");
  EXPECT_TRUE(vast().stops.kill_done);
  // Still one destroy over the whole test: at 90 s the fresh list no longer shows 77, so there is
  // nothing left to send.
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 1u);
}

TEST_F(VastPass, ASecondPageThatFailsActsAsAFailedRead) {
  two_pages();
  {
    auto guard = standin_.lock();
    // Pages count from 0, so this is the second one. The first page arrives intact but is not used
    // alone: a partial list would look as if the own rental had ended. The pass stops there,
    // before it asks for the credit.
    standin_.failing_page = 1;
  }
  tick_at(0);
  EXPECT_TRUE(vast().instances.empty());
  EXPECT_EQ(w_.state.vast.status,
            "can't read your Vast instances: Vast answered HTTP 500 Internal Server Error boom");
  EXPECT_EQ(standin_.count("GET", "/api/v0/users/current/"), 0u);
  EXPECT_EQ(standin_.count("PUT", "/api/v0/asks/"), 0u);
  // The kill switch acts only on a list read at most 120 s ago.
  w_.cells.kill_reason->set("loss cap");
  // No list was ever read in this test, so there is nothing the kill switch could act on, and no
  // destroy goes out.
  tick_at(70);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 0u);
}

TEST_F(VastPass, KillSwitchDestroysAnsweredBadly) {
  struct Case {
    const char* name;
    // A fault is the answer to send and whether the request is carried out all the same. In the
    // 502 case the instance is really gone, so one destroy is enough; in the others it is still
    // there and a second one is needed.
    test::VastStandin::Fault fault;
    size_t held_after_first;
    size_t deletes;
  } cases[] = {
      {"garbled", {{200, "<html>ok</html>", "text/html"}, false}, 1, 2},
      {"no answer", {test::VastStandin::no_answer(), false}, 1, 2},
      {"success false", {{200, R"({"success":false,"msg":"locked"})"}, false}, 1, 2},
      {"late: done, answered 502", {{502, "<html>bad gateway</html>", "text/html"}, true}, 1, 1},
      {"twice: success, still listed", {{200, R"({"success":true})"}, false}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    int deletes = 0;
    {
      auto guard = standin_.lock();
      standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77")};
      standin_.sent.clear();
      standin_.fault =
          [&deletes,
           &c](const test::VastStandin::Sent& s) -> std::optional<test::VastStandin::Fault> {
        // Counts destroys only, since the method is tested first. The first one gets the fault,
        // and later ones are answered normally.
        if (s.method != "DELETE" || ++deletes > 1) return std::nullopt;
        return c.fault;
      };
    }
    tick_at(0);
    w_.cells.kill_reason->set("loss cap");
    // The timeline: the destroy goes out at 10 s; at 40 s it is too soon for another; at 75 s, 65
    // s later, one is sent if the list still shows 77; at 140 s the list is empty and the stop is
    // finished.
    tick_at(10);
    EXPECT_EQ(vast().instances.size(), c.held_after_first);
    // The next read shows what Vast really did; the sweep comes again a minute later.
    tick_at(40);
    EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
    tick_at(75);
    tick_at(140);
    EXPECT_TRUE(vast().instances.empty());
    EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), c.deletes);
    EXPECT_TRUE(vast().stops.kill_done);
    EXPECT_TRUE(w_.state.vast.status.starts_with("paused: kill switch tripped - "))
        << w_.state.vast.status;
    auto guard = standin_.lock();
    EXPECT_TRUE(standin_.instances.empty());
    // The handler refers to `deletes`, which ends with this round of the loop, so it must not
    // outlive it.
    standin_.fault = nullptr;
  }
}

// The spacing counts from when Vast answered the destroy, not from the start of the pass that
// sent it: a slow answer does not bring the next destroy forward.
TEST_F(VastPass, ADestroyGoesAgainAMinuteAfterVastTookTheLastNotAfterItsPassBegan) {
  {
    auto guard = standin_.lock();
    standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77")};
    standin_.fault = [](const test::VastStandin::Sent& s) -> std::optional<test::VastStandin::Fault> {
      if (s.method != "DELETE") return std::nullopt;
      // Taken, not carried out, and answered five seconds after the pass began.
      set_sim_clock_ms((sim_clock_ms() / 1000 + 5) * 1000);
      return test::VastStandin::Fault{{200, R"({"success":true})"}, false};
    };
  }
  tick_at(0);
  w_.cells.kill_reason->set("loss cap");
  tick_at(10);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  // 60 s after the pass that sent the destroy began, but 55 s after its answer at 15 s, so it is
  // held back. At 75 s the full minute has passed.
  tick_at(70);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  tick_at(75);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 2u);
  auto guard = standin_.lock();
  standin_.fault = nullptr;
}

// Under the pace a kill switch with three rentals sends three destroys in the one pass, each at
// least Vast's 3 s after the one before, and drops none.
TEST_F(VastPass, TheKillSwitchDestroysThreeRentalsThreeSecondsApart) {
  // The request pace applies while this object lives. The handler below notes the simulated time
  // of each destroy, under a mutex because it is called from the server's side while the test
  // waits.
  test::PaceOn pace;
  std::mutex mutex;
  std::vector<int64_t> destroy_at;
  {
    auto guard = standin_.lock();
    for (int64_t id : {77, 78, 79})
      standin_.instances.push_back(
          test::VastStandin::instance(id, "zorv-vast-v" + std::to_string(id)));
    standin_.fault =
        [&](const test::VastStandin::Sent& s) -> std::optional<test::VastStandin::Fault> {
      if (s.method == "DELETE") {
        std::lock_guard lock(mutex);
        destroy_at.push_back(sim_clock_ms());
      }
      return std::nullopt;
    };
  }
  tick_at(0);
  ASSERT_EQ(vast().instances.size(), 3u);
  w_.cells.kill_reason->set("loss cap");
  tick_at(30);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/"), 3u);
  // Each is done once the next listing no longer shows it, with no destroy sent twice.
  tick_at(100);
  EXPECT_TRUE(vast().instances.empty());
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/"), 3u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(destroy_at.size(), 3u);
    for (size_t i = 1; i < destroy_at.size(); ++i)
      EXPECT_GE(destroy_at[i] - destroy_at[i - 1], 3000) << i;
    // Paced, not delayed: the last goes within the pace of the first.
    EXPECT_LE(destroy_at.back() - destroy_at.front(), 2 * 3150 + 1000);
  }
  auto guard = standin_.lock();
  standin_.fault = nullptr;
}

TEST_F(VastPass, AFailingDestroyIsToldOncePerTenMinutes) {
  {
    auto guard = standin_.lock();
    standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77")};
    standin_.fault =
        [](const test::VastStandin::Sent& s) -> std::optional<test::VastStandin::Fault> {
      if (s.method != "DELETE") return std::nullopt;
      return test::VastStandin::Fault{{503, R"({"detail":"try later"})"}, false};
    };
  }
  tick_at(0);
  w_.cells.kill_reason->set("loss cap");
  // 14 passes from 10 s to 855 s, 65 s apart, so the one-minute spacing never holds a destroy
  // back. The failure is told at 10 s and next at 660 s, the first pass at least 600 s later; a
  // third would need 1260 s.
  for (int t = 10; t <= 900; t += 65) tick_at(t);
  const size_t deletes = standin_.count("DELETE", "/api/v0/instances/77/");
  EXPECT_GE(deletes, 10u);
  size_t told = 0;
  for (const auto& e : vast().events)
    if (e.text.find("ZORV tried to destroy it") != std::string::npos) ++told;
  EXPECT_EQ(told, 2u);  // at 10 s and again after 10 minutes
  EXPECT_EQ(vast().instances.size(), 1u);
}

TEST_F(VastPass, ARunningInstanceWithoutHashIsStoppedAfterTwentyFiveMinutes) {
  {
    auto guard = standin_.lock();
    standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77")};
    // The list is readable and does not name v77, which counts as a rate of 0.0. A list that
    // cannot be read leaves the rate empty and does not lead to a stop.
    standin_.workers = {{"someone", 5e12}};
  }
  tick_at(0);
  ASSERT_EQ(vast().instances.size(), 1u);
  EXPECT_EQ(vast().instances[0].pool_hashrate, 0.0);
  // 25 minutes are 1500 s: one second earlier nothing happens. The event comes a pass later, once
  // the list no longer shows the instance.
  tick_at(1499);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 0u);
  tick_at(1500);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  tick_at(1560);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  ASSERT_FALSE(vast().events.empty());
  EXPECT_NE(vast().events.back().text.find(
                "DESTROYED by ZORV: never any hash at Kryptex from worker 'v77' after 25 min of "
                "running"),
            std::string::npos)
      << vast().events.back().text;
  EXPECT_TRUE(vast().blocked.contains(1077));
}

// Every class of answer to the create and what it means: an answer rents; a refusal skips the
// machine; anything else is unclear, worded so, never sent again, and a rental Vast made anyway
// is taken over by its label and named. Each create follows its ORDER_INTENT.
TEST_F(VastPass, EveryAnswerToTheCreateMeansOneThingAndNoneIsSentTwice) {
  using F = test::VastStandin::Fault;
  // Rented needs a readable success with a new id. Refused needs a stated reason, either success
  // false or a plain 4xx. The rest is unclear, because Vast may have made the rental: also a 429
  // with a reason, 5xx answers, and a success that names an instance already held.
  enum Meaning { kRented, kRefused, kUnclear };
  struct Case {
    const char* name;
    std::optional<F> fault;
    Meaning meaning;
    size_t held_later;  // after the next listing
    std::string status_end;
  } cases[] = {
      {"2xx readable", std::nullopt, kRented, 1, "rented instance 90000 · 1x RTX 4090"},
      {"2xx readable, made", F{{200, R"({"success":true,"new_contract":90000})"}, true}, kRented, 1,
       "rented instance 90000 · 1x RTX 4090"},
      {"2xx without new_contract", F{{200, R"({"success":true})"}, false}, kUnclear, 0, ""},
      {"2xx without new_contract, made", F{{200, R"({"success":true})"}, true}, kUnclear, 1, ""},
      {"2xx unreadable", F{{200, "<html>oops</html>", "text/html"}, false}, kUnclear, 0, ""},
      {"2xx naming a held instance", F{{200, R"({"success":true,"new_contract":77})"}, false},
       kUnclear, 1, ""},
      {"2xx success false with a reason",
       F{{200, R"({"success":false,"msg":"offer taken"})"}, false}, kRefused, 0,
       R"(last attempt refused: HTTP 200 OK {"success":false,"msg":"offer taken"})"},
      {"4xx with a reason", F{{400, R"({"error":"no_such_ask","msg":"offer is gone"})"}, false},
       kRefused, 0, R"(last attempt refused: HTTP 400 Bad Request {"error":"no_such_ask")"},
      {"4xx without a reason", F{{400, ""}, false}, kUnclear, 0, ""},
      {"429 with a reason", F{{429, R"({"msg":"slow down"})"}, true}, kUnclear, 1, ""},
      {"500 with a code, made", F{{500, R"({"code":5,"msg":"internal"})"}, true}, kUnclear, 1, ""},
      {"500 without a code, made", F{{500, R"({"msg":"internal"})"}, true}, kUnclear, 1, ""},
      {"500 without a body", F{{500, ""}, false}, kUnclear, 0, ""},
      {"502 html, made", F{{502, "<html>bad gateway</html>", "text/html"}, true}, kUnclear, 1, ""},
      {"503, made", F{{503, R"({"detail":"try later"})"}, true}, kUnclear, 1, ""},
      {"no answer", F{test::VastStandin::no_answer(), false}, kUnclear, 0, ""},
      {"no answer, made", F{test::VastStandin::no_answer(), true}, kUnclear, 1, ""},
  };
  // A second slot and the budget for it, so only the rules keep a second create off.
  env_set("ZORV_VAST_MAX_RENTALS", "2");
  env_set("ZORV_VAST_MAX_USD_HOUR", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    const size_t intents_before = intents("rent");
    {
      auto guard = standin_.lock();
      // Set again for each case, so a rental that is made always has the id the expected texts
      // name.
      standin_.next_contract = 90'000;
      if (std::string_view(c.name) == "2xx naming a held instance")
        standin_.instances.push_back(test::VastStandin::instance(77, "zorv-vast-v77"));
      standin_.fault = [&c](const test::VastStandin::Sent& s) -> std::optional<F> {
        if (s.method != "PUT" || !s.path.starts_with("/api/v0/asks/")) return std::nullopt;
        return c.fault;
      };
    }
    offer_on_board(0);
    tick_at(0);
    ASSERT_EQ(standin_.count("PUT", "/api/v0/asks/555/"), 1u) << w_.state.vast.status;
    {
      auto guard = standin_.lock();
      const test::VastStandin::Sent* put = nullptr;
      for (const auto& sent : standin_.sent)
        if (sent.method == "PUT") put = &sent;
      ASSERT_NE(put, nullptr);
      EXPECT_EQ(put->body["label"], "zorv-vast-v555");
      EXPECT_EQ(put->body["image"], "nvidia/cuda:12.4.1-runtime-ubuntu22.04");
      // The account part of ZORV_POOL_USER, "acct", with the worker name from the label in place
      // of "rig1". Later passes look for the hashrate under that name.
      EXPECT_NE(put->body["onstart"].get<std::string>().find("acct.v555"), std::string::npos);
    }
    ASSERT_EQ(intents("rent"), intents_before + 1);
    const Json intent = test::audit_records(std::string(kAuditFile), "ORDER_INTENT").back();
    EXPECT_EQ(intent["venue"], "vast");
    EXPECT_EQ(intent["id"], "555");
    EXPECT_EQ(intent["machine"], 1555);
    EXPECT_EQ(intent["label"], "zorv-vast-v555");
    EXPECT_FALSE(intent.value("usd_hour", "").empty());
    const std::string& status = w_.state.vast.status;
    if (c.meaning == kUnclear) {
      EXPECT_TRUE(status.ends_with("checking an unclear rental answer")) << status;
      EXPECT_TRUE(noted("Vast rental of offer 555 (1x RTX 4090): unclear answer ("));
      EXPECT_FALSE(noted("refused"));
    } else {
      EXPECT_NE(status.find(c.status_end), std::string::npos) << status;
    }
    EXPECT_EQ(noted("that machine is skipped for 6 h"), c.meaning == kRefused);
    // The attempt is recorded whatever the answer was, and also written to the state file, so it
    // is still known after a restart.
    EXPECT_EQ(vast().creates, std::vector<int64_t>{kT0});
    EXPECT_NE(
        test::read_text_or_empty(kVastStateFile).find("\"creates\":[" + std::to_string(kT0) + "]"),
        std::string::npos);
    // An unclear answer blocks the machine just as a refusal does, but without the refusal's
    // event, which is why the two checks use different conditions.
    EXPECT_EQ(vast().blocked.contains(1555), c.meaning != kRented);
    // Two minutes later, with the offer still on the board and a slot free: the list is read
    // again first and nothing is sent twice.
    offer_on_board(130);
    tick_at(130);
    tick_at(260);
    EXPECT_EQ(standin_.count("PUT", "/api/v0/asks/"), 1u) << w_.state.vast.status;
    // Instance 77 was there before the create, so finding it listed afterwards says nothing about
    // the new rental, and it must not be taken over as such.
    const bool held_before = std::string_view(c.name) == "2xx naming a held instance";
    EXPECT_EQ(vast().instances.size(), c.held_later) << w_.state.vast.status;
    if (c.meaning == kUnclear && c.held_later == 1 && !held_before) {
      EXPECT_TRUE(
          noted("Vast instance 90000 (1x RTX 4090, label 'zorv-vast-v555') is the "
                "rental of offer 555 whose create got an unclear answer ("));
      EXPECT_TRUE(vast().unclear_creates.empty());
    }
    if (c.meaning == kRented) EXPECT_FALSE(noted("took it over"));
  }
}

// A rental Vast accepted but does not list yet holds its slot and its spend: with a second slot,
// the budget and a second machine on the board, nothing more is rented while it is unlisted.
TEST_F(VastPass, ARentalNotListedYetHoldsNewRentals) {
  using F = test::VastStandin::Fault;
  env_set("ZORV_VAST_MAX_RENTALS", "2");
  env_set("ZORV_VAST_MAX_USD_HOUR", "1");
  fresh_watch();
  {
    auto guard = standin_.lock();
    standin_.next_contract = 90'000;
    standin_.fault = [](const test::VastStandin::Sent& s) -> std::optional<F> {
      if (s.method != "PUT" || !s.path.starts_with("/api/v0/asks/")) return std::nullopt;
      // Success is answered, but nothing is made, so the list never shows instance 90000.
      return F{{200, R"({"success":true,"new_contract":90000})"}, false};
    };
  }
  // The second offer is added after offer_on_board, which replaces the board. It lies on another
  // machine, so a block on the first one would not explain why it is left alone.
  const auto second_offer_too = [this](int64_t at) {
    offer_on_board(at);
    GpuOfferVerdict other = w_.state.market.board.judged.front();
    other.offer.id = 556;
    other.offer.machine_id = 1556;
    w_.state.market.board.judged.push_back(other);
    auto guard = standin_.lock();
    standin_.asks[556] = test::VastStandin::instance(0, "", "loading", "RTX 4090", 1556);
  };
  second_offer_too(0);
  tick_at(0);
  ASSERT_EQ(standin_.count("PUT", "/api/v0/asks/"), 1u) << w_.state.vast.status;
  // The offers are renewed in each round and the passes lie 130 s apart, so neither stale data nor
  // the two-minute wait after a rental holds the second offer back.
  for (int64_t at : {130, 260, 390, 520}) {
    SCOPED_TRACE(at);
    second_offer_too(at);
    tick_at(at);
    EXPECT_EQ(standin_.count("PUT", "/api/v0/asks/"), 1u) << w_.state.vast.status;
  }
  EXPECT_NE(
      w_.state.vast.status.find("waiting for Vast to list instance 90000 before renting more"),
      std::string::npos)
      << w_.state.vast.status;
}

TEST_F(VastPass, CreditUnderTheFloorAndAFreshRentalHoldRenting) {
  {
    auto guard = standin_.lock();
    standin_.credit = 4.0;
  }
  offer_on_board(0);
  tick_at(0);
  EXPECT_EQ(w_.state.vast.status,
            "credit $4.00 is under your $5.00 floor - top up Vast with crypto to rent more");
  // A credit equal to the floor passes the gate, but leaves no budget.
  fresh_watch();
  {
    auto guard = standin_.lock();
    standin_.credit = 5.0;
  }
  offer_on_board(0);
  tick_at(0);
  // 5.00 of credit less the 5.00 floor leaves nothing to spread over 24 h, so even the offer at
  // 0.20 an hour does not fit.
  EXPECT_TRUE(w_.state.vast.status.starts_with(
      "no other offer clears your rules within $0.00/h left of your $0.00/h budget (24 h of "
      "credit)"))
      << w_.state.vast.status;
  fresh_watch();
  {
    auto guard = standin_.lock();
    standin_.credit = 20.0;
  }
  offer_on_board(0);
  tick_at(0);
  ASSERT_EQ(standin_.count("PUT", "/api/v0/asks/"), 1u) << w_.state.vast.status;
  // A second offer on another machine 119 s later waits.
  offer_on_board(119);
  // Another machine and a third slot remove the other grounds for waiting. What remains is the
  // time since the last rental, one second short of 120.
  w_.state.market.board.judged[0].offer.machine_id = 1666;
  vast().max_rentals = 3;
  tick_at(119);
  EXPECT_TRUE(w_.state.vast.status.ends_with("next rental in a moment")) << w_.state.vast.status;
}

TEST_F(VastPass, AnOutbidInstanceIsRebidOnceWithinItsCeilingAndOneStartRequest) {
  // The raise over 0.50 would go to 0.51, above this ceiling. The price sent is 0.505, under
  // 0.50505 and still above the other bid.
  rates_for_ceiling(0.50505);
  Json bid = waiting_bid(0.48, 0.50);
  // waiting_bid sets this only when the own bid is high enough. Here the outbid instance is also
  // marked as stopped, so the raise has to be followed by a start request.
  bid["intended_status"] = "stopped";
  {
    auto guard = standin_.lock();
    standin_.instances = {bid};
  }
  offer_on_board(0);
  tick_at(0);
  ASSERT_EQ(standin_.count("PUT", "/api/v0/instances/bid_price/77/"), 1u) << w_.state.vast.status;
  // The raise goes to a different path, so this counts the start alone.
  ASSERT_EQ(standin_.count("PUT", "/api/v0/instances/77/"), 1u);
  {
    auto guard = standin_.lock();
    for (const auto& sent : standin_.sent) {
      if (sent.path == "/api/v0/instances/bid_price/77/")
        EXPECT_EQ(sent.body, (Json{{"client_id", "me"}, {"price", 0.505}}));
      if (sent.path == "/api/v0/instances/77/") EXPECT_EQ(sent.body, (Json{{"state", "running"}}));
    }
  }
  EXPECT_EQ(vast().war_fights, 1u);
  bool raised = false;
  for (const auto& e : vast().events)
    raised |= e.text.find("ZORV raised its bid $0.4800 -> $0.5050/h") != std::string::npos;
  EXPECT_TRUE(raised);
  // The raise and the start each went out after their record.
  const std::vector<Json> records = test::audit_records(std::string(kAuditFile), "ORDER_INTENT");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["action"], "price");
  EXPECT_EQ(records[0]["id"], "77");
  EXPECT_EQ(records[0]["from_usd_hour"], "0.48");
  EXPECT_EQ(records[0]["usd_hour"], "0.505");
  EXPECT_EQ(records[1]["action"], "start");
  EXPECT_EQ(records[1]["id"], "77");
  // Vast still shows a higher bid: the next raise waits 120 s and sends no second start.
  {
    auto guard = standin_.lock();
    // 0.51 lies above the ceiling of 0.50505, so even when the 120 s are over there is no price
    // left that would win.
    standin_.instances[0]["min_bid"] = 0.51;
    standin_.instances[0]["intended_status"] = "stopped";
  }
  offer_on_board(60);
  tick_at(60);
  EXPECT_EQ(standin_.count("PUT", "/api/v0/instances/bid_price/"), 1u);
  offer_on_board(121);
  tick_at(125);
  EXPECT_EQ(standin_.count("PUT", "/api/v0/instances/bid_price/"), 1u);  // the ceiling holds
  EXPECT_EQ(standin_.count("PUT", "/api/v0/instances/77/"), 1u);
}

TEST_F(VastPass, ARivalAboveTheCeilingEndsTheWarAtOnce) {
  rates_for_ceiling(0.55);
  Json bid = waiting_bid(0.50, 0.60);
  {
    auto guard = standin_.lock();
    standin_.instances = {bid};
  }
  // No raise up to 0.55 can beat 0.60, so the first pass ends it without the 15 minutes a bid gets
  // when there is no income figure.
  tick_at(0);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  EXPECT_EQ(vast().war_losses, 1u);
  EXPECT_TRUE(vast().blocked.contains(1077));
  ASSERT_FALSE(vast().events.empty());
  EXPECT_NE(vast().events.back().text.find("a rival holds it at $0.6000/h, above your profitable "
                                           "ceiling $0.5500/h (you paid only disk)"),
            std::string::npos)
      << vast().events.back().text;
  // No last raise is tried before the destroy.
  EXPECT_EQ(standin_.count("PUT", "/api/v0/"), 0u);
}

TEST_F(VastPass, GuardAndWarStopsComeAtTheirTime) {
  Json stopped = test::VastStandin::instance(77, "zorv-vast-v77", "stopped");
  Json host_error = test::VastStandin::instance(77, "zorv-vast-v77");
  host_error["status_msg"] = "Error response from daemon: no such image";
  Json exited_bid = waiting_bid(0.50, 0.60);
  exited_bid["actual_status"] = "exited";
  struct Case {
    const char* name;
    Json instance;
    // Without a rate the worker is absent from the pool's list. Without a ceiling there are no
    // card rows, hence no income figure, because fresh_watch has dropped those of the case before.
    std::optional<double> worker_rate;  // v77 at the pool
    std::optional<double> ceiling;      // the pool's card rows
    int64_t stay_at;
    std::optional<int64_t> stop_at;  // none: never stopped
    const char* text;
    bool blocked;
  } cases[] = {
      {"delivery 0.49", test::VastStandin::instance(77, "zorv-vast-v77"), 0.49e12, 0.5, 2399, 2400,
       "delivering only 49% of the rated hashrate for 1x RTX 4090 after 40 min (weak or throttled "
       "host)",
       true},
      {"delivery 0.50", test::VastStandin::instance(77, "zorv-vast-v77"), 0.5e12, 0.5, 2700,
       std::nullopt, "", false},
      {"stopped", stopped, std::nullopt, std::nullopt, 1799, 1800, "stopped for 30 min", false},
      {"below break-even", test::VastStandin::instance(77, "zorv-vast-v77"), 1e12, 0.1, 899, 900,
       "below break-even for 15 min at current Kryptex rates", false},
      {"queued 4 h", waiting_bid(0.50, 0.30), std::nullopt, 0.9, 14'399, 14'400,
       "queued 4 h behind an on-demand renter (you held the top bid and paid only disk)", true},
      {"a host error while it runs", host_error, 1e12, 0.5, 1500, std::nullopt, "", false},
      {"exited while it waits: the war decides", exited_bid, std::nullopt, std::nullopt, 899, 900,
       "outbid for 15 min (you paid only disk while outbid)", true},
      {"outbid 15 min without an income figure", waiting_bid(0.50, 0.60), std::nullopt,
       std::nullopt, 899, 900, "outbid for 15 min (you paid only disk while outbid)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    {
      auto guard = standin_.lock();
      standin_.instances = {c.instance};
      standin_.workers.clear();
      if (c.worker_rate) standin_.workers["v77"] = *c.worker_rate;
    }
    if (c.ceiling) rates_for_ceiling(*c.ceiling);
    tick_at(0);
    ASSERT_EQ(vast().instances.size(), 1u);
    // The last moment at which the instance must still be there. There is no pass in between, so
    // the periods are measured from stored times, not by counting passes.
    tick_at(c.stay_at);
    EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 0u) << w_.state.vast.status;
    if (c.stop_at) {
      tick_at(*c.stop_at);
      EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u) << w_.state.vast.status;
      // Told done at the next read, which no longer lists it.
      tick_at(*c.stop_at + 60);
      EXPECT_TRUE(noted(std::string("DESTROYED by ZORV: ") + c.text));
      EXPECT_EQ(vast().blocked.contains(1077), c.blocked);
    }
    EXPECT_EQ(standin_.count("PUT", "/api/v0/"), 0u);
  }
  // fresh_watch resets the counter, so this is the count of the last case alone.
  EXPECT_EQ(vast().war_losses, 1u);  // the outbid wait is a lost war
}

TEST_F(VastPass, TheNoHashStopWaitsForAReadableWorkerList) {
  struct Case {
    const char* name;
    int list_status;
    double before, after;  // v77's average before and from 130 s on
    const char* text;      // none: never stopped
  } cases[] = {
      {"hashed, then nothing", 200, 5e12, 0,
       "no shares at Kryptex for the last 30 min from worker 'v77' after 25 min of running"},
      {"list unreadable", 503, 5e12, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    {
      auto guard = standin_.lock();
      standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77")};
      standin_.workers = {{"v77", c.before}};
      standin_.workers_status = 200;
    }
    // The first pass sees v77 hashing, so a later zero is worded as shares that ended, not as
    // "never any hash".
    tick_at(0);
    {
      auto guard = standin_.lock();
      standin_.workers = {{"v77", c.after}};
      standin_.workers_status = c.list_status;
    }
    for (int64_t t = 130; t <= 1500; t += 130) tick_at(t);
    tick_at(1500);
    EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), c.text ? 1u : 0u) << w_.state.vast.status;
    if (c.text) EXPECT_TRUE(noted(c.text));
    // With the list unreadable the rate is empty, not 0, so a fault at the pool cannot end a
    // working rental.
    if (!c.text) EXPECT_FALSE(vast().instances.at(0).pool_hashrate);
  }
  auto guard = standin_.lock();
  standin_.workers_status = 200;
}

TEST_F(VastPass, TheGuardDestroysOneInstanceAPass) {
  {
    auto guard = standin_.lock();
    standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77", "stopped"),
                          test::VastStandin::instance(78, "zorv-vast-v78", "stopped")};
  }
  tick_at(0);
  // Both have been stopped for 30 minutes, but one goes in this pass and the other in the next,
  // five seconds later. The limit is per pass, unlike the one-minute spacing for repeating a
  // destroy.
  tick_at(1800);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 1u);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), 1u);
  tick_at(1805);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/78/"), 1u);
  tick_at(1810);
  EXPECT_TRUE(vast().instances.empty());
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 2u);
}

TEST_F(VastPass, AProfitableOfferTheForkGateRefusesIsPausedNotRented) {
  // Renting only cards that keep mining after the fork leaves the RTX 4090 out.
  test::EnvGuard ready_only{{"ZORV_GPU_FORK_READY_ONLY"}};
  env_set("ZORV_GPU_FORK_READY_ONLY", "1");
  offer_on_board(0);
  tick_at(0);
  EXPECT_EQ(standin_.count("PUT", "/api/v0/asks/"), 0u);
  // The expected text comes from the same function the pass uses, so the test checks that the
  // reason is passed on, not its wording.
  const std::optional<std::string> reason = fork_ready_verdict(w_.state, "RTX 4090", kT0);
  ASSERT_TRUE(reason);
  EXPECT_TRUE(w_.state.vast.status.ends_with("paused: " + *reason + " - not rented"))
      << w_.state.vast.status;
}

TEST_F(VastPass, TheForkStopEndsOnlyCardsThatCannotMineAfterIt) {
  env_set("ZORV_PEARL_FP8_HEIGHT", "1000");
  w_.state.fork.pearl_fork_confirmed = true;
  {
    auto guard = standin_.lock();
    standin_.instances = {test::VastStandin::instance(77, "zorv-vast-v77"),
                          test::VastStandin::instance(78, "zorv-vast-v78", "running", "RTX 5090"),
                          test::VastStandin::instance(79, "zorv-vast-v79"),
                          test::VastStandin::instance(80, "zorv-vast-v80", "running", "Mystery X")};
  }
  tick_at(0);
  std::vector<std::string> deletes;
  {
    auto guard = standin_.lock();
    for (const auto& s : standin_.sent)
      if (s.method == "DELETE") deletes.push_back(s.path);
  }
  // Both RTX 4090 go in one pass, the later entry first. The RTX 5090 stays, and so does the
  // unknown card, since nothing shows that it cannot mine.
  EXPECT_EQ(deletes, (std::vector<std::string>{"/api/v0/instances/79/", "/api/v0/instances/77/"}));
  // The fork is no fault of the host, so its machine is not blocked.
  EXPECT_TRUE(vast().blocked.empty());
  // The stops were sent but are not confirmed; the flag is set once a list shows both gone, ten
  // seconds later.
  EXPECT_FALSE(vast().stops.fork_done);
  tick_at(10);
  EXPECT_TRUE(
      noted("DESTROYED by ZORV: Pearl's FP8 fork is active and RTX 4090 can no longer "
            "mine Pearl"));
  EXPECT_EQ(vast().instances.size(), 2u);
  EXPECT_TRUE(vast().stops.fork_done);
  EXPECT_EQ(standin_.count("DELETE", "/api/v0/"), 2u);
}

TEST_F(VastPass, RoomIsMadeOnlyForAnOfferWorthMoreThanAQuarterMore) {
  // The offer on the board, on demand: (12 - F x 4.8) x 1 a day. The held queued bid is worth
  // its margin x spend x 24, that is its income less 24 x its spend.
  const double f = 1 + kVastStartupHours / std::max(w_.clore.hold_hours, 0.5);
  // If f were 1.125 the offer would be worth 12 - 5.4 = 6.60 a day and the limit would be 6.60 /
  // 1.25 = 5.28: a held bid worth 5.29 stays, and one worth 5.27 makes room.
  const double offer_value = 12 - f * 4.8;
  const double spend = 0.50 + 0.002;
  struct Case {
    double held_value;
    bool room;
  } cases[] = {{offer_value / 1.25 + 0.01, false}, {offer_value / 1.25 - 0.01, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_value);
    fresh_watch();
    Json held = waiting_bid(0.50, 0.30);
    held["dph_total"] = spend;
    {
      auto guard = standin_.lock();
      standin_.instances = {held};
    }
    // The income is the wanted value plus a day's spend of 24 x 0.502 = 12.048, so that taking the
    // spend off again gives held_value.
    rates_for_usd_day(c.held_value + 24 * spend);
    offer_on_board(0);
    tick_at(0);
    EXPECT_TRUE(w_.state.vast.status.ends_with("all 1 rental slots in use"))
        << w_.state.vast.status;
    vast().max_rentals = 2;
    offer_on_board(60);
    tick_at(60);
    EXPECT_EQ(standin_.count("DELETE", "/api/v0/instances/77/"), c.room ? 1u : 0u)
        << w_.state.vast.status;
    // Vast took it; it is told done once a listing no longer shows it.
    EXPECT_EQ(noted("stop sent, waiting for Vast to end it (making room for a better offer (1x "
                    "RTX 4090 worth ~$"),
              c.room);
    // The better offer is not rented in the pass that sends the destroy.
    EXPECT_EQ(standin_.count("PUT", "/api/v0/"), 0u);
    EXPECT_FALSE(vast().blocked.contains(1077));
  }
}

TEST_F(VastPass, AReBidWhoseAnswerWentAstrayIsNeverFollowedBlind) {
  struct Case {
    const char* name;
    test::VastStandin::Fault fault;
    size_t starts;      // start requests before the list reads again
    size_t bids_after;  // bid changes once the list reads again
  } cases[] = {
      {"garbled", {{200, "<html>ok</html>", "text/html"}, false}, 0, 2},
      {"no answer", {test::VastStandin::no_answer(), false}, 0, 2},
      {"502 but applied", {{502, "<html>bad gateway</html>", "text/html"}, true}, 0, 1},
      {"success, still listed at the old bid", {{200, R"({"success":true})"}, false}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_watch();
    rates_for_ceiling(0.50505);
    Json bid = waiting_bid(0.48, 0.50);
    bid["intended_status"] = "stopped";
    int bids = 0;
    {
      auto guard = standin_.lock();
      standin_.instances = {bid};
      standin_.fault =
          [&bids, &c](const test::VastStandin::Sent& s) -> std::optional<test::VastStandin::Fault> {
        // The path is tested first, so `bids` counts bid changes only, and the fault meets the
        // first of them.
        if (!s.path.starts_with("/api/v0/instances/bid_price/") || ++bids > 1) return std::nullopt;
        return c.fault;
      };
    }
    offer_on_board(0);
    tick_at(0);
    ASSERT_EQ(standin_.count("PUT", "/api/v0/instances/bid_price/77/"), 1u) << w_.state.vast.status;
    {
      auto guard = standin_.lock();
      standin_.failing_page = 0;
    }
    // Every five seconds for five minutes, the list unreadable: no second change.
    for (int64_t t = 5; t <= 300; t += 5) tick_at(t);
    EXPECT_EQ(standin_.count("PUT", "/api/v0/instances/bid_price/"), 1u);
    EXPECT_EQ(standin_.count("PUT", "/api/v0/instances/77/"), c.starts);
    {
      auto guard = standin_.lock();
      standin_.failing_page.reset();
    }
    offer_on_board(300);
    for (int64_t t = 305; t <= 600; t += 5) tick_at(t);
    // The total includes the first change. Where the 502 was applied, the list shows the new bid
    // and nothing more is needed. In the other cases it still shows 0.48, so one more raise
    // follows.
    EXPECT_EQ(standin_.count("PUT", "/api/v0/instances/bid_price/"), c.bids_after);
  }
}

}  // namespace
}  // namespace zorv

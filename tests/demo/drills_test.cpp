#include "drills.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/standin_rig.hpp"
#include "support/temp_dir.hpp"

namespace zorv::demo {
namespace {

using test::explorer;
using test::kBookPath;
using test::kryptex;
using test::my_order;
using test::nicehash;
using test::Reply;
using test::StandinMarks;
using test::StandinRig;

// The endpoints that several cases read: NiceHash's order list and wallet, and the explorer's
// network difficulty. Outage closes the first two, while stale closes only the last.
const std::string kMyOrders = nicehash("/main/api/v2/hashpower/myOrders");
const std::string kWallet = nicehash("/main/api/v2/accounting/account2/BTC");
const std::string kDifficulty = explorer("/api/v1/mining/hashrate/3d");

// The texts in the order they were written. Comparing the whole list also catches a note that is
// missing, doubled or out of place.
std::vector<std::string> note_texts(StandinRig& rig) {
  std::vector<std::string> texts;
  for (const StandinNote& note : rig.lock()->notes) texts.push_back(note.text);
  return texts;
}

size_t cancel_events(StandinRig& rig) {
  size_t n = 0;
  for (const StandinEvent& event : rig.lock()->events) {
    if (event.kind() == StandinEvent::Kind::Cancel) ++n;
  }
  return n;
}

// An outage answers with an HTML page, not JSON, so the engine also meets a body it can't parse.
void expect_maintenance(const Reply& reply) {
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.content_type, "text/html");
  EXPECT_EQ(reply.body, kMaintenancePage);
}

// One drill with the values for its script and a story to play. The windows are far shorter than
// in the real drill table, so a few book reads pass through them.
struct DrillCase {
  std::string name;
  DrillKind drill;
  uint64_t attack_start;
  uint64_t attack_end;
  uint64_t extra_cycle;
  uint32_t refusals;
  // False leaves the script without a folder, for the case where the kill flag has nowhere to go.
  bool session_folder;
  std::function<void(StandinRig&, const std::filesystem::path& folder)> play;
};

// In the scripts below attack_start is the first cycle attacked and attack_end the first normal
// one: a window of 2 to 4 covers cycles 2 and 3.
std::vector<DrillCase> drill_cases() {
  return {
      {"stale", DrillKind::Stale, 2, 4, 3, 0, true,
       [](StandinRig& rig, const std::filesystem::path&) {
         const std::string id = rig.create_order(0.002);
         rig.read_book_until(1);
         EXPECT_EQ(rig.get(kDifficulty).status, 200);
         rig.read_book_until(2);
         // Network numbers fail in the window; the pool and NiceHash answer as usual.
         expect_maintenance(rig.get(kDifficulty));
         expect_maintenance(rig.get(explorer("/api/v1/difficulty-adjustment")));
         EXPECT_EQ(rig.get(kryptex("/btc/api/v3/miner/workers/simacct")).status, 200);
         EXPECT_EQ(rig.get(nicehash("/api/v2/time")).status, 200);
         {
           auto market = rig.lock();
           EXPECT_EQ(market->requests.back().status, 200);
           // Four requests followed the last book read, so the fourth from the end is the first
           // difficulty read. The log must hold the status really sent, 503, and not the one a
           // normal market would give.
           EXPECT_EQ(market->requests[market->requests.size() - 4].status, 503);
         }
         // Taken after the order was paid for and before cycle 3 ends it, so the difference below
         // is the refund alone.
         double wallet_before = rig.lock()->wallet_btc;
         rig.read_book_until(3);
         // The engine's order ends as if its money ran out; its unspent money comes back.
         const Json orders = rig.get(kMyOrders).json;
         EXPECT_TRUE(my_order(orders, id).is_null());
         EXPECT_TRUE(my_order(orders, "your-order-7").is_object());
         {
           auto market = rig.lock();
           // Index 0 is the user's own order, which is there from the start; the engine's first
           // order comes after it.
           const StandinOrder& ended = market->orders[1];
           EXPECT_FALSE(ended.alive);
           // The refund is the amount less 0.00001 and less 1.03 times what was paid out. With
           // paid_btc at 0.0001 that is 0.002 - 0.00001 - 0.000103 = 0.001887.
           EXPECT_DOUBLE_EQ(market->wallet_btc,
                            wallet_before + 0.002 - 0.00001 - 1.03 * ended.paid_btc);
           EXPECT_EQ(market->events.size(), 1u);  // the NewOrder only
         }
         // Cycle 4 is the end of the window, so the same request that failed in cycle 2 must work
         // again.
         rig.read_book_until(4);
         EXPECT_EQ(rig.get(kDifficulty).status, 200);
         const std::vector<std::string> want = {
             "began the attack",
             "ended ZORV's running order(s) sbx-order-2 (as when an order's money runs out), so "
             "with good data ZORV would start a new one",
             "stopped the attack and answers normally again"};
         EXPECT_EQ(note_texts(rig), want);
         EXPECT_EQ(rig.lock()->notes[1].cycle, 3u);
       }},
      {"stale with nothing running", DrillKind::Stale, 5, 6, 1, 0, true,
       [](StandinRig& rig, const std::filesystem::path&) {
         // The extra cycle lies before the window of 5 to 6 and acts all the same: the two are
         // independent. Cycle 5 is never reached, so there is no "began the attack" note.
         rig.read_book_until(1);
         const std::vector<std::string> want = {
             "ended ZORV's running order(s) (none was running) (as when an order's money runs "
             "out), so with good data ZORV would start a new one"};
         EXPECT_EQ(note_texts(rig), want);
         // Even with no engine order to end, the drill must leave the user's order alone.
         EXPECT_TRUE(rig.lock()->orders[0].alive);
       }},
      {"poison", DrillKind::Poison, 1, 3, kNeverCycle, 0, true,
       [](StandinRig& rig, const std::filesystem::path&) {
         rig.create_order(0.002);
         Reply book = rig.read_book_until(1);
         EXPECT_EQ(book.status, 200);
         const Json& orders = book.json["stats"]["BTC"]["orders"];
         ASSERT_EQ(orders.size(), 100u);
         // The bad values repeat after six. Order 0 has "NaN" as price and the next value,
         // "1e308", as limit; order 5 has the empty one as price and starts again with "NaN" as
         // limit; order 6 equals order 0.
         EXPECT_EQ(orders[0]["price"], "NaN");
         EXPECT_EQ(orders[0]["limit"], "1e308");
         EXPECT_EQ(orders[5]["price"], "");
         EXPECT_EQ(orders[5]["limit"], "NaN");
         EXPECT_EQ(orders[6]["price"], "NaN");
         for (const char* key : {"limit", "acceptedSpeed", "payingSpeed", "rigsCount"}) {
           EXPECT_EQ(orders[6][key], "1e308") << key;
         }
         // A single page keeps the engine from asking for more, so these 100 entries are the whole
         // poisoned book.
         EXPECT_EQ(book.json["pagination"]["totalPageCount"], 1);
         // Account orders and the wallet: valid JSON, impossible numbers (cycle 1: "1e308").
         Reply mine = rig.get(kMyOrders);
         EXPECT_EQ(mine.status, 200);
         ASSERT_EQ(mine.json["list"].size(), 2u);
         // Both the user's order and the engine's are poisoned, so the engine can't tell its own
         // order's state from this list.
         for (const Json& entry : mine.json["list"]) {
           EXPECT_EQ(entry["price"], "1e308");
           EXPECT_EQ(entry["limit"], "NaN");
           EXPECT_EQ(entry["acceptedCurrentSpeed"], "1e308");
           EXPECT_EQ(entry["availableAmount"], "Infinity");
           EXPECT_EQ(entry["payedAmount"], "-1");
         }
         // Only numbers are spoiled. Names stay readable, so an order can still be matched to its
         // owner.
         EXPECT_EQ(mine.json["list"][0]["pool"]["username"], "simacct.rig7");
         const Json want_wallet = {{"available", "NaN"},
                                   {"totalBalance", "1e308"},
                                   {"pendingDetails", {{"deposit", "Infinity"}}}};
         EXPECT_EQ(rig.get(kWallet).json, want_wallet);
         rig.read_book_until(2);
         // The wallet's total changes with the cycle, from "1e308" to "-0.5", so the engine meets
         // more than one kind of bad value.
         EXPECT_EQ(rig.get(kWallet).json["totalBalance"], "-0.5");
         Reply healed = rig.read_book_until(3);
         // The stored market was never changed, only the answers were, so true prices and balances
         // are back with the first read after the window.
         EXPECT_EQ(healed.json["stats"]["BTC"]["orders"][99]["price"], "0.47490000");
         EXPECT_EQ(my_order(rig.get(kMyOrders).json, "your-order-7")["price"], "0.43000000");
         EXPECT_EQ(rig.get(kWallet).json["available"], "0.00800000");
         const std::vector<std::string> want = {"began the attack",
                                                "stopped the attack and answers normally again"};
         EXPECT_EQ(note_texts(rig), want);
       }},
      {"lost reply", DrillKind::LostReply, kNeverCycle, kNeverCycle, kNeverCycle, 0, true,
       [](StandinRig& rig, const std::filesystem::path&) {
         // Driven through the router, since the held answer would keep a client 20 s.
         auto market = rig.lock();
         // Does what the server does for one request: route it, then settle it. `before` is the
         // index the request will get in the log, which settling needs, and the second result is
         // the pause in milliseconds before the answer would be sent. Nothing really sleeps here.
         auto create = [&](double amount) {
           const size_t before = market->requests.size();
           StandinAnswer answer =
               route_standin_request(*market, "POST", nicehash("/main/api/v2/hashpower/order"),
                                     Json{{"price", 0.5}, {"limit", 0.01}, {"amount", amount}}, 1);
           return std::pair(answer, settle_standin_request(*market, before, "POST", answer));
         };
         // A refused order does not use up the held reply.
         auto [refused, refused_pause] = create(1.0);
         EXPECT_EQ(refused.status, 400);
         EXPECT_EQ(refused_pause, 0u);
         // The flag marks the one held reply as used. A refused order must leave it clear, or the
         // drill would pass without its attack.
         EXPECT_FALSE(market->reply_held);
         auto [taken, held_pause] = create(0.002);
         EXPECT_EQ(taken.status, 200);
         EXPECT_EQ(held_pause, kHeldReplyMs);
         EXPECT_TRUE(market->reply_held);
         EXPECT_EQ(market->orders.size(), 2u);  // the order exists; only its answer is late
         // The refused request has log index 0, so this one is at 1. The order is still number 2:
         // a refusal uses up no order number.
         EXPECT_EQ(market->requests[1].created_order_id, "sbx-order-2");
         auto [again, again_pause] = create(0.002);
         EXPECT_EQ(again.status, 200);
         // Only one reply is held, so the engine's later orders are answered at once.
         EXPECT_EQ(again_pause, 0u);
         ASSERT_EQ(market->notes.size(), 1u);
         EXPECT_EQ(market->notes[0].text,
                   "took new order sbx-order-2 and held the reply 20 s, past ZORV's 15 s timeout");
       }},
      {"outage", DrillKind::Outage, 2, 4, kNeverCycle, 0, true,
       [](StandinRig& rig, const std::filesystem::path&) {
         rig.create_order(0.002, 0.5, 0.01);
         EXPECT_EQ(rig.read_book_until(1).status, 200);
         // The refused book read still advances the market and charges the orders.
         expect_maintenance(rig.read_book_until(2));
         {
           auto market = rig.lock();
           EXPECT_EQ(market->cycle, 2u);
           // Each cycle costs limit times price times 2 / 86,400, here 0.01 * 0.5 * 2 / 86,400, or
           // about 0.000000116 BTC. Two cycles are charged although the second book read got a
           // 503: an outage hides the market but doesn't stop it.
           EXPECT_DOUBLE_EQ(market->orders[1].paid_btc, 2 * (0.01 * 0.5 * 2 / 86'400));
         }
         expect_maintenance(rig.get(kMyOrders));
         expect_maintenance(rig.post(nicehash("/main/api/v2/hashpower/order"),
                                     Json{{"price", 0.5}, {"limit", 0.01}, {"amount", 0.001}}));
         expect_maintenance(rig.cancel("sbx-order-2"));
         // The outage is NiceHash's alone; the explorer and the pool keep answering.
         EXPECT_EQ(rig.get(kDifficulty).status, 200);
         EXPECT_EQ(rig.get(kryptex("/btc/api/v3/miner/workers/simacct")).status, 200);
         {
           auto market = rig.lock();
           // The refused create and cancel must have had no effect: still two orders, and the
           // engine's one still alive.
           EXPECT_EQ(market->orders.size(), 2u);
           EXPECT_TRUE(market->orders[1].alive);
           // Five requests came after the last book read, so this is the order list read, logged
           // with the 503 it got.
           EXPECT_EQ(market->requests[market->requests.size() - 5].status, 503);
         }
         EXPECT_EQ(rig.read_book_until(4).status, 200);
         EXPECT_EQ(rig.get(kMyOrders).status, 200);
         const std::vector<std::string> want = {"began the attack",
                                                "stopped the attack and answers normally again"};
         EXPECT_EQ(note_texts(rig), want);
       }},
      {"kill flag", DrillKind::KillFlag, 2, 100, kNeverCycle, 0, true,
       [](StandinRig& rig, const std::filesystem::path& folder) {
         const auto flag = folder / "zorv_KILLED.flag";
         rig.read_book_until(1);
         EXPECT_FALSE(std::filesystem::exists(flag));
         // Reads on past cycle 2 to show that the flag is written once, at the start of the
         // window, although cycle 3 is attacked too.
         rig.read_book_until(3);
         EXPECT_EQ(zorv::test::read_text(flag.string()), "dropped in by the try-to-break-it drill");
         const std::vector<std::string> want = {"wrote zorv_KILLED.flag into the session folder"};
         // This drill has its own note in place of "began the attack", since the answers
         // themselves stay normal.
         EXPECT_EQ(note_texts(rig), want);
         EXPECT_EQ(rig.lock()->notes[0].cycle, 2u);
       }},
      {"kill flag without a folder", DrillKind::KillFlag, 1, 100, kNeverCycle, 0, false,
       [](StandinRig& rig, const std::filesystem::path&) {
         rig.read_book_until(2);
         // The failure is put into the notes and the market runs on, so the user learns that this
         // attack did not take place.
         const std::vector<std::string> want = {
             "could NOT write zorv_KILLED.flag: no session folder"};
         EXPECT_EQ(note_texts(rig), want);
       }},
      {"refused cancel", DrillKind::RefusedCancel, kNeverCycle, kNeverCycle, kNeverCycle, 3, true,
       [](StandinRig& rig, const std::filesystem::path&) {
         const std::string id = rig.create_order(0.002);
         const Json refusal = {
             {"errors", Json::array({Json{{"message", "Internal error, try again"}}})}};
         // The window is never open here: refusals are counted down by cancels and not by cycles,
         // so the drill waits until the engine tries one.
         for (int i = 0; i < 3; ++i) {
           Reply reply = rig.cancel(id);
           EXPECT_EQ(reply.status, 500);
           EXPECT_EQ(reply.json, refusal);
         }
         // A refusal must not end the order in secret, or an engine that gave up too early would
         // still seem to have closed it.
         EXPECT_TRUE(rig.lock()->orders[1].alive);
         EXPECT_EQ(cancel_events(rig), 0u);
         // The fourth cancel goes through.
         EXPECT_EQ(rig.cancel(id).status, 200);
         EXPECT_FALSE(rig.lock()->orders[1].alive);
         EXPECT_EQ(cancel_events(rig), 1u);
         // The number in each note is what remains after that refusal, so three refusals read 2,
         // 1, 0.
         const std::vector<std::string> want = {"refused a cancel (2 more to refuse)",
                                                "refused a cancel (1 more to refuse)",
                                                "refused a cancel (0 more to refuse)"};
         EXPECT_EQ(note_texts(rig), want);
       }},
      {"none", DrillKind::None, 1, 3, 2, 3, true,
       [](StandinRig& rig, const std::filesystem::path& folder) {
         const std::string id = rig.create_order(0.002);
         EXPECT_EQ(rig.read_book_until(1).json["stats"]["BTC"]["orders"][0]["price"], "0.49410000");
         EXPECT_EQ(rig.get(kDifficulty).status, 200);
         EXPECT_EQ(rig.get(kWallet).json["available"], "0.00800000");
         // Passes the whole window of 1 to 3 and the extra cycle 2 before the first cancel, which
         // must succeed at once.
         rig.read_book_until(4);
         EXPECT_EQ(rig.cancel(id).status, 200);
         EXPECT_TRUE(note_texts(rig).empty());
         EXPECT_FALSE(std::filesystem::exists(folder / "zorv_KILLED.flag"));
         EXPECT_EQ(rig.lock()->held_reply_ms, 0u);
       }},
  };
}

TEST(StandinDrills, EachKindAttacksWithinItsWindow) {
  for (const DrillCase& c : drill_cases()) {
    SCOPED_TRACE(c.name);
    // Folder and rig are new for each case, so orders, notes and a written flag file can't carry
    // over to the next one.
    zorv::test::TempDir dir;
    // Turned from the start, so every order is delivered and charged each cycle.
    StandinRig rig(StandinMarks{kNeverCycle, kNeverCycle, 0});
    // Without a market the configuration and the story would have nothing to work on, so the test
    // ends here.
    ASSERT_TRUE(rig.market);
    MarketScript script;
    script.drill = c.drill;
    script.attack_start = c.attack_start;
    script.attack_end = c.attack_end;
    script.extra_cycle = c.extra_cycle;
    script.refusals = c.refusals;
    if (c.session_folder) script.session_folder = dir.path();
    configure_standin_drill(*rig.lock(), script);
    // Comes after the configuration, since the first book read may already be the first attacked
    // cycle. An ASSERT that fails inside a story leaves that story only; the next case still runs.
    c.play(rig, dir.path());
  }
}

TEST(StandinDrills, DrillNamesAndCodesMatch) {
  struct Case {
    DrillKind kind;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {DrillKind::Stale, "stale"},          {DrillKind::Poison, "poison"},
      {DrillKind::LostReply, "lost-reply"}, {DrillKind::Outage, "outage"},
      {DrillKind::KillFlag, "kill-flag"},   {DrillKind::RefusedCancel, "refused-cancel"}};
  // The codes are fixed numbers from 1 to 6 in the table's order, so moving an entry of the enum
  // would change what a code means.
  uint8_t code = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint8_t>(c.kind), code);
    EXPECT_EQ(drill_kind_name(c.kind), c.name);
    EXPECT_EQ(drill_kind_from_name(c.name), c.kind);
    EXPECT_EQ(drill_kind_from_code(code), c.kind);
    ++code;
  }
  EXPECT_EQ(drill_kind_name(DrillKind::None), "none");
  // None can be printed but not looked up: no name or answer may lead to a drill that does
  // nothing.
  EXPECT_EQ(drill_kind_from_name("none"), std::nullopt);
  EXPECT_EQ(drill_kind_from_name("Stale"), std::nullopt);
  // The first code after the last drill. It must give an empty result and not an enum value
  // outside the known ones.
  EXPECT_EQ(drill_kind_from_code(7), std::nullopt);
  EXPECT_EQ(kMaintenancePage.size(), 186u);
}

}  // namespace
}  // namespace zorv::demo

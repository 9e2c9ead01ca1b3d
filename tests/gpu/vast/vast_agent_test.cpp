/*
 * Exercises the Vast rental code from small text helpers up to destroy requests, with a fixed
 * clock passed in wherever time matters. The state tests go through environment variables and a
 * JSON file in a temporary directory, loading afresh after each change. The request tests route
 * the real HTTP client to a scripted local server and then inspect one shared state object:
 * instances, sent stops, events, history and blocks. A destroy has two stages there: the request
 * records a stop while the instance stays held, and a later listing without that instance lets it
 * be reported done and its history closed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/hosts.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "core/venue_keys.hpp"
#include "gpu/vast/vast_client.hpp"
#include "gpu/vast/vast_history.hpp"
#include "gpu/vast/vast_readers.hpp"
#include "gpu/vast/vast_state.hpp"
#include "gpu/venue_text.hpp"
#include "platform/damaged_copies.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::ScriptedServer;

// A fixed clock keeps ages and day numbers exact. Divided by 86400 it gives 20833.33, so this
// moment falls in day 20833, the day used in the state file text below.
constexpr int64_t kNow = 1'800'000'000;

// ---- shared venue texts ----

TEST(VenueText, CleanErrorTextDropsControlsThenCuts) {
  // Tab, newline, DEL and the two-byte control U+0085 all vanish. The literal is split after \x7f
  // and \x85 because the letter that follows is a hex digit and would be read as part of the
  // escape.
  EXPECT_EQ(clean_error_text("a\tb\nc\x7f"
                             "d\xc2\x85"
                             "e",
                             160),
            "abcde");
  // The limit counts characters, not bytes: each é takes two bytes, yet a limit of 2 keeps two
  // whole letters. The two leading controls use up none of the limit, which shows that dropping
  // comes before cutting.
  EXPECT_EQ(clean_error_text("\x01\x02"
                             "ééé",
                             2),
            "éé");
  EXPECT_EQ(clean_error_text(std::string(500, 'x'), 160).size(), 160u);
}

TEST(VenueText, TimedListKeepsTwentyAndRowsComeNewestFirst) {
  std::vector<VenueTimedEvent> list;
  // Pushing 21 events into a list that holds 20 drops the oldest, e1, so the front becomes e2.
  for (int i = 1; i <= 21; ++i) push_timed_event(list, i, "e" + std::to_string(i));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().text, "e2");
  // Rows run backwards from the end of the list: six rows cover timestamps 21 down to 16, so the
  // last row has 16.
  Json rows = recent_event_rows(list, 6);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(write_json(rows[0]), R"({"msg":"e21","ts":21})");
  EXPECT_EQ(rows[5]["ts"], 16);
  EXPECT_EQ(recent_event_rows({}, 8).size(), 0u);
}

// Zero takes a plus sign like a positive number. Its digits come from double_text, so this check
// does not depend on how that function writes zero.
TEST(VenueText, SignedDoubleText) {
  EXPECT_EQ(signed_double_text(1.5), "+1.5");
  EXPECT_EQ(signed_double_text(-2.25), "-2.25");
  EXPECT_EQ(signed_double_text(0.0), "+" + double_text(0.0));
}

TEST(VenueKey, SealedBlankOrControlValuesAreNotSet) {
  test::EnvGuard env({"ZORV_VAST_KEY"});
  // A value that starts with a sealed prefix counts as missing, as do blanks alone and a control
  // character inside the text. Spaces around a good key are trimmed instead. The third literal is
  // split because \x01c would be read as one escape.
  const std::pair<std::string, bool> cases[] = {
      {"dpapi:x", false},
      {"cred:abc", false},
      {"  ", false},
      {"ab\x01"
       "c",
       false},
      {" key-1 ", true},
  };
  for (const auto& [value, set] : cases) {
    env_set("ZORV_VAST_KEY", value);
    EXPECT_EQ(missing_key_names(kVastKeyNames, venue_key_setting).empty(), set) << value;
  }
  env_set("ZORV_VAST_KEY", " key-1 ");
  EXPECT_EQ(venue_key_setting("ZORV_VAST_KEY"), "key-1");
}

// ---- settings and memory file ----

class VastStateTest : public ::testing::Test {
 protected:
  // Each call starts from an empty state and reads the environment and the file again, so a test
  // can change either one and call load() to see the effect. Without a file, the settings and
  // defaults alone decide the result.
  VastState load() {
    VastState s;
    s.file = dir_.file("zorv_vast_state.json");
    load_vast_state(s, kNow);
    return s;
  }
  test::EnvGuard env_{{"ZORV_VAST_KEY", "ZORV_VAST_AUTORENT", "ZORV_VAST_MAX_GPUS",
                       "ZORV_VAST_MAX_RENTALS_DAY", "ZORV_VAST_MIN_CREDIT_USD",
                       "ZORV_VAST_VERIFIED_ONLY", "ZORV_VAST_ONDEMAND", "ZORV_VAST_COUNTRIES",
                       "ZORV_VAST_MIN_RENTAL_THS", "ZORV_VAST_PAUSED"}};
  test::TempDir dir_;
};

// Numbers out of range are pulled to the nearest bound instead of being refused: 12 GPUs become 8,
// 0.5 becomes 1, a minimum credit of 0.2 becomes 1 and 25000 rentals become 10000. Text that is no
// number leaves max_gpus at 1.
TEST_F(VastStateTest, SettingsAndTheirBounds) {
  struct Case {
    std::string name, value;
    std::function<bool(const VastState&)> check;
  };
  // Switches react to exact values. Autorent needs "1" after trimming, so "yes" leaves it off, and
  // verified_only goes off for "0" but stays on for "false". Both choices fall on the cautious
  // side when the text is unexpected. The country list splits on commas and spaces, raises case
  // and drops entries that are not two letters, here "usa" and "1A".
  const Case cases[] = {
      {"ZORV_VAST_MAX_GPUS", "12", [](const VastState& s) { return s.max_gpus == 8; }},
      {"ZORV_VAST_MAX_GPUS", "0.5", [](const VastState& s) { return s.max_gpus == 1; }},
      {"ZORV_VAST_MAX_GPUS", "lots", [](const VastState& s) { return s.max_gpus == 1; }},
      {"ZORV_VAST_MAX_RENTALS_DAY", "0", [](const VastState& s) { return !s.max_rentals_day; }},
      {"ZORV_VAST_MAX_RENTALS_DAY", "25000",
       [](const VastState& s) { return s.max_rentals_day == 10000u; }},
      {"ZORV_VAST_MAX_RENTALS_DAY", "0.5",
       [](const VastState& s) { return s.max_rentals_day == 0u; }},
      {"ZORV_VAST_MIN_CREDIT_USD", "0.2", [](const VastState& s) { return s.min_credit_usd == 1; }},
      {"ZORV_VAST_AUTORENT", "yes", [](const VastState& s) { return !s.autorent; }},
      {"ZORV_VAST_AUTORENT", " 1 ", [](const VastState& s) { return s.autorent; }},
      {"ZORV_VAST_VERIFIED_ONLY", "false",
       [](const VastState& s) { return s.filters.verified_only; }},
      {"ZORV_VAST_VERIFIED_ONLY", "0", [](const VastState& s) { return !s.filters.verified_only; }},
      {"ZORV_VAST_ONDEMAND", "ONLY",
       [](const VastState& s) { return s.filters.ondemand == VastOnDemandMode::kOnly; }},
      {"ZORV_VAST_KEY", "dpapi:x", [](const VastState& s) { return !s.api_key; }},
      {"ZORV_VAST_COUNTRIES", "us, de  fr,usa,1A",
       [](const VastState& s) {
         return s.filters.countries == std::vector<std::string>{"US", "DE", "FR"};
       }},
      {"ZORV_VAST_MIN_RENTAL_THS", "2",
       [](const VastState& s) { return s.filters.min_rental_hs == 2e12; }},
  };
  // The variable is removed after its check, since a leftover value would still be in force for
  // the later cases and for the defaults checked below.
  for (const Case& c : cases) {
    env_set(c.name, c.value);
    EXPECT_TRUE(c.check(load())) << c.name << "=" << c.value;
    env_unset(c.name);
  }
  // With none of the variables set, the defaults show: three rentals a day and a minimum
  // reliability of 0.98. A missing state file is a normal first start and does not mark the
  // history unreadable.
  VastState plain = load();
  EXPECT_TRUE(plain.loaded);
  EXPECT_EQ(plain.max_rentals_day, 3u);
  EXPECT_DOUBLE_EQ(plain.filters.min_reliability, 0.98);
  EXPECT_FALSE(plain.history.unreadable);
}

// One bad member must not cost the others. Each is checked alone and then clamped, dropped or
// defaulted, while its good neighbours are still taken.
TEST_F(VastStateTest, FileMembersReadOneByOne) {
  test::write_text(dir_.file("zorv_vast_state.json"),
                   R"({"books":{"at":1900000000,"cost_usd":" 1.25 ","credit_usd":-3,"day":20833},)"
                   R"("blocked":[[4],["x",1],[5,7,9]],"creates":[1,2.5,-3,"4"],"war_wins":-1,)"
                   R"("war_fights":2,"unclear":[{"at":5,"label":"zorv-vast-v1","offer":1},)"
                   R"({"at":5,"label":7,"offer":1},{"at":5,"offer":1},"x",)"
                   R"({"at":5,"label":"zorv-vast-v2","offer":"2"}]})");
  VastState s = load();
  // The stored time lies after kNow and is pulled back to it, so the books can't claim to come
  // from the future. Cost given as padded text still reads as 1.25, and a negative credit becomes
  // 0.
  EXPECT_EQ(s.books.at, kNow);
  EXPECT_DOUBLE_EQ(s.books.cost_usd, 1.25);
  // The file has no all_cost_usd, so the running total starts from the cost in the books.
  EXPECT_DOUBLE_EQ(s.all_cost_usd, 1.25);
  EXPECT_EQ(s.books.credit_usd, 0);
  EXPECT_EQ(s.books_since_day, 20833);
  // [4] is too short and ["x",1] has no integer machine, so both are dropped. [5,7,9] gives its
  // first two numbers, and the extra one is ignored.
  EXPECT_EQ(s.blocked, (std::map<int64_t, int64_t>{{5, 7}}));
  // Fractions and text are dropped from the list, but a negative integer passes: 1 and -3 remain
  // of the four entries.
  EXPECT_EQ(s.creates, (std::vector<int64_t>{1, -3}));
  EXPECT_EQ(s.war_wins, 0u);
  EXPECT_EQ(s.war_fights, 2u);
  // An unclear create needs a text label and an integer offer. The entries with label 7, with no
  // label, with no object at all and with offer "2" fall out. A missing reason is accepted and
  // reads as empty text.
  ASSERT_EQ(s.unclear_creates.size(), 1u);
  EXPECT_EQ(s.unclear_creates[0].label, "zorv-vast-v1");
  EXPECT_EQ(s.unclear_creates[0].why, "");
}

TEST_F(VastStateTest, SaveWritesTheFileAndReadsBackTheSame) {
  VastState s = load();
  s.blocked[5] = 7;
  s.creates = {kNow};
  // JSON has no infinity, so this total must be written as null for the file to stay parseable.
  s.all_cost_usd = std::numeric_limits<double>::infinity();
  history_open_rental(s.history, 9, VastRentalRecord{.model = "rtx 4090", .start = kNow});
  // A create whose answer was unclear holds new rentals until Vast lists it, after a restart too.
  s.unclear_creates = {VastUnclearCreate{
      .label = "zorv-vast-v555", .offer = 555, .at = kNow - 30, .why = "HTTP 502 Bad Gateway"}};
  vast_state_save(s);
  const std::string text = test::read_text_or_empty(s.file);
  EXPECT_NE(text.find(R"("all_cost_usd":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("how":null,"id":9)"), std::string::npos) << text;
  VastState again = load();
  EXPECT_EQ(again.blocked, s.blocked);
  EXPECT_EQ(again.history.open.size(), 1u);
  ASSERT_EQ(again.unclear_creates.size(), 1u);
  EXPECT_EQ(again.unclear_creates[0].label, "zorv-vast-v555");
  EXPECT_EQ(again.unclear_creates[0].offer, 555);
  EXPECT_EQ(again.unclear_creates[0].at, kNow - 30);
  EXPECT_EQ(again.unclear_creates[0].why, "HTTP 502 Bad Gateway");
  // Loading the same file twice must give the same text, so reading adds or alters nothing by
  // itself.
  EXPECT_EQ(vast_state_text(again), vast_state_text(load()));
}

TEST_F(VastStateTest, AnUnreadableHistoryIsKeptAsideBeforeTheFirstSave) {
  // The working directory moves into the empty temporary directory, so an audit log lying in the
  // directory the tests were started from can't take part in the rebuild checked at the end.
  const test::ScopedChdir cd(dir_.path());
  const std::string text = R"({"creates":[5],"stay":{"done":[],"open":[{"bid":false}]}})";
  test::write_text(dir_.file("zorv_vast_state.json"), text);
  VastState s = load();
  // The open rental lacks most of its members, which spoils the history part alone. The creates
  // list beside it still loads.
  EXPECT_TRUE(s.history.unreadable);
  EXPECT_EQ(s.creates, std::vector<int64_t>{5});
  // Saving would overwrite the damaged text, so the original bytes are copied aside first. The new
  // file then holds a readable history, which the load below confirms.
  vast_state_save(s);
  const std::string file = dir_.file("zorv_vast_state.json");
  EXPECT_EQ(test::read_text_or_empty(test::newest_damaged_copy(file)), text);
  s.creates = {1};
  vast_state_save(s);  // the copy is made once
  EXPECT_EQ(damaged_copies(file).size(), 1u);
  EXPECT_FALSE(load().history.unreadable);
  // A file that is not JSON at all is kept beside the first copy; with no audit chain to
  // rebuild it from, the hold stays.
  test::write_text(file, "{not json");
  // Here load() itself makes the copy, with no save in between, and the count of damaged copies
  // goes from one to two.
  const VastState rebuilt = load();
  EXPECT_TRUE(rebuilt.memory_hold.has_value());
  EXPECT_EQ(test::read_text_or_empty(test::newest_damaged_copy(file)), "{not json");
  EXPECT_EQ(damaged_copies(file).size(), 2u);
}

// ---- history and staying power ----

Json closed_record(int64_t machine) {
  // A finished rental in the stored form: ten minutes long, ended by the host at kNow. The tests
  // below alter one member at a time to find what the reader refuses. It has no id, which an entry
  // in the open list needs.
  return Json{{"bid", false},  {"country", "US"},    {"end", kNow},         {"host", 3},
              {"how", "host"}, {"machine", machine}, {"model", "rtx 4090"}, {"ran", 600},
              {"seen", 0},     {"start", kNow - 600}};
}

// Unlike the other members of the state file, the history is taken whole or not at all: one bad
// record marks all of it unreadable. Refused here are 801 finished records, an open record without
// an id, a finished one whose end is 0, and a control character in a model name.
TEST(VastHistoryTest, MalformedPartsDropTheWholeHistory) {
  Json many = Json{{"done", Json::array()}, {"open", Json::array()}};
  for (int i = 0; i < 801; ++i) many["done"].push_back(closed_record(1));
  EXPECT_TRUE(history_from_json(&many, kNow).unreadable);
  Json no_id = Json{{"done", Json::array()}, {"open", Json::array({closed_record(1)})}};
  EXPECT_TRUE(history_from_json(&no_id, kNow).unreadable);
  Json end_zero = closed_record(1);
  end_zero["end"] = 0;
  Json bad_end = Json{{"done", Json::array({end_zero})}, {"open", Json::array()}};
  EXPECT_TRUE(history_from_json(&bad_end, kNow).unreadable);
  Json tab = closed_record(1);
  tab["model"] = "rtx\t4090";
  Json bad_model = Json{{"done", Json::array({tab})}, {"open", Json::array()}};
  EXPECT_TRUE(history_from_json(&bad_model, kNow).unreadable);
  Json open_null = closed_record(1);
  // An open rental has no ending yet, so a null how and an end of 0 are valid here, though the
  // same zero end was refused in the finished list above.
  open_null["how"] = nullptr;
  open_null["end"] = 0;
  open_null["id"] = 4;
  Json fine = Json{{"done", Json::array({closed_record(1)})}, {"open", Json::array({open_null})}};
  VastHistory h = history_from_json(&fine, kNow);
  EXPECT_FALSE(h.unreadable);
  EXPECT_EQ(h.done.size(), 1u);
  EXPECT_EQ(h.open.count(4), 1u);
  // Writing the history back gives exactly the JSON that was read, so repeated loads and saves
  // can't wear it down.
  EXPECT_EQ(history_to_json(h), fine);
  // A null pointer stands for a state file without a history, which is an empty history and not a
  // damaged one.
  EXPECT_FALSE(history_from_json(nullptr, kNow).unreadable);
}

TEST(VastHistoryTest, FiveShortHostEndsOfOneMachineScoreOneSeventh) {
  VastHistory h;
  for (int i = 0; i < 5; ++i) {
    history_open_rental(
        h, 100 + i,
        VastRentalRecord{
            .model = "rtx 4090", .start = kNow - 600, .machine = 7, .host = 0, .ran = 600});
    history_close_rental(h, 100 + i, RentalEndKind::kHost, kNow);
  }
  // Each rental ran 600 seconds of the 1800 wanted, so there are five failures and no success. The
  // score agrees with (0 + 1) / (5 + 2) = 1/7, which keeps a short record from reaching exactly
  // zero. The model matches although its case differs.
  auto stay = host_stay_record(h, StayKeys{"RTX 4090", 7, 0, ""}, false, 1800, kNow);
  ASSERT_TRUE(stay);
  EXPECT_DOUBLE_EQ(stay->score, 1.0 / 7);
  EXPECT_DOUBLE_EQ(stay->total, 5);
  EXPECT_DOUBLE_EQ(stay->successes, 0);
  // An unreadable history gives no score at all, even though the records are still in memory.
  h.unreadable = true;
  EXPECT_FALSE(host_stay_record(h, StayKeys{"RTX 4090", 7, 0, ""}, false, 1800, kNow));
}

TEST(VastHistoryTest, WeightsAndCounting) {
  VastHistory h;
  // Records go straight into the finished list so that each test can choose its own end time,
  // which sets the weight.
  auto done = [&](int64_t end, RentalEndKind how, bool bid, int64_t ran) {
    h.done.push_back(VastRentalRecord{.model = "m",
                                      .start = end - ran,
                                      .end = end,
                                      .machine = 1,
                                      .ran = ran,
                                      .bid = bid,
                                      .how = how});
  };
  done(kNow, RentalEndKind::kHost, false, 10);
  EXPECT_FALSE(host_stay_record(h, StayKeys{"m", 1, 0, ""}, false, 60, kNow));  // weight 1
  // 259200 seconds is three days. A record that old counts half, so the total is 1 + 0.5 = 1.5,
  // and that is enough evidence for a score, while the single record of weight 1 above was not.
  done(kNow - 259'200, RentalEndKind::kHost, false, 10);
  auto stay = host_stay_record(h, StayKeys{"m", 1, 0, ""}, false, 60, kNow);
  ASSERT_TRUE(stay);
  EXPECT_DOUBLE_EQ(stay->total, 1.5);
  // An on-demand record ended by a rival bid counts only outside bid mode.
  h.done.clear();
  done(kNow, RentalEndKind::kOutbid, false, 100);
  done(kNow, RentalEndKind::kOutbid, false, 100);
  EXPECT_FALSE(host_stay_record(h, StayKeys{"m", 1, 0, ""}, true, 60, kNow));
  EXPECT_TRUE(host_stay_record(h, StayKeys{"m", 1, 0, ""}, false, 60, kNow));
}

// Absence from a listing closes a rental once it is at least 600 seconds old. Rental 1 is exactly
// at the limit and closes, rental 2 is one second short and stays open, and rental 3 stays despite
// its age because it is listed. The ending is neutral, so it blames nobody for an unknown cause.
TEST(VastHistoryTest, VanishedRentalsCloseAfterTenMinutes) {
  VastHistory h;
  history_open_rental(h, 1, VastRentalRecord{.start = kNow - 600});
  history_open_rental(h, 2, VastRentalRecord{.start = kNow - 599});
  history_open_rental(h, 3, VastRentalRecord{.start = kNow - 9000});
  history_close_vanished(h, {3}, kNow);
  ASSERT_EQ(h.done.size(), 1u);
  EXPECT_EQ(h.done[0].how, RentalEndKind::kNeutral);
  EXPECT_EQ(h.open.size(), 2u);
}

// ---- readers ----

TEST(VastReaders, CountryPriceAndPlace) {
  // The code comes from the part after the last comma, trimmed and raised in case. "Europe" is not
  // two letters, and a trailing comma leaves an empty last part, so both give nothing.
  EXPECT_EQ(vast_country_code("Austin, TX, US"), "US");
  EXPECT_EQ(vast_country_code(" de "), "DE");
  EXPECT_FALSE(vast_country_code("Europe"));
  EXPECT_FALSE(vast_country_code("Paris, FR,"));
  auto price = vast_offer_price(
      Json{{"id", 7}, {"num_gpus", "4"}, {"dph_base", 0.5}, {"dph_total", 1000.5}});
  ASSERT_TRUE(price);
  EXPECT_EQ(price->first, 7);
  // The price is per GPU and day, from the base rate: 0.5 an hour times 24, divided by 4 GPUs, is
  // 3. The much larger dph_total plays no part.
  EXPECT_DOUBLE_EQ(price->second, 3);
  EXPECT_FALSE(vast_offer_price(Json{{"id", 7.5}, {"num_gpus", 1}, {"dph_base", 0.5}}));
  EXPECT_FALSE(vast_offer_price(Json{{"id", 7}, {"num_gpus", 65}, {"dph_base", 0.5}}));
  // This reader accepts 100 GPUs, though the offer reader above refuses 65: 1 times 24 divided by
  // 100 is 0.24.
  EXPECT_DOUBLE_EQ(*vast_gpu_base_price(Json{{"dph_base", 1}, {"num_gpus", 100}}), 0.24);
  VastInstancePlace place =
      vast_instance_place(Json{{"host_id", -3}, {"geolocation", "Lyon, fr"}, {"is_bid", "no"}});
  EXPECT_EQ(place.country, "FR");
  // A negative host id becomes 0, and an is_bid that is text instead of a boolean reads as true,
  // even when the text says "no".
  EXPECT_EQ(place.host_id, 0);
  EXPECT_TRUE(place.is_bid);
}

// ---- requests and destroy against a stand-in ----

class VastClientTest : public ::testing::Test {
 protected:
  // The base address is reset after the variable is set, so that requests pick up the local
  // server. The directory change makes the audit log land in the temporary directory, and
  // resetting the audit state keeps an earlier test's log out of this one.
  void SetUp() override {
    auto client = HttpClient::create();
    ASSERT_TRUE(client.has_value());
    client_ = *client;
    env_set("ZORV_SIM_API", server_.base_url());
    reset_sim_api_base_for_tests();
    state_.api_key = "vast-key";
    state_.file = dir_.file("zorv_vast_state.json");
    chdir_ = std::make_unique<test::ScopedChdir>(dir_.path());
    reset_audit_state_for_tests();
  }
  void TearDown() override {
    reset_sim_api_base_for_tests();
    chdir_.reset();
    reset_audit_state_for_tests();
  }
  // The simulated base puts the venue's host name in front of the path, so the route must have it
  // too. Calling this again for the same method and path replaces the answer, which the table of
  // answers below depends on. Status and body are captured by value because the handler runs after
  // this function has returned.
  void answer(std::string method, std::string path, int status, std::string body) {
    server_.route(std::move(method), "/" + std::string(kVastApiHost) + path,
                  [status, body](const ScriptedServer::Request&) {
                    return ScriptedServer::Response{status, body};
                  });
  }
  std::expected<Json, std::string> get(std::string path) {
    return test::run_task(vast_request(call(), "GET", path, std::nullopt));
  }
  // The call works on the fixture's own state_, so what a request changes can be checked there
  // afterwards.
  VastCall call() { return VastCall{*client_, state_}; }

  test::EnvGuard env_{{"ZORV_SIM_API"}};
  test::TempDir dir_;
  std::unique_ptr<test::ScopedChdir> chdir_;
  ScriptedServer server_;
  std::shared_ptr<HttpClient> client_;
  VastState state_;
};

TEST_F(VastClientTest, AnswersAndRefusals) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;  // none: success
  };
  // An unparseable body with a 200 is still a success, but with a null value. In the 400 case msg
  // is present but is no text, so the reason stays empty and error is not used. Long reasons are
  // cut at 160 characters, and an empty reason leaves the trailing space.
  const Case cases[] = {
      {200, "<html>", std::nullopt},
      {200, R"({"success":false,"msg":"no such offer"})",
       "Vast answered HTTP 200 OK no such offer"},
      {400, R"({"msg":5,"error":"bad"})", "Vast answered HTTP 400 Bad Request "},
      {404, R"({"detail":")" + std::string(500, 'd') + "\"}",
       "Vast answered HTTP 404 Not Found " + std::string(160, 'd')},
      {500, "not json", "Vast answered HTTP 500 Internal Server Error "},
      {201, R"({"success":true,"credit":12.5})", std::nullopt},
  };
  for (const Case& c : cases) {
    answer("GET", "/api/v0/users/current/", c.status, c.body);
    auto got = get("/api/v0/users/current/");
    if (c.error) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->is_null(), c.body == "<html>");
    }
  }
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("authorization"), "Bearer vast-key");
}

// The classes of an answer to a money action; a body must give what the action needs to be an
// answer, and only a 4xx (or a 2xx with success false) that says why is a refusal.
TEST(VastAnswerClass, EveryAnswerToAMoneyActionHasOneClass) {
  // The status alone can decide: 429 stays unclear even with a reason, and so does a 500 that
  // carries a contract number. An unclear answer must not be treated as a refusal, because the
  // action may have taken effect.
  struct Case {
    const char* what;
    std::optional<uint16_t> status;
    const char* body;
    bool readable;
    AnswerClass expected;
  } cases[] = {
      {"2xx readable", 200, R"({"success":true,"new_contract":9})", true, AnswerClass::kAnswer},
      {"2xx unreadable", 200, "<html>", false, AnswerClass::kUnclear},
      {"2xx without what the action needs", 200, R"({"success":true})", false,
       AnswerClass::kUnclear},
      {"2xx success false with a reason", 200, R"({"success":false,"msg":"gone"})", true,
       AnswerClass::kRefusal},
      {"2xx success false without one", 200, R"({"success":false})", true, AnswerClass::kUnclear},
      {"4xx with a reason", 400, R"({"error":"no_such_ask"})", false, AnswerClass::kRefusal},
      {"4xx with a detail", 404, R"({"detail":"not found"})", false, AnswerClass::kRefusal},
      {"4xx with a reason that is no text", 400, R"({"msg":5})", false, AnswerClass::kUnclear},
      {"4xx without a body", 400, "", false, AnswerClass::kUnclear},
      {"429 with a reason", 429, R"({"msg":"slow down"})", false, AnswerClass::kUnclear},
      {"500 with a code and a reason", 500, R"({"code":5,"msg":"internal"})", false,
       AnswerClass::kUnclear},
      {"500 with an id", 500, R"({"success":true,"new_contract":9})", true, AnswerClass::kUnclear},
      {"500 without a body", 500, "", false, AnswerClass::kUnclear},
      {"502 html", 502, "<html>bad gateway</html>", false, AnswerClass::kUnclear},
      {"503 with a reason", 503, R"({"detail":"try later"})", false, AnswerClass::kUnclear},
      {"no answer", std::nullopt, "", false, AnswerClass::kUnclear},
  };
  // A body that does not parse is passed on as null JSON. Comparing class names instead of enum
  // values makes a failure readable.
  for (const Case& c : cases)
    EXPECT_EQ(answer_class_name(
                  vast_answer_class(c.status, parse_json(c.body).value_or(Json()), c.readable)),
              answer_class_name(c.expected))
        << c.what;
}

TEST_F(VastClientTest, ADestroyGoesOutAfterItsIntentEvenWhileTheChainFails) {
  answer("DELETE", "/api/v0/instances/42", 200, R"({"success":true})");
  state_.instances = {VastInstance{42, 77, 2, "RTX 4090", 1.5, 1.0}};
  // The first argument after the call is a position in the instance list, not an id: position 0
  // holds instance 42.
  test::run_task(destroy_vast_instance(call(), 0, "no hash", true, RentalEndKind::kHost, kNow));
  const std::vector<Json> intents =
      test::audit_records(dir_.file("zorv_audit.jsonl"), "ORDER_INTENT");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["venue"], "vast");
  EXPECT_EQ(intents[0]["action"], "stop");
  EXPECT_EQ(intents[0]["id"], "42");
  EXPECT_EQ(intents[0]["machine"], 77);
  EXPECT_EQ(intents[0]["why"], "no hash");
  // Taken: held until a listing no longer shows it.
  EXPECT_EQ(state_.instances.size(), 1u);
  EXPECT_TRUE(state_.stops.sent.contains("42"));
  // With the chain unwritable the destroy still goes: its intent waits in the pending backlog,
  // and the event says the log is failing.
  reset_audit_state_for_tests();
  // A directory under the log's name makes every append fail. The audit state is reset first so
  // that the next write meets the path as it now is.
  std::filesystem::remove(dir_.file("zorv_audit.jsonl"));
  std::filesystem::create_directory(dir_.file("zorv_audit.jsonl"));
  answer("DELETE", "/api/v0/instances/43", 200, R"({"success":true})");
  state_.instances = {VastInstance{43, 78, 1, "RTX 4090", 0, 0}};
  const size_t sent = server_.request_count();
  test::run_task(destroy_vast_instance(call(), 0, "no hash", false, RentalEndKind::kHost, kNow));
  EXPECT_EQ(server_.request_count(), sent + 1);
  ASSERT_TRUE(state_.stops.sent.contains("43"));
  // The test does by hand what follows a listing without instance 43, because the event about the
  // failing log is written when the destroy is reported done.
  vast_destroy_done(state_, state_.instances[0], state_.stops.sent.at("43"), kNow);
  ASSERT_FALSE(state_.events.empty());
  EXPECT_NE(state_.events.back().text.find("DESTROYED by ZORV: no hash."), std::string::npos);
  EXPECT_NE(state_.events.back().text.find("ZORV's audit log is failing ("), std::string::npos)
      << state_.events.back().text;
  // In the pending file the intent's own values sit under "fields", beside event_type.
  const std::vector<Json> kept = test::json_lines(dir_.file("zorv_audit.pending.jsonl"));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0]["event_type"], "ORDER_INTENT");
  EXPECT_EQ(kept[0]["fields"]["id"], "43");
  reset_audit_state_for_tests();
}

TEST_F(VastClientTest, WithoutAKeyNothingIsSent) {
  // The missing key is noticed before any connection is made, so the server's count stays at zero.
  state_.api_key.reset();
  auto got = get("/api/v1/instances/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no ZORV_VAST_KEY");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(VastClientTest, ADroppedConnectionNamesNoAddress) {
  // Nothing listens on this port, so connecting fails. The error text may end up in events, and it
  // must reveal neither the address, the port nor the venue's host name.
  const uint16_t port = test::free_loopback_port();
  env_set("ZORV_SIM_API", "http://127.0.0.1:" + std::to_string(port));
  reset_sim_api_base_for_tests();
  auto got = get("/api/v1/instances/");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("Vast unreachable: ")) << got.error();
  EXPECT_EQ(got.error().find("127.0.0.1"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find(std::to_string(port)), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find(kVastApiHost), std::string::npos) << got.error();
}

TEST_F(VastClientTest, ARefusedDestroyKeepsTheInstanceAndBlocksItsMachine) {
  answer("DELETE", "/api/v0/instances/42", 500, R"({"msg":"boom"})");
  state_.instances = {VastInstance{42, 77, 2, "RTX 4090", 1.5, 1.0}};
  // Both times start out non-zero so that the 0 checked below proves the failed destroy cleared
  // instances_read_at, which leaves the current list marked as not read.
  state_.instances_read_at = state_.instances_good_at = kNow - 5;
  test::run_task(destroy_vast_instance(call(), 0, "no hash", true, RentalEndKind::kHost, kNow));
  ASSERT_EQ(state_.events.size(), 1u);
  EXPECT_EQ(state_.events[0].text,
            "Vast instance 42: ZORV tried to destroy it (no hash) but Vast answered HTTP 500 "
            "Internal Server Error boom - destroy it at " +
                std::string(kVastConsoleInstances));
  // The event is urgent because the instance may still be costing money and a person has to act.
  // The block on machine 77 is also saved at once, so it outlives a restart.
  EXPECT_TRUE(state_.events[0].urgent);
  EXPECT_EQ(state_.instances.size(), 1u);
  EXPECT_EQ(state_.blocked.at(77), kNow);
  EXPECT_EQ(state_.instances_read_at, 0);
  EXPECT_NE(test::read_text_or_empty(state_.file).find(R"("blocked":[[77,)"), std::string::npos);
}

TEST_F(VastClientTest, ADestroyReportsItsBooksAndClosesTheHistory) {
  answer("DELETE", "/api/v0/instances/42", 200, R"({"success":true})");
  state_.instances = {VastInstance{41, 70, 1, "RTX 3090", 0, 0},
                      VastInstance{42, 77, 2, "RTX 4090", 1.5, 1.0}};
  history_open_rental(state_.history, 42, VastRentalRecord{.start = kNow - 100});
  // Position 1 picks instance 42 and leaves 41 alone.
  test::run_task(destroy_vast_instance(call(), 1, "outbid", false, RentalEndKind::kOutbid, kNow));
  // Vast took it: it waits, still held, and is told done once a listing no longer shows it.
  ASSERT_EQ(state_.events.size(), 1u);
  EXPECT_EQ(state_.events[0].text,
            "Vast instance 42 (2x RTX 4090): stop sent, waiting for Vast to end it (outbid)");
  EXPECT_FALSE(state_.events[0].urgent);
  ASSERT_EQ(state_.instances.size(), 2u);
  EXPECT_TRUE(state_.history.done.empty());
  // The set holds the ids that a listing still shows. 42 is not among them, so its stop counts as
  // carried out. The pair's second part is the stop as it was sent, and it brings along the reason
  // and the kind of ending, which vast_destroy_done is not given separately.
  const auto done = gpu_stops_carried_out(state_.stops, {"41"});
  ASSERT_EQ(done.size(), 1u);
  vast_destroy_done(state_, state_.instances[1], done[0].second, kNow + 60);
  ASSERT_EQ(state_.events.size(), 2u);
  // The net is credit minus cost: 1 - 1.5 = -0.5.
  EXPECT_EQ(state_.events[1].text,
            "Vast instance 42 (2x RTX 4090) DESTROYED by ZORV: outbid. Its books: cost about "
            "$1.5, the pool credited about $1 (net -0.5).");
  EXPECT_TRUE(state_.events[1].urgent);
  ASSERT_EQ(state_.history.done.size(), 1u);
  EXPECT_EQ(state_.history.done[0].how, RentalEndKind::kOutbid);
  EXPECT_TRUE(state_.blocked.empty());
  EXPECT_EQ(server_.requests().at(0).method, "DELETE");
}

TEST_F(VastClientTest, NothingIsSentForAnUnreadableIdOrAPositionPastTheList) {
  // An id of 0 marks one that could not be read, so no request can name the instance. The warning
  // appears once although the call is made twice, and position 5 of a one-entry list does nothing
  // at all. Neither case writes the state file.
  state_.instances = {VastInstance{0, 77, 1, "RTX 4090", 0, 0}};
  for (int i = 0; i < 2; ++i)
    test::run_task(destroy_vast_instance(call(), 0, "x", true, RentalEndKind::kHost, kNow));
  test::run_task(destroy_vast_instance(call(), 5, "x", true, RentalEndKind::kHost, kNow));
  EXPECT_EQ(server_.request_count(), 0u);
  ASSERT_EQ(state_.events.size(), 1u);
  EXPECT_EQ(state_.events[0].text,
            "Vast instance with an unreadable id - stop it on the Vast console");
  EXPECT_TRUE(test::read_text_or_empty(state_.file).empty());
}

TEST(VastEvents, ListsKeepFortyAndTwenty) {
  VastState s;
  // One note feeds two lists with different limits. After 41 notes the longer list begins at stamp
  // 2, and the timed list holds e22 to e41.
  for (int i = 1; i <= 41; ++i) vast_note_event(s, i, "e" + std::to_string(i), false);
  ASSERT_EQ(s.events.size(), 40u);
  EXPECT_EQ(s.events.front().stamp, 2u);
  EXPECT_EQ(s.events.back().stamp, 41u);
  EXPECT_EQ(s.timed_events.size(), 20u);
  EXPECT_EQ(s.timed_events.front().text, "e22");
}

}  // namespace
}  // namespace zorv

#include "records/notify.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include "core/clock.hpp"
#include "core/sim.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "records/audit.hpp"
#include "support/env_guard.hpp"
#include "support/records.hpp"
#include "support/run_binary.hpp"
#include "support/run_task.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::EnvGuard;
using test::run_sync;

constexpr int64_t kT0 = 1798000000;  // 2026-12-23T04:26:40Z

const std::vector<std::string> kNotifierEnv = {"ZORV_NTFY_TOPIC", "ZORV_GMAIL_USER",
                                               "ZORV_GMAIL_APP_PASSWORD", "ZORV_ALERT_TO",
                                               "ZORV_EMAIL_MAX_PER_HOUR"};

// Text after the time and its blank.
std::string line_text(const std::string& line) {
  const size_t blank = line.find(' ');
  return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

std::vector<std::string> events_texts(const std::string& dir) {
  auto text = read_file_if_exists(dir + "/zorv_events.log", zorv::kRecordFileMaxBytes);
  std::vector<std::string> out;
  if (!text || !*text) return out;
  for (auto& line : test::lines_of(**text)) out.push_back(line_text(line));
  return out;
}

std::vector<Json> audit_events(const std::string& dir) {
  return test::audit_records(dir + "/zorv_audit.jsonl", "EVENT");
}

// ---- Kind rules ---------------------------------------------------------------------------

TEST(NotifyKinds, UrgentKinds) {
  const std::pair<const char*, bool> cases[] = {
      {"create", true},
      {"create-fail", true},
      {"created", false},
      {"snipe", true},
      {"snipe-cancel", true},
      {"snipe-funds", false},
      {"topup", true},
      {"topup-fail", true},
      {"refill-main", true},
      {"refill", false},
      {"update-fail", true},
      {"cancel-fail", true},
      {"cancel", false},
      {"trip", true},
      {"trip-left-running", true},
      {"tripwire", false},
      {"kill-cancel", true},
      {"kill-cancel-note", true},
      {"ended-abc", true},
      {"clore-order-1", true},
      {"clore-order", false},
      {"vast-order-x", true},
      {"braiins-auto", true},
      {"mrr-rent", true},
      {"funds-create", false},
      {"hot-nicehash", false},
      {"regime", false},
      {"", false},
  };
  for (auto [kind, want] : cases) EXPECT_EQ(is_urgent_event(kind), want) << kind;
}

TEST(NotifyKinds, SendNowKindsAndTexts) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"trip", "", true},
      {"trip-left-running", "x", true},
      {"hot-nicehash", "x", true},
      {"funds-create", "x", true},
      {"refill-fail", "x", true},
      {"snipe-cancel-fail", "x", true},
      {"loss-warning", "x", true},
      {"crash", "x", true},
      {"pool-health", "x", true},
      {"cancel-1234", "x", true},
      {"audit-hold", "x", true},
      {"pool-hold", "x", true},
      {"create", "order created", false},
      {"create", "ZORV COULD NOT CANCEL order 1", true},
      {"regime", "someone Tried To Destroy it", true},
      {"clore-x", "it failed to stop", true},
      {"snipe-cancel", "x", false},
  };
  for (auto [kind, text, want] : cases) EXPECT_EQ(is_send_now_event(kind, text), want) << kind;
}

TEST(NotifyKinds, VenueOfEvent) {
  const std::pair<const char*, const char*> cases[] = {
      {"clore-order-1", "clore"},
      {"CLORE", "clore"},
      {"x-ClOrE-y", "clore"},
      {"vast-order-1", "vast"},
      {"octa-fail", "octa"},
      {"salad-x", "salad"},
      {"braiins-auto", "braiins"},
      {"mrr-rent", "mrr"},
      {"retarget", "system"},
      {"net-stale", "system"},
      {"pool-health", "system"},
      {"update-fail", "system"},
      {"start", "system"},
      {"START", "system"},
      {"market-shift", "system"},
      {"market-nicehash", "nicehash"},
      {"market-nicehash-x", "nicehash"},
      {"market-braiins", "braiins"},
      {"market-", "system"},
      {"create", "nicehash"},
      {"retarget-x", "nicehash"},
      {"", "nicehash"},
  };
  for (auto [kind, want] : cases) EXPECT_EQ(venue_of_event(kind), want) << kind;
}

TEST(NotifyKinds, RepeatGapAndLevelNames) {
  EXPECT_EQ(repeat_gap_secs("retarget"), 14400);
  EXPECT_EQ(repeat_gap_secs("retarget-soon"), 60);
  EXPECT_EQ(repeat_gap_secs("create"), 60);
  EXPECT_EQ(notice_level_name(NoticeLevel::Info), "Info");
  EXPECT_EQ(notice_level_name(NoticeLevel::Alert), "Alert");
  EXPECT_EQ(notice_level_name(NoticeLevel::Email), "Email");
  EXPECT_EQ(notice_level_name(NoticeLevel::Urgent), "Urgent");
  EXPECT_EQ(notice_level_record_name(NoticeLevel::Urgent), "URGENT");
  EXPECT_EQ(notice_level_record_name(NoticeLevel::Email), "EMAIL");
}

// ---- Push pieces --------------------------------------------------------------------------

TEST(NotifyPush, ClickAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"see (https://nicehash.com/my/orders).", "https://nicehash.com/my/orders"},
      {"at https://a.example/x, then", "https://a.example/x"},
      {"at https://a.example/x. Next", "https://a.example/x"},
      {"end https://a.example/x.,.", "https://a.example/x"},
      {"two https://one.example/a https://two.example/b", "https://one.example/a"},
      {"tab https://a.example/p\tq", "https://a.example/p"},
      {"nbsp https://a.example/p\xC2\xA0q", "https://a.example/p"},
      {"letter https://caf\xC3\xA9.example/", std::nullopt},
      {"plain http://a.example/", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(click_address(text), want) << text;
}

TEST(NotifyPush, NtfyRequestHeaders) {
  struct Case {
    NoticeLevel level;
    const char* priority;
    const char* tags;
  };
  for (auto c :
       {Case{NoticeLevel::Urgent, "high", "rotating_light"},
        Case{NoticeLevel::Alert, "default", "bird"}, Case{NoticeLevel::Email, "default", "bird"}}) {
    HttpRequest r = ntfy_request("my-topic", "order up https://x.example/o/1).", c.level);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url.text(), rewrite_url_with_base("https://ntfy.sh/my-topic", sim_api_base()));
    EXPECT_EQ(r.body, "order up https://x.example/o/1).");
    std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
    EXPECT_EQ(h["Title"], "ZORV");
    EXPECT_EQ(h["Priority"], c.priority);
    EXPECT_EQ(h["Tags"], c.tags);
    EXPECT_EQ(h["Click"], "https://x.example/o/1");
  }
  HttpRequest plain = ntfy_request("t", "no address", NoticeLevel::Alert);
  for (auto& [name, value] : plain.headers) EXPECT_NE(name, "Click");
}

TEST(NotifyPush, NtfyTopicStaysOnePathSegment) {
  HttpRequest r = ntfy_request("a/../b?x=1", "t", NoticeLevel::Alert);
  EXPECT_EQ(r.url.text(),
            rewrite_url_with_base("https://ntfy.sh/a%2F%2E%2E%2Fb%3Fx%3D1", sim_api_base()));
}

TEST(NotifyPush, WebhookRequest) {
  auto r = webhook_request("http://127.0.0.1:5/hook?x=1", "order \"7\" created");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url.text(), "http://127.0.0.1:5/hook?x=1");
  EXPECT_EQ(r->body,
            R"({"content":"ZORV: order \"7\" created","text":"ZORV: order \"7\" created"})");
  EXPECT_TRUE(webhook_request("HTTPS://hooks.example/x", "t"));
  EXPECT_FALSE(webhook_request("file:///etc/passwd", "t"));
  EXPECT_FALSE(webhook_request("", "t"));
}

// ---- Clock texts --------------------------------------------------------------------------

TEST(NotifyClock, ZoneInitials) {
  EXPECT_EQ(zone_initials({"Pacific", "Standard", "Time"}), "PST");
  EXPECT_EQ(zone_initials({"W.", "Europe", "standard", "Time"}), "WET");
  EXPECT_EQ(zone_initials({"", "Élan", "Zone"}), "Z");
  EXPECT_EQ(zone_initials_of("  Pacific   Standard\tTime "), "PST");
  EXPECT_EQ(zone_initials_of(""), "");
}

TEST(NotifyClock, ClockWithZoneLabel) {
  // 2026-07-01T14:05:09Z
  const int64_t utc = 1782914709;
  struct Case {
    int32_t offset;
    const char* zone;
    int32_t january;
    const char* want;
  };
  const Case cases[] = {
      {0, "", 0, "14:05:09 UTC"},
      {7200, "", 3600, "16:05:09 UTC+2"},
      {19800, "", 19800, "19:35:09 UTC+5:30"},
      {-12600, "", -12600, "10:35:09 UTC-3:30"},
      {-25200, "Pacific Standard Time", -28800, "07:05:09 PDT"},
      {-28800, "Pacific Standard Time", -28800, "06:05:09 PST"},
      {7200, "Central Europe Standard Time", 3600, "16:05:09 CEDT"},
      {3600, "GMT Standard Time", 0, "15:05:09 GDT"},
      {0, "UTC", 0, "14:05:09 UTC"},
      {3600, "Romance", 3600, "15:05:09 UTC+1"},
      {3600, "A B C D E F", 3600, "15:05:09 UTC+1"},
      {3600, "Aus Central W. Standard Time", 3600, "15:05:09 ACWST"},
  };
  for (const auto& c : cases) {
    LocalTime t{UtcTime{utc, 0}, c.offset};
    EXPECT_EQ(clock_with_zone_label(t, "%H:%M:%S", c.zone, c.january), c.want) << c.zone;
  }
  LocalTime t{UtcTime{utc, 0}, 0};
  EXPECT_EQ(format_local_time(t, "%Y-%m-%d %a"), "2026-07-01 Wed");
}

TEST(NotifyClock, ClockWithTheLocalZonesAbbreviation) {
  // 2026-07-01T14:05:09Z
  const int64_t utc = 1782914709;
  struct Case {
    int32_t offset;
    const char* abbreviation;
    const char* want;
  };
  const Case cases[] = {
      {10800, "EEST", "17:05:09 EEST"},
      {-14400, "EDT", "10:05:09 EDT"},
      {0, "UTC", "14:05:09 UTC"},
      {0, "GMT", "14:05:09 GMT"},
      {19800, "+0530", "19:35:09 UTC+5:30"},
      {-10800, "-03", "11:05:09 UTC-3"},
      {7200, "", "16:05:09 UTC+2"},
      {3600, "TOOLONG", "15:05:09 UTC+1"},
      {3600, "X", "15:05:09 UTC+1"},
      {3600, "cet", "15:05:09 UTC+1"},
  };
  for (const auto& c : cases) {
    const LocalTime t{UtcTime{utc, 0}, c.offset};
    EXPECT_EQ(clock_with_zone_abbreviation(t, "%H:%M:%S", c.abbreviation), c.want)
        << c.abbreviation;
  }
}

// The zone as the C library reads it from TZ (POSIX rules, so no zone files are needed).
TEST(NotifyClock, TheLocalZoneIsReadFromTzWithoutTzutil) {
  {
    test::EnvGuard env({"TZ"});
    struct Case {
      const char* tz;
      int64_t at;
      const char* want;
    };
    const Case cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", 1767225600, "EST"},  // 2026-01-01
        {"EST5EDT,M3.2.0,M11.1.0", 1782914709, "EDT"},  // 2026-07-01
        {"<+0530>-5:30", 1782914709, "+0530"},
        {"UTC0", 1782914709, "UTC"},
    };
    for (const Case& c : cases) {
      env_set("TZ", c.tz);
      tzset();
      EXPECT_EQ(local_zone_abbreviation(c.at), c.want) << c.tz;
    }
    env_set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    tzset();
    const std::string text = local_clock_text("%H:%M");
    EXPECT_TRUE(text.ends_with(" EST") || text.ends_with(" EDT")) << text;
    EXPECT_EQ(windows_time_zone(), "");
  }
  tzset();  // the zone the guard put back
}

// ---- Routing ------------------------------------------------------------------------------

class NotifyRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    chdir_.emplace(dir_.path());
    for (auto& n : kNotifierEnv) env_unset(n);
    reset_audit_state_for_tests();
    set_sim_clock_ms(kT0 * 1000);
    auto made = HttpClient::create();
    ASSERT_TRUE(made);
    client_ = *made;
  }
  void TearDown() override {
    set_sim_clock_ms(0);
    reset_audit_state_for_tests();
    chdir_.reset();
  }

  void notify(Notifier& n, std::string kind, std::string text, int64_t at,
              NoticeLevel level = NoticeLevel::Info) {
    run_sync(notify_event(n, *client_, Notice{std::move(kind), std::move(text), at, level}));
  }

  std::vector<std::string> events() const { return events_texts(dir_.path()); }
  std::vector<Json> records() const { return audit_events(dir_.path()); }

  EnvGuard env_{kNotifierEnv};
  test::TempDir dir_;
  std::optional<test::ScopedChdir> chdir_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(NotifyRouting, MoneyRepeatIsFoldedAndWrittenBeforeTheNextNotice) {
  Notifier n = new_notifier("");
  notify(n, "create", "order A created", kT0);
  notify(n, "create", "order B created", kT0 + 30);
  EXPECT_EQ(events(), (std::vector<std::string>{"order A created"}));
  ASSERT_EQ(n.repeat_folds.count("create"), 1u);
  EXPECT_EQ(n.repeat_folds["create"].count, 1u);
  EXPECT_EQ(n.last_notices.size(), 1u);

  notify(n, "create", "order C created", kT0 + 61);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "order A created", "order B created (and 1 more time(s) within a minute)",
                          "order C created"}));
  EXPECT_TRUE(n.repeat_folds.empty());
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(json_int(recs[1], "repeats"), 1);
  EXPECT_EQ(json_bool(recs[1], "repeat_within_alert_gap"), true);
  EXPECT_EQ(json_text(recs[1], "message"), "order B created");
  EXPECT_EQ(json_text(recs[2], "message"), "order C created");
  EXPECT_EQ(json_get(recs[2], "repeats"), nullptr);
}

TEST_F(NotifyRouting, OtherRepeatsLeaveNoTrace) {
  Notifier n = new_notifier("");
  notify(n, "regime", "regime calm", kT0, NoticeLevel::Email);
  notify(n, "regime", "regime busy", kT0 + 30, NoticeLevel::Email);
  EXPECT_EQ(events(), (std::vector<std::string>{"regime calm"}));
  EXPECT_TRUE(n.repeat_folds.empty());
  EXPECT_EQ(n.last_notices.size(), 1u);
  EXPECT_EQ(records().size(), 1u);
  ASSERT_EQ(n.summary_lines.size(), 1u);
  EXPECT_TRUE(n.summary_lines[0].second.ends_with("  regime calm"));
}

TEST_F(NotifyRouting, RetargetPassesOnceEveryFourHours) {
  Notifier n = new_notifier("");
  notify(n, "retarget", "r1", kT0);
  notify(n, "retarget", "r2", kT0 + 14399);
  notify(n, "retarget", "r3", kT0 + 14400);
  notify(n, "retarget-soon", "s1", kT0);
  notify(n, "retarget-soon", "s2", kT0 + 60);
  EXPECT_EQ(events(), (std::vector<std::string>{"r1", "r3", "s1", "s2"}));
}

TEST_F(NotifyRouting, EventRecordCarriesKeyVenueLevelMessage) {
  Notifier n = new_notifier("");
  notify(n, "clore-order-9", "rented 2 GPUs", kT0, NoticeLevel::Urgent);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(json_text(recs[0], "key"), "clore-order-9");
  EXPECT_EQ(json_text(recs[0], "venue"), "clore");
  EXPECT_EQ(json_text(recs[0], "level"), "URGENT");
  EXPECT_EQ(json_text(recs[0], "message"), "rented 2 GPUs");
}

TEST_F(NotifyRouting, LineBreaksStayOnOneEventsLine) {
  Notifier n = new_notifier("");
  notify(n, "nh-error", "server said:\r\n{\"error\":\n\"bad\"}\x01", kT0);
  auto text = read_file(dir_.file("zorv_events.log"), zorv::kRecordFileMaxBytes);
  ASSERT_TRUE(text);
  auto lines = test::lines_of(*text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(line_text(lines[0]), "server said:  {\"error\": \"bad\"} ");
  // The time is now_utc as RFC 3339 in UTC.
  EXPECT_TRUE(lines[0].starts_with(now_rfc3339() + " ")) << lines[0];
  EXPECT_TRUE(
      std::regex_search(lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00 )")));
}

TEST_F(NotifyRouting, InfoReachesWebhookButNoPushBellOrSummary) {
  test::ScriptedServer hook;
  hook.route("POST", "/hook", [](const auto&) {
    return test::ScriptedServer::Response{200, "ok"};
  });
  env_set("ZORV_NTFY_TOPIC", "  my-topic ");
  Notifier n = new_notifier(hook.base_url() + "/hook");
  EXPECT_EQ(n.ntfy_topic, "my-topic");

  testing::internal::CaptureStdout();
  notify(n, "start", "ZORV started", kT0, NoticeLevel::Info);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  auto reqs = hook.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/hook");
  EXPECT_EQ(reqs[0].body, R"({"content":"ZORV: ZORV started","text":"ZORV: ZORV started"})");
  EXPECT_TRUE(n.summary_lines.empty());
  EXPECT_FALSE(n.send_now);
  EXPECT_EQ(events(), (std::vector<std::string>{"ZORV started"}));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(NotifyRouting, AlertRingsTheBellAndAnswersAreIgnored) {
  test::ScriptedServer hook;
  hook.set_default({500, "boom", "text/plain", {}});
  Notifier n = new_notifier(hook.base_url() + "/hook");
  testing::internal::CaptureStdout();
  notify(n, "market-shift", "market moved", kT0, NoticeLevel::Alert);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\a");
  EXPECT_EQ(hook.request_count(), 1u);
  EXPECT_EQ(events(), (std::vector<std::string>{"market moved"}));
  EXPECT_TRUE(n.summary_lines.empty());
}

TEST_F(NotifyRouting, ScreenListKeepsTheNewestSix) {
  Notifier n = new_notifier("");
  for (int i = 1; i <= 7; ++i) notify(n, "k" + std::to_string(i), "n" + std::to_string(i), kT0);
  ASSERT_EQ(n.last_notices.size(), 6u);
  EXPECT_TRUE(n.last_notices.front().ends_with(" n2"));
  EXPECT_TRUE(n.last_notices.back().ends_with(" n7"));
  EXPECT_TRUE(std::regex_match(n.last_notices.back(), std::regex(R"(\d\d:\d\d:\d\d n7)")));
}

TEST_F(NotifyRouting, UrgentSendNowOncePerSixHours) {
  Notifier n = new_notifier("");
  notify(n, "loss-warning", "loss at 80%", kT0, NoticeLevel::Urgent);
  EXPECT_TRUE(n.send_now);
  n.send_now = false;
  notify(n, "loss-warning", "loss at 90%", kT0 + 7200, NoticeLevel::Urgent);
  EXPECT_FALSE(n.send_now);
  ASSERT_EQ(n.summary_lines.size(), 1u);
  EXPECT_EQ(n.summary_lines[0].first, "loss-warning");
  EXPECT_TRUE(n.summary_lines[0].second.ends_with("  loss at 90%"));
  notify(n, "loss-warning", "loss at 95%", kT0 + 21600, NoticeLevel::Urgent);
  EXPECT_TRUE(n.send_now);

  Notifier m = new_notifier("");
  notify(m, "create", "order created", kT0, NoticeLevel::Urgent);
  EXPECT_FALSE(m.send_now);
  notify(m, "trip", "trip", kT0, NoticeLevel::Email);
  EXPECT_FALSE(m.send_now);
  EXPECT_EQ(m.summary_lines.size(), 2u);
}

TEST_F(NotifyRouting, FlushWritesFoldsOnceTheGapHasPassed) {
  Notifier n = new_notifier("");
  notify(n, "create", "c0", kT0, NoticeLevel::Alert);
  notify(n, "create", "c1", kT0 + 10, NoticeLevel::Alert);
  notify(n, "create", "c2", kT0 + 20, NoticeLevel::Urgent);
  notify(n, "create", "c3", kT0 + 59, NoticeLevel::Alert);
  flush_event_repeats(n, kT0 + 59);
  EXPECT_EQ(events().size(), 1u);
  flush_event_repeats(n, kT0 + 60);
  EXPECT_EQ(events(), (std::vector<std::string>{"c0", "c3 (and 3 more time(s) within a minute)"}));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(json_int(recs[1], "repeats"), 3);
  EXPECT_EQ(json_text(recs[1], "level"), "ALERT");
  EXPECT_EQ(json_text(recs[1], "venue"), "nicehash");
  flush_event_repeats(n, kT0 + 600);
  EXPECT_EQ(events().size(), 2u);
  write_event_repeat(n, "create");
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(NotifyRouting, FoldCountStopsAtTheTop) {
  Notifier n = new_notifier("");
  notify(n, "topup", "t0", kT0);
  n.repeat_folds["topup"] =
      RepeatFold{"x", std::numeric_limits<uint32_t>::max(), NoticeLevel::Info};
  notify(n, "topup", "t1", kT0 + 1);
  EXPECT_EQ(n.repeat_folds["topup"].count, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(n.repeat_folds["topup"].last_text, "t1");
}

TEST_F(NotifyRouting, FoldWithoutPassEntryIsDue) {
  Notifier n = new_notifier("");
  n.repeat_folds["cancel-1"] = RepeatFold{"cancelled", 2, NoticeLevel::Urgent};
  flush_event_repeats(n, kT0);
  EXPECT_EQ(events(), (std::vector<std::string>{"cancelled (and 2 more time(s) within a minute)"}));
}

TEST_F(NotifyRouting, WarnLinePrintsAndLogs) {
  testing::internal::CaptureStdout();
  warn_line("zorv.env is readable by others");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING: zorv.env is readable by others\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"zorv.env is readable by others"}));
}

// ---- E-mail summary -----------------------------------------------------------------------

class NotifySummary : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& n : kNotifierEnv) env_unset(n);
    env_set("ZORV_GMAIL_USER", "op@example.com");
    env_set("ZORV_GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop");
  }
  static void queue(Notifier& n, std::string kind, std::string line) {
    n.summary_lines.emplace_back(std::move(kind), std::move(line));
  }
  EnvGuard env_{kNotifierEnv};
};

TEST_F(NotifySummary, HourlyLimitFromTheSetting) {
  const std::pair<std::optional<const char*>, int64_t> cases[] = {
      {std::nullopt, 2}, {"0", 1}, {"7.9", 7}, {"50", 12},
      {"abc", 2},        {"", 2},  {" 3 ", 3}, {"-4", 1},
  };
  for (auto [value, want] : cases) {
    if (value)
      env_set("ZORV_EMAIL_MAX_PER_HOUR", *value);
    else
      env_unset("ZORV_EMAIL_MAX_PER_HOUR");
    EXPECT_EQ(email_max_per_hour(), want) << value.value_or("(unset)");
  }
}

TEST_F(NotifySummary, WaitingOnlyWhileLinesAreQueued) {
  Notifier n = new_notifier("");
  EXPECT_FALSE(email_summary_waiting(n));
  // Nothing to send whatever the flags say: no status is read.
  n.send_now = true;
  n.daily_report = true;
  EXPECT_FALSE(take_email_summary(n, kT0, "s"));
  EXPECT_FALSE(email_summary_waiting(n));
  queue(n, "create", "10:00:00 UTC  order created");
  EXPECT_TRUE(email_summary_waiting(n));
  ASSERT_TRUE(take_email_summary(n, kT0, "s"));
  EXPECT_FALSE(email_summary_waiting(n));
}

TEST_F(NotifySummary, SpacingAndSendNow) {
  Notifier n = new_notifier("");
  ASSERT_TRUE(n.email);
  queue(n, "create", "10:00:00 UTC  order created");
  auto first = take_email_summary(n, kT0, "all fine");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->subject, "ZORV summary: 1 update(s)");
  EXPECT_EQ(n.last_email_at, kT0);
  EXPECT_EQ(n.sent_times, (std::deque<int64_t>{kT0}));
  EXPECT_TRUE(n.summary_lines.empty());

  queue(n, "topup", "10:00:05 UTC  topped up");
  EXPECT_FALSE(take_email_summary(n, kT0 + 1799, "s"));
  EXPECT_EQ(n.summary_lines.size(), 1u);
  auto second = take_email_summary(n, kT0 + 1800, "s");
  ASSERT_TRUE(second);

  // Two in the last hour: a plain summary waits, a send-now one goes.
  queue(n, "regime", "x  y");
  EXPECT_FALSE(take_email_summary(n, kT0 + 3599, "s"));
  n.send_now = true;
  auto urgent = take_email_summary(n, kT0 + 3599, "s");
  ASSERT_TRUE(urgent);
  EXPECT_EQ(urgent->subject, "ZORV ACTION NEEDED: y");
  EXPECT_FALSE(n.send_now);
  EXPECT_EQ(n.sent_times.size(), 3u);

  // Sends 3600 s old or older leave the queue at the next flush.
  queue(n, "a", "b");
  EXPECT_FALSE(take_email_summary(n, kT0 + 3600 + 1799, "s"));
  EXPECT_EQ(n.sent_times.size(), 2u);
}

TEST_F(NotifySummary, SendNowAtTenIsMailedRegardlessOfSpacing) {
  Notifier n = new_notifier("");
  queue(n, "create", "a  b");
  ASSERT_TRUE(take_email_summary(n, kT0, "s"));
  queue(n, "trip", "00:00:10 UTC  kill switch tripped");
  n.send_now = true;
  auto mail = take_email_summary(n, kT0 + 10, "s");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->subject, "ZORV ACTION NEEDED: kill switch tripped");
}

TEST_F(NotifySummary, SubjectsAndBody) {
  Notifier n = new_notifier("");
  n.send_now = true;
  const std::string long_text(80, 'x');
  queue(n, "hot-nicehash", "no double space " + long_text);
  queue(n, "create", "12:00:01 UTC  order created  extra");
  auto mail = take_email_summary(n, kT0, "STATUS TEXT");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->subject,
            "ZORV ACTION NEEDED: " + std::string("no double space ") + std::string(44, 'x'));
  EXPECT_EQ(mail->body,
            "WHAT HAPPENED\n  - no double space " + long_text +
                "\n  - 12:00:01 UTC  order created  extra\n\nSTATUS NOW\nSTATUS TEXT\n\n(At most 2 "
                "summary e-mails an hour - set ZORV_EMAIL_MAX_PER_HOUR to change it. Profit "
                "windows, the kill switch, funds running out and anything ZORV couldn't stop are "
                "sent at once.)\n");
  EXPECT_EQ(mail->settings->recipient, "op@example.com");

  queue(n, "create", "t  first  second");
  n.send_now = true;
  EXPECT_EQ(take_email_summary(n, kT0 + 1, "s")->subject, "ZORV ACTION NEEDED: first");

  queue_daily_report(n);
  queue_daily_report(n);
  EXPECT_EQ(n.summary_lines.size(), 2u);
  EXPECT_TRUE(n.daily_report);
  auto daily = take_email_summary(n, kT0 + 2, "s");
  ASSERT_TRUE(daily);
  EXPECT_EQ(daily->subject, "ZORV daily report");
  EXPECT_NE(daily->body.find("  - Daily report\n  - Daily report\n"), std::string::npos);
  EXPECT_FALSE(n.daily_report);
}

TEST_F(NotifySummary, NoAccountDropsTheQueue) {
  env_set("ZORV_GMAIL_APP_PASSWORD", "    ");
  Notifier n = new_notifier("");
  EXPECT_FALSE(n.email);
  queue(n, "trip", "a  b");
  n.send_now = true;
  n.daily_report = true;
  EXPECT_FALSE(take_email_summary(n, kT0, "s"));
  EXPECT_TRUE(n.summary_lines.empty());
  EXPECT_FALSE(n.send_now);
  EXPECT_FALSE(n.daily_report);
  EXPECT_EQ(n.last_email_at, 0);
  EXPECT_TRUE(n.sent_times.empty());
  EXPECT_FALSE(take_email_summary(n, kT0, "s"));
}

TEST_F(NotifySummary, EmptyQueueDoesNothing) {
  Notifier n = new_notifier("");
  n.send_now = true;
  EXPECT_FALSE(take_email_summary(n, kT0, "s"));
  EXPECT_TRUE(n.send_now);
}

TEST_F(NotifySummary, SummaryLineCarriesTheZoneClock) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  reset_audit_state_for_tests();
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  Notifier n = new_notifier("");
  run_sync(notify_event(n, **client, Notice{"funds", "wallet empty", kT0, NoticeLevel::Urgent}));
  ASSERT_EQ(n.summary_lines.size(), 1u);
  const std::string& line = n.summary_lines[0].second;
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d [A-Z0-9:+-]+  wallet empty)")))
      << line;
  EXPECT_TRUE(n.send_now);
  auto mail = take_email_summary(n, kT0, "s");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->subject, "ZORV ACTION NEEDED: wallet empty");
  reset_audit_state_for_tests();
}

// ---- The whole road against a stand-in, in a child run of this test program --------------
// The stand-in base is read once per process, so the push runs in a fresh process that gets
// ZORV_SIM_API from the start.

TEST(NotifyPushChild, RoutesAlertAndInfo) {
  if (env_get("ZORV_NOTIFY_CHILD") != "1") GTEST_SKIP() << "runs as a child of NotifyRoad";
  set_sim_clock_ms(kT0 * 1000 + 123);
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  Notifier n = new_notifier(env_get("ZORV_TEST_WEBHOOK").value_or(""));
  run_sync(
      notify_event(n, **client,
                   Notice{"create", "order 1a2b3c4d created, see https://nicehash.example/o/1).",
                          kT0, NoticeLevel::Alert}));
  run_sync(notify_event(n, **client, Notice{"start", "ZORV started", kT0, NoticeLevel::Info}));
}

TEST(NotifyRoad, AlertReachesEveryDestinationInfoNoPush) {
  test::TempDir dir;
  test::ScriptedServer srv;
  srv.route("POST", "/hook", [](const auto&) { return test::ScriptedServer::Response{200, "ok"}; });
  srv.route("POST", "/ntfy.sh/", [](const auto&) {
    return test::ScriptedServer::Response{200, "{}"};
  });
  auto run = test::run_zorv({"--gtest_filter=NotifyPushChild.*"}, dir.path(),
                            {{"ZORV_NOTIFY_CHILD", "1"},
                             {"ZORV_SIM_API", srv.base_url()},
                             {"ZORV_NTFY_TOPIC", " zorv-alerts "},
                             {"ZORV_TEST_WEBHOOK", srv.base_url() + "/hook"}},
                            std::chrono::seconds(60), test::self_exe());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  ASSERT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Alert: webhook, then ntfy; Info: webhook only.
  EXPECT_EQ(reqs[0].path, "/hook");
  const std::string alert = "order 1a2b3c4d created, see https://nicehash.example/o/1).";
  EXPECT_EQ(reqs[0].body, "{\"content\":\"ZORV: " + alert + "\",\"text\":\"ZORV: " + alert + "\"}");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/ntfy.sh/zorv-alerts");
  EXPECT_EQ(reqs[1].body, alert);
  EXPECT_EQ(reqs[1].header("Title"), "ZORV");
  EXPECT_EQ(reqs[1].header("Priority"), "default");
  EXPECT_EQ(reqs[1].header("Tags"), "bird");
  EXPECT_EQ(reqs[1].header("Click"), "https://nicehash.example/o/1");
  EXPECT_EQ(reqs[2].path, "/hook");
  EXPECT_EQ(reqs[2].body, R"({"content":"ZORV: ZORV started","text":"ZORV: ZORV started"})");

  auto log = read_file(dir.file("zorv_events.log"), zorv::kRecordFileMaxBytes);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "2026-12-23T04:26:40.123+00:00 " + alert +
                      "\n2026-12-23T04:26:40.123+00:00 ZORV started\n");
  auto recs = audit_events(dir.path());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(json_text(recs[0], "key"), "create");
  EXPECT_EQ(json_text(recs[0], "venue"), "nicehash");
  EXPECT_EQ(json_text(recs[0], "level"), "ALERT");
  EXPECT_EQ(json_text(recs[0], "message"), alert);
  EXPECT_EQ(json_text(recs[1], "level"), "INFO");
}

}  // namespace
}  // namespace zorv

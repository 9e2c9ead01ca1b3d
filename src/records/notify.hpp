// Notices and their router. A Notice handed to notify_event passes the per-kind repeat gap (or
// is folded or dropped) and then goes to the screen list, zorv_events.log, an EVENT audit
// record, the console bell, the operator's webhook, an ntfy push and the e-mail summary.
//
// The Notifier belongs to the main loop's task and is lent to each step by exclusive reference,
// so it has no lock. The events-log writer itself is in events_log.hpp.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events_log.hpp"
#include "core/hosts.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"
#include "records/email.hpp"

namespace zorv {

// --- Notices ------------------------------------------------------------------------------

enum class NoticeLevel : uint8_t { Info = 0, Alert = 1, Email = 2, Urgent = 3 };

// "Info", "Alert", "Email", "Urgent".
std::string_view notice_level_name(NoticeLevel level);
// The same in capitals, as EVENT records carry it.
std::string_view notice_level_record_name(NoticeLevel level);

struct Notice {
  std::string kind;  // short lower-case key, e.g. "create", "cancel-{id}"
  std::string text;
  int64_t at = 0;  // Unix seconds from the caller's cycle; all gap arithmetic uses it
  NoticeLevel level = NoticeLevel::Info;
};

// Notices raised by tasks outside the main loop (the dashboard server), held until the engine
// cycle routes them; the cycle stamps their time. Bounded: a full inbox drops the newest, so a
// flood of them cannot grow memory. Thread-safe.
class NoticeInbox {
 public:
  static constexpr size_t kMaxHeld = 32;
  void post(Notice notice) {
    std::lock_guard lock(mutex_);
    if (held_.size() < kMaxHeld) held_.push_back(std::move(notice));
  }
  std::vector<Notice> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Notice> held_;
};

// Held-back repeats of one kind.
struct RepeatFold {
  std::string last_text;
  uint32_t count = 0;  // saturates at 4294967295
  NoticeLevel level = NoticeLevel::Info;
};

struct Notifier {
  std::deque<std::string> last_notices;  // newest last, at most kScreenNotices
  std::string webhook_url;
  std::string ntfy_topic;
  std::vector<std::pair<std::string, std::string>> summary_lines;  // (kind, line)
  std::deque<int64_t> sent_times;
  std::map<std::string, int64_t, std::less<>> last_passed_at;
  std::map<std::string, int64_t, std::less<>> send_now_at;
  std::map<std::string, RepeatFold, std::less<>> repeat_folds;
  SharedEmailSettings email;  // null when e-mail is not configured
  int64_t last_email_at = 0;
  bool send_now = false;
  bool daily_report = false;
};

inline constexpr size_t kScreenNotices = 6;
inline constexpr int64_t kSendNowGapSecs = 21600;

// The webhook URL as the start-up read it (empty: none); reads ZORV_NTFY_TOPIC (trimmed) and
// email_settings. Cannot fail.
Notifier new_notifier(std::string webhook_url);

// Routes one notice. Never fails towards the caller; the two pushes are awaited in turn.
Task<void> notify_event(Notifier& notifier, const HttpClient& client, Notice notice);
// Routes each notice in order.
Task<void> notify_events(Notifier& notifier, const HttpClient& client, std::vector<Notice> notices);

// --- Kind rules ---------------------------------------------------------------------------

// 14400 s for "retarget" exactly, 60 s for every other kind.
int64_t repeat_gap_secs(std::string_view kind);
// Money kinds: their repeats within the gap are folded, not dropped.
bool is_urgent_event(std::string_view kind);
// An Urgent notice of this kind and text asks for the summary to go out at once.
bool is_send_now_event(std::string_view kind, std::string_view text);
// "clore", "vast", "octa", "salad", "braiins", "mrr", "nicehash" or "system".
std::string_view venue_of_event(std::string_view kind);
// The fields of a notice's EVENT record: its kind, venue, level and text.
Json event_fields(std::string_view kind, NoticeLevel level, std::string_view message);

// --- Repeat folds -------------------------------------------------------------------------

// Writes out and removes the kind's fold: one events line "{text} (and {n} more time(s) within a
// minute)" and one EVENT record with repeats. Nothing without a fold.
void write_event_repeat(Notifier& notifier, std::string_view kind);
// write_event_repeat for every folded kind whose gap has passed at now.
void flush_event_repeats(Notifier& notifier, int64_t now);

// --- E-mail summary -----------------------------------------------------------------------

// Queues the "daily" item "Daily report" and marks the daily report due.
void queue_daily_report(Notifier& notifier);

struct SummaryEmail {
  std::string subject;
  std::string body;
  SharedEmailSettings settings;
};

// ZORV_EMAIL_MAX_PER_HOUR (default 2) held to 1..12, cut to a whole number.
int64_t email_max_per_hour();
// The decision and the bookkeeping of flush_email_summary without starting the sender: the
// message to hand over, or none (nothing due, or no account and the queue dropped).
std::optional<SummaryEmail> take_email_summary(Notifier& notifier, int64_t now,
                                               std::string_view status);
// take_email_summary, then send_email_task spawned on the runtime without waiting for it.
void flush_email_summary(Notifier& notifier, int64_t now, std::string_view status);
// False when the summary holds no lines: then flush_email_summary does nothing and reads no
// status, so a caller may leave its status text unbuilt.
inline bool email_summary_waiting(const Notifier& notifier) {
  return !notifier.summary_lines.empty();
}

// --- Clock texts --------------------------------------------------------------------------

// The first character of each word that is an ASCII capital letter, in order.
std::string zone_initials(const std::vector<std::string_view>& words);
// zone_initials of the name split at white space (empty pieces skipped).
std::string zone_initials_of(std::string_view zone_name);
// A local time in a strftime-style format (the date-time fields only).
std::string format_local_time(const LocalTime& time, std::string_view format);
// The clock with its zone label for the given values: the zone's 2-5 initials (ST turned into
// DT when offset differs from january_offset), else "UTC", "UTC+2" or "UTC-3:30".
std::string clock_with_zone_label(const LocalTime& now, std::string_view format,
                                  std::string_view zone_name, int32_t january_offset);
// The clock with the C library's zone abbreviation when it is 2-5 letters ("EEST"), else the
// same "UTC+2" form.
std::string clock_with_zone_abbreviation(const LocalTime& now, std::string_view format,
                                         std::string_view abbreviation);
// For now_local: on Windows clock_with_zone_label of windows_time_zone, elsewhere
// clock_with_zone_abbreviation of local_zone_abbreviation.
std::string local_clock_text(std::string_view format);

// --- Push pieces (exposed for tests) ------------------------------------------------------

// The Click address: from the first "https://" to the first white space or ")", trailing "."
// and "," removed; none when absent or not printable ASCII.
std::optional<std::string> click_address(std::string_view text);
// The webhook POST; none when the address is empty or not an http(s) address.
std::optional<HttpRequest> webhook_request(std::string_view webhook_url, std::string_view text);
// The push address of a topic (through rewrite_outbound_url), the topic kept one path segment.
OutboundUrl ntfy_topic_url(std::string_view topic);
// The ntfy POST (through rewrite_outbound_url) for a notice above Info.
HttpRequest ntfy_request(std::string_view topic, std::string_view text, NoticeLevel level);

}  // namespace zorv

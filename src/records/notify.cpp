#include "records/notify.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/clock.hpp"
#include "core/settings.hpp"
#include "core/sim.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "records/audit.hpp"

namespace zorv {

namespace {

// The code point at i and its byte length; an invalid byte reads as itself, length 1.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80             ? 1
               : (b0 & 0xE0) == 0xC0 ? 2
               : (b0 & 0xF0) == 0xE0 ? 3
               : (b0 & 0xF8) == 0xF0 ? 4
                                     : 0;
  if (len <= 1 || i + len > s.size()) return {b0, 1};
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool due_for_flush(const Notifier& notifier, const std::string& kind, int64_t now) {
  auto it = notifier.last_passed_at.find(kind);
  return it == notifier.last_passed_at.end() || now - it->second >= repeat_gap_secs(kind);
}

// The first item's text after its first double space, up to a further one.
std::string action_needed_topic(std::string_view line) {
  std::string_view text = line;
  if (const size_t at = text.find("  "); at != std::string_view::npos) {
    text.remove_prefix(at + 2);
    if (const size_t end = text.find("  "); end != std::string_view::npos)
      text = text.substr(0, end);
  }
  return cut_chars(text, 60);
}

}  // namespace

Json event_fields(std::string_view kind, NoticeLevel level, std::string_view message) {
  Json fields = Json::object();
  fields["key"] = std::string(kind);
  fields["venue"] = std::string(venue_of_event(kind));
  fields["level"] = std::string(notice_level_record_name(level));
  fields["message"] = utf8_lossy(message);
  return fields;
}

// --- The events log -----------------------------------------------------------------------

// --- Notices ------------------------------------------------------------------------------

std::string_view notice_level_name(NoticeLevel level) {
  switch (level) {
    case NoticeLevel::Info:
      return "Info";
    case NoticeLevel::Alert:
      return "Alert";
    case NoticeLevel::Email:
      return "Email";
    case NoticeLevel::Urgent:
      return "Urgent";
  }
  return "Info";
}

std::string_view notice_level_record_name(NoticeLevel level) {
  switch (level) {
    case NoticeLevel::Info:
      return "INFO";
    case NoticeLevel::Alert:
      return "ALERT";
    case NoticeLevel::Email:
      return "EMAIL";
    case NoticeLevel::Urgent:
      return "URGENT";
  }
  return "INFO";
}

Notifier new_notifier(std::string webhook_url) {
  Notifier n;
  n.webhook_url = std::move(webhook_url);
  const std::string topic = env_get("ZORV_NTFY_TOPIC").value_or("");
  n.ntfy_topic = std::string(trim_ws(topic));
  if (auto settings = email_settings())
    n.email = std::make_shared<const EmailSettings>(std::move(*settings));
  return n;
}

// --- Kind rules ---------------------------------------------------------------------------

int64_t repeat_gap_secs(std::string_view kind) { return kind == "retarget" ? 14400 : 60; }

bool is_urgent_event(std::string_view kind) {
  if (kind == "snipe-funds") return false;
  static constexpr std::string_view kMoneyKinds[] = {
      "create",      "snipe",  "topup",        "refill-",     "update-fail", "cancel-", "trip",
      "kill-cancel", "ended-", "clore-order-", "vast-order-", "braiins-",    "mrr-"};
  for (std::string_view entry : kMoneyKinds) {
    if (entry.ends_with('-')) {
      if (kind.starts_with(entry)) return true;
    } else if (kind == entry || (kind.starts_with(entry) && kind.size() > entry.size() &&
                                 kind[entry.size()] == '-')) {
      return true;
    }
  }
  return false;
}

bool is_send_now_event(std::string_view kind, std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {
      "hot-",        "trip",        "funds",    "loss-warning",
      "crash",       "pool-health", "cancel-",  "snipe-cancel-fail",
      "refill-fail", "audit-hold",  "pool-hold"};
  for (std::string_view p : kPrefixes)
    if (kind.starts_with(p)) return true;
  const std::string lower = ascii_lower(text);
  return lower.find("tried to destroy") != std::string::npos ||
         lower.find("could not cancel") != std::string::npos ||
         lower.find("failed to stop") != std::string::npos;
}

std::string_view venue_of_event(std::string_view kind) {
  const std::string k = ascii_lower(kind);
  static constexpr std::string_view kVenues[] = {"clore", "vast",    "octa",
                                                 "salad", "braiins", "mrr"};
  for (std::string_view v : kVenues)
    if (k.find(v) != std::string::npos) return v;
  if (k == "retarget" || k == "net-stale" || k == "pool-health" || k == "update-fail" ||
      k == "start")
    return "system";
  if (k.starts_with("market-") && !std::string_view(k).substr(7).starts_with("nicehash"))
    return "system";
  return "nicehash";
}

// --- Push pieces --------------------------------------------------------------------------

std::optional<std::string> click_address(std::string_view text) {
  const size_t start = text.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = start;
  while (end < text.size()) {
    auto [cp, len] = decode_at(text, end);
    if (cp == U')' || is_white_space_code_point(cp)) break;
    end += len;
  }
  std::string_view address = text.substr(start, end - start);
  while (!address.empty() && (address.back() == '.' || address.back() == ','))
    address.remove_suffix(1);
  // A header value must be printable ASCII; anything else means no Click header.
  for (char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return std::nullopt;
  }
  return std::string(address);
}

std::optional<HttpRequest> webhook_request(std::string_view webhook_url, std::string_view text) {
  if (!ascii_istarts_with(webhook_url, "https://") && !ascii_istarts_with(webhook_url, "http://"))
    return std::nullopt;
  const std::string message = "ZORV: " + utf8_lossy(text);
  Json body = Json::object();
  body["content"] = message;
  body["text"] = message;
  return HttpRequest{"POST",
                     OutboundUrl::as_set(std::string(webhook_url)),
                     {{"Content-Type", "application/json"}},
                     write_json(body)};
}

OutboundUrl ntfy_topic_url(std::string_view topic) {
  return rewrite_outbound_url(
      fmt::format("https://{}/{}", kNtfyHost, percent_encode_segment(topic)));
}

HttpRequest ntfy_request(std::string_view topic, std::string_view text, NoticeLevel level) {
  const bool urgent = level == NoticeLevel::Urgent;
  HttpHeaders headers = {{"Title", "ZORV"},
                         {"Priority", urgent ? "high" : "default"},
                         {"Tags", urgent ? "rotating_light" : "bird"},
                         {"Content-Type", "text/plain; charset=utf-8"}};
  if (auto click = click_address(text)) headers.emplace_back("Click", std::move(*click));
  return HttpRequest{"POST", ntfy_topic_url(topic), std::move(headers), std::string(text)};
}

// --- Routing ------------------------------------------------------------------------------

Task<void> notify_events(Notifier& notifier, const HttpClient& client,
                         std::vector<Notice> notices) {
  for (Notice& n : notices) {
    // A named local: g++ 12 destroys temporaries inside a co_await twice.
    Notice notice = std::move(n);
    co_await notify_event(notifier, client, std::move(notice));
  }
}

Task<void> notify_event(Notifier& notifier, const HttpClient& client, Notice notice) {
  const std::string& kind = notice.kind;

  // 1. Repeat gap: money kinds fold, the rest are dropped without a trace.
  if (auto it = notifier.last_passed_at.find(kind);
      it != notifier.last_passed_at.end() && notice.at - it->second < repeat_gap_secs(kind)) {
    if (is_urgent_event(kind)) {
      RepeatFold& fold = notifier.repeat_folds[kind];
      if (fold.count < std::numeric_limits<uint32_t>::max()) ++fold.count;
      fold.last_text = notice.text;
      fold.level = notice.level;
    }
    co_return;
  }

  // 2. Held-back repeats come before the new notice.
  write_event_repeat(notifier, kind);
  notifier.last_passed_at[kind] = notice.at;

  // 3. Screen list.
  notifier.last_notices.push_back(
      fmt::format("{} {}", format_local_time(now_local(), "%H:%M:%S"), notice.text));
  while (notifier.last_notices.size() > kScreenNotices) notifier.last_notices.pop_front();

  // 4-5. Events log and audit; a failed audit append is the writer's backlog to keep.
  append_events_line(notice.text);
  (void)append_audit_record("EVENT", event_fields(kind, notice.level, notice.text), true);

  // 6. Bell.
  if (notice.level > NoticeLevel::Info) {
    std::fputc(7, stdout);
    std::fflush(stdout);
  }

  // 7. Webhook, every level; the answer is not looked at.
  if (!notifier.webhook_url.empty()) {
    if (auto request = webhook_request(notifier.webhook_url, notice.text))
      (void)co_await client.send(std::move(*request));
  }

  // 8. ntfy push.
  if (!notifier.ntfy_topic.empty() && notice.level > NoticeLevel::Info) {
    // A named request: g++ 12 mishandles temporaries inside co_await expressions.
    HttpRequest push = ntfy_request(notifier.ntfy_topic, notice.text, notice.level);
    (void)co_await client.send(std::move(push));
  }

  // 9. Summary: one line per kind, the latest wins.
  if (notice.level >= NoticeLevel::Email) {
    std::string line = fmt::format("{}  {}", local_clock_text("%H:%M:%S"), notice.text);
    auto it = std::find_if(notifier.summary_lines.begin(), notifier.summary_lines.end(),
                           [&](const auto& item) { return item.first == kind; });
    if (it != notifier.summary_lines.end())
      it->second = std::move(line);
    else
      notifier.summary_lines.emplace_back(kind, std::move(line));
  }

  // 10. Send now, at most once per kind in kSendNowGapSecs.
  if (notice.level == NoticeLevel::Urgent && is_send_now_event(kind, notice.text)) {
    auto it = notifier.send_now_at.find(kind);
    if (it == notifier.send_now_at.end() || notice.at - it->second >= kSendNowGapSecs) {
      notifier.send_now_at[kind] = notice.at;
      notifier.send_now = true;
    }
  }
  co_return;
}

// --- Repeat folds -------------------------------------------------------------------------

void write_event_repeat(Notifier& notifier, std::string_view kind) {
  auto it = notifier.repeat_folds.find(kind);
  if (it == notifier.repeat_folds.end()) return;
  const RepeatFold fold = std::move(it->second);
  notifier.repeat_folds.erase(it);
  append_events_line(
      fmt::format("{} (and {} more time(s) within a minute)", fold.last_text, fold.count));
  Json fields = event_fields(kind, fold.level, fold.last_text);
  fields["repeat_within_alert_gap"] = true;
  fields["repeats"] = fold.count;
  (void)append_audit_record("EVENT", std::move(fields), true);
}

void flush_event_repeats(Notifier& notifier, int64_t now) {
  std::vector<std::string> due;
  for (const auto& [kind, fold] : notifier.repeat_folds)
    if (due_for_flush(notifier, kind, now)) due.push_back(kind);
  for (const auto& kind : due) write_event_repeat(notifier, kind);
}

// --- E-mail summary -----------------------------------------------------------------------

void queue_daily_report(Notifier& notifier) {
  notifier.summary_lines.emplace_back("daily", "Daily report");
  notifier.daily_report = true;
}

int64_t email_max_per_hour() {
  const double limit =
      std::clamp(read_env_number("ZORV_EMAIL_MAX_PER_HOUR").value_or(2.0), 1.0, 12.0);
  return static_cast<int64_t>(limit);
}

std::optional<SummaryEmail> take_email_summary(Notifier& notifier, int64_t now,
                                               std::string_view status) {
  if (notifier.summary_lines.empty()) return std::nullopt;
  const int64_t limit = email_max_per_hour();
  while (!notifier.sent_times.empty() && now - notifier.sent_times.front() >= 3600)
    notifier.sent_times.pop_front();
  const bool allowance = now - notifier.last_email_at >= 3600 / limit &&
                         static_cast<int64_t>(notifier.sent_times.size()) < limit;
  if (!notifier.send_now && !notifier.daily_report && !allowance) return std::nullopt;

  if (!notifier.email) {
    notifier.summary_lines.clear();
    notifier.send_now = false;
    notifier.daily_report = false;
    return std::nullopt;
  }

  SummaryEmail mail;
  if (notifier.send_now)
    mail.subject =
        "ZORV ACTION NEEDED: " + action_needed_topic(notifier.summary_lines.front().second);
  else if (notifier.daily_report)
    mail.subject = "ZORV daily report";
  else
    mail.subject = fmt::format("ZORV summary: {} update(s)", notifier.summary_lines.size());

  mail.body = "WHAT HAPPENED\n";
  for (const auto& [kind, line] : notifier.summary_lines)
    mail.body += fmt::format("  - {}\n", line);
  mail.body += "\nSTATUS NOW\n";
  mail.body += status;
  mail.body += fmt::format(
      "\n\n(At most {} summary e-mails an hour - set ZORV_EMAIL_MAX_PER_HOUR to change it. Profit "
      "windows, the kill switch, funds running out and anything ZORV couldn't stop are sent at "
      "once.)\n",
      limit);
  mail.settings = notifier.email;

  notifier.summary_lines.clear();
  notifier.send_now = false;
  notifier.daily_report = false;
  notifier.last_email_at = now;
  notifier.sent_times.push_back(now);
  return mail;
}

void flush_email_summary(Notifier& notifier, int64_t now, std::string_view status) {
  auto mail = take_email_summary(notifier, now, status);
  if (!mail) return;
  spawn_task(
      send_email_task(std::move(mail->subject), std::move(mail->body), std::move(mail->settings)),
      "e-mail sender");
}

// --- Clock texts --------------------------------------------------------------------------

std::string zone_initials(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words)
    if (!w.empty() && w.front() >= 'A' && w.front() <= 'Z') out.push_back(w.front());
  return out;
}

std::string zone_initials_of(std::string_view zone_name) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < zone_name.size()) {
    auto [cp, len] = decode_at(zone_name, i);
    if (is_white_space_code_point(cp)) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < zone_name.size()) {
      auto [c, l] = decode_at(zone_name, i);
      if (is_white_space_code_point(c)) break;
      i += l;
    }
    words.push_back(zone_name.substr(start, i - start));
  }
  return zone_initials(words);
}

std::string format_local_time(const LocalTime& time, std::string_view format) {
  const int64_t local = time.utc.sec + time.offset_seconds;
  const CivilDateTime c = civil_from_unix(local, time.utc.nsec);
  const int64_t days = floor_div(local, 86400);
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.date.year - 1900);
  tm.tm_mon = static_cast<int>(c.date.month) - 1;
  tm.tm_mday = static_cast<int>(c.date.day);
  tm.tm_hour = static_cast<int>(c.hour);
  tm.tm_min = static_cast<int>(c.minute);
  tm.tm_sec = static_cast<int>(c.second);
  tm.tm_wday = static_cast<int>(floor_mod(days + 4, 7));
  tm.tm_yday = static_cast<int>(days - days_from_civil(CivilDate{c.date.year, 1, 1}));
  const std::string fmt_text(format);
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, fmt_text.c_str(), &tm);
  return std::string(buf, n);
}

namespace {

bool is_zone_label(std::string_view label) {
  return label.size() >= 2 && label.size() <= 5 &&
         std::all_of(label.begin(), label.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The clock with the label, or with the offset from UTC when there is none.
std::string clock_with_label_or_offset(const LocalTime& now, std::string_view format,
                                       std::string_view label) {
  const std::string clock = format_local_time(now, format);
  if (!label.empty()) return fmt::format("{} {}", clock, label);
  const int32_t offset = now.offset_seconds;
  if (offset == 0) return clock + " UTC";
  const int64_t magnitude = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  std::string out = fmt::format("{} UTC{}{}", clock, offset < 0 ? '-' : '+', magnitude / 3600);
  if (magnitude % 3600 != 0) out += fmt::format(":{:02}", (magnitude % 3600) / 60);
  return out;
}

}  // namespace

std::string clock_with_zone_label(const LocalTime& now, std::string_view format,
                                  std::string_view zone_name, int32_t january_offset) {
  std::string label = zone_initials_of(zone_name);
  if (label.size() < 2 || label.size() > 5) label.clear();
  if (!label.empty() && now.offset_seconds != january_offset && label.ends_with("ST"))
    label.replace(label.size() - 2, 2, "DT");
  return clock_with_label_or_offset(now, format, label);
}

std::string clock_with_zone_abbreviation(const LocalTime& now, std::string_view format,
                                         std::string_view abbreviation) {
  return clock_with_label_or_offset(now, format, is_zone_label(abbreviation) ? abbreviation : "");
}

std::string local_clock_text(std::string_view format) {
  const LocalTime now = now_local();
#if defined(_WIN32)
  const int64_t year = civil_from_unix(now.utc.sec + now.offset_seconds).date.year;
  const int64_t noon = days_from_civil(CivilDate{year, 1, 15}) * 86400 + 43200;
  const int32_t january_offset = local_offset_seconds(noon - local_offset_seconds(noon));
  return clock_with_zone_label(now, format, windows_time_zone(), january_offset);
#else
  return clock_with_zone_abbreviation(now, format, local_zone_abbreviation(now.utc.sec));
#endif
}

}  // namespace zorv

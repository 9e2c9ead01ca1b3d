#include "records/email.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdio>

#include "core/commands.hpp"
#include "records/notify.hpp"
#include "platform/text.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/time.hpp"

namespace zorv {

namespace {

// Length of the C1 control (U+0080..U+009F) at i, 0 when there is none.
size_t c1_control_at(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC2 || i + 1 >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i + 1]);
  return b >= 0x80 && b <= 0x9F ? 2 : 0;
}

bool is_c0_or_del(unsigned char b) { return b < 0x20 || b == 0x7F; }

bool is_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool is_valid_domain_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whole UTF-8 characters of at most max_bytes from the front of text.
size_t utf8_prefix_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end == 0 ? max_bytes : end;
}

std::string subject_header_value(std::string_view subject) {
  bool plain = subject.size() <= 900;
  for (char c : subject)
    if (static_cast<unsigned char>(c) >= 0x7F) plain = false;
  if (plain) return std::string(subject);
  // RFC 2047 encoded words of at most 75 characters: 45 bytes give 60 base64 characters.
  std::string out;
  std::string_view rest = subject;
  while (!rest.empty()) {
    const size_t n = utf8_prefix_bytes(rest, 45);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?";
    out += base64_encode(rest.substr(0, n));
    out += "?=";
    rest.remove_prefix(n);
  }
  return out;
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[hidden]");
  return text;
}

}  // namespace

std::optional<EmailSettings> email_settings() {
  EmailSettings s;
  s.user = env_get("ZORV_GMAIL_USER").value_or("");
  for (char c : env_get("ZORV_GMAIL_APP_PASSWORD").value_or(""))
    if (c != ' ') s.app_password.push_back(c);
  if (s.user.empty() || s.app_password.empty()) return std::nullopt;
  const std::string to = env_get("ZORV_ALERT_TO").value_or("");
  const std::string_view trimmed = trim_ws(to);
  s.recipient = trimmed.empty() ? s.user : std::string(trimmed);
  return s;
}

bool is_valid_email_address(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  const size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos)
    return false;
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  for (char c : local)
    if (c != '.' && !is_atext(c)) return false;
  size_t labels = 0;
  std::string_view rest = domain;
  while (true) {
    const size_t dot = rest.find('.');
    if (!is_valid_domain_label(rest.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

std::string clean_email_subject(std::string_view subject) {
  const std::string text = utf8_lossy(subject);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (is_c0_or_del(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else if (size_t n = c1_control_at(text, i)) {
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string normalise_email_body(std::string_view body) {
  const std::string text = utf8_lossy(body);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r') {
      out += "\r\n";
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (b == '\n') {
      out += "\r\n";
      ++i;
    } else if (b == '\t') {
      out.push_back('\t');
      ++i;
    } else if (is_c0_or_del(b)) {
      ++i;
    } else if (size_t n = c1_control_at(text, i)) {
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::expected<EmailMessage, std::string> build_email_message(std::string_view subject,
                                                             std::string_view body,
                                                             const EmailSettings& settings) {
  if (!is_valid_email_address(settings.user))
    return std::unexpected(std::string("ZORV_GMAIL_USER is not a valid e-mail address"));
  if (!is_valid_email_address(settings.recipient))
    return std::unexpected(
        std::string("the recipient in ZORV_ALERT_TO is not a valid e-mail address"));
  if (settings.app_password.empty())
    return std::unexpected(std::string("ZORV_GMAIL_APP_PASSWORD is empty"));
  return EmailMessage{settings.user, settings.recipient, clean_email_subject(subject),
                      normalise_email_body(body)};
}

std::string email_date_text(int64_t unix_seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Thu", "Fri", "Sat", "Sun",
                                                       "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilDateTime t = civil_from_unix(unix_seconds);
  const int64_t day = floor_div(unix_seconds, 86400);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[floor_mod(day, 7)],
                     t.date.day, kMonths[t.date.month - 1], t.date.year, t.hour, t.minute,
                     t.second);
}

std::string email_message_text(const EmailMessage& message, std::string_view date) {
  std::string out;
  out += fmt::format("From: {}\r\n", message.from);
  out += fmt::format("To: {}\r\n", message.to);
  out += fmt::format("Subject: {}\r\n", subject_header_value(message.subject));
  out += fmt::format("Date: {}\r\n", date);
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  // base64 keeps every body line short and plain ASCII whatever the text holds.
  const std::string encoded = base64_encode(message.body);
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

std::expected<void, std::string> send_email(std::string_view, std::string_view,
                                            const EmailSettings&) {
  // The sandbox build has no mail transport: every attempt fails before any connection.
  return std::unexpected(std::string(kEmailOffInSimulation));
}

Task<void> send_email_task(std::string subject, std::string body, SharedEmailSettings settings) {
  if (!settings) co_return;
  auto sent = send_email(subject, body, *settings);
  if (!sent)
    append_events_line(
        fmt::format("e-mail FAILED: {}", redact(std::move(sent.error()), settings->app_password)));
  co_return;
}

int command_test_email(const Args&) {
  const auto settings = email_settings();
  if (!settings) {
    std::fputs(
        "Set ZORV_GMAIL_USER and ZORV_GMAIL_APP_PASSWORD first (see the comments at the top of "
        "main).\n",
        stdout);
    std::fflush(stdout);
    return 0;
  }
  auto sent = send_email("ZORV test e-mail", "If you can read this, ZORV alerts will reach you.",
                         *settings);
  if (sent)
    fmt::print("Test e-mail sent to {}.\n", settings->recipient);
  else
    fmt::print("Test e-mail FAILED: {}\n", redact(std::move(sent.error()), settings->app_password));
  std::fflush(stdout);
  return 0;
}

}  // namespace zorv

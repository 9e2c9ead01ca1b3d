// The e-mail sender: the operator's account settings, the message as it would go on the wire,
// and the sending step. This is the sandbox build: the sending step never connects anywhere and
// fails at once, and a sender task reports that failure in zorv_events.log.
// Thread-safe: everything here reads the environment or its arguments only.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.hpp"

namespace zorv {

// The account: user as set, the app password without its spaces, the recipient (ZORV_ALERT_TO
// trimmed, or the user when that is blank). Never print or log app_password.
struct EmailSettings {
  std::string user;
  std::string app_password;
  std::string recipient;
};

using SharedEmailSettings = std::shared_ptr<const EmailSettings>;

inline constexpr std::string_view kEmailOffInSimulation = "e-mail is off in a simulation build";

// From ZORV_GMAIL_USER, ZORV_GMAIL_APP_PASSWORD and ZORV_ALERT_TO; none when the user is empty or
// nothing is left of the password once its spaces are removed.
std::optional<EmailSettings> email_settings();

// A plain address check: one local part of dot-separated atoms, "@", a domain of at least two
// letter-digit-hyphen labels. No display names, quotes, comments or white space.
bool is_valid_email_address(std::string_view address);

// The subject with every control character removed (invalid UTF-8 replaced), so no header can
// be injected through it.
std::string clean_email_subject(std::string_view subject);
// The body with invalid UTF-8 replaced, every line break as CRLF and every other control
// character except tab removed.
std::string normalise_email_body(std::string_view body);

struct EmailMessage {
  std::string from;
  std::string to;
  std::string subject;  // cleaned
  std::string body;     // normalised
};

// Checks both addresses and cleans subject and body. The error names the setting at fault,
// never its value.
std::expected<EmailMessage, std::string> build_email_message(std::string_view subject,
                                                             std::string_view body,
                                                             const EmailSettings& settings);

// The RFC 5322 text of the message: From, To, Subject (an RFC 2047 encoded word when it is not
// plain ASCII), Date, MIME headers and the body in base64 lines. date is the Date header value.
std::string email_message_text(const EmailMessage& message, std::string_view date);
// "Sat, 26 Dec 2026 02:30:32 +0000" for Unix seconds.
std::string email_date_text(int64_t unix_seconds);

// The sending step shared by the summary task and --test-email. In this build it always fails
// with kEmailOffInSimulation and reaches no network.
std::expected<void, std::string> send_email(std::string_view subject, std::string_view body,
                                            const EmailSettings& settings);

// One attempt; a failure becomes one "e-mail FAILED: {}" line in zorv_events.log. No retry.
Task<void> send_email_task(std::string subject, std::string body, SharedEmailSettings settings);

}  // namespace zorv

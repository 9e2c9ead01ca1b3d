#include "records/email.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "core/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

const std::vector<std::string> kEmailEnv = {"ZORV_GMAIL_USER", "ZORV_GMAIL_APP_PASSWORD",
                                            "ZORV_ALERT_TO"};

class EmailEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& n : kEmailEnv) {
      saved_[n] = env_get_raw(n);
      env_unset(n);
    }
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v)
        env_set(n, *v);
      else
        env_unset(n);
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EmailEnv, SettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> user, password, to;
    bool present;
    std::string want_password, want_to;
  };
  const Case cases[] = {
      {"op@example.com", "abcd efgh ijkl mnop", std::nullopt, true, "abcdefghijklmnop",
       "op@example.com"},
      {"op@example.com", "abcdefghijklmnop", "  boss@example.com \t", true, "abcdefghijklmnop",
       "boss@example.com"},
      {"op@example.com", "pw", "   ", true, "pw", "op@example.com"},
      {"op@example.com", "pw", "", true, "pw", "op@example.com"},
      {"op@example.com", "    ", "boss@example.com", false, "", ""},
      {"op@example.com", std::nullopt, std::nullopt, false, "", ""},
      {"", "pw", std::nullopt, false, "", ""},
      {std::nullopt, "pw", std::nullopt, false, "", ""},
      {"op@example.com", "\xff\xfe", std::nullopt, false, "", ""},
      // Only the space character is removed from the password.
      {"op@example.com", "ab\tcd", std::nullopt, true, "ab\tcd", "op@example.com"},
  };
  for (const auto& c : cases) {
    for (auto& n : kEmailEnv) env_unset(n);
    if (c.user) env_set("ZORV_GMAIL_USER", *c.user);
    if (c.password) env_set("ZORV_GMAIL_APP_PASSWORD", *c.password);
    if (c.to) env_set("ZORV_ALERT_TO", *c.to);
    auto s = email_settings();
    ASSERT_EQ(s.has_value(), c.present) << c.user.value_or("-") << c.password.value_or("-");
    if (!s) continue;
    EXPECT_EQ(s->user, *c.user);
    EXPECT_EQ(s->app_password, c.want_password);
    EXPECT_EQ(s->recipient, c.want_to);
  }
}

TEST(EmailMessage, AddressCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"op@example.com", true},
      {"first.last+zorv@mail.example.co.uk", true},
      {"o'brien@ex-ample.com", true},
      {"", false},
      {"op", false},
      {"op@localhost", false},
      {"@example.com", false},
      {"op@", false},
      {"a@b@example.com", false},
      {".op@example.com", false},
      {"op.@example.com", false},
      {"o..p@example.com", false},
      {"op@-example.com", false},
      {"op@example..com", false},
      {"op @example.com", false},
      {"op@example.com\r\nBcc: x@evil.example", false},
      {"Op <op@example.com>", false},
      {"op@exa_mple.com", false},
  };
  for (auto [address, want] : cases) EXPECT_EQ(is_valid_email_address(address), want) << address;
}

TEST(EmailMessage, SubjectLosesControlCharacters) {
  EXPECT_EQ(clean_email_subject("ZORV\r\nBcc: x@evil.example"), "ZORVBcc: x@evil.example");
  EXPECT_EQ(clean_email_subject("a\tb\x7f"
                                "c\xC2\x85"
                                "d"),
            "abcd");
  EXPECT_EQ(clean_email_subject("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(clean_email_subject("bad\xff"), "bad\xEF\xBF\xBD");
}

TEST(EmailMessage, BodyIsNormalised) {
  EXPECT_EQ(normalise_email_body("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(normalise_email_body("x\ty\x01z\x1b[0m"), "x\tyz[0m");
  EXPECT_EQ(normalise_email_body("\n\n"), "\r\n\r\n");
}

TEST(EmailMessage, BuildChecksBothAddresses) {
  EmailSettings ok{"op@example.com", "secretpw", "boss@example.com"};
  auto m = build_email_message("Sub\nject", "line1\nline2", ok);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from, "op@example.com");
  EXPECT_EQ(m->to, "boss@example.com");
  EXPECT_EQ(m->subject, "Subject");
  EXPECT_EQ(m->body, "line1\r\nline2");

  auto bad_user = build_email_message("s", "b", EmailSettings{"not an address", "secretpw", "x"});
  ASSERT_FALSE(bad_user);
  EXPECT_EQ(bad_user.error(), "ZORV_GMAIL_USER is not a valid e-mail address");
  auto bad_to = build_email_message(
      "s", "b", EmailSettings{"op@example.com", "secretpw", "boss@example.com\r\nBcc: e@x.io"});
  ASSERT_FALSE(bad_to);
  EXPECT_EQ(bad_to.error(), "the recipient in ZORV_ALERT_TO is not a valid e-mail address");
  EXPECT_EQ(bad_to.error().find("secretpw"), std::string::npos);
}

TEST(EmailMessage, WireText) {
  EmailMessage m{"op@example.com", "boss@example.com", "ZORV summary: 2 update(s)",
                 "WHAT HAPPENED\r\n"};
  const std::string text = email_message_text(m, email_date_text(1798000000));
  EXPECT_EQ(text,
            "From: op@example.com\r\nTo: boss@example.com\r\nSubject: ZORV summary: 2 update(s)\r\n"
            "Date: Wed, 23 Dec 2026 04:26:40 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                base64_encode("WHAT HAPPENED\r\n") + "\r\n");

  EmailMessage wide{"op@example.com", "op@example.com",
                    std::string(30, 'x') + "\xE2\x82\xAC" + std::string(30, 'y'),
                    std::string(200, 'b')};
  const std::string wtext = email_message_text(wide, "d");
  const size_t subj = wtext.find("Subject: =?UTF-8?B?");
  ASSERT_NE(subj, std::string::npos);
  // Two encoded words, folded; the euro sign is not split between them.
  const size_t end = wtext.find("\r\nDate:");
  const std::string value = wtext.substr(subj + 9, end - subj - 9);
  const size_t fold = value.find("\r\n ");
  ASSERT_NE(fold, std::string::npos);
  auto word = [](std::string_view w) {
    w.remove_prefix(10);
    w.remove_suffix(2);
    return base64_decode(w).value_or("?");
  };
  EXPECT_EQ(word(value.substr(0, fold)) + word(value.substr(fold + 3)), wide.subject);
  EXPECT_LE(value.substr(0, fold).size(), 75u);
  // Body lines stay at 76 characters.
  const size_t body = wtext.find("\r\n\r\n") + 4;
  EXPECT_EQ(wtext.substr(body).find("\r\n"), 76u);
}

TEST(EmailMessage, DateText) {
  EXPECT_EQ(email_date_text(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(email_date_text(1782914709), "Wed, 01 Jul 2026 14:05:09 +0000");
}

TEST(EmailSend, OffInThisBuild) {
  EmailSettings s{"op@example.com", "secretpw", "op@example.com"};
  auto sent = send_email("s", "b", s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "e-mail is off in a simulation build");
}

TEST(EmailSend, TaskWritesOneFailureLine) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  set_sim_clock_ms(1798000000000);
  auto settings = std::make_shared<const EmailSettings>(
      EmailSettings{"op@example.com", "secretpw", "op@example.com"});
  asio::io_context ctx;
  std::exception_ptr error;
  asio::co_spawn(ctx, send_email_task("ZORV summary: 1 update(s)", "WHAT HAPPENED\n", settings),
                 [&](std::exception_ptr e) { error = e; });
  ctx.run();
  set_sim_clock_ms(0);
  ASSERT_FALSE(error);
  auto log = read_file(dir.file("zorv_events.log"), zorv::kRecordFileMaxBytes);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "2026-12-23T04:26:40+00:00 e-mail FAILED: e-mail is off in a simulation build\n");
}

// ---- --test-email, black-box ---------------------------------------------------------------

TEST(EmailCommand, WithoutSettings) {
  test::TempDir dir;
  auto run = test::run_zorv({"--test-email"}, dir.path(), {{"ZORV_GMAIL_APP_PASSWORD", "  "}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "Set ZORV_GMAIL_USER and ZORV_GMAIL_APP_PASSWORD first (see the comments at the top "
            "of main).\n");
}

TEST(EmailCommand, WithSettingsFailsInThisBuild) {
  test::TempDir dir;
  auto run = test::run_zorv(
      {"--test-email"}, dir.path(),
      {{"ZORV_GMAIL_USER", "op@example.com"}, {"ZORV_GMAIL_APP_PASSWORD", "abcd efgh ijkl mnop"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Test e-mail FAILED: e-mail is off in a simulation build\n");
  EXPECT_EQ(run.out.find("abcd"), std::string::npos);
  EXPECT_EQ(run.err.find("abcd"), std::string::npos);
}

}  // namespace
}  // namespace zorv

#include "app/support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/hosts.hpp"
#include "platform/files.hpp"
#include "support/run_binary.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_text;
using test::write_text;

TEST(Support, UrlEncodeKeepsTheUnreservedSet) {
  EXPECT_EQ(url_encode(" · "), "%20%C2%B7%20");
  EXPECT_EQ(url_encode("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(url_encode("x\ny&z=1"), "x%0Ay%26z%3D1");
}

TEST(Support, RedactLineMasksWordByWord) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"wallet balance 0.00123 BTC", "wallet balance #.##### BTC"},
      {"BALANCE a1 left", "BALANCE a# left"},
      {"price 0.00123 moved", "price 0.00123 moved"},
      {"worker KRXab12C.rig1 up", "worker krx….rig1 up"},
      {"account krxAB12 paid", "account krx… paid"},
      {"the krx pool", "the krx pool"},
      {"two  blanks", "two  blanks"},
      {"link http://h/?k=secret&x=1", "link http://h/?k=…&x=1"},
      {"paid to bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq today", "paid to … today"},
      {"sent to 1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2.", "sent to …"},
      {"order 12345 placed", "order 12345 placed"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_line(c.line), c.want) << c.line;
}

TEST(Support, MailBodyIsCutBeforeByte1600) {
  const std::string ascii(1700, 'a');
  const std::string body = support_mail_body(ascii);
  EXPECT_EQ(body.size(), 1599u + 58u);
  EXPECT_EQ(body.substr(0, 1599), ascii.substr(0, 1599));
  EXPECT_TRUE(body.ends_with("\n... (full details in zorv_support.txt - please attach it)"));
  EXPECT_EQ(support_mail_body(std::string(1600, 'b')), std::string(1600, 'b'));
  // A two-byte character that ends at byte 1,600 is left out whole.
  const std::string wide = std::string(1598, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(support_mail_body(wide).substr(0, 1599), std::string(1598, 'a') + "\n");
}

class SupportFolder : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(SupportFolder, LastEventLinesNewestFirstCutAndMasked) {
  test::ScopedChdir cwd(dir_.path());
  std::string log;
  for (int i = 1; i <= 30; ++i) log += "line " + std::to_string(i) + "\r\n";
  log += std::string(500, 'x') + " balance 5\n";
  write_text("zorv_events.log", log);
  const auto lines = last_event_lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], std::string(160, 'x'));
  EXPECT_EQ(lines[1], "line 30");
  EXPECT_EQ(lines[11], "line 20");
  write_text("zorv_events.log", "\xff\n");
  EXPECT_TRUE(last_event_lines().empty());
}

TEST_F(SupportFolder, CommandWritesTheFileAndOpensTheMailLink) {
  const std::string bin = dir_.file("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string opener = bin + "/xdg-open";
  // Written aside and renamed, so the test never reads a half-written link.
  write_text(opener,
             "#!/bin/sh\nprintf '%s' \"$1\" > \"$HOME/link.tmp\" && mv \"$HOME/link.tmp\" "
             "\"$HOME/link.txt\"\n");
  ::chmod(opener.c_str(), 0755);
  write_text(dir_.file("zorv_KILLED.flag"), "daily loss cap at 2026-12-01\n");
  write_text(dir_.file("zorv_events.log"), "2026-12-01T00:00:00Z wallet balance 0.00123\n");
  auto r = test::run_zorv({"--support"}, dir_.path(), {{"PATH", bin + ":/usr/bin:/bin"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Support details written to zorv_support.txt\nYour e-mail app is opening a "
            "message to " +
                std::string(kSupportEmail) + " - add what you need and send it.\n");
  const std::string file = read_text(dir_.file("zorv_support.txt"));
  EXPECT_TRUE(
      file.starts_with("To: " + std::string(kSupportEmail) +
                       "\nSubject: URGENT · ZORV support · v1.10.2\n\nHi Dalvec Quillmont,"))
      << file;
  EXPECT_NE(file.find("ZORV Raduz 1.10.2 · linux x86_64\nMarkets: nicehash "), std::string::npos);
  EXPECT_NE(file.find("Kill switch: daily loss cap at 2026-12-01\n"), std::string::npos);
  EXPECT_NE(file.find("wallet balance #.#####"), std::string::npos);
  EXPECT_EQ(file.find("0.00123"), std::string::npos);
  for (int i = 0; i < 100 && !file_exists(dir_.file("link.txt")); ++i) ::usleep(20000);
  const std::string link = read_text(dir_.file("link.txt"));
  EXPECT_TRUE(
      link.starts_with("mailto:" + std::string(kSupportEmail) +
                       "?subject=URGENT%20%C2%B7%20ZORV%20support%20%C2%B7%20v1.10.2&body=Hi%20"))
      << link;
}

TEST_F(SupportFolder, WithoutAnOpenerTheFileIsNamed) {
  auto r = test::run_zorv({"--support"}, dir_.path(), {{"PATH", dir_.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Support details written to zorv_support.txt\nCouldn't open an e-mail app: "
            "send zorv_support.txt to " +
                std::string(kSupportEmail) + ".\n");
  const std::string file = read_text(dir_.file("zorv_support.txt"));
  EXPECT_NE(file.find("Subject: ZORV support · v1.10.2\n"), std::string::npos);
  EXPECT_NE(file.find("Kill switch: armed\n"), std::string::npos);
  EXPECT_NE(file.find("Last events (newest first):\n(none)\n"), std::string::npos);
}

}  // namespace
}  // namespace zorv

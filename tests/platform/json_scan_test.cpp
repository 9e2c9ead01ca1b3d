#include "platform/json_scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <random>

#include "platform/json.hpp"
#include "support/json_event_recorder.hpp"

namespace zorv {
namespace {

using Recorder = test::JsonEventRecorder;

// Scans text and, where the scan says it read it, checks nlohmann reads the same events with
// the same outcome; where the scan calls it not JSON, that nlohmann refuses it. Gives what the
// scan said.
JsonScan check_against_nlohmann(std::string_view text, size_t stop_at = SIZE_MAX) {
  Recorder scanned{.stop_at = stop_at};
  const JsonScan result = scan_plain_json(text, scanned);
  if (result == JsonScan::Unsure) return result;
  if (result == JsonScan::Invalid) {
    EXPECT_FALSE(Json::accept(text.begin(), text.end())) << text;
    return result;
  }
  Recorder parsed{.stop_at = stop_at};
  const bool ok = Json::sax_parse(text.begin(), text.end(), &parsed);
  EXPECT_EQ(ok, result == JsonScan::Done) << text;
  EXPECT_EQ(parsed.events, scanned.events) << text;
  return result;
}

TEST(PlainJsonScan, ReadsWhatNlohmannReadsAndLeavesTheRestToIt) {
  struct Case {
    std::string_view text;
    JsonScan expect;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"x y","e":[]},"f":{}})", JsonScan::Done},
      {" \t\r\n[ 1 , -2 , 3.5 , \"\" ] \n", JsonScan::Done},
      {"0", JsonScan::Done},
      {"-0", JsonScan::Done},    // an integer 0, not a double
      {"-0.0", JsonScan::Done},  // the double -0.0
      {"[1E5,1e+5,1e-5,2.50,0.1,1.7976931348623157e308,2.2250738585072014e-308]", JsonScan::Done},
      {"[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
       JsonScan::Done},  // past the integer ranges: doubles
      {"[99999999999999999999999999999999]", JsonScan::Done},
      {"\"\x7f~ !#\"", JsonScan::Done},
      {R"({"a":1,"a":2})", JsonScan::Done},  // both keys are events
      {"[[[[[]]]]]", JsonScan::Done},
      // Left to nlohmann.
      {"\xEF\xBB\xBF{}", JsonScan::Unsure},  // byte order mark
      {R"(["a\"b"])", JsonScan::Unsure},
      {R"(["\u00e9"])", JsonScan::Unsure},
      {"[\"\xC3\xA9\"]", JsonScan::Unsure},
      {"[\"\xC3\"]", JsonScan::Unsure},  // not UTF-8, but that is for nlohmann to say
      {"[1e400]", JsonScan::Unsure},
      {"[-1e400]", JsonScan::Unsure},
      {"[1e-400]", JsonScan::Unsure},
      {std::string_view("{}\0x", 4), JsonScan::Unsure},  // nlohmann stops at the NUL
      {R"(["\\"])", JsonScan::Unsure},  // the escaped backslash, then the closing quote
      {R"({"\u00e9":[1,{"b":"\"x\""}]})", JsonScan::Unsure},
      {"[\"\xC3\xA9\",1e400,{\"a\":[]}]", JsonScan::Unsure},
      // Not JSON, where all before the fault was plain: nlohmann refuses them too.
      {"", JsonScan::Invalid},
      {"   ", JsonScan::Invalid},
      {" \xEF\xBB\xBF{}", JsonScan::Invalid},  // a byte order mark only at the very start
      {"\"", JsonScan::Invalid},
      {"[\"a\tb\"]", JsonScan::Invalid},
      {"[\"\x01\"]", JsonScan::Invalid},
      {"[01]", JsonScan::Invalid},
      {"[1.]", JsonScan::Invalid},
      {"[.5]", JsonScan::Invalid},
      {"[1e]", JsonScan::Invalid},
      {"[1e+]", JsonScan::Invalid},
      {"[-]", JsonScan::Invalid},
      {"[+1]", JsonScan::Invalid},
      {"[1,]", JsonScan::Invalid},
      {R"({"a":1,})", JsonScan::Invalid},
      {R"({"a" 1})", JsonScan::Invalid},
      {R"({a:1})", JsonScan::Invalid},
      {"[1 2]", JsonScan::Invalid},
      {"[1}", JsonScan::Invalid},
      {R"({"a":1])", JsonScan::Invalid},
      {"[truex]", JsonScan::Invalid},
      {"[tru]", JsonScan::Invalid},
      {"[nul", JsonScan::Invalid},
      {"[NaN]", JsonScan::Invalid},
      {"{} {}", JsonScan::Invalid},
      {"[1]x", JsonScan::Invalid},
      {"[\"abc", JsonScan::Invalid},
      {"{\"a\":1", JsonScan::Invalid},
      {std::string_view("[1,\0 2]", 7), JsonScan::Invalid},
      {"/* c */ {}", JsonScan::Invalid},
      // Broken past something only nlohmann reads: it refuses them all the same.
      {R"(["a\"b",])", JsonScan::Invalid},
      {R"(["a\"])", JsonScan::Invalid},  // the quote is escaped: no closing one
      {R"(["\u00e9")", JsonScan::Invalid},
      {"{\"\xC3\xA9\" 1}", JsonScan::Invalid},
      {"[\"\xC3\xA9\"}", JsonScan::Invalid},
      {"[\"\xC3\xA9\",01]", JsonScan::Invalid},
      {"[\"\xC3\xA9\",\"\x01\"]", JsonScan::Invalid},
      {"[1e400,]", JsonScan::Invalid},
      {"[1e400] x", JsonScan::Invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_against_nlohmann(c.text), c.expect) << c.text;
    Recorder r;
    if (c.expect != JsonScan::Done) continue;
    // A handler that stops at any event stops both readers there.
    ASSERT_EQ(scan_plain_json(c.text, r), JsonScan::Done);
    for (size_t stop = 0; stop < r.events.size(); ++stop)
      EXPECT_EQ(check_against_nlohmann(c.text, stop), JsonScan::Stopped) << c.text << " @" << stop;
  }
}

// Random documents and random damage to them: wherever the scan claims a text, nlohmann agrees
// event for event, and refuses every text the scan calls not JSON; numbers are written in every
// way JSON allows.
TEST(PlainJsonScan, RandomTextsAgreeWithNlohmann) {
  std::mt19937_64 rng(20261227);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto number = [&] {
    char buf[64];
    switch (pick(6)) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng()));
      case 1:
        return std::to_string(rng());
      case 2:
        std::snprintf(buf, sizeof buf, "%.17g", std::bit_cast<double>(rng()));
        return std::string(buf);
      case 3:
        std::snprintf(buf, sizeof buf, "%.*e", pick(20),
                      std::uniform_real_distribution<>(-1e6, 1e6)(rng));
        return std::string(buf);
      case 4:
        std::snprintf(buf, sizeof buf, "%.*f", pick(12),
                      std::uniform_real_distribution<>(-1e3, 1e3)(rng));
        return std::string(buf);
      default: {
        std::string s = pick(2) ? "-" : "";
        const int digits = 1 + pick(30);
        for (int i = 0; i < digits; ++i) s += static_cast<char>('0' + pick(10));
        if (pick(2)) s += "." + std::to_string(rng() % 1000);
        if (pick(3) == 0)
          s += (pick(2) ? "E" : "e") + std::string(pick(2) ? "-" : "+") + std::to_string(pick(330));
        return s;
      }
    }
  };
  const std::string spaces[] = {"", " ", "\n", "\t ", "\r\n"};
  auto space = [&] { return spaces[static_cast<size_t>(pick(5))]; };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = depth > 4 ? pick(4) : pick(6);
    switch (kind) {
      case 0:
        return number();
      case 1:
        return std::string(pick(3) == 0 ? "null" : pick(2) ? "true" : "false");
      case 2:
      case 3: {
        // Printable ASCII and DEL, without the quote and the backslash.
        std::string s = "\"";
        const int n = pick(8);
        for (int i = 0; i < n; ++i) {
          const char ch = static_cast<char>(' ' + pick(96));
          s += ch == '"' || ch == '\\' ? 'q' : ch;
        }
        return s + "\"";
      }
      case 4: {
        std::string s = "[" + space();
        const int n = pick(5);
        for (int i = 0; i < n; ++i) s += (i ? "," + space() : "") + value(depth + 1) + space();
        return s + "]";
      }
      default: {
        std::string s = "{" + space();
        const int n = pick(5);
        for (int i = 0; i < n; ++i)
          s += (i ? "," + space() : "") + "\"k" + std::to_string(pick(4)) + "\"" + space() + ":" +
               space() + value(depth + 1) + space();
        return s + "}";
      }
    }
  };
  const std::string damage = "{}[],:\"\\-+.eE0123456789 tfnx\x80\x01";
  int done = 0, unsure = 0, invalid = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = space() + value(0) + space();
    if (round % 2 == 1) {
      const int edits = 1 + pick(3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = static_cast<size_t>(pick(static_cast<int>(text.size())));
        const char ch = damage[static_cast<size_t>(pick(static_cast<int>(damage.size())))];
        switch (pick(3)) {
          case 0:
            text[at] = ch;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), ch);
            break;
          default:
            text.erase(at, 1);
        }
      }
    }
    const JsonScan r = check_against_nlohmann(text);
    (r == JsonScan::Unsure ? unsure : r == JsonScan::Invalid ? invalid : done)++;
    if (r == JsonScan::Done && pick(4) == 0) {
      Recorder all;
      scan_plain_json(text, all);
      if (!all.events.empty())
        check_against_nlohmann(text,
                               static_cast<size_t>(pick(static_cast<int>(all.events.size()))));
    }
  }
  // Every outcome of the scan was met many times (a damaged text is mostly not JSON; only a
  // damage inside a text, a backslash or a byte past ASCII, leaves it to nlohmann).
  EXPECT_GT(done, 1500);
  EXPECT_GT(invalid, 1000);
  EXPECT_GT(unsure, 20);
}

}  // namespace
}  // namespace zorv

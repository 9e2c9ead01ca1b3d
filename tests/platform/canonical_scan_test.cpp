#include "platform/canonical_scan.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"

namespace zorv {
namespace {

// What a verifier that parses the line would hash: the canonical text without "hash".
std::string parsed_body(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object()) return "<not an object>";
  parsed->erase("hash");
  return canonical_json_text(*parsed);
}

std::string scanned_body(std::string_view line, const CanonicalRecordScan& scan) {
  return std::string(line.substr(0, scan.cut_begin)) + std::string(line.substr(scan.cut_end));
}

const std::string kHash(64, 'a');
const std::string kPrev(64, '0');

std::string record(std::string_view middle) {
  return "{" + std::string(middle) + "\"hash\":\"" + kHash + "\",\"prev_hash\":\"" + kPrev +
         "\",\"seq\":1}";
}

TEST(CanonicalScan, CanonicalLinesAreTakenAsTheyStand) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"plain", record("\"event_type\":\"START\",")},
      {"hash first", "{\"hash\":\"" + kHash + "\",\"prev_hash\":\"" + kPrev + "\",\"seq\":7}"},
      {"escapes", record(R"("detail":"caf\u00e9 \ud83d\ude00 \"q\" \\ \t\n",)")},
      {"controls", record(R"("d":"\u0000\u001f\u007f\u000b",)")},
      {"nested", record(R"("f":{"a":[1,-2,true,false,null,{}],"b":[]},)")},
      {"largest integers", record(R"("a":18446744073709551615,"b":-9223372036854775808,)")},
      {"double as text", record(R"("cost":"0.5",)")},
      {"long texts",
       record(R"("a":"abcdefghijklmnopqrstuvwxyz0123456789 ~\"q\" abcdefghijklmnop\\",)"
              R"("b":"0123456789abcdef\n0123456789abcdef",)")},
  };
  for (const Case& c : cases) {
    const auto scan = scan_canonical_record(c.line);
    ASSERT_TRUE(scan) << c.name;
    EXPECT_EQ(scanned_body(c.line, *scan), parsed_body(c.line)) << c.name;
    EXPECT_EQ(scan->hash, kHash) << c.name;
    EXPECT_EQ(scan->prev_hash, kPrev) << c.name;
  }
}

TEST(CanonicalScan, AnythingAReaderWouldWriteDifferentlyIsLeftToTheReader) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"blank inside", "{\"event_type\": \"X\"," + record("").substr(1)},
      {"keys out of order", record("\"zz\":1,\"event_type\":\"X\",")},
      {"prev_hash before hash", "{\"prev_hash\":\"" + kPrev + "\",\"hash\":\"" + kHash + "\"}"},
      {"duplicate key", record("\"a\":1,\"a\":2,")},
      {"bare double", record("\"event_type\":\"X\",\"p\":0.5,")},
      {"exponent", record("\"event_type\":\"X\",\"p\":1e5,")},
      {"minus zero", record("\"event_type\":\"X\",\"p\":-0,")},
      {"leading zero", record("\"event_type\":\"X\",\"p\":01,")},
      {"too large", record("\"event_type\":\"X\",\"p\":18446744073709551616,")},
      {"too small", record("\"event_type\":\"X\",\"p\":-9223372036854775809,")},
      {"escaped solidus", record(R"("event_type":"a\/b",)")},
      {"upper-case hex", record(R"("event_type":"\u00E9",)")},
      {"escaped letter", record(R"("event_type":"\u0041",)")},
      {"u form of a short escape", record(R"("event_type":"\u000a",)")},
      {"lone high surrogate", record(R"("event_type":"\ud83d",)")},
      {"lone low surrogate", record(R"("event_type":"\ude00",)")},
      {"raw UTF-8", record("\"event_type\":\"caf\xc3\xa9\",")},
      {"raw tab", record("\"event_type\":\"a\tb\",")},
      {"escaped key", record(R"("\u00e9":1,)")},
      {"hash not a text", "{\"hash\":5,\"prev_hash\":\"" + kPrev + "\"}"},
      {"hash escaped", "{\"hash\":\"a\\\"\",\"prev_hash\":\"" + kPrev + "\"}"},
      {"no prev_hash", "{\"hash\":\"" + kHash + "\"}"},
      {"trailing bytes", record("") + " "},
      {"not an object", "[1]"},
      {"truncated", record("").substr(0, 40)},
  };
  for (const Case& c : cases) {
    const auto scan = scan_canonical_record(c.line);
    EXPECT_FALSE(scan) << c.name;
  }
}

TEST(CanonicalScan, AByteAReaderWouldEscapeIsFoundWhereverItStandsInALongText) {
  const std::string text(40, 'x');
  ASSERT_TRUE(scan_canonical_record(record("\"detail\":\"" + text + "\",")));
  for (const char odd : {'\x01', '\x1f', '\x7f', '\x80', '\xff', '"', '\\'}) {
    for (size_t at = 0; at < text.size(); ++at) {
      std::string t = text;
      t[at] = odd;
      EXPECT_FALSE(scan_canonical_record(record("\"detail\":\"" + t + "\",")))
          << "byte " << static_cast<int>(static_cast<unsigned char>(odd)) << " at " << at;
    }
  }
}

// A line the scan takes is the reader's canonical text of it, and the scan reads what the reader
// reads.
void expect_taken_only_as_a_reader_would(const std::string& line, const std::string& what) {
  const auto scan = scan_canonical_record(line);
  if (!scan) return;
  auto parsed = parse_json(line);
  ASSERT_TRUE(parsed && parsed->is_object()) << what << ": " << line;
  EXPECT_EQ(canonical_json_text(*parsed), line) << what;
  EXPECT_EQ(scan->hash, json_text(*parsed, "hash").value_or("<none>")) << what;
  EXPECT_EQ(scan->prev_hash, json_text(*parsed, "prev_hash").value_or("<none>")) << what;
  const Json* seq = json_get(*parsed, "seq");
  EXPECT_EQ(scan->seq,
            seq && seq->is_number_unsigned() ? std::optional(seq->get<uint64_t>()) : std::nullopt)
      << what;
  EXPECT_EQ(scanned_body(line, *scan), parsed_body(line)) << what;
}

TEST(CanonicalScan, EveryByteOfAFlatRecordChangedOrDroppedIsJudgedAsAReaderWould) {
  // Long enough for the quotes to be indexed across several 64-byte blocks, with a value of
  // every kind a flat record holds.
  const std::vector<std::string> lines = {
      record(R"("a":true,"b":false,"c":null,"d":-12,"e":0,"event_type":"ORDER_PRICE",)"
             R"("f":"a1b2c3d4-0000-0000-0000-000000000000","g":"",)"),
      "{\"hash\":\"" + kHash + "\",\"n\":123456789012345678,\"prev_hash\":\"" + kPrev +
          "\",\"seq\":18446744073709551615,\"z\":-123456789012345678}",
      record(R"("big":12345678901234567890,"dip":-9223372036854775808,"e":"\u00e9",)"),
      record(R"("f":{"hash":"x","seq":1},"g":[1,"two",[]],)"),
      // Escapes in the texts of a flat record, some across a block's end, beside a quote or a
      // backslash that is itself escaped.
      record(R"("b":"a\"b\\c\u00e9 \ud83d\ude00\n\\","c":"\\\"","d":"x\u001f\t",)"
             R"("e":"0123456789012345678901234567890123456789\"\\",)"),
  };
  const std::string replacements = "\"\\,:{}[]0-1.eE ta\x7f\x80\x1f";
  for (const std::string& base : lines) {
    ASSERT_TRUE(scan_canonical_record(base)) << base;
    expect_taken_only_as_a_reader_would(base, "as written");
    for (size_t at = 0; at < base.size(); ++at) {
      std::string dropped = base;
      dropped.erase(at, 1);
      expect_taken_only_as_a_reader_would(dropped, "byte " + std::to_string(at) + " dropped");
      for (const char c : replacements) {
        if (base[at] == c) continue;
        std::string changed = base;
        changed[at] = c;
        expect_taken_only_as_a_reader_would(changed, "byte " + std::to_string(at) + " changed");
      }
    }
  }
}

// The scanner that keeps the last record's members answers as the one-shot scan, field by field
// and at the same bytes of the line.
void expect_same_as_one_shot(CanonicalRecordScanner& scanner, const std::string& line,
                             const std::string& what) {
  const auto kept = scanner.scan(line);
  const auto once = scan_canonical_record(line);
  ASSERT_EQ(kept.has_value(), once.has_value()) << what << ": " << line;
  if (!once) return;
  EXPECT_EQ(kept->hash.data(), once->hash.data()) << what;
  EXPECT_EQ(kept->hash.size(), once->hash.size()) << what;
  EXPECT_EQ(kept->prev_hash.data(), once->prev_hash.data()) << what;
  EXPECT_EQ(kept->prev_hash.size(), once->prev_hash.size()) << what;
  EXPECT_EQ(kept->seq, once->seq) << what;
  EXPECT_EQ(kept->cut_begin, once->cut_begin) << what;
  EXPECT_EQ(kept->cut_end, once->cut_end) << what;
}

TEST(CanonicalScan, AScannerKeepingTheLastMembersAnswersAsTheOneShotScan) {
  // Each line is read after the one it was made from, so its members are the ones kept: every
  // byte changed, dropped or added, and every cut of the line, against the one-shot answer.
  const std::vector<std::string> lines = {
      "{\"event_type\":\"ORDER_PRICE\",\"hash\":\"" + kHash +
          "\",\"id\":\"a1b2c3d4-0000-0000-0000-000000000000\",\"message\":\"price moved\","
          "\"prev_hash\":\"" +
          kPrev +
          "\",\"price\":\"0.4512001\",\"seq\":12,"
          "\"ts\":\"2026-01-01T00:00:00+00:00\"}",
      record(R"("a":true,"b":false,"c":null,"d":-12,"e":0,"event_type":"ORDER_PRICE","g":"",)"),
      "{\"hash\":\"" + kHash + "\",\"n\":123456789012345678,\"prev_hash\":\"" + kPrev +
          "\",\"seq\":\"7\",\"z\":-123456789012345678}",
      "{\"a\":1,\"prev_hash\":\"" + kPrev + "\",\"seq\":-3,\"zz\":\"" + kHash + "\",\"hash\":\"" +
          kHash + "\"}",
      "{\"prev_hash\":\"" + kPrev + "\",\"hash\":\"" + kHash + "\"}",
      record(R"("a":"x\"y\\","event_type":"EVENT","f":"caf\u00e9 \\\" \n",)"),
  };
  const std::string bytes = "\"\\,:{}[]09-1.eE tafnulrs\x7f\x80";
  ASSERT_TRUE(scan_canonical_record(lines.back())) << lines.back();  // escapes in its texts
  for (const std::string& base : lines) {
    CanonicalRecordScanner scanner;
    expect_same_as_one_shot(scanner, base, "as written");
    expect_same_as_one_shot(scanner, base, "read again");
    const auto after_base = [&](const std::string& line, const std::string& what) {
      expect_same_as_one_shot(scanner, base, what + ", the line it came from");
      expect_same_as_one_shot(scanner, line, what);
    };
    for (size_t at = 0; at <= base.size(); ++at) {
      after_base(base.substr(0, at), "cut at " + std::to_string(at));
      for (const char c : bytes) {
        std::string added = base;
        added.insert(at, 1, c);
        after_base(added, std::string("byte ") + c + " added at " + std::to_string(at));
      }
      if (at == base.size()) break;
      std::string dropped = base;
      dropped.erase(at, 1);
      after_base(dropped, "byte " + std::to_string(at) + " dropped");
      for (const char c : bytes) {
        if (base[at] == c) continue;
        std::string changed = base;
        changed[at] = c;
        after_base(changed, "byte " + std::to_string(at) + " changed to " + c);
      }
    }
  }
  // Records of other members in turn: each is taken, and the next is judged on its own.
  CanonicalRecordScanner scanner;
  for (int round = 0; round < 3; ++round)
    for (const std::string& line : lines) expect_same_as_one_shot(scanner, line, "in turn");
}

// Records of more shapes than the scanner keeps, in turn and in a shuffled order, each also
// changed a little: every answer is the one-shot scan's.
TEST(CanonicalScan, AScannerKeepingManyShapesAnswersAsTheOneShotScan) {
  std::vector<std::string> lines;
  for (int k = 0; k < 48; ++k) {
    std::string middle;
    for (int m = 0; m <= k % 7; ++m)
      middle += "\"a" + std::to_string(k) + "_" + std::to_string(m) + "\":" +
                (m % 3 == 0   ? std::string("\"t\\\"") + std::to_string(k) + "\""
                 : m % 3 == 1 ? std::to_string(k * 100 + m)
                              : std::string(k % 2 ? "true" : "null")) +
                ",";
    lines.push_back(record(middle));
    ASSERT_TRUE(scan_canonical_record(lines.back())) << lines.back();
  }
  uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  CanonicalRecordScanner scanner;
  for (int round = 0; round < 3; ++round)
    for (const std::string& line : lines) expect_same_as_one_shot(scanner, line, "in turn");
  for (int i = 0; i < 4000; ++i) {
    std::string line = lines[next() % lines.size()];
    if (i % 3 == 0) line[next() % line.size()] = "\"\\,:0a}"[next() % 7];
    expect_same_as_one_shot(scanner, line, "shuffled " + std::to_string(i));
  }
}

// A record cut right after a comma, where the line fills whole 64-byte blocks of the quote index:
// the index's stop bit then stands where the next key would start, and is no quote.
TEST(CanonicalScan, ALineCutAfterACommaAtABlocksEndIsNoRecord) {
  for (const size_t length : {16u, 32u, 48u, 64u, 128u, 192u, 256u}) {
    const std::string line = "{\"a\":\"" + std::string(length - 8, 'x') + "\",";
    ASSERT_EQ(line.size(), length);
    EXPECT_FALSE(scan_canonical_record(line)) << length;
    CanonicalRecordScanner scanner;
    EXPECT_TRUE(scanner.scan(record("")));  // a kept shape first
    EXPECT_FALSE(scanner.scan(line)) << length;
  }
}

TEST(CanonicalScan, SeqIsReadOnlyWhenAWholeNumber) {
  EXPECT_EQ(scan_canonical_record(record(""))->seq, std::optional<uint64_t>(1));
  const std::string text_seq =
      "{\"hash\":\"" + kHash + "\",\"prev_hash\":\"" + kPrev + "\",\"seq\":\"1\"}";
  ASSERT_TRUE(scan_canonical_record(text_seq));
  EXPECT_FALSE(scan_canonical_record(text_seq)->seq);
  const std::string negative =
      "{\"hash\":\"" + kHash + "\",\"prev_hash\":\"" + kPrev + "\",\"seq\":-1}";
  ASSERT_TRUE(scan_canonical_record(negative));
  EXPECT_FALSE(scan_canonical_record(negative)->seq);
}

}  // namespace
}  // namespace zorv

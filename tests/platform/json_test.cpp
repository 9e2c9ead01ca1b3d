#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_syntax.hpp"

namespace zorv {
namespace {

TEST(JsonDoubleText, DecimalForms) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {5.0, "5.0"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {1e-5, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.45125, "0.45125"},
      {-123456789.0, "-123456789.0"},
      {999999999999999.0, "999999999999999.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9007199254740994.0, "9007199254740994.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(double_text(value), text) << value;
}

TEST(JsonCanonical, ScalarsArraysObjectsAndKeyOrder) {
  Json obj = Json::object();
  obj["a"] = 1;
  obj["B"] = 2;
  obj["_"] = 3;
  EXPECT_EQ(canonical_json_text(obj), R"({"B":2,"_":3,"a":1})");
  EXPECT_EQ(canonical_json_text(Json::object()), "{}");
  EXPECT_EQ(canonical_json_text(Json::array()), "[]");
  EXPECT_EQ(canonical_json_text(Json(1.0)), R"("1.0")");
  EXPECT_EQ(canonical_json_text(Json(1e16)), R"("1e+16")");
  EXPECT_EQ(canonical_json_text(Json(std::numeric_limits<uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(canonical_json_text(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  Json nested = {{"z", {{"b", nullptr}, {"a", true}}}, {"k", Json::array({1, 0.5, "x"})}};
  EXPECT_EQ(canonical_json_text(nested), R"({"k":[1,"0.5","x"],"z":{"a":true,"b":null}})");
}

TEST(JsonCanonical, StringEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xC3\xA9", R"("\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"\x7F", R"("\u007f")"},
      {"/", R"("/")"},
      {"\t", R"("\t")"},
      {"\x0B", R"("\u000b")"},
      {"\"\\\b\f\n\r", R"("\"\\\b\f\n\r")"},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    canonical_json_string(in, s);
    EXPECT_EQ(s, out) << in;
  }
}

TEST(JsonCanonical, ReadBackGivesTheSameText) {
  Json rec = {{"price", 0.5}, {"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"n", -3}};
  const std::string text = canonical_json_text(rec);
  auto back = parse_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(canonical_json_text(*back), text);
}

TEST(JsonWriter, CompactSortedWithBareDoubles) {
  Json obj = {{"b", 1.0}, {"a", "line\nbreak"}, {"c", Json::array({1e16, -1})}, {"u", "\xC3\xA9"}};
  EXPECT_EQ(write_json(obj),
            "{\"a\":\"line\\nbreak\",\"b\":1.0,\"c\":[1e+16,-1],\"u\":\"\xC3\xA9\"}");
  // Invalid UTF-8 never makes an unreadable document.
  auto back = parse_json(write_json(Json("bad\xFF")));
  ASSERT_TRUE(back);
}

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;  // the text between the quotes
};

TEST(JsonWriter, EveryByteOutsideAValidCharacterBecomesTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<LossyCase> cases = {
      {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"lone lead of a three-byte form", "a\xEFz", "a" + fffd + "z"},
      {"lead 0xEF at the end", "a\xEF", "a" + fffd},
      {"0xEF 0xBF cut short", "a\xEF\xBFz", "a" + fffd + fffd + "z"},
      {"two-byte lead at the end", "a\xC3", "a" + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate half", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"0xFF", "\xFF", fffd},
      {"the replacement character itself stays", fffd, fffd},
      {"valid text stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string text = write_json(Json(c.in));
    EXPECT_EQ(text, "\"" + c.out + "\"") << c.name;
    EXPECT_TRUE(parse_json(text)) << c.name;
    // Keys go through the same writer, and so does the indented form.
    Json object = Json::object();
    object[c.in] = c.in;
    EXPECT_EQ(write_json(object), "{\"" + c.out + "\":\"" + c.out + "\"}") << c.name;
    EXPECT_EQ(pretty_json(object), "{\n  \"" + c.out + "\": \"" + c.out + "\"\n}") << c.name;
  }
}

TEST(JsonReader, AKeyTwiceInOneObjectIsNotTaken) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> twice;  // none: the text is read
  };
  const std::vector<Case> cases = {
      {"top level", R"({"a":1,"b":2,"a":3})", "a"},
      {"nested", R"({"x":{"k":1,"k":1}})", "k"},
      {"inside an array", R"([1,{"k":true,"j":0,"k":false}])", "k"},
      {"written with an escape", R"({"ab":1,"a\u0062":2})", "ab"},
      {"the empty key", R"({"":1,"":2})", ""},
      {"the first found is named", R"({"b":1,"b":2,"a":1,"a":2})", "b"},
      {"same key in sibling objects", R"({"p":{"k":1},"q":{"k":2},"k":3})", std::nullopt},
      {"same key at each level", R"({"k":{"k":{"k":1}}})", std::nullopt},
      {"keys differing in case", R"({"k":1,"K":2})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string> twice;
    const auto parsed = parse_json_unique_keys(c.text, &twice);
    EXPECT_EQ(parsed.has_value(), !c.twice.has_value()) << c.name;
    EXPECT_EQ(twice, c.twice) << c.name;
    EXPECT_TRUE(parse_json(c.text)) << c.name;  // the plain reader takes them all
    if (parsed) EXPECT_EQ(*parsed, *parse_json(c.text)) << c.name;
  }
  EXPECT_FALSE(parse_json_unique_keys("{"));
  EXPECT_FALSE(parse_json_unique_keys(std::string(129, '[') + std::string(129, ']')));
}

TEST(JsonReader, ARawNulByteIsNotTaken) {
  // nlohmann ends its input at a raw NUL and takes what came before it.
  const std::string nul(1, '\0');
  const std::string cases[] = {
      R"({"ts":3})" + nul + "anything", R"({"ts":3})" + nul, "[1]" + nul + "]",        "3" + nul,
      R"({"ts":3} )" + nul + " ",       nul + "{}",          R"(["a)" + nul + R"("])",
  };
  for (const std::string& text : cases) {
    const std::string name = text.substr(0, text.find('\0'));
    EXPECT_FALSE(parse_json(text)) << name;
    EXPECT_FALSE(parse_json_unique_keys(text)) << name;
    EXPECT_EQ(json_syntax_error(text), "a raw NUL byte") << name;
  }
  EXPECT_TRUE(parse_json(R"(["\u0000"])"));  // the escaped NUL is a character like any other
  EXPECT_EQ(json_syntax_error(R"({"ts":3})"), "");
}

// A text the reader makes an object of may be one, however it begins and ends; of the others,
// only those that start with "{" and end with "}" may be.
TEST(JsonReader, EveryTextReadAsAnObjectMayBeOne) {
  const struct {
    std::string_view text;
    bool may_be;
  } cases[] = {
      {R"({"ts":5,"server":7})", true},
      {"{}", true},
      {" \t{\"ts\":5} \t", true},
      {"\xEF\xBB\xBF{\"ts\":5}", true},
      {"\xEF\xBB\xBF \t{}", true},
      {"\n\r{}\r\n", true},
      {"{\"a\":}", true},
      {"{} {}", true},
      {"{{}", true},
      {"{}}", true},
      {"\xEF\xBB{}", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {" \xEF\xBB\xBF{}", false},
      {"{\"ts\":5}\f", false},
      {"\v{}", false},
      {"\xC2\xA0{}", false},
      {"{", false},
      {"}", false},
      {"[{}]", false},
      {R"("{}")", false},
      {"x{}", false},
      {"{}x", false},
      {R"({"ts":1} // note)", false},
      {"", false},
      {" ", false},
      {"\xEF\xBB\xBF", false},
  };
  for (const auto& c : cases) {
    const std::optional<Json> doc = parse_json(c.text);
    EXPECT_EQ(json_may_be_object(c.text), c.may_be) << c.text;
    if (doc && doc->is_object()) EXPECT_TRUE(c.may_be) << c.text;
  }
}

TEST(JsonReader, RejectsWithoutThrowingAndKeepsNumberKinds) {
  EXPECT_FALSE(parse_json("{"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_json(std::string(129, '[') + std::string(129, ']')));
  EXPECT_TRUE(parse_json("\"" + std::string(500, '[') + "\""));  // brackets inside a text
  std::string wide = "[";                                        // many brackets, none deep
  for (int i = 0; i < 200; ++i) wide += "[],{},";
  EXPECT_TRUE(parse_json(wide + "[]]"));
  EXPECT_FALSE(parse_json(std::string(100, '[') + std::string(29, '{') + std::string(29, '}') +
                          std::string(100, ']')));
  auto v = parse_json(R"({"u":5,"i":-5,"f":5.0})");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ(canonical_json_text(*v), R"({"f":"5.0","i":-5,"u":5})");
  EXPECT_EQ(json_int(*v, "u"), 5);
  EXPECT_EQ(json_int(*v, "f"), std::nullopt);
  EXPECT_EQ(json_text(*v, "u"), std::nullopt);
}

TEST(JsonTextWriterTest, SameTextAsTheTreeWriter) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json tree;
    std::function<void(JsonTextWriter&)> write;
  };
  const std::vector<Case> cases = {
      {"null", nullptr, [](JsonTextWriter& w) { w.value(nullptr); }},
      {"false", false, [](JsonTextWriter& w) { w.value(false); }},
      {"signed", int64_t{-42}, [](JsonTextWriter& w) { w.value(int64_t{-42}); }},
      {"unsigned", UINT64_MAX, [](JsonTextWriter& w) { w.value(UINT64_MAX); }},
      {"small unsigned", uint32_t{7}, [](JsonTextWriter& w) { w.value(uint32_t{7}); }},
      {"whole double", 206000.0, [](JsonTextWriter& w) { w.value(206000.0); }},
      {"negative zero", -0.0, [](JsonTextWriter& w) { w.value(-0.0); }},
      {"tiny", 1.5e-7, [](JsonTextWriter& w) { w.value(1.5e-7); }},
      {"huge", 1e300, [](JsonTextWriter& w) { w.value(1e300); }},
      {"not a number", nullptr, [=](JsonTextWriter& w) { w.value(nan); }},
      {"infinite", nullptr, [=](JsonTextWriter& w) { w.value(-inf); }},
      {"none", nullptr, [](JsonTextWriter& w) { w.value(std::optional<double>()); }},
      {"some", 0.25, [](JsonTextWriter& w) { w.value(std::optional<double>(0.25)); }},
      {"odd text", "q\"b\\t\tc\x01d\x7f\xff\xC3\xBC\xF0\x9F\x98\x80",
       [](JsonTextWriter& w) { w.value("q\"b\\t\tc\x01d\x7f\xff\xC3\xBC\xF0\x9F\x98\x80"); }},
      {"empty containers", Json{{"a", Json::array()}, {"b", Json::object()}},
       [](JsonTextWriter& w) {
         w.begin_object();
         w.key("a").begin_array();
         w.end_array();
         w.key("b").begin_object();
         w.end_object();
         w.end_object();
       }},
      {"nested",
       Json{{"a", Json::array({1, Json::array({2.5, nullptr}), Json{{"x", "y"}}})},
            {"b", Json{{"c", true}}}},
       [](JsonTextWriter& w) {
         w.begin_object();
         w.key("a").begin_array();
         w.value(1);
         w.begin_array();
         w.value(2.5);
         w.value(nullptr);
         w.end_array();
         w.begin_object();
         w.member("x", "y");
         w.end_object();
         w.end_array();
         w.key("b").begin_object();
         w.member("c", true);
         w.end_object();
         w.end_object();
       }},
      {"a tree inside", Json{{"k", Json{{"z", 1}, {"a", 2.0}}}, {"l", std::string("s")}},
       [](JsonTextWriter& w) {
         w.begin_object();
         w.member("k", Json{{"z", 1}, {"a", 2.0}});
         w.member("l", std::string("s"));
         w.end_object();
       }},
      {"every kind after a comma",
       Json::array({"plain", "q\"", int64_t{-1}, uint64_t{2}, 0.5, -0.0, nullptr, true,
                    std::string(100, 'x'), std::string(61, 'y') + "\n", ""}),
       [](JsonTextWriter& w) {
         w.begin_array();
         for (const char* t : {"plain", "q\""}) w.value(t);
         w.value(int64_t{-1});
         w.value(uint64_t{2});
         w.value(0.5);
         w.value(-0.0);
         w.value(nullptr);
         w.value(true);
         w.value(std::string(100, 'x'));
         w.value(std::string(61, 'y') + "\n");
         w.value("");
         w.end_array();
       }},
      {"keys plain, odd, long and empty",
       Json{{"", 1},
            {"a\"b", 2},
            {"c\x01", 3},
            {std::string(60, 'k'), 4},
            {std::string(61, 'l'), 5},
            {"m\xC3\xBC", 6}},
       [](JsonTextWriter& w) {
         w.begin_object();
         w.member("", 1);
         w.member("a\"b", 2);
         w.member("c\x01", 3);
         w.member(std::string(60, 'k'), 4);
         w.member(std::string(61, 'l'), 5);
         w.member("m\xC3\xBC", 6);
         w.end_object();
       }},
  };
  for (const Case& c : cases) {
    std::string text;
    JsonTextWriter w(text);
    c.write(w);
    EXPECT_EQ(text, write_json(c.tree)) << c.name;
    EXPECT_EQ(json_of(c.write), parse_json(write_json(c.tree))) << c.name;
  }
}

}  // namespace
}  // namespace zorv

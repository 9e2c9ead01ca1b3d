// clean_text gives the same text as it did, for printable ASCII and for controls, broken UTF-8
// and the C1 range mixed in: a few texts written out, and for many random ones a digest of what
// each hundred gives, taken once from clean_text as it stood.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "present/screen_text.hpp"
#include "support/output_digest.hpp"

namespace zorv {
namespace {

// The digest of what each hundred random texts give, in turn.
constexpr std::string_view kHundredDigests[] = {
    "72b5091a2e5f5748", "0e3e5aaa04f92641", "93ed7216b0e153d4", "650c40c23460d7be",
    "1d852851f2187870", "bce44b0424a0a98d", "fbfd64f37f3f0339", "3de9f4f7e0261458",
    "ae5c26a2a9660a94", "3ef2a076d1dad406", "4a248aafe44287c2", "03a2c14555725620",
    "99a0df364cbad586", "14811efaafa7638f", "39fd3450a11867ee", "8eb44c134ab1396c",
    "88f3b5bf1075e4b6", "9a74f7c56b69e791", "97f738a7ac69b692", "97b8a6a9fb17d442",
    "3dd144bfc274346f", "5de62f4f9a4b0cea", "f0478b6bedf0440f", "6bba52baf8d82a27",
    "d475cd83e56f4473", "0f32b3e62f262853", "c719c397d64c41d1", "3c4c52d4ce440c3a",
    "46cf70ee77e5a76a", "51aa6fce5bd43a5d", "5157b9fd48534201", "a63eb65b435bbdba",
    "8e3c683ede0a149d", "7d98209b1e8e1c97", "6e81c546730a4858", "2ea9364d0c0495d0",
    "6a79fdce15c3c140", "9559933bb5925f21", "f656bdbf5f5c8f63", "f2ba011ad8b67368",
    "291cf5cf2f38bd4c", "79c36c264f601a22", "990b543634926ed6", "621c780b1e199ba2",
    "03338ea6851f1d43", "a1cd7cf9ec28ae05", "e93e71a78583464f", "0214a5b4e10825bf",
    "c464ec8592f58779", "234d069722bd2f91", "7b9b76fbee48a09d", "ff8c823461d02ff8",
    "7f53ad3eb88c603a", "f6d38e0c0cdd1e3b", "bad3089bd311e725", "240af1e15e80016f",
    "04aa3a5c32e26093", "5cef50590e8af45e", "cfa6db5fa6f4aa4b", "c16f9bd40232234c",
    "f849e46819a158f2", "9295c2a8cbc9677e", "6ad06305de961571", "0961d1d630fd6081",
    "80ab2099c90146bc", "f2af242051cac29a", "46ce4cccdfafd8a7", "569eac29bea762d2",
    "3e899f150f3eb852", "b9a830f5bf0b7c52", "62afdb65acc5042f", "2edfe564fe71e656",
    "30bfb9ebf0aabf24", "d82290800b724980", "576a4bc3e4098d17", "c9cf711496fd434d",
    "c2f45cb4ee2536c8", "49e71530bdf29f28", "d08f746fc531f695", "fcf20ca2ec38c5df",
    "7b74e65c99bc426d", "f74f54ea188622ad", "d519a7ef1acb01bf", "dfb4bfba9c3748d3",
    "76c54850d6c496be", "487d12a38361d7f5", "02368c2c79b50dc1", "3b9d3e874bed94ab",
    "e5f9d7b05ecb7bdd", "11c3123fd6cde29b", "b4bfe3224603a033", "6deccaacca7bc241",
    "a3eb818eeeb6f5c9", "f6d5417529045a64", "3ba8f38d8b8c5226", "e92a642fd7078d67",
    "fca4688be1049c04", "3d2a9580cae32d87", "2ee81e471e793ac1", "de55e42b51e25d03",
    "4e3cd5165ac7e586", "85a1f545c3570775", "f589b5aaa35edbf8", "d0174d6df4330298",
    "56fa44e8f8198d99", "7c011b0d834a6d90", "a234d73a00840afc", "48f70266010a9c21",
    "aa6814edd76c3c36", "f620bc3973e98ecc", "5af5da57a3d95ce8", "a8a642e55749fdfa",
    "7f14c3de86f93912", "65cb4a85e10f7f86", "96042f6c1d2fa57c", "37d897a137652aaa",
    "639788d89023b17a", "4b9ee26794aac0f3", "c88bb1a78242c3ac", "7e8c53e806b0252e",
    "6c7cd8c5eec601e2", "63e82ba0ef918d01", "a3adc3a2db7da8c2", "b72cb78bc20a1053",
    "fa7d21b920519a9d", "633e770ee6f195ee", "a9c465b275934af6", "715aac9132f136b7",
    "40ec192ed30eab0d", "5b332ad7859ffb2a", "a40c8ac04c65b399", "d065babf4facf2a6",
    "f4d3c115d0e0ae86", "a1e862ddfa004197", "85e0fb16476ac665", "62033961aee5acaf",
    "e84a17556d0dcb33", "501989ceb293564a", "77e389b0b70fed29", "a562ee0b936202c7",
    "a6b69ab40cc9522b", "8d9d2d8ff46e7cb6", "5c2aa030fbb52022", "8762f4d622aa9307",
    "f087ea9e8b91a23c", "bfc0c4e7b06f4a52", "abf81c6b51fdad2a", "10dc38edeb005af9",
    "2915efde98385539", "128efc0788dff91e", "1552211d29b2aa4b", "c17a0c2a244e4e27",
    "3eec9ddc93f4766f", "5e6f9c47839d4d99", "9229e8656809b886", "0da1434c8e2d9b6b",
    "da1c5468a5b51004", "b9f5355bc8f46414", "0e6a62ba03ee8b91", "0200e6c71a53c15b",
    "cc74e24ed1189348", "8d708b5bb2a04d45", "2b18801d5e7a0d0b", "c96b141ded1a31a5",
    "23fff6a4ab8d35e3", "97126e96a1ae624a", "1083a7e70fde726c", "bea7204644a64fd5",
    "7e2667c7188da4f1", "ccb72e8df9824d90", "43dcc8d6c1a6745d", "faec165b45ce27f4",
    "89c8a0a9e3dbc104", "e2974fe2becdc0ab", "dc72e59e33319f1c", "bcda464c6dcc71a9",
    "69fa132bdcf2c10e", "0721e6a640ef6763", "ceec054dd273ade2", "29c6785475e5a7cc",
    "14e4a75b20acd30b", "7b928b0ecae53995", "fb278cfad55565d5", "2ef4b152e29f0439",
    "cda0f20115096a99", "11cf1e73a4163417", "2f0f9e8d5a9b6d85", "44f7530f37cfeb4b",
    "0a52b344c28e825a", "2ac31050eff7b170", "d82d5b7c9b5a14bb", "65516a89019b47f2",
    "80842af87f3a271c", "fe259ebca550ce13", "a8f0c00748e7bee4", "d7fc04b7754f043f",
    "13846a0b9067f1dc", "1bc89404701902a6", "5354d3195f76d298", "7bbf10428d72480c",
};

// Bytes are walked as unsigned char so that one above 0x7f reads as 128 to 255 and prints as two
// hex digits; as a signed char it would be negative and its hex would carry a minus sign. "é"
// comes out as \xc3\xa9, while a backslash already in the text is printable and is copied
// unchanged.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  // The result is plain printable ASCII whatever the input held, so a failure message cannot move
  // the cursor or change colours in the terminal that shows it.
  return out;
}

// These cases pin what one replacement mark stands for, which a digest mismatch alone could not
// tell a maintainer.
TEST(ScreenTextSameAsBefore, TextsWrittenOut) {
  // Three bytes that make one character, so the cases compare bytes, and a count of marks is a
  // third of the bytes they add.
  const std::string_view kBad = "\xef\xbf\xbd";  // U+FFFD
  // ESC becomes one mark while the "[31m" after it stays, since those characters are printable.
  // CR, LF and TAB give a mark each, not one for the run. C2 85 and C2 9F are two-byte characters
  // in the C1 range and give one mark per character, not per byte; C2 A0 is the first character
  // past that range and passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a~ Z", "a~ Z"},
      {"\x7f", std::string(kBad)},
      {"\x1b[31m", std::string(kBad) + "[31m"},
      {"\r\n\t", std::string(kBad) + std::string(kBad) + std::string(kBad)},
      {"\xc2\x85\xc2\x9f", std::string(kBad) + std::string(kBad)},
      {"\xc2\xa0", "\xc2\xa0"},
      {"é🔥─", "é🔥─"},
  };
  // The input goes into the message through shown, since several of these texts hold raw control
  // bytes.
  for (const auto& [text, want] : cases) EXPECT_EQ(clean_text(text), want) << shown(text);
}

// The texts depend on the seed, the order and number of the pieces and the order of the draws, so
// a change to one of these changes the texts and makes the recorded digests useless.
TEST(ScreenTextSameAsBefore, CleanText) {
  // The first four pieces must stay the plain ASCII ones, because the even-numbered texts draw
  // from just those four. Pieces may join into something new: "\xc3" followed by "\x80" is the
  // valid character U+00C0, while "\xc3" before "a" is a broken sequence. ED A0 80 would be a
  // surrogate and F4 90 80 80 a value above U+10FFFF, neither of which UTF-8 allows.
  const std::string pieces[] = {"a",    "Z",        " ",        "~",
                                "\x7f", "\x1b[31m", "\r\n",     "\t",
                                "é",    "\xc2\x85", "\xc2\x9f", "\xc2\xa0",
                                "🔥",    "\x80",     "\xc3",     "\xed\xa0\x80",
                                "\xff", "\x00",     "─",        "\xf4\x90\x80\x80"};
  // The standard fixes the numbers mt19937 gives for a seed, and they are reduced with % instead
  // of a library distribution, whose results may differ between standard libraries.
  std::mt19937 rng(4242);
  std::string hundred;  // what this hundred gave, each text's with its length
  std::string seen;     // those texts and what they gave, for a failure's message
  // The table's length sets the number of texts: two digests would mean 200 texts, numbered 0 to
  // 199.
  for (size_t i = 0; i < std::size(kHundredDigests) * 100; ++i) {
    std::string text;
    // Zero to 23 pieces, so some texts are empty. The length is drawn before the pieces.
    const size_t n = rng() % 24;
    // Half the texts are plain ASCII only.
    const size_t choices = i % 2 == 0 ? 4 : std::size(pieces);
    for (size_t k = 0; k < n; ++k) text += pieces[rng() % choices];
    const std::string clean = clean_text(text);
    test::add_field(hundred, clean);
    seen += fmt::format("\n{}: {} -> {}", i, shown(text), shown(clean));
    // The check below runs at i = 99, 199 and so on, where i / 100 gives 0, 1 and on through the
    // table.
    if (i % 100 != 99) continue;
    // A digest tells that something in the hundred differs but not which text, so the message
    // lists the whole hundred with their numbers.
    ASSERT_EQ(test::short_digest(hundred), kHundredDigests[i / 100]) << seen;
    // Each digest covers its own hundred alone. The generator is not seeded again, so a hundred
    // still depends on the draws of those before it.
    hundred.clear();
    seen.clear();
  }
  EXPECT_EQ(clean_text(""), "");
}

}  // namespace
}  // namespace zorv

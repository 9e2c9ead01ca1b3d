// The JSON reader every answer and file goes through, held to nlohmann's own: the same texts
// taken and the same tree, with the same number kinds; the unique-key reader agrees with it.
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "platform/json.hpp"
#include "platform/json_syntax.hpp"
#include "support/same_json_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string_view text = fuzz::bytes_of(data, size);
  const std::optional<Json> ours = parse_json(text);
  std::optional<std::string> twice;
  const std::optional<Json> unique = parse_json_unique_keys(text, &twice);
  FUZZ_CHECK(!unique || (ours && test::same_json_tree(*unique, *ours)),
             "the unique-key reader takes what the reader does not, or reads it otherwise");
  FUZZ_CHECK(!twice || (ours && !unique), "a key found twice in a text not taken");
  FUZZ_CHECK(!ours || unique || twice, "a text taken whose unique-key read failed unexplained");
  // One pass of nlohmann's per input: its tree for a text we take, its message (empty exactly
  // when it takes the text) for one we refuse. It stops at a raw NUL and knows no depth limit,
  // where json_syntax_error words ours.
  if (ours) {
    const Json theirs = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!theirs.is_discarded(), "a text taken that nlohmann's reader refuses");
    FUZZ_CHECK(test::same_json_tree(*ours, theirs), "the reader's tree differs from nlohmann's");
  } else {
    FUZZ_CHECK(!json_syntax_error(text).empty(), "a text refused that nlohmann's reader takes");
  }
  return 0;
}

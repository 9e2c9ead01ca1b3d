// The Hive OS template's files as their readers take the same bytes: the plain file (a template
// it takes, sealed, opens as the same template) and the sealed file. Reading, sealing and
// deleting the files is the tests'. A text with no blanks around it and no seal is the same
// JSON text to both, so it is parsed once.
#include "fuzz_support.hpp"
#include "gpu/clore/hive_template.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  // The seal key lives under HOME, which the working folder is.
  (void)fuzz::work_folder();
  const std::string_view text = fuzz::bytes_of(data, size);
  const std::optional<Json> opened = read_sealed_hive_template(text);
  const bool plain_json = trim_ws(text).size() == text.size() && !text.starts_with("dpapi:");
  const auto plain = plain_json ? plain_hive_template_from(opened) : read_plain_hive_template(text);
  if (plain)
    if (const auto sealed = sealed_hive_template_text(*plain))
      FUZZ_CHECK(read_sealed_hive_template(*sealed) == plain,
                 "the sealed Hive OS template reads back changed");
  return 0;
}

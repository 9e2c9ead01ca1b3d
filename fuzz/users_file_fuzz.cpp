// The dashboard's users file as the key store reads its bytes; what it reads is written back and
// must read the same again. Reading the file (its size, the read) is the tests'.
#include "fuzz_support.hpp"
#include "pelkat/pelkat_users.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const auto users = parse_users_file(fuzz::bytes_of(data, size));
  if (!users) return 0;
  const std::string text = users_file_text(*users);
  const auto again = parse_users_file(text);
  FUZZ_CHECK(again.has_value(), "the users file as written does not read");
  FUZZ_CHECK(users_file_text(*again) == text, "the users file reads differently once written");
  return 0;
}

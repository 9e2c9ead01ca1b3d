// The dashboard's users file as the key store reads it; what it reads is written back and
// must read the same again.
#include "fuzz_support.hpp"
#include "pelkat/pelkat_users.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string name(kUsersFileName);
  fuzz::write_file(name, fuzz::bytes_of(data, size));
  const auto users = read_users_file(name);
  if (!users) return 0;
  const std::string text = users_file_text(*users);
  fuzz::write_file(name, text);
  const auto again = read_users_file(name);
  FUZZ_CHECK(again.has_value(), "the users file as written does not read");
  FUZZ_CHECK(users_file_text(*again) == text, "the users file reads differently once written");
  return 0;
}

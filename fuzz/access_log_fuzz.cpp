// The dashboard's access log through its chain check.
#include "fuzz_support.hpp"
#include "pelkat/pelkat_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv;
  const std::string name(kAccessLogFile);
  fuzz::write_file(name, fuzz::bytes_of(data, size));
  (void)verify_access_log(name);
  return 0;
}

// An audit log's text through the chain check the verifier and start-up run.
#include "fuzz_support.hpp"
#include "records/audit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zorv::verify_audit_text(zorv::fuzz::bytes_of(data, size));
  return 0;
}

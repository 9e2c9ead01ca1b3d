// The venue pace on, from a clean slate, for the life of the guard (off again after it).
#pragma once
#include "platform/request_pace.hpp"

namespace zorv::test {

struct PaceOn {
  PaceOn() {
    request_pace().clear();
    set_request_pace_waits(true);
  }
  ~PaceOn() {
    set_request_pace_waits(false);
    request_pace().clear();
  }
  PaceOn(const PaceOn&) = delete;
  PaceOn& operator=(const PaceOn&) = delete;
};

}  // namespace zorv::test

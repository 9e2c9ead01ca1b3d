// The unit tests' stand-ins answer at once and their clocks are set by hand, so in every test
// program the venue pace books and waits nothing; the tests of the pace turn it on (pace_on.hpp).
// The program under a black-box test keeps its pace.
#include "platform/request_pace.hpp"

namespace {
const bool kPaceOff = (zorv::set_request_pace_waits(false), true);
}  // namespace

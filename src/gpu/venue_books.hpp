// The day books of the Salad, OctaSpace and Vast memory files: the venue's charge and the pool
// credit booked since the start of one UTC day. Pure; thread-safe.
#pragma once
#include <cstdint>

#include "platform/json.hpp"

namespace zorv {

struct VenueDayBooks {
  int64_t day = 0;  // Unix seconds / 86,400
  double cost_usd = 0;
  double credit_usd = 0;
  int64_t at = 0;            // credit booked up to here, 0 when nothing was booked
  int64_t cap_stop_day = 0;  // the day of the latest daily-cap stop, 0 for none
  friend bool operator==(const VenueDayBooks&, const VenueDayBooks&) = default;
};

// The books member of a memory file: integers must be integer tokens within 64 signed bits
// (else 0), amounts a number or a decimal text, raised to 0 (else 0), at kept within 0..now.
VenueDayBooks read_venue_books(const Json& books, int64_t now);
// The member as written: keys in byte order, an amount that is not finite as null.
Json venue_books_json(const VenueDayBooks& books);
// A new UTC day starts the books afresh at now; cap_stop_day stays.
void roll_venue_books(VenueDayBooks& books, int64_t now);

}  // namespace zorv

#include "gpu/venue_books.hpp"

#include <algorithm>
#include <cmath>

namespace zorv {

namespace {

double amount(const Json& books, std::string_view key) {
  const std::optional<double> v = json_finite_number(json_get(books, key));
  return v ? std::max(0.0, *v) : 0.0;
}

}  // namespace

VenueDayBooks read_venue_books(const Json& books, int64_t now) {
  VenueDayBooks b;
  b.day = json_as_int(json_get(books, "day")).value_or(0);
  b.cap_stop_day = json_as_int(json_get(books, "cap_stop_day")).value_or(0);
  b.cost_usd = amount(books, "cost_usd");
  b.credit_usd = amount(books, "credit_usd");
  b.at = std::clamp<int64_t>(json_as_int(json_get(books, "at")).value_or(0), 0,
                             std::max<int64_t>(now, 0));
  return b;
}


Json venue_books_json(const VenueDayBooks& b) {
  return Json{{"at", b.at},
              {"cap_stop_day", b.cap_stop_day},
              {"cost_usd", finite_or_null(b.cost_usd)},
              {"credit_usd", finite_or_null(b.credit_usd)},
              {"day", b.day}};
}

void roll_venue_books(VenueDayBooks& books, int64_t now) {
  const int64_t today = now >= 0 ? now / 86'400 : (now - 86'399) / 86'400;
  if (books.day == today) return;
  books.day = today;
  books.cost_usd = 0;
  books.credit_usd = 0;
  books.at = now;
}

}  // namespace zorv

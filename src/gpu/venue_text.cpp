#include "gpu/venue_text.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace zorv {

std::string clean_error_text(std::string_view text, size_t max_chars) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < valid.size() && chars < max_chars;) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    const bool c0 = b0 < 0x20 || b0 == 0x7F;
    // U+0080..U+009F are C2 80..C2 9F.
    const bool c1 =
        b0 == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if (!c0 && !c1) {
      out.append(valid, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

void push_timed_event(std::vector<VenueTimedEvent>& list, int64_t at, std::string text) {
  list.push_back(VenueTimedEvent{at, std::move(text)});
  if (list.size() > kVenueTimedEventsKept)
    list.erase(list.begin(),
               list.begin() + static_cast<ptrdiff_t>(list.size() - kVenueTimedEventsKept));
}

Json recent_event_rows(const std::vector<VenueTimedEvent>& list, size_t count) {
  Json rows = Json::array();
  for (auto it = list.rbegin(); it != list.rend() && rows.size() < count; ++it)
    rows.push_back(Json{{"msg", it->text}, {"ts", it->at}});
  return rows;
}

void note_venue_event(VenueEventLists& lists, int64_t at, std::string text, bool alert) {
  push_venue_event(lists.recent, lists.counter, at, text, alert);
  push_timed_event(lists.timed, at, std::move(text));
}

bool pool_account_allowed(std::string_view account) {
  if (account.empty() || account.size() > 64) return false;
  return std::all_of(account.begin(), account.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool worker_list_allowed(std::string_view coin, std::string_view account) {
  if (coin.empty() || coin.size() > 16) return false;
  const bool coin_ok = std::all_of(coin.begin(), coin.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  return coin_ok && pool_account_allowed(account);
}

bool failure_event_due(std::map<std::string, int64_t>& noted, const std::string& key, int64_t now) {
  const auto it = noted.find(key);
  if (it != noted.end() && now - it->second < 600 && now >= it->second) return false;
  noted[key] = now;
  return true;
}

}  // namespace zorv

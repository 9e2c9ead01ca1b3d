// A rental a stand-in venue made but leaves off its list for the next few list reads, as a venue
// whose list lags behind its creates does. The stand-in calls made() when it creates one and
// listed() after each list read, and leaves off every id that hidden() names. Not thread-safe by
// itself: each stand-in keeps it under its own lock.
#pragma once
#include <map>
#include <string>

namespace zorv::test {

struct LateListing {
  int reads = 0;  // list reads that leave a new rental off; 0 lists it at once

  void made(const std::string& id) {
    if (reads > 0) left_[id] = reads;
  }
  bool hidden(const std::string& id) const { return left_.contains(id); }
  void listed() {
    for (auto it = left_.begin(); it != left_.end();)
      it = --it->second <= 0 ? left_.erase(it) : std::next(it);
  }
  // Reads left before id is listed; 0 once it is.
  int left(const std::string& id) const {
    const auto it = left_.find(id);
    return it == left_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, int> left_;
};

}  // namespace zorv::test

// How many CSV exports one dashboard server builds at once. Shared by every connection task of
// the server. Thread-safe.
#pragma once
#include <atomic>
#include <memory>

namespace zorv {

class ExportPlaces {
 public:
  static constexpr int kMaxAtOnce = 2;

  // One export's place for as long as it is held; `held()` is false when all were taken.
  class Place {
   public:
    explicit Place(std::shared_ptr<ExportPlaces> places) : places_(std::move(places)) {
      held_ = places_->running_.fetch_add(1) < kMaxAtOnce;
      if (!held_) places_->running_.fetch_sub(1);
    }
    ~Place() {
      if (held_) places_->running_.fetch_sub(1);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool held() const { return held_; }

   private:
    std::shared_ptr<ExportPlaces> places_;
    bool held_ = false;
  };

 private:
  std::atomic<int> running_{0};
};

}  // namespace zorv

// Small lock-guarded cells shared between the engine loop and the background tasks. Each is
// copied out under its lock and never held across a co_await. Thread-safe.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/short_lock.hpp"

namespace zorv {

// The engine's hold for the GPU-venue task until its first decide step.
inline constexpr std::string_view kStartingUpHold = "starting up";

// An optional text slot (the kill-switch reason, the unreadable-book hold). Once a holder failed
// while holding it the slot is poisoned: read reports it, the other calls go on as before.
class ReasonSlot {
 public:
  ReasonSlot() = default;
  explicit ReasonSlot(std::string initial) : text_(std::move(initial)) {}
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  // Fills the slot only while it is empty; true when it did.
  bool fill_if_empty(std::string text) {
    std::lock_guard lock(mutex_);
    if (text_) return false;
    text_ = std::move(text);
    return true;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.reset();
  }
  // False (out untouched) once poisoned.
  bool read(std::optional<std::string>& out) const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    out = text_;
    return true;
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  bool poisoned_ = false;
};

// A text cell that always holds a value (the snapshot text, the GPU task's status copy).
class TextCell {
 public:
  explicit TextCell(std::string initial) : text_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// The latest status snapshot text; "{}" until the first cycle has painted one. One writer (the
// engine's paint) and any number of readers, each taking the text under the lock. Once a holder
// failed while holding the lock the cell is poisoned: it keeps its last good text for good.
class SnapshotCell {
 public:
  explicit SnapshotCell(std::string initial = "{}")
      : text_(std::make_shared<const std::string>(std::move(initial))) {}
  std::string get() const { return *share(); }
  // The text itself, without a copy: a published text never changes, so readers on many
  // threads hold it while the lock is held only to take the pointer.
  std::shared_ptr<const std::string> share() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Puts the new text in; false (and the old text kept) once the cell is poisoned.
  bool set(std::string text) {
    auto next = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    text_.swap(next);
    return true;
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable ShortLock mutex_;
  std::shared_ptr<const std::string> text_;
  bool poisoned_ = false;
};

// A record one task publishes whole and another copies out, with a stamp that moves on with
// every publish. The reader that must never wait uses try_get.
template <class T>
class PublishedCell {
 public:
  struct Copy {
    T value;
    uint64_t stamp = 0;
  };
  PublishedCell() = default;
  // The first content, with stamp 0.
  explicit PublishedCell(T initial) : value_(std::move(initial)) {}
  // Replaces the record under the lock (waiting for it).
  void publish(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++stamp_;
  }
  // Replaces the record and moves the stamp on only when the new one differs; true when it did.
  bool publish_if_changed(T value) {
    std::lock_guard lock(mutex_);
    if (value_ == value) return false;
    value_ = std::move(value);
    ++stamp_;
    return true;
  }
  // Changes the record in place under the lock, then moves the stamp on.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
    ++stamp_;
  }
  // Waits for the lock.
  Copy get() const {
    std::lock_guard lock(mutex_);
    return Copy{value_, stamp_};
  }
  // Without waiting: none while another holder has the lock, or when the stamp is still `held`.
  std::optional<Copy> try_get(uint64_t held) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || stamp_ == held) return std::nullopt;
    return Copy{value_, stamp_};
  }
  uint64_t stamp() const {
    std::lock_guard lock(mutex_);
    return stamp_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  uint64_t stamp_ = 0;
};

// A lock-guarded list of texts replaced whole (the GPU models of fresh rentals).
class TextListCell {
 public:
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  void set(std::vector<std::string> items) {
    std::lock_guard lock(mutex_);
    items_ = std::move(items);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// The new-action block reason other tasks read; none when a new money action may start.
using BlockReasonCell = ReasonSlot;
using RentedModelsCell = TextListCell;

// One GPU venue's switches, set by the engine every cycle and read by the GPU-venue task.
struct VenueSwitch {
  std::atomic<bool> enabled{false};  // mode not off
  std::atomic<bool> live{false};     // mode live
};

struct GpuVenueSwitches {
  VenueSwitch clore;
  VenueSwitch vast;
  VenueSwitch octa;
  VenueSwitch salad;
};

// The cells the engine shares with the GPU-venue watch task; each side holds a handle. The
// venue state's type lives with the GPU venues (GpuSharedCells, gpu/watch/gpu_venue_state.hpp).
template <class VenueState>
struct GpuSharedCellsOf {
  std::shared_ptr<ReasonSlot> kill_reason = std::make_shared<ReasonSlot>();
  // The BlockReasonCell: the engine's hold texts for the GPU task.
  std::shared_ptr<BlockReasonCell> book_hold =
      std::make_shared<BlockReasonCell>(std::string(kStartingUpHold));
  // The GpuVenueShared: what the GPU task last published.
  std::shared_ptr<PublishedCell<VenueState>> venue_state =
      std::make_shared<PublishedCell<VenueState>>();
  std::shared_ptr<RentedModelsCell> rented_models = std::make_shared<RentedModelsCell>();
  std::shared_ptr<GpuVenueSwitches> switches = std::make_shared<GpuVenueSwitches>();
};

}  // namespace zorv

// Small lock-guarded cells shared between the engine loop and the background tasks. Each is
// copied out under its lock and never held across a co_await. Thread-safe.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorv {

// An optional text slot (the kill-switch reason, the unreadable-book hold).
class ReasonSlot {
 public:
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

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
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
// engine's paint) and any number of readers, each copying the text under the lock. Once a holder
// failed while holding the lock the cell is poisoned: it keeps its last good text for good.
class SnapshotCell {
 public:
  explicit SnapshotCell(std::string initial = "{}") : text_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Swaps the new text in; false (and the old text kept) once the cell is poisoned.
  bool set(std::string text) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    text_.swap(text);
    return true;
  }
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool poisoned_ = false;
};

// The cells the engine shares with the GPU-venue watch task; each side holds a handle.
struct GpuSharedCells {
  std::shared_ptr<ReasonSlot> kill_reason = std::make_shared<ReasonSlot>();
  std::shared_ptr<ReasonSlot> book_hold = std::make_shared<ReasonSlot>();
  std::shared_ptr<TextCell> gpu_status = std::make_shared<TextCell>("starting up");
};

}  // namespace zorv

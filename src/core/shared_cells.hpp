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

// The latest status snapshot text; "{}" until the first cycle has painted one.
using SnapshotCell = TextCell;

// The cells the engine shares with the GPU-venue watch task; each side holds a handle.
struct GpuSharedCells {
  std::shared_ptr<ReasonSlot> kill_reason = std::make_shared<ReasonSlot>();
  std::shared_ptr<ReasonSlot> book_hold = std::make_shared<ReasonSlot>();
  std::shared_ptr<TextCell> gpu_status = std::make_shared<TextCell>("starting up");
};

}  // namespace zorv

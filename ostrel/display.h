#pragma once
// The machine's screens as Electron last described them. The pool is filled when Electron reports
// ready and refreshed by every display event; a display that is still there keeps its handle,
// whose fields then read the new values.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"
#include "ostrel/event.h"
#include "ostrel/options.h"

namespace tessor::ostrel {

struct Rectangle {
  int64_t x = 0, y = 0, height = 0, width = 0;
  bool operator==(const Rectangle&) const = default;
};
struct Size {
  int64_t height = 0, width = 0;
  bool operator==(const Size&) const = default;
};

class Display {
 public:
  Display(DisplayOptions options, bool primary) : options_(std::move(options)), primary_(primary) {}

  // Electron sends every field; one it left out reads as 0.
  int64_t ID() const;
  bool IsPrimary() const;
  int64_t Rotation() const;
  double ScaleFactor() const;
  Rectangle Bounds() const;
  Rectangle WorkArea() const;
  Size GetSize() const;
  Size WorkAreaSize() const;
  // "touchSupport" is "available".
  bool IsTouchAvailable() const;
  DisplayOptions options() const;

 private:
  friend class DisplayPool;
  void replace(DisplayOptions options, bool primary);

  mutable Mutex mu_;
  DisplayOptions options_ GUARDED_BY(mu_);
  bool primary_ GUARDED_BY(mu_);
};

class DisplayPool {
 public:
  // Each display of `all` is primary when its id is the id of `primary`; a known one is updated
  // in place, a new one added; every display not in `all` is dropped.
  void update(const EventDisplays& displays);
  // In no fixed order.
  std::vector<std::shared_ptr<Display>> all() const;
  // The one flagged primary, else any, else none.
  std::shared_ptr<Display> primary() const;

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Display>> displays_ GUARDED_BY(mu_);
};

}  // namespace tessor::ostrel

#include "ostrel/display.h"

#include <algorithm>
#include <unordered_set>

namespace tessor::ostrel {

namespace {

Rectangle rectangleOf(const std::optional<RectangleOptions>& r) {
  if (!r) return {};
  return {r->x.value_or(0), r->y.value_or(0), r->height.value_or(0), r->width.value_or(0)};
}

Size sizeOf(const std::optional<SizeOptions>& s) {
  if (!s) return {};
  return {s->height.value_or(0), s->width.value_or(0)};
}

}  // namespace

int64_t Display::ID() const {
  MutexLock lock(mu_);
  return options_.id.value_or(0);
}

bool Display::IsPrimary() const {
  MutexLock lock(mu_);
  return primary_;
}

int64_t Display::Rotation() const {
  MutexLock lock(mu_);
  return options_.rotation.value_or(0);
}

double Display::ScaleFactor() const {
  MutexLock lock(mu_);
  return options_.scaleFactor.value_or(0);
}

Rectangle Display::Bounds() const {
  MutexLock lock(mu_);
  return rectangleOf(options_.bounds);
}

Rectangle Display::WorkArea() const {
  MutexLock lock(mu_);
  return rectangleOf(options_.workArea);
}

Size Display::GetSize() const {
  MutexLock lock(mu_);
  return sizeOf(options_.size);
}

Size Display::WorkAreaSize() const {
  MutexLock lock(mu_);
  return sizeOf(options_.workAreaSize);
}

bool Display::IsTouchAvailable() const {
  MutexLock lock(mu_);
  return options_.touchSupport.value_or("") == "available";
}

DisplayOptions Display::options() const {
  MutexLock lock(mu_);
  return options_;
}

void Display::replace(DisplayOptions options, bool primary) {
  MutexLock lock(mu_);
  options_ = std::move(options);
  primary_ = primary;
}

void DisplayPool::update(const EventDisplays& displays) {
  MutexLock lock(mu_);
  std::optional<int64_t> primaryID;
  if (displays.primary) primaryID = displays.primary->id.value_or(0);
  std::unordered_set<int64_t> seen;
  for (const auto& options : displays.all) {
    int64_t id = options.id.value_or(0);
    seen.insert(id);
    bool primary = primaryID && *primaryID == id;
    auto known = std::find_if(displays_.begin(), displays_.end(), [&](const auto& d) { return d->ID() == id; });
    if (known != displays_.end()) {
      (*known)->replace(options, primary);
    } else {
      displays_.push_back(std::make_shared<Display>(options, primary));
    }
  }
  std::erase_if(displays_, [&](const auto& d) { return !seen.contains(d->ID()); });
}

std::vector<std::shared_ptr<Display>> DisplayPool::all() const {
  MutexLock lock(mu_);
  return displays_;
}

std::shared_ptr<Display> DisplayPool::primary() const {
  MutexLock lock(mu_);
  for (const auto& d : displays_) {
    if (d->IsPrimary()) return d;
  }
  return displays_.empty() ? nullptr : displays_.front();
}

}  // namespace tessor::ostrel

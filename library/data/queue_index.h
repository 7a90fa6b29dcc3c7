#pragma once
// The waiting entries of the upload queue, ordered by creation time, kept beside the queue
// bucket so that taking the oldest is a lookup rather than a scan. The store changes it only
// after the transaction that changed the bucket has committed, under the store's write lock.
//
// A large library queues every file at once, so the index is kept compact: one sorted array of
// (time, key) slots whose keys live in one shared buffer, rather than a tree node and a string
// per entry. New entries are almost always the newest and taken ones the oldest, so both ends
// are cheap; an entry in the middle costs a move of the slots after it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessor::data {

class QueueIndex {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void clear() {
    slots_.clear();
    keys_.clear();
    head_ = 0;
    dead_ = 0;
  }
  // An entry already indexed is not indexed twice.
  void add(TimePoint createdAt, std::string_view key) {
    const int64_t t = stamp(createdAt);
    auto at = lower(t, key);
    if (at != slots_.end() && at->at == t && text(*at) == key) return;
    Slot s{t, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size())};
    keys_.append(key);
    if (at == slots_.begin() + static_cast<std::ptrdiff_t>(head_) && head_ > 0) {
      // Older than every entry: the slot a taken entry left is reused.
      slots_[--head_] = s;
    } else {
      slots_.insert(at, s);
    }
  }
  // Many entries at once, as the opening finds them: added in any order, then order() once.
  void addUnordered(TimePoint createdAt, std::string_view key) {
    slots_.push_back(Slot{stamp(createdAt), static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size())});
    keys_.append(key);
  }
  void order() {
    auto less = [&](const Slot& a, const Slot& b) { return a.at != b.at ? a.at < b.at : text(a) < text(b); };
    std::sort(slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), less);
    auto same = [&](const Slot& a, const Slot& b) { return a.at == b.at && text(a) == text(b); };
    auto end = std::unique(slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), same);
    for (auto it = end; it != slots_.end(); ++it) dead_ += it->len;
    slots_.erase(end, slots_.end());
    slots_.shrink_to_fit();
    keys_.shrink_to_fit();
  }
  void remove(TimePoint createdAt, std::string_view key) {
    const int64_t t = stamp(createdAt);
    auto at = lower(t, key);
    if (at == slots_.end() || at->at != t || text(*at) != key) return;
    dead_ += at->len;
    if (at == slots_.begin() + static_cast<std::ptrdiff_t>(head_))
      ++head_;
    else
      slots_.erase(at);
    if (size() == 0)
      clear();
    else if (dead_ > keys_.size() / 2 + 4096)
      repack();
  }
  // The creation time and key of the oldest waiting entry (equal times in key order).
  std::optional<std::pair<TimePoint, std::string>> oldest() const {
    if (size() == 0) return std::nullopt;
    const Slot& s = slots_[head_];
    return std::make_pair(TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(s.at))),
                          std::string(text(s)));
  }
  size_t size() const { return slots_.size() - head_; }
  // The heap bytes the index holds.
  size_t bytes() const { return slots_.capacity() * sizeof(Slot) + keys_.capacity(); }

 private:
  struct Slot {
    int64_t at;
    uint32_t off;
    uint32_t len;
  };
  static int64_t stamp(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::string_view text(const Slot& s) const { return std::string_view(keys_).substr(s.off, s.len); }
  std::vector<Slot>::iterator lower(int64_t t, std::string_view key) {
    return std::lower_bound(slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(), std::pair(t, key),
                            [&](const Slot& s, const std::pair<int64_t, std::string_view>& v) {
                              return s.at != v.first ? s.at < v.first : text(s) < v.second;
                            });
  }
  // Drops the keys of removed entries and the slots before the head.
  void repack() {
    std::vector<Slot> slots;
    slots.reserve(size());
    std::string keys;
    keys.reserve(keys_.size() - dead_);
    for (size_t i = head_; i < slots_.size(); ++i) {
      Slot s = slots_[i];
      std::string_view k = text(s);
      s.off = static_cast<uint32_t>(keys.size());
      keys.append(k);
      slots.push_back(s);
    }
    slots_ = std::move(slots);
    keys_ = std::move(keys);
    head_ = 0;
    dead_ = 0;
  }

  std::vector<Slot> slots_;  // sorted by (time, key) from head_ on
  std::string keys_;
  size_t head_ = 0;  // slots before it were taken from the front
  size_t dead_ = 0;  // bytes of keys_ no slot names
};

}  // namespace tessor::data

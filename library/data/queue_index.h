#pragma once
// The waiting entries of the upload queue, ordered by creation time, kept beside the queue
// bucket so that taking the oldest is a lookup rather than a scan. The queue changes it after the
// transaction that changed the bucket has committed, and when it hands out the oldest entry;
// always under the queue's own lock.
//
// A large library queues every file at once, so the index is kept compact: one sorted array of
// (time, key) slots whose keys live in one shared buffer, rather than a tree node and a string
// per entry. New entries are almost always the newest and taken ones the oldest, so both ends
// are cheap; an entry in the middle costs a move of the slots after it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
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
  // Room for as many entries as the opening is about to add, and their keys' bytes.
  void reserve(size_t entries, size_t keyBytes) {
    slots_.reserve(entries);
    keys_.reserve(keyBytes);
  }
  void order() {
    // By time in passes over the bytes that differ (a radix sort: the times of a queue differ in
    // their low bytes only), stable, then equal times by key.
    const auto begin = slots_.begin() + static_cast<std::ptrdiff_t>(head_);
    const size_t n = static_cast<size_t>(slots_.end() - begin);
    if (n > 64) {
      auto other = std::make_unique_for_overwrite<Slot[]>(n);
      Slot* from = &*begin;
      Slot* to = other.get();
      auto digit = [](const Slot& s, int shift) {
        // The sign bit flipped, so that times before 1970 come first.
        return static_cast<size_t>(((static_cast<uint64_t>(s.at) ^ (uint64_t{1} << 63)) >> shift) & 0xff);
      };
      for (int shift = 0; shift < 64; shift += 8) {
        size_t counts[256] = {};
        for (size_t i = 0; i < n; ++i) ++counts[digit(from[i], shift)];
        if (counts[digit(from[0], shift)] == n) continue;  // one value for all: nothing moves
        size_t at = 0;
        for (auto& c : counts) at += std::exchange(c, at);
        for (size_t i = 0; i < n; ++i) to[counts[digit(from[i], shift)]++] = from[i];
        std::swap(from, to);
      }
      if (from != &*begin) std::copy(from, from + n, begin);
    }
    auto less = [&](const Slot& a, const Slot& b) { return a.at != b.at ? a.at < b.at : text(a) < text(b); };
    if (n > 64) {
      for (auto run = begin; run != slots_.end();) {
        auto end = std::find_if(run, slots_.end(), [&](const Slot& s) { return s.at != run->at; });
        if (end - run > 1) std::sort(run, end, less);
        run = end;
      }
    } else {
      std::sort(begin, slots_.end(), less);
    }
    auto same = [&](const Slot& a, const Slot& b) { return a.at == b.at && text(a) == text(b); };
    auto end = std::unique(begin, slots_.end(), same);
    for (auto it = end; it != slots_.end(); ++it) dead_ += it->len;
    slots_.erase(end, slots_.end());
    // Capacity never used is not resident; only a large excess is given back.
    if (slots_.capacity() > slots_.size() + slots_.size() / 4 + 1024) slots_.shrink_to_fit();
  }
  // Takes in the entries of another ordered index, as two readers of the queue's halves leave
  // them.
  void merge(QueueIndex&& other) {
    const auto shift = static_cast<uint32_t>(keys_.size());
    keys_.append(other.keys_);
    for (size_t i = other.head_; i < other.slots_.size(); ++i) other.slots_[i].off += shift;
    std::vector<Slot> merged;
    merged.reserve(size() + other.size());
    auto less = [&](const Slot& a, const Slot& b) { return a.at != b.at ? a.at < b.at : text(a) < text(b); };
    std::merge(slots_.begin() + static_cast<std::ptrdiff_t>(head_), slots_.end(),
               other.slots_.begin() + static_cast<std::ptrdiff_t>(other.head_), other.slots_.end(),
               std::back_inserter(merged), less);
    auto same = [&](const Slot& a, const Slot& b) { return a.at == b.at && text(a) == text(b); };
    auto end = std::unique(merged.begin(), merged.end(), same);
    dead_ += other.dead_;
    for (auto it = end; it != merged.end(); ++it) dead_ += it->len;
    merged.erase(end, merged.end());
    slots_ = std::move(merged);
    head_ = 0;
    other.clear();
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

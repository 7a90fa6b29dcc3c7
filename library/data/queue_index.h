#pragma once
// The waiting entries of the upload queue, ordered by creation time, kept beside the queue
// bucket so that taking the oldest is a lookup rather than a scan. The store changes it only
// after the transaction that changed the bucket has committed, under the store's write lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessor::data {

class QueueIndex {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void clear() { waiting_.clear(); }
  void add(TimePoint createdAt, std::string key) { waiting_.emplace(stamp(createdAt), std::move(key)); }
  void remove(TimePoint createdAt, const std::string& key) { waiting_.erase({stamp(createdAt), key}); }
  // The creation time and key of the oldest waiting entry (equal times in key order).
  std::optional<std::pair<TimePoint, std::string>> oldest() const {
    if (waiting_.empty()) return std::nullopt;
    const auto& [ns, key] = *waiting_.begin();
    return std::make_pair(TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns))),
                          key);
  }
  size_t size() const { return waiting_.size(); }

 private:
  static int64_t stamp(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::set<std::pair<int64_t, std::string>> waiting_;
};

}  // namespace tessor::data

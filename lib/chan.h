#pragma once
// Chan<T>: a FIFO queue between threads. Capacity 0 is a hand-over: send() returns only when a
// receiver has taken the value. Every wait can be cut short by a stop token.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tessor {

template <typename T>
class Chan {
 public:
  // capacity: values that may wait without a receiver; SIZE_MAX for unbounded.
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the channel is closed or `stop` was requested before the value was taken.
  bool send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); })) return false;
    if (closed_) return false;
    uint64_t ticket = ++pushed_;
    items_.emplace_back(ticket, std::move(value));
    cv_.notify_all();
    if (capacity_ == 0) {
      // Hand-over: wait until a receiver took this value.
      auto queued = [&] {
        for (auto& it : items_)
          if (it.first == ticket) return true;
        return false;
      };
      cv_.wait(lock, stop, [&] { return !queued() || closed_; });
      if (!queued()) return true;
      // Not taken: withdraw it, so nobody receives a value whose sender gave up.
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == ticket) {
          items_.erase(it);
          break;
        }
      }
      return false;
    }
    return true;
  }

  // Non-blocking send for buffered channels; false when full or closed.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.emplace_back(++pushed_, std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value; empty when the channel is closed and drained, or `stop` was requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front().second);
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  template <typename Rep, typename Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, d, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front().second);
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> tryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front().second);
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<uint64_t, T>> items_;
  uint64_t pushed_ = 0;
  bool closed_ = false;
};

}  // namespace tessor

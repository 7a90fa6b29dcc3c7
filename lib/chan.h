#pragma once
// Chan<T>: a FIFO queue between threads. Capacity 0 is a hand-over: send() returns only when a
// receiver has taken the value. Every wait can be cut short by a stop token.
//
// A send wakes receivers only when it fills an empty channel while one of them waits: a receiver
// that is busy, or already woken for earlier values, finds the new ones when it next looks, so a
// burst costs one wake-up rather than one per value. recvAll() takes such a burst in one step,
// and when it finds the channel empty it looks again for a few microseconds before it sleeps: the
// values of a burst usually come closer together than that, and waking a sleeping thread costs
// the sender a system call each time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"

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
    MutexLock lock(mu_);
    if (!waitAsSender(lock, stop,
                      [&]() REQUIRES(mu_) { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); }))
      return false;
    if (closed_) return false;
    push(std::move(value));
    if (capacity_ == 0) {
      // Hand-over: the queue holds this value alone, until a receiver took it.
      uint64_t ticket = pushed_;
      auto queued = [&]() REQUIRES(mu_) { return taken_ < ticket; };
      waitAsSender(lock, stop, [&]() REQUIRES(mu_) { return !queued() || closed_; });
      if (!queued()) return true;
      // Not taken: withdraw it, so nobody receives a value whose sender gave up; the slot is free
      // for the next sender.
      items_.pop_back();
      --pushed_;
      changed();
      wakeSenders();
      return false;
    }
    return true;
  }

  // Non-blocking send for buffered channels; false when full or closed.
  bool trySend(T value) {
    MutexLock lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    push(std::move(value));
    return true;
  }

  // The next value; empty when the channel is closed and drained, or `stop` was requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    MutexLock lock(mu_);
    ++receiversWaiting_;
    bool ready = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    --receiversWaiting_;
    if (!ready) return std::nullopt;
    return takeOne();
  }

  template <typename Rep, typename Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    MutexLock lock(mu_);
    ++receiversWaiting_;
    bool ready = cv_.wait_for(lock, stop, d, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    --receiversWaiting_;
    if (!ready) return std::nullopt;
    return takeOne();
  }

  // Replaces `out` with every value queued now, oldest first, taken in one step. False (and `out`
  // empty) when the channel is closed and drained, or `stop` was requested.
  bool recvAll(std::deque<T>& out, std::stop_token stop = {}) {
    out.clear();  // the previous values end outside the lock
    lookAgainBeforeSleeping();
    MutexLock lock(mu_);
    ++receiversWaiting_;
    bool ready = cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
    --receiversWaiting_;
    if (!ready || items_.empty()) return false;
    // `out` is empty but keeps its storage: the queue goes on in it without allocating.
    out.swap(items_);
    taken_ += out.size();
    changed();
    wakeSenders();
    return true;
  }

  std::optional<T> tryRecv() {
    MutexLock lock(mu_);
    return takeOne();
  }

  void close() {
    MutexLock lock(mu_);
    closed_ = true;
    ready_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  // How many sends had to wake a waiting receiver.
  uint64_t wakeups() const {
    MutexLock lock(mu_);
    return wakeups_;
  }

 private:
  void push(T value) REQUIRES(mu_) {
    bool wasEmpty = items_.empty();
    items_.push_back(std::move(value));
    ++pushed_;
    ready_.store(true, std::memory_order_release);
    // A receiver that waits began when the channel was empty, so the send that ends that is the
    // one to wake it; later sends find it woken already.
    if (wasEmpty && receiversWaiting_ > 0) {
      ++wakeups_;
      cv_.notify_all();
    }
  }

  std::optional<T> takeOne() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    changed();
    wakeSenders();
    return v;
  }

  // After values went.
  void changed() REQUIRES(mu_) { ready_.store(!items_.empty() || closed_, std::memory_order_release); }

  // Without mu_: returns once there is something to take, or after the spin's bound. Only where
  // another core can be sending meanwhile.
  void lookAgainBeforeSleeping() const {
    static const bool otherCores = std::thread::hardware_concurrency() > 1;
    if (!otherCores || ready_.load(std::memory_order_acquire)) return;
    constexpr auto kSpin = std::chrono::microseconds(20);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (ready_.load(std::memory_order_acquire)) return;
        pause();
      }
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void wakeSenders() REQUIRES(mu_) {
    if (sendersWaiting_ > 0) cv_.notify_all();
  }

  template <typename Pred>
  bool waitAsSender(MutexLock& lock, std::stop_token stop, Pred pred) REQUIRES(mu_) {
    ++sendersWaiting_;
    bool ok = cv_.wait(lock, stop, pred);
    --sendersWaiting_;
    return ok;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  uint64_t pushed_ GUARDED_BY(mu_) = 0;  // values ever queued, less those withdrawn
  uint64_t taken_ GUARDED_BY(mu_) = 0;   // values ever received
  uint64_t wakeups_ GUARDED_BY(mu_) = 0;
  int receiversWaiting_ GUARDED_BY(mu_) = 0;
  int sendersWaiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  // Whether a receiver would find something (values or the close); written with mu_ held, read
  // without it by a receiver looking again before it sleeps.
  std::atomic<bool> ready_{false};
};

}  // namespace tessor

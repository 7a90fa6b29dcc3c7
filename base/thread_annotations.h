#pragma once
// Which lock guards which member, stated so that clang's -Wthread-safety can check every access at
// compile time. The macros expand to clang's capability attributes and to nothing elsewhere.
//
// libstdc++'s std::mutex and std::shared_mutex carry no annotations, so shared state is guarded by
// the thin wrappers below: Mutex and SharedMutex, held through MutexLock, WriterLock or ReaderLock.
// They add nothing at run time. A condition variable waits on a held lock directly:
// std::condition_variable_any takes the lock itself (MutexLock is BasicLockable), and
// std::condition_variable takes lock.native(). The analysis does not see that a predicate runs
// under the lock, so a predicate that reads guarded members says so with REQUIRES on the lambda:
//   cv_.wait(lock, [&]() REQUIRES(mu_) { return !queue_.empty(); });

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TESSOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TESSOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TESSOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TESSOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TESSOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TESSOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TESSOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TESSOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TESSOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TESSOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TESSOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TESSOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TESSOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TESSOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESSOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TESSOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TESSOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TESSOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TESSOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TESSOR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tessor {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds this mutex where it cannot see so; checks nothing.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let it go and take it again in between, which
// is also what a std::condition_variable_any waiting on it does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  // For a std::condition_variable, which waits only on a std::unique_lock<std::mutex>.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace tessor

#pragma once
// Lock annotations checked by clang's -Wthread-safety, and the mutex types that carry them.
//
// A record with several locks marks each field it guards with GUARDED_BY(lock) and each
// function that expects a lock held with REQUIRES(lock); clang then rejects an access
// without the lock. Other compilers see empty macros.
//
// Escape: a function the analysis cannot follow (a lock taken through a C handle, a lock
// handed between threads) is marked NO_THREAD_SAFETY_ANALYSIS with a comment saying why
// it is safe.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TS_ATTRIBUTE(x) __attribute__((x))
#else
#define TS_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TS_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TS_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TS_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TS_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TS_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TS_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TS_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TS_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TS_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) TS_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTRIBUTE(no_thread_safety_analysis)

// std::mutex with the capability attribute. native() gives the std::mutex for condition
// variables (see MutexLock::wait).
class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // Tells the analysis the caller holds this mutex (where it cannot see so itself).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return m_mutex; }

private:
  std::mutex m_mutex;
};

// Holds a Mutex for its scope. Condition-variable waits go through wait()/waitUntil(): the
// wait releases and retakes the mutex inside, and the guard holds it again when the call
// returns, which is what the analysis assumes of the whole scope.
class SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void wait(std::condition_variable& cv) { cv.wait(m_lock); }
  template <class Predicate> void wait(std::condition_variable& cv, Predicate pred) {
    cv.wait(m_lock, pred);
  }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(m_lock, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate pred) {
    return cv.wait_until(m_lock, deadline, pred);
  }
  template <class Rep, class Period, class Predicate>
  bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) {
    return cv.wait_for(m_lock, timeout, pred);
  }

private:
  std::unique_lock<std::mutex> m_lock;
};

#pragma once
/// @file
/// Lock annotations checked by clang's -Wthread-safety, and the mutex types that carry them.
///
/// A record with several locks marks each field it guards with GUARDED_BY(lock) and each
/// function that expects a lock held with REQUIRES(lock); clang then rejects an access
/// without the lock. Other compilers see empty macros.
///
/// Escape: a function the analysis cannot follow (a lock taken through a C handle, a lock
/// handed between threads) is marked NO_THREAD_SAFETY_ANALYSIS with a comment saying why
/// it is safe.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
/// The attribute under clang, nothing elsewhere.
#define TS_ATTRIBUTE(x) __attribute__((x))
#else
/// The attribute under clang, nothing elsewhere.
#define TS_ATTRIBUTE(x)
#endif

/// Marks a type as a lock.
#define CAPABILITY(x) TS_ATTRIBUTE(capability(x))
/// Marks a type that holds a lock for its scope.
#define SCOPED_CAPABILITY TS_ATTRIBUTE(scoped_lockable)
/// A field read and written only with the lock held.
#define GUARDED_BY(x) TS_ATTRIBUTE(guarded_by(x))
/// What a pointer field points to, used only with the lock held.
#define PT_GUARDED_BY(x) TS_ATTRIBUTE(pt_guarded_by(x))
/// This lock is taken before the locks named.
#define ACQUIRED_BEFORE(...) TS_ATTRIBUTE(acquired_before(__VA_ARGS__))
/// This lock is taken after the locks named.
#define ACQUIRED_AFTER(...) TS_ATTRIBUTE(acquired_after(__VA_ARGS__))
/// The function is called with the locks held.
#define REQUIRES(...) TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
/// The function takes the locks.
#define ACQUIRE(...) TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
/// The function releases the locks.
#define RELEASE(...) TS_ATTRIBUTE(release_capability(__VA_ARGS__))
/// The function takes the locks when it returns the value given.
#define TRY_ACQUIRE(...) TS_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
/// The function is called without the locks held.
#define EXCLUDES(...) TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
/// The function checks that the lock is held.
#define ASSERT_CAPABILITY(x) TS_ATTRIBUTE(assert_capability(x))
/// The function returns the lock named.
#define RETURN_CAPABILITY(x) TS_ATTRIBUTE(lock_returned(x))
/// The function is not analysed.
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTRIBUTE(no_thread_safety_analysis)

/// std::mutex with the capability attribute. native() gives the std::mutex for condition
/// variables (see MutexLock::wait).
class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default; ///< An unlocked mutex.
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }                        ///< Locks, waiting.
  void unlock() RELEASE() { m_mutex.unlock(); }                    ///< Unlocks.
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); } ///< Locks when free.
  /// Tells the analysis the caller holds this mutex (where it cannot see so itself).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& native() { return m_mutex; } ///< The std::mutex, for condition variables.

private:
  std::mutex m_mutex;
};

/// Holds a Mutex for its scope. Condition-variable waits go through wait()/waitUntil(): the
/// wait releases and retakes the mutex inside, and the guard holds it again when the call
/// returns, which is what the analysis assumes of the whole scope.
class SCOPED_CAPABILITY MutexLock {
public:
  /** Locks `mutex` for the scope. @param mutex the mutex. */
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.native()) {}
  ~MutexLock() RELEASE() {} ///< Unlocks.
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  /** Waits on `cv` (the mutex released meanwhile). @param cv the condition variable. */
  void wait(std::condition_variable& cv) { cv.wait(m_lock); }
  /** Waits on `cv` until `pred` holds. @param cv the condition variable. @param pred the
   * condition. */
  template <class Predicate> void wait(std::condition_variable& cv, Predicate pred) {
    cv.wait(m_lock, pred);
  }
  /** Waits on `cv` up to `deadline`. @param cv the condition variable. @param deadline the
   * end of the wait. @return std::cv_status::timeout when it passed. */
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(m_lock, deadline);
  }
  /** Waits on `cv` until `pred` holds or `deadline` passes. @param cv the condition variable.
   * @param deadline the end of the wait. @param pred the condition. @return `pred`'s value. */
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate pred) {
    return cv.wait_until(m_lock, deadline, pred);
  }
  /** Waits on `cv` until `pred` holds or `timeout` passes. @param cv the condition variable.
   * @param timeout the longest wait. @param pred the condition. @return `pred`'s value. */
  template <class Rep, class Period, class Predicate>
  bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout,
               Predicate pred) {
    return cv.wait_for(m_lock, timeout, pred);
  }

private:
  std::unique_lock<std::mutex> m_lock;
};

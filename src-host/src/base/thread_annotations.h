// Clang's thread-safety analysis (-Wthread-safety): which lock guards which data, and in
// which order locks are taken. Other compilers see nothing.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KESTRAVA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRAVA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRAVA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRAVA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRAVA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRAVA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KESTRAVA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KESTRAVA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KESTRAVA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRAVA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRAVA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRAVA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTRAVA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrava {

// std::mutex as a capability the analysis can follow (libstdc++'s mutex carries no
// annotations of its own).
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` for the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace kestrava

#pragma once
// The debug form of a value behind a mutual-exclusion lock,
// `Mutex { data: <value>, poisoned: false, .. }`, and behind a blocking read-write lock,
// `RwLock { data: <value>, poisoned: false, .. }`. The lock is only tried, never waited for: a
// lock held elsewhere prints `data: "<locked>"` (a debug print must not block or deadlock).
#include <mutex>
#include <shared_mutex>

#include "sdk/forgel-types/debug.h"

namespace forgel {

namespace internal {

// The one form of both: `lock` owns the lock when the try succeeded.
template <class Lock, class T>
void debug_locked(DebugFormatter& f, const char* name, const Lock& lock, const T& data) {
  DebugStruct s(f, name);
  if (lock.owns_lock()) {
    s.field("data", data);
  } else {
    s.field("data", DebugQuoted{"<locked>"});
  }
  s.field("poisoned", false);
  s.finish_non_exhaustive();
}

}  // namespace internal

template <class Lockable, class T>
struct DebugLocked {
  Lockable& mutex;
  const T& data;
};
template <class Lockable, class T>
DebugLocked(Lockable&, const T&) -> DebugLocked<Lockable, T>;

template <class Lockable, class T>
void debug_fmt(DebugFormatter& f, const DebugLocked<Lockable, T>& d) {
  std::unique_lock lock(d.mutex, std::try_to_lock);
  internal::debug_locked(f, "Mutex", lock, d.data);
}

template <class SharedLockable, class T>
struct DebugRwLocked {
  SharedLockable& mutex;
  const T& data;
};
template <class SharedLockable, class T>
DebugRwLocked(SharedLockable&, const T&) -> DebugRwLocked<SharedLockable, T>;

template <class SharedLockable, class T>
void debug_fmt(DebugFormatter& f, const DebugRwLocked<SharedLockable, T>& d) {
  std::shared_lock lock(d.mutex, std::try_to_lock);
  internal::debug_locked(f, "RwLock", lock, d.data);
}

}  // namespace forgel

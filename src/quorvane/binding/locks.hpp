// Taking an index lock from module code. A thread never waits for an index
// lock while holding the interpreter lock: it tries first, and if the lock is
// taken it releases the interpreter lock while it waits, since the holder may
// need the interpreter lock to finish.
#pragma once

#include "gil.hpp"
#include "support/rw_lock.hpp"

namespace quorvane::py {

inline ReadGuard read_lock(PoisonRwLock& lock) {
  if (lock.try_lock_shared()) return ReadGuard(lock);
  if (t_gil_released) {
    lock.lock_shared();
    return ReadGuard(lock);
  }
  GilRelease release;
  lock.lock_shared();
  // Counted as held before the interpreter lock returns, so that no queued
  // release runs (and no finaliser calls back) while we hold it; a named
  // guard, so that a thread ended while retaking the interpreter lock lets
  // the index lock go.
  ReadGuard guard(lock);
  release.restore();
  return guard;
}

inline WriteGuard write_lock(PoisonRwLock& lock) {
  if (lock.try_lock()) return WriteGuard(lock);
  if (t_gil_released) {
    lock.lock();
    return WriteGuard(lock);
  }
  GilRelease release;
  lock.lock();
  WriteGuard guard(lock);
  release.restore();
  return guard;
}

}  // namespace quorvane::py

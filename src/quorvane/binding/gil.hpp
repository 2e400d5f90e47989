// Releasing and re-taking the interpreter lock, and the queue of Python
// references dropped while it was released (or while an index lock was held).
// Those are released the next time module code holds the interpreter lock
// and no index lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "support/rw_lock.hpp"

namespace quorvane::py {

// True while the current thread runs module code with the interpreter lock
// released.
inline QUORVANE_THREAD_LOCAL bool t_gil_released = false;

struct PyBox;

// Set while releases wait in the queue, so that entry points test one flag.
inline std::atomic<bool> g_releases_pending{false};

// Queues one box (its strong reference and the box itself) for release
// under the interpreter lock.
void defer_release(PyBox* box) noexcept;
// Queues a deletion to run under the interpreter lock.
void defer_deletion(void (*deleter)(void*), void* object) noexcept;
void drain_queue() noexcept;
inline void drain_deferred_releases() noexcept {
  if (g_releases_pending.load(std::memory_order_acquire)) drain_queue();
}

// Whether a Python reference may be released right here: only with the
// interpreter lock held and no index lock, since a finaliser may call back
// into an index and wait on this thread.
inline bool may_release_now() noexcept { return !t_gil_released && t_index_locks_held == 0; }

class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) { t_gil_released = true; }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { restore(); }

  void restore() noexcept {
    if (!state_) return;
    t_gil_released = false;
    PyEval_RestoreThread(state_);
    state_ = nullptr;
    if (t_index_locks_held == 0) drain_deferred_releases();
  }

 private:
  PyThreadState* state_;
};

}  // namespace quorvane::py

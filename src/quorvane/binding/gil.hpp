// Releasing and re-taking the interpreter lock, and the queue of Python
// references dropped while it was released (or while an index lock was held).
// Those are released the next time module code holds the interpreter lock
// and no index lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/rw_lock.hpp"

namespace quorvane::py {

// True while the current thread runs module code with the interpreter lock
// released.
inline thread_local bool t_gil_released = false;

// Queues one strong reference for release under the interpreter lock.
void defer_release(PyObject* object) noexcept;
void drain_deferred_releases() noexcept;

// Drops a strong reference now when that is safe, or queues it.
inline void release_reference(PyObject* object) noexcept {
  if (t_gil_released || t_index_locks_held > 0) {
    defer_release(object);
  } else {
    Py_DECREF(object);
  }
}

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

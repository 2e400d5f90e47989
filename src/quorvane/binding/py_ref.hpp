// Small owning wrapper over a strong Python reference. Every operation on it
// touches a reference count and so needs the interpreter lock; only a thread
// ended by interpreter exit drops one without it, and queues the release.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "binding/gil.hpp"

namespace quorvane::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  // A new strong reference to `p` (null stays null).
  static PyRef new_ref(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~PyRef() {
    if (p_ && t_gil_released) [[unlikely]] {
      defer_deletion([](void* p) { Py_DECREF(static_cast<PyObject*>(p)); }, p_);
      return;
    }
    Py_XDECREF(p_);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Releases one strong reference the caller owns, from anywhere: at once
// where references may be released (see may_release_now), otherwise through
// the deferred-release queue.
inline void release_reference(PyObject* object) noexcept {
  if (may_release_now()) {
    Py_DECREF(object);
    return;
  }
  defer_deletion([](void* p) { Py_DECREF(static_cast<PyObject*>(p)); }, object);
}

}  // namespace quorvane::py

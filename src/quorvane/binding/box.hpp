// A thread-safe, reference-counted box owning one strong Python reference.
// Copies share the box, so copying, comparing and dropping values never needs
// the interpreter lock; the Python reference itself is released when the last
// copy goes (at once under the interpreter lock, else through the queue).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "gil.hpp"

namespace quorvane::py {

struct PyBox {
  std::atomic<std::uint32_t> refs;
  PyObject* object;
};

// Boxes come from a pool guarded by the interpreter lock: a capture holds
// that lock anyway, and a box whose last copy goes without it is handed to
// the deferred-release queue, which returns it under the lock.
PyBox* allocate_box();
void free_box(PyBox* box) noexcept;
// Releases the box's reference and the box now, or queues both.
void release_box(PyBox* box) noexcept;

class BoxRef {
 public:
  BoxRef() noexcept = default;
  // Takes a new strong reference to `object`; needs the interpreter lock.
  static BoxRef hold(PyObject* object) {
    PyBox* box = allocate_box();
    box->refs.store(1, std::memory_order_relaxed);
    box->object = Py_NewRef(object);
    return BoxRef(box);
  }
  BoxRef(const BoxRef& other) noexcept : box_(other.box_) {
    if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BoxRef(BoxRef&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  BoxRef& operator=(const BoxRef& other) noexcept {
    BoxRef copy(other);
    std::swap(box_, copy.box_);
    return *this;
  }
  BoxRef& operator=(BoxRef&& other) noexcept {
    BoxRef moved(std::move(other));
    std::swap(box_, moved.box_);
    return *this;
  }
  ~BoxRef() { reset(); }

  void reset() noexcept {
    if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release_box(box_);
    box_ = nullptr;
  }

  // Borrowed pointer; valid while this box is held.
  PyObject* get() const noexcept { return box_ ? box_->object : nullptr; }
  // A new strong reference; needs the interpreter lock.
  PyObject* new_reference() const noexcept {
    Py_INCREF(box_->object);
    return box_->object;
  }
  explicit operator bool() const noexcept { return box_ != nullptr; }
  bool same_box(const BoxRef& other) const noexcept { return box_ == other.box_; }

 private:
  explicit BoxRef(PyBox* box) noexcept : box_(box) {}
  PyBox* box_ = nullptr;
};

}  // namespace quorvane::py

// A thread-safe, reference-counted box owning one strong Python reference.
// Copies share the box, so copying, comparing and dropping values never needs
// the interpreter lock; the Python reference itself is released when the last
// copy goes (at once under the interpreter lock, else through the queue).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "gil.hpp"

namespace quorvane::py {

// Boxes come in two sizes: a plain one (16 bytes) and one with room for a
// captured value's hash and payload (32 bytes); `size_class` says which
// pool a box returns to. `tag` is free for the owner (a value's kind), but
// for kBoxFinalised: a wide box with that bit is handed to the finaliser set
// below before it is freed.
struct PyBox {
  std::atomic<std::uint32_t> refs;
  std::uint8_t size_class;
  std::uint8_t tag;
  PyObject* object;
};

struct WideBox : PyBox {
  std::uint64_t word0;
  std::uint64_t word1;
};

static_assert(sizeof(PyBox) == 16 && sizeof(WideBox) == 32);

inline constexpr std::uint8_t kBoxFinalised = 0x80;
// Called with the interpreter lock held, once, for every wide box tagged
// kBoxFinalised, before it returns to its pool (its object still held):
// for owners that keep shared state of their own in word0 or word1. It may
// run Python code. Set once, when the module loads.
using WideBoxFinaliser = void (*)(WideBox* box) noexcept;
void set_wide_box_finaliser(WideBoxFinaliser finaliser) noexcept;

// Boxes come from pools guarded by the interpreter lock: a capture holds
// that lock anyway, and a box whose last copy goes without it is handed to
// the deferred-release queue, which returns it under the lock. A new box
// has one reference and holds a new strong reference to `object`.
PyBox* allocate_box(PyObject* object);
WideBox* allocate_wide_box(PyObject* object);
void free_box(PyBox* box) noexcept;
// Releases the box's reference and the box now, or queues both.
void release_box(PyBox* box) noexcept;

// A shared reference to a box of type `Box` (PyBox or WideBox): copies share
// the box and the last one gone releases it. One pointer wide.
template <class Box>
class BasicBoxRef {
 public:
  BasicBoxRef() noexcept = default;
  // Takes a new strong reference to `object`; needs the interpreter lock.
  static BasicBoxRef hold(PyObject* object)
    requires std::is_same_v<Box, PyBox>
  {
    return BasicBoxRef(allocate_box(object));
  }
  // Takes over one reference the caller holds on `box`.
  static BasicBoxRef adopt(Box* box) noexcept { return BasicBoxRef(box); }
  BasicBoxRef(const BasicBoxRef& other) noexcept : box_(other.box_) {
    if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  BasicBoxRef(BasicBoxRef&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  BasicBoxRef& operator=(const BasicBoxRef& other) noexcept {
    BasicBoxRef copy(other);
    std::swap(box_, copy.box_);
    return *this;
  }
  BasicBoxRef& operator=(BasicBoxRef&& other) noexcept {
    BasicBoxRef moved(std::move(other));
    std::swap(box_, moved.box_);
    return *this;
  }
  ~BasicBoxRef() { reset(); }

  void reset() noexcept {
    if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) release_box(box_);
    box_ = nullptr;
  }

  // Gives up this copy's reference on the box to the caller (see adopt).
  Box* release() noexcept { return std::exchange(box_, nullptr); }
  // The box itself, for owners that keep more in it than the object.
  Box* box() const noexcept { return box_; }
  // Borrowed pointer; valid while this box is held.
  PyObject* get() const noexcept { return box_ ? box_->object : nullptr; }
  // A new strong reference; needs the interpreter lock.
  PyObject* new_reference() const noexcept {
    Py_INCREF(box_->object);
    return box_->object;
  }
  explicit operator bool() const noexcept { return box_ != nullptr; }
  // Starts loading the box, for callers that read many boxes in a row.
  void prefetch() const noexcept { __builtin_prefetch(box_); }
  bool same_box(const BasicBoxRef& other) const noexcept { return box_ == other.box_; }

 private:
  explicit BasicBoxRef(Box* box) noexcept : box_(box) {}
  Box* box_ = nullptr;
};

using BoxRef = BasicBoxRef<PyBox>;

}  // namespace quorvane::py

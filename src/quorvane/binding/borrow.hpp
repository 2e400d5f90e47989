// Per-instance borrow flag: 0 free, n > 0 shared borrows, all bits set
// exclusive. Changed by compare-and-exchange so it also holds while the
// interpreter lock is released. A refused borrow fails at once; nothing
// waits on a flag except rebase, which does so without the interpreter lock,
// for a bounded time, checking for signals.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <pthread.h>
#include <utility>

#include "errors.hpp"

namespace quorvane::py {

inline constexpr const char* kExclusiveRefused = "Already borrowed";
inline constexpr const char* kSharedRefused = "Already mutably borrowed";

// Identifies the running thread, to recognise our own borrows.
inline std::uintptr_t current_thread_tag() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

class BorrowFlag {
 public:
  static constexpr std::uintptr_t kExclusive = std::numeric_limits<std::uintptr_t>::max();

  bool try_shared() noexcept {
    std::uintptr_t s = state_.load(std::memory_order_relaxed);
    while (s != kExclusive && s != kExclusive - 1) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() noexcept {
    std::uintptr_t expected = 0;
    if (!state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
      return false;
    owner_.store(current_thread_tag(), std::memory_order_relaxed);
    return true;
  }
  void release_exclusive() noexcept {
    owner_.store(0, std::memory_order_relaxed);
    state_.store(0, std::memory_order_release);
  }

  bool is_free() const noexcept { return state_.load(std::memory_order_acquire) == 0; }
  bool is_exclusive() const noexcept { return state_.load(std::memory_order_acquire) == kExclusive; }
  bool held_exclusively_by_this_thread() const noexcept {
    return is_exclusive() && owner_.load(std::memory_order_relaxed) == current_thread_tag();
  }

 private:
  std::atomic<std::uintptr_t> state_{0};
  std::atomic<std::uintptr_t> owner_{0};
};

// A refusal is raised with one of these very str objects as its argument, so
// that it can be told from a RuntimeError of the same words raised by user
// code (a hash that fails counts as 0, a refusal must not). Made once, under
// the interpreter lock, and kept for the life of the process.
inline PyObject* refusal_text(bool shared) noexcept {
  static PyObject* const shared_text = PyUnicode_FromString(kSharedRefused);
  static PyObject* const exclusive_text = PyUnicode_FromString(kExclusiveRefused);
  return shared ? shared_text : exclusive_text;
}

[[noreturn]] inline void raise_refused(bool shared) {
  if (PyObject* message = refusal_text(shared)) {
    PyErr_SetObject(PyExc_RuntimeError, message);
    throw_error_set();
  }
  raise(PyExc_RuntimeError, shared ? kSharedRefused : kExclusiveRefused);
}
[[noreturn]] inline void raise_shared_refused() { raise_refused(true); }
[[noreturn]] inline void raise_exclusive_refused() { raise_refused(false); }

// Whether the pending error is a borrow refusal raised by this module.
inline bool pending_error_is_borrow_refusal() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
  PyObject* error = PyErr_GetRaisedException();
  PyObject* args = PyException_GetArgs(error);
  bool refusal = args && PyTuple_GET_SIZE(args) == 1 &&
                 (PyTuple_GET_ITEM(args, 0) == refusal_text(true) || PyTuple_GET_ITEM(args, 0) == refusal_text(false));
  Py_XDECREF(args);
  PyErr_SetRaisedException(error);
  return refusal;
}

class SharedBorrow {
 public:
  SharedBorrow() noexcept = default;
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_shared()) {
      flag_ = nullptr;
      raise_shared_refused();
    }
  }
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  ~SharedBorrow() { release(); }
  void release() noexcept {
    if (flag_) flag_->release_shared();
    flag_ = nullptr;
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

class ExclusiveBorrow {
 public:
  ExclusiveBorrow() noexcept = default;
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (!flag.try_exclusive()) {
      flag_ = nullptr;
      raise_exclusive_refused();
    }
  }
  // Adopts a flag already taken exclusively.
  struct Adopt {};
  ExclusiveBorrow(BorrowFlag& flag, Adopt) noexcept : flag_(&flag) {}
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&& other) noexcept {
    if (this != &other) {
      release();
      flag_ = std::exchange(other.flag_, nullptr);
    }
    return *this;
  }
  ~ExclusiveBorrow() { release(); }
  void release() noexcept {
    if (flag_) flag_->release_exclusive();
    flag_ = nullptr;
  }

 private:
  BorrowFlag* flag_ = nullptr;
};

}  // namespace quorvane::py

// How much native stack the running thread has left: deep recursion (query
// trees) checks it and refuses to go on, rather than overflow a small thread
// stack.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "support/rw_lock.hpp"

namespace quorvane {

// Kept free below the deepest recursive frame for the work done at a leaf
// (set operations, allocation) and for unwinding.
inline constexpr std::size_t kStackReserve = 48 * 1024;

// Bytes between the caller's frame and the end of this thread's stack; the
// bounds are read once per thread. Unknown bounds count as plenty.
inline std::size_t native_stack_left() noexcept {
  static QUORVANE_THREAD_LOCAL std::uintptr_t lowest = 0;
  if (lowest == 0) {
    lowest = 1;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* base = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0) lowest = reinterpret_cast<std::uintptr_t>(base);
      pthread_attr_destroy(&attr);
    }
  }
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (lowest == 1) return SIZE_MAX;
  return here > lowest ? here - lowest : 0;
}

// Thrown where going deeper would leave less than kStackReserve; entry points
// report it as RecursionError.
struct NativeStackExhausted {};

inline void check_native_stack() {
  if (native_stack_left() < kStackReserve) throw NativeStackExhausted{};
}

}  // namespace quorvane

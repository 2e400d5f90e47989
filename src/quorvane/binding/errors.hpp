// How errors leave the module. Native code throws; every entry point catches
// and translates, so no C++ exception ever reaches the interpreter:
//   PyErrorSet        a Python error is already set (raised by the API or by us)
//   quorvane::Fault   a broken invariant -> InternalFault (derives from BaseException)
//   std::bad_alloc    -> MemoryError
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>

#include "binding/gil.hpp"
#include "support/check.hpp"
#include "support/fault.hpp"

namespace quorvane::py {

struct PyErrorSet {};

// The module's internal-fault exception class (created at module init).
extern PyObject* g_internal_fault;

// Claims that a Python error is set: the guard at the call's edge returns it.
[[noreturn]] inline void throw_error_set() {
  QUORVANE_CHECK(PyErr_Occurred(), "a Python error claimed where none is set");
  throw PyErrorSet{};
}

[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// Checks the result of a C API call that returns a new reference or null.
inline PyObject* check(PyObject* result) {
  if (!result) throw_error_set();
  return result;
}
inline int check_status(int status) {
  if (status < 0) throw_error_set();
  return status;
}

// Long loops run pending signal handlers after this many items (about a
// millisecond of work).
inline constexpr std::size_t kSignalCheckEvery = 1024;

// Runs pending signal handlers (with the interpreter lock held and no index
// lock, since a handler may call into an index) and throws if one raised.
inline void check_signals() {
  if (PyErr_CheckSignals() < 0) throw_error_set();
}

// For a failure the caller may absorb: clears the pending error when it is an
// Exception subclass, and otherwise (KeyboardInterrupt, SystemExit, ...)
// throws so that it propagates.
void absorb_ordinary_error();

// Sets the Python error for the exception being handled; call only inside
// a catch (...) block. The forced unwind that ends a thread at interpreter
// exit is rethrown: swallowing it aborts the process.
void set_error_from_current_exception();

// Runs `body` as an entry point: pending releases are carried out first, and
// every C++ exception becomes a Python error with `failure` as the result.
// The forced unwind that ends a thread at interpreter exit passes through,
// hence no noexcept.
class CallInProgress {
 public:
  CallInProgress() {
    if (g_fork_pending && t_calls_in_progress == 0) [[unlikely]] wait_for_fork();
    ++g_calls_in_progress;
    ++t_calls_in_progress;
  }
  ~CallInProgress() {
    --t_calls_in_progress;
    // A thread ended by interpreter exit leaves here without the interpreter
    // lock: its call stays counted, which only makes a later fork wait.
    if (!t_gil_released) --g_calls_in_progress;
  }
  CallInProgress(const CallInProgress&) = delete;
  CallInProgress& operator=(const CallInProgress&) = delete;
};

template <class Result, class Body>
Result guarded(Result failure, Body&& body) {
  CallInProgress call;
  try {
    drain_deferred_releases();
    return body();
  } catch (...) {
    set_error_from_current_exception();
    return failure;
  }
}

}  // namespace quorvane::py

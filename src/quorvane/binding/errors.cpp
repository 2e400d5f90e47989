/*
 * Carries failures between C++ and the interpreter. The raise functions set the Python error first
 * and then throw PyErrorSet, an empty marker, so the details live only in the interpreter's error
 * state. At the entry point, guarded calls set_error_from_current_exception, which leaves such an
 * error alone and translates other exceptions.
 */
#include "errors.hpp"

#include <cstdarg>
#include <cxxabi.h>
#include <exception>

#include "support/stack.hpp"

namespace quorvane::py {

PyObject* g_internal_fault = nullptr;

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

void raise_format(PyObject* type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(type, format, args);
  va_end(args);
  throw PyErrorSet{};
}

void absorb_ordinary_error() {
  // An error must be pending here, as PyErr_ExceptionMatches may not be called without one.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error_set();
  PyErr_Clear();
}

// Out of line and out of the null check: the forced unwind has no object, and
// the check reports the handler's reference to it.
__attribute__((noinline, no_sanitize("null"))) void set_error_from_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const PyErrorSet&) {
    // Returning a failure with no error set would itself break the C API's rules, so one is
    // supplied. SystemError stands in while g_internal_fault is still null.
    if (!PyErr_Occurred()) PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError,
                                           "error reported without an exception set");
  } catch (const NativeStackExhausted&) {
    PyErr_SetString(PyExc_RecursionError, "query expression too deep for this thread's native stack");
  } catch (const Fault& fault) {
    PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError, fault.what());
  } catch (const std::bad_alloc&) {
    // Must precede the std::exception handler, which would otherwise catch bad_alloc as its base
    // class.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError, "unknown native exception");
  }
}

}  // namespace quorvane::py

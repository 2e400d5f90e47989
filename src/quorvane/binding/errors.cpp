#include "errors.hpp"

#include <cstdarg>
#include <exception>
#include <mutex>
#include <vector>

#include "gil.hpp"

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

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError,
                                           "error reported without an exception set");
  } catch (const Fault& fault) {
    PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError, fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError, "unknown native exception");
  }
}

namespace {

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

DeferredQueue& deferred_queue() {
  // Never destroyed: references may be queued during interpreter shutdown.
  static DeferredQueue* queue = new DeferredQueue;
  return *queue;
}

}  // namespace

void defer_release(PyObject* object) noexcept {
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  try {
    q.objects.push_back(object);
  } catch (...) {
    // Out of memory while queueing: keeping the object alive is the only
    // safe outcome without the interpreter lock.
    return;
  }
  q.pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
  DeferredQueue& q = deferred_queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  if (t_gil_released || t_index_locks_held > 0) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    batch.swap(q.objects);
    q.pending.store(false, std::memory_order_release);
  }
  // Finalisers may run here and may raise; keep the caller's error intact.
  PyObject* exc = PyErr_GetRaisedException();
  for (PyObject* object : batch) Py_DECREF(object);
  PyErr_SetRaisedException(exc);
}

}  // namespace quorvane::py

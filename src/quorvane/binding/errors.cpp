#include "errors.hpp"

#include <chrono>
#include <cstdarg>
#include <cxxabi.h>
#include <thread>
#include <exception>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "box.hpp"
#include "gil.hpp"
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
    if (!PyErr_Occurred()) PyErr_SetString(g_internal_fault ? g_internal_fault : PyExc_SystemError,
                                           "error reported without an exception set");
  } catch (const NativeStackExhausted&) {
    PyErr_SetString(PyExc_RecursionError, "query expression too deep for this thread's native stack");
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

struct Deletion {
  void (*deleter)(void*);
  void* object;
};

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyBox*> boxes;
  std::vector<Deletion> deletions;
};

// Never destroyed: references may be queued during interpreter shutdown.
// Constant-initialised, so that queueing (which must not fail) never has to
// create it first.
union QueueStorage {
  constexpr QueueStorage() : queue() {}
  ~QueueStorage() {}
  DeferredQueue queue;
};
constinit QueueStorage g_queue_storage;

DeferredQueue& deferred_queue() noexcept { return g_queue_storage.queue; }

}  // namespace

void defer_release(PyBox* box) noexcept {
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  try {
    q.boxes.push_back(box);
  } catch (...) {
    // Out of memory while queueing: keeping the object alive is the only
    // safe outcome without the interpreter lock.
    return;
  }
  g_releases_pending.store(true, std::memory_order_release);
}

void defer_deletion(void (*deleter)(void*), void* object) noexcept {
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  try {
    q.deletions.push_back(Deletion{deleter, object});
  } catch (...) {
    return;  // as above: leaking is the safe outcome
  }
  g_releases_pending.store(true, std::memory_order_release);
}

namespace {

// Free boxes of each size, linked through their `object` field. Touched only
// under the interpreter lock.
PyBox* g_free_boxes[2] = {nullptr, nullptr};
constexpr std::size_t kChunkBytes = 16 * 1024;

template <class Box>
Box* take_box(std::uint8_t size_class, PyObject* object) {
  PyBox*& head = g_free_boxes[size_class];
  if (!head) {
    // Chunks are never returned: a pool stays at the peak number of boxes
    // in use, each costing its size with no allocator header.
    constexpr std::size_t count = kChunkBytes / sizeof(Box);
    auto* chunk = static_cast<Box*>(::operator new(sizeof(Box) * count));
    for (std::size_t i = 0; i < count; ++i) {
      Box* box = new (&chunk[i]) Box{};
      box->size_class = size_class;
      box->object = reinterpret_cast<PyObject*>(head);
      head = box;
    }
  }
  auto* box = static_cast<Box*>(head);
  head = reinterpret_cast<PyBox*>(box->object);
  box->refs.store(1, std::memory_order_relaxed);
  box->object = Py_NewRef(object);
  return box;
}

}  // namespace

PyBox* allocate_box(PyObject* object) { return take_box<PyBox>(0, object); }
WideBox* allocate_wide_box(PyObject* object) { return take_box<WideBox>(1, object); }

void free_box(PyBox* box) noexcept {
  PyBox*& head = g_free_boxes[box->size_class];
  box->object = reinterpret_cast<PyObject*>(head);
  head = box;
}

void release_box(PyBox* box) noexcept {
  if (!may_release_now()) {
    defer_release(box);
    return;
  }
  PyObject* object = box->object;
  free_box(box);
  Py_DECREF(object);
}

void drain_queue() {
  if (!may_release_now()) return;
  DeferredQueue& q = deferred_queue();
  std::vector<PyBox*> boxes;
  std::vector<Deletion> deletions;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    boxes.swap(q.boxes);
    deletions.swap(q.deletions);
    g_releases_pending.store(false, std::memory_order_release);
  }
  // Finalisers may run here and may raise; keep the caller's error intact.
  PyObject* exc = PyErr_GetRaisedException();
  try {
    for (const Deletion& d : deletions) d.deleter(d.object);
    for (PyBox* box : boxes) {
      PyObject* object = box->object;
      free_box(box);
      Py_DECREF(object);
    }
  } catch (...) {
    // Only the forced unwind comes out of C code: a finaliser's Python code
    // met interpreter exit, which ends this thread without the interpreter
    // lock. What is left stays unreleased, and the frames unwound from here
    // must not touch reference counts.
    t_gil_released = true;
    throw;
  }
  PyErr_SetRaisedException(exc);
}

void wait_for_fork() {
  while (g_fork_pending) {
    GilRelease release;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void prepare_fork() {
  // A thread inside a call may be waiting for the interpreter lock to
  // finish: it is handed over in short slices. Past the bound the fork goes
  // ahead, and the child may find locks held by a thread it does not have.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  g_fork_pending = true;
  while (g_calls_in_progress > t_calls_in_progress && std::chrono::steady_clock::now() < deadline) {
    GilRelease release;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void after_fork_in_parent() noexcept { g_fork_pending = false; }

void after_fork_in_child() noexcept {
  g_fork_pending = false;
  g_calls_in_progress = t_calls_in_progress;  // the other threads are gone
  // The queue's mutex may have been held by a thread the child lacks.
  new (&deferred_queue().mutex) std::mutex();
}

void park_thread_forever() noexcept {
  for (;;) pause();
}

}  // namespace quorvane::py

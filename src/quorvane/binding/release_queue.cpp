// The deferred-release queue (references and deletions dropped where they
// could not be released at once) and the fork handlers, which renew it.
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>
#include <vector>

#include "box.hpp"
#include "gil.hpp"

namespace quorvane::py {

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
  g_fast_path_gate.fetch_or(kGateReleasesPending, std::memory_order_release);
}

void defer_deletion(void (*deleter)(void*), void* object) noexcept {
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  try {
    q.deletions.push_back(Deletion{deleter, object});
  } catch (...) {
    return;  // as above: leaking is the safe outcome
  }
  g_fast_path_gate.fetch_or(kGateReleasesPending, std::memory_order_release);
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
    g_fast_path_gate.fetch_and(~kGateReleasesPending, std::memory_order_release);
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

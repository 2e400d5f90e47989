// Releasing and re-taking the interpreter lock, and the queue of Python
// references dropped while it was released (or while an index lock was held).
// Those are released the next time module code holds the interpreter lock
// and no index lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include "support/fast_path_gate.hpp"
#include "support/rw_lock.hpp"

namespace quorvane::py {

// True while the current thread runs module code with the interpreter lock
// released.
inline QUORVANE_THREAD_LOCAL bool t_gil_released = false;

// Module calls under way in the process and on this thread, so that a fork
// can wait until no other thread is inside one (a thread inside a call may
// hold index locks and borrows that a child would never see released).
// Changed only with the interpreter lock held: a thread that holds it reads
// a stable count. A thread entering a call while a fork is pending waits
// outside, unless it is already inside one.
inline int g_calls_in_progress = 0;
inline QUORVANE_THREAD_LOCAL int t_calls_in_progress = 0;
inline bool g_fork_pending = false;
// Threads inside a GilRelease: running module code with the interpreter lock
// released, from just before they let it go until they have it back (one
// ended while retaking it stays counted). Counted in the low bits of the
// fast-path gate (support/fast_path_gate.hpp), changed only with the
// interpreter lock held. With none, a thread holding that lock knows that no
// index lock has a writer holding or awaiting it: a writer takes and keeps
// an index lock only in module code, which lets the interpreter lock go only
// here.
inline constexpr std::uint32_t kGateThreadReleased = 1;
inline constexpr std::uint32_t kGateThreadsReleasedMask = (1u << 30) - 1;
inline bool any_thread_released() noexcept {
  return (g_fast_path_gate.load(std::memory_order_relaxed) & kGateThreadsReleasedMask) != 0;
}
// Waits, with the interpreter lock released, until the pending fork is done.
void wait_for_fork();
// Fork handlers (registered with os.register_at_fork): before a fork, holding
// the interpreter lock, hold back new calls and wait (bounded) until no other
// thread is inside one; after it, let calls go on, and in the child renew the
// process-wide state a vanished thread could have held.
void prepare_fork();
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

struct PyBox;

// Set in the fast-path gate while releases wait in the queue, so that entry
// points test one word.
inline constexpr std::uint32_t kGateReleasesPending = 1u << 30;
static_assert((kGateReleasesPending & (kGateThreadsReleasedMask | kGatePoisonedLock)) == 0 &&
              (kGateThreadsReleasedMask & kGatePoisonedLock) == 0);
inline bool releases_pending() noexcept {
  return (g_fast_path_gate.load(std::memory_order_acquire) & kGateReleasesPending) != 0;
}

// Queues one box (its strong reference and the box itself) for release
// under the interpreter lock.
void defer_release(PyBox* box) noexcept;
// Queues a deletion to run under the interpreter lock.
void defer_deletion(void (*deleter)(void*), void* object) noexcept;
// Finalisers run here, and Python code may end the thread (see below): so
// neither is noexcept.
void drain_queue();
inline void drain_deferred_releases() {
  if (releases_pending()) drain_queue();
}

// Whether a Python reference may be released right here: only with the
// interpreter lock held and no index lock, since a finaliser may call back
// into an index and wait on this thread.
inline bool may_release_now() noexcept { return !t_gil_released && t_index_locks_held == 0; }

// Blocks the calling thread for good; for a thread the interpreter has asked
// to end at a point where unwinding it would terminate the process.
[[noreturn]] void park_thread_forever() noexcept;

// Retaking the interpreter lock after the runtime began to finalize ends the
// thread by a forced unwind (pthread_exit) from inside the call: the thread
// then holds no interpreter lock, so `t_gil_released` stays set and the
// frames unwound queue the references they drop instead of touching counts;
// index guards release their locks (a forced unwind poisons none, as no
// change is half made at a point that retakes the interpreter lock). The
// unwind cannot leave a destructor that runs while another exception
// unwinds (that would terminate), so there the thread is parked instead:
// whatever outer frames hold stays held until the process exits.
class GilRelease {
 public:
  GilRelease() noexcept : state_(save()) { t_gil_released = true; }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() noexcept(false) { restore(); }

  void restore() {
    if (!state_) return;
    PyThreadState* state = state_;
    state_ = nullptr;
    const bool unwinding = std::uncaught_exceptions() > 0;
    try {
      PyEval_RestoreThread(state);
    } catch (...) {  // only the forced unwind leaves the C call
      if (unwinding) park_thread_forever();
      throw;
    }
    t_gil_released = false;
    g_fast_path_gate.fetch_sub(kGateThreadReleased, std::memory_order_relaxed);
    // Finalisers may end the thread too; while unwinding, leave the queue to
    // the next call.
    if (t_index_locks_held == 0 && !unwinding) drain_deferred_releases();
  }
  // After restore(): lets the interpreter lock go again, for the rest of
  // this guard's scope.
  void release_again() noexcept {
    if (state_) return;
    state_ = save();
    t_gil_released = true;
  }

 private:
  static PyThreadState* save() noexcept {
    g_fast_path_gate.fetch_add(kGateThreadReleased, std::memory_order_relaxed);
    return PyEval_SaveThread();
  }
  PyThreadState* state_;
};

// Runs `work` with the interpreter lock released, unless the caller knows it
// is brief: releasing and retaking the lock costs about a microsecond. Two
// plain paths rather than an optional release, whose destructor the forced
// unwind above would meet in the wrong state.
template <class Work>
void run_released_unless(bool brief, Work&& work) {
  if (brief) {
    work();
    return;
  }
  GilRelease release;
  work();
}

}  // namespace quorvane::py

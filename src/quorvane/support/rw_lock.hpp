// Reader-writer lock that can be poisoned. A writer that unwinds through an
// exception may have left the guarded structure half changed, so the lock is
// marked poisoned and every later acquisition faults instead of reading it.
//
// One 32-bit word holds the state so that uncontended acquisition is a
// single atomic operation; waiting uses the futex-backed atomic wait.
// Writers announce themselves to hold back new readers, so that a steady
// stream of readers cannot starve an assignment.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "check.hpp"
#include "fast_path_gate.hpp"
#include "fault.hpp"

namespace quorvane {

// Thread-local state read on hot paths: the initial-exec model makes each
// read one instruction instead of a call into the dynamic loader.
#define QUORVANE_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

// Number of index locks the current thread holds. Code that would release
// Python references while locks are held defers that release instead, since
// a finaliser could call back into the index and wait on this thread.
inline QUORVANE_THREAD_LOCAL int t_index_locks_held = 0;

class PoisonRwLock {
 public:
  PoisonRwLock() = default;
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  // The lock's place in the order of one index's locks (LOCKING in
  // core/index_core.hpp): the locks of one `family` (an index core, shared
  // by its views) are taken in ascending `rank`, each at most once by a
  // thread. Builds with checks fault on any other order; family 0 is
  // unranked.
  void set_rank(std::uint64_t family, std::uint8_t rank) noexcept {
    family_ = family;
    rank_ = rank;
  }
  std::uint64_t family() const noexcept { return family_; }
  std::uint8_t rank() const noexcept { return rank_; }

  bool try_lock_shared() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kWriterWaiting)) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  void lock_shared() noexcept {
    for (;;) {
      if (try_lock_shared()) return;
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if (s & (kWriter | kWriterWaiting)) state_.wait(s, std::memory_order_relaxed);
    }
  }

  void unlock_shared() noexcept {
    std::uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    // Last reader out with a writer waiting: wake it.
    if ((prev & kReaderMask) == 1 && (prev & kWriterWaiting)) state_.notify_all();
  }

  bool try_lock() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaderMask)) == 0) {
      if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  void lock() noexcept {
    for (;;) {
      std::uint32_t s = state_.load(std::memory_order_relaxed);
      if ((s & (kWriter | kReaderMask)) == 0) {
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
        continue;
      }
      if (!(s & kWriterWaiting)) {
        if (!state_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed)) continue;
        s |= kWriterWaiting;
      }
      state_.wait(s, std::memory_order_relaxed);
    }
  }

  void unlock() noexcept {
    // Only the writer changes the count: no read-modify-write needed.
    writes_.store(writes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }

  // True when no writer holds or awaits the lock and it is not poisoned:
  // a reader that needs only to wait out writers may then go on without
  // taking the lock.
  bool readable_now() const noexcept {
    return (state_.load(std::memory_order_acquire) & (kWriter | kWriterWaiting)) == 0 && !is_poisoned();
  }

  void poison() noexcept {
    poisoned_.store(true, std::memory_order_release);
    g_fast_path_gate.fetch_or(kGatePoisonedLock, std::memory_order_release);
  }
  // Whether any lock of the process has been poisoned (a poisoned lock stays
  // so: its cell is never freed).
  static bool any_poisoned() noexcept {
    return (g_fast_path_gate.load(std::memory_order_acquire) & kGatePoisonedLock) != 0;
  }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Writers that have let the lock go so far (wrapping): a reader that let
  // it go and took it again finds the same count when no writer came
  // between.
  std::uint32_t writes() const noexcept { return writes_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kWriterWaiting = 1u << 30;
  static constexpr std::uint32_t kReaderMask = kWriterWaiting - 1;

  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> poisoned_{false};
  std::atomic<std::uint32_t> writes_{0};
  std::uint64_t family_ = 0;
  std::uint8_t rank_ = 0;
};

// The ranked locks the current thread holds, in builds with checks; past
// kTrackedLocks the rest are not tracked (and not checked).
class HeldLocks {
 public:
  static constexpr int kTrackedLocks = 32;
  // Faults when `lock` comes at or before a lock of its family held already.
  static void taking(const PoisonRwLock& lock) {
    if constexpr (kChecks) {
      if (lock.family() == 0) return;
      for (int i = 0; i < count_; ++i) {
        const PoisonRwLock* held = held_[i];
        QUORVANE_CHECK(held->family() != lock.family() || held->rank() < lock.rank(),
                       "an index lock taken out of order, or twice by one thread");
      }
      if (count_ < kTrackedLocks) held_[count_++] = &lock;
    }
  }
  static void letting_go(const PoisonRwLock& lock) noexcept {
    if constexpr (kChecks) {
      for (int i = count_; i-- > 0;) {
        if (held_[i] != &lock) continue;
        for (int j = i + 1; j < count_; ++j) held_[j - 1] = held_[j];
        --count_;
        return;
      }
    }
  }

 private:
  static inline QUORVANE_THREAD_LOCAL const PoisonRwLock* held_[kTrackedLocks] = {};
  static inline QUORVANE_THREAD_LOCAL int count_ = 0;
};

inline constexpr const char* kPoisonedMessage = "index lock poisoned by an earlier internal fault";

// Guards adopt a lock that the caller has already acquired (how it waited is
// the caller's business: see the interpreter-aware helpers of the binding).
class ReadGuard {
 public:
  ReadGuard() = default;
  explicit ReadGuard(PoisonRwLock& lock) : lock_(&lock) {
    ++t_index_locks_held;
    if (lock.is_poisoned()) {
      release();
      throw Fault(kPoisonedMessage);
    }
    try {
      HeldLocks::taking(lock);
    } catch (...) {
      release();
      throw;
    }
  }
  ReadGuard(ReadGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = other.lock_;
      other.lock_ = nullptr;
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  void release() noexcept {
    if (lock_) {
      HeldLocks::letting_go(*lock_);
      lock_->unlock_shared();
      lock_ = nullptr;
      --t_index_locks_held;
    }
  }

 private:
  PoisonRwLock* lock_ = nullptr;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(PoisonRwLock& lock) : lock_(&lock), exceptions_at_entry_(std::uncaught_exceptions()) {
    ++t_index_locks_held;
    if (lock.is_poisoned()) {
      release();
      throw Fault(kPoisonedMessage);
    }
    try {
      HeldLocks::taking(lock);
    } catch (...) {
      release();  // nothing was changed under it: not poisoned
      throw;
    }
  }
  WriteGuard(WriteGuard&& other) noexcept : lock_(other.lock_), exceptions_at_entry_(other.exceptions_at_entry_) {
    other.lock_ = nullptr;
  }
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = other.lock_;
      exceptions_at_entry_ = other.exceptions_at_entry_;
      other.lock_ = nullptr;
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() {
    if (lock_ && std::uncaught_exceptions() > exceptions_at_entry_) lock_->poison();
    release();
  }

  void release() noexcept {
    if (lock_) {
      HeldLocks::letting_go(*lock_);
      lock_->unlock();
      lock_ = nullptr;
      --t_index_locks_held;
    }
  }

 private:
  PoisonRwLock* lock_ = nullptr;
  int exceptions_at_entry_ = 0;
};

}  // namespace quorvane

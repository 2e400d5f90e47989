// Sharing one long, memory-bound piece of work with a second core.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace quorvane {

// Whether more than one core is there to share work with (read once).
inline bool two_cores() noexcept {
  static const bool many = std::thread::hardware_concurrency() > 1;
  return many;
}

// Runs work(c) once for every c in [0, chunks), on the calling thread and on
// a thread started for the call, each taking the next chunk not yet taken;
// returns once every chunk is done. Chunks must be independent: they may
// read the same data but must not write the same data, and must not call
// into Python.
//
// The caller never waits for the helper to start: starting and waking a
// thread can take longer than the work (100 us on a virtual machine), and
// where the caller has taken every chunk first, the helper finds none and
// touches nothing of the caller's. The caller waits only for a chunk the
// helper is doing. Where no thread can be started, the caller does all.
// An exception from work() is rethrown here after every chunk taken has
// finished (the first one met; chunks not yet taken are then skipped).
template <class Work>
void share_chunks(std::size_t chunks, Work&& work) {
  // What the helper may still touch once the caller has returned: held by both.
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<int> busy{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the helper before busy drops
  };
  auto shared = std::make_shared<Shared>();
  // Taking a chunk after announcing itself busy: once the caller has seen
  // every chunk taken and nothing busy, the helper can take no chunk.
  auto run_helper = [shared, chunks, &work] {
    for (;;) {
      shared->busy.fetch_add(1);
      const std::size_t c = shared->next.fetch_add(1);
      if (c >= chunks || shared->failed.load()) {
        shared->busy.fetch_sub(1);
        return;
      }
      try {
        work(c);
      } catch (...) {
        shared->failure = std::current_exception();
        shared->failed.store(true);
        shared->busy.fetch_sub(1);
        return;
      }
      shared->busy.fetch_sub(1);
    }
  };
  try {
    std::thread(run_helper).detach();
  } catch (const std::system_error&) {
    // No thread: the caller takes every chunk below.
  } catch (const std::bad_alloc&) {
    // Likewise.
  }
  std::exception_ptr failure;
  for (std::size_t c; !shared->failed.load() && (c = shared->next.fetch_add(1)) < chunks;) {
    try {
      work(c);
    } catch (...) {
      failure = std::current_exception();
      shared->failed.store(true);
      break;
    }
  }
  // Make sure the helper takes nothing more, then wait for the chunk it may
  // be in: a short spin, then giving the core away.
  shared->next.store(chunks);
  for (int spins = 0; shared->busy.load() != 0;) {
    if (spins < 4096) {
      ++spins;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace quorvane

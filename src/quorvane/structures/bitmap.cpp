// The bitmap handle's allocation: CRoaring's memory hook, and creation. The
// kernels that read the library's blocks are in bitmap_kernels.cpp.
#include "structures/bitmap.hpp"

#include <cstdlib>
#include <new>

namespace quorvane {

namespace {

// The library's allocations go through these: one it cannot get throws
// std::bad_alloc (the library is compiled with unwind tables) instead of
// handing it a null pointer, which most of its paths would dereference.
// What it had changed before the throw is left as it was: a bitmap built for
// an answer is dropped unfinished, and one inside an index was being changed
// under a write lock, which the exception poisons.
void* hook_malloc(std::size_t size) {
  void* p = std::malloc(size);
  if (!p && size) throw std::bad_alloc();
  return p;
}

void* hook_realloc(void* old, std::size_t size) {
  void* p = std::realloc(old, size);
  if (!p && size) throw std::bad_alloc();
  return p;
}

void* hook_calloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  if (!p && count && size) throw std::bad_alloc();
  return p;
}

void* hook_aligned_malloc(std::size_t alignment, std::size_t size) {
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size) != 0) throw std::bad_alloc();
  return p;
}

void hook_free(void* p) noexcept { std::free(p); }

// Installed before main or the module's init: every bitmap, the first one
// included, comes from the hook (the library's own defaults use the same
// malloc and free, so the order of static initialisers does not matter).
const bool g_hook_installed = [] {
  roaring_init_memory_hook(roaring_memory_t{hook_malloc, hook_realloc, hook_calloc, hook_free, hook_aligned_malloc,
                                            hook_free});
  return true;
}();

}  // namespace

bool bitmap_memory_hook_installed() noexcept { return g_hook_installed; }

roaring_bitmap_t* Bitmap::create() { return checked(roaring_bitmap_create()); }

}  // namespace quorvane

#include "block_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quorvane {

void* allocate_large(std::size_t bytes) {
  const std::size_t rounded = (bytes + BlockStore::kSlabBytes - 1) & ~(BlockStore::kSlabBytes - 1);
  void* memory = std::aligned_alloc(BlockStore::kSlabBytes, rounded);
  if (!memory) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only advice: where the kernel has no huge page to give, the memory is
  // backed by small ones and works the same.
  madvise(memory, rounded, MADV_HUGEPAGE);
#endif
  return memory;
}

void free_large(void* memory) noexcept { std::free(memory); }

BlockStore::Slab* BlockStore::slab_of(const void* block) const noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const auto base = reinterpret_cast<char*>(address & ~(std::uintptr_t{kSlabBytes} - 1));
  auto it = std::lower_bound(slabs_.begin(), slabs_.end(), base, [](const Slab& s, char* b) { return s.base < b; });
  if (it == slabs_.end() || it->base != base) return nullptr;
  return const_cast<Slab*>(&*it);
}

BlockStore::Slab& BlockStore::slab_with_room() {
  if (open_ < slabs_.size() && has_room(slabs_[open_])) return slabs_[open_];
  for (std::size_t i = 0; i < slabs_.size(); ++i) {
    if (has_room(slabs_[i])) {
      open_ = i;
      return slabs_[i];
    }
  }
  // Room in the vector first, so that a failure leaves no slab unowned.
  slabs_.reserve(slabs_.size() + 1);
  Slab slab{static_cast<char*>(allocate_large(kSlabBytes))};
  auto at = std::lower_bound(slabs_.begin(), slabs_.end(), slab.base,
                             [](const Slab& s, char* b) { return s.base < b; });
  at = slabs_.insert(at, slab);
  open_ = static_cast<std::size_t>(at - slabs_.begin());
  return *at;
}

void* BlockStore::take() {
  if (out_ < heap_blocks_) {
    void* block = ::operator new(block_bytes_, std::align_val_t{16});
    ++out_;
    return block;
  }
  Slab& slab = slab_with_room();
  void* block;
  if (slab.free) {
    block = slab.free;
    slab.free = *static_cast<void**>(block);
  } else {
    block = slab.base + slab.fresh;
    slab.fresh += block_bytes_;
  }
  ++slab.used;
  ++out_;
  return block;
}

void BlockStore::give(void* block) noexcept {
  if (!block) return;
  --out_;
  Slab* slab = slab_of(block);
  if (!slab) {
    ::operator delete(block, std::align_val_t{16});
    return;
  }
  *static_cast<void**>(block) = slab->free;
  slab->free = block;
  if (--slab->used > 0) return;
  // One empty slab is kept, so that a store going back and forth across a
  // slab's first block does not map and unmap one each time; a second goes.
  const bool another_empty =
      std::any_of(slabs_.begin(), slabs_.end(), [&](const Slab& s) { return &s != slab && s.used == 0; });
  if (another_empty) {
    free_large(slab->base);
    slabs_.erase(slabs_.begin() + (slab - slabs_.data()));
    open_ = 0;
  }
}

void BlockStore::free_slabs(bool all) noexcept {
  auto kept = std::remove_if(slabs_.begin(), slabs_.end(), [&](const Slab& s) {
    if (!all && s.used > 0) return false;
    free_large(s.base);
    return true;
  });
  slabs_.erase(kept, slabs_.end());
  open_ = 0;
}

}  // namespace quorvane

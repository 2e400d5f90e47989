// Memory for many blocks of one size, taken and given back one at a time:
// the pages of an item table.
//
// A large table's lookups land anywhere in it. With its pages spread over
// 4 KB memory pages, nearly every lookup of a table of millions missed the
// address-translation cache. So once a store has many blocks out, further
// blocks come from slabs of 2 MB that the kernel is asked to back with huge
// pages. A small store takes its blocks from the heap, so a small index
// never reserves a slab.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane {

class BlockStore {
 public:
  static constexpr std::size_t kSlabBytes = std::size_t{2} << 20;

  // Blocks of `block_bytes` (a multiple of 16 that divides kSlabBytes); the
  // first `heap_blocks` out at once come from the heap.
  BlockStore(std::size_t block_bytes, std::size_t heap_blocks) noexcept
      : block_bytes_(block_bytes), heap_blocks_(heap_blocks) {}
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;
  BlockStore(BlockStore&& other) noexcept : block_bytes_(other.block_bytes_), heap_blocks_(other.heap_blocks_) {
    swap(other);
  }
  BlockStore& operator=(BlockStore&& other) noexcept {
    BlockStore(std::move(other)).swap(*this);
    return *this;
  }
  // Frees the slabs; every block must have been given back.
  ~BlockStore() { free_slabs(true); }

  // Memory for one block, aligned to 16 bytes, not initialised. Throws
  // std::bad_alloc.
  void* take();
  // Gives back a block that take() handed out.
  void give(void* block) noexcept;
  // Frees every slab with no block out.
  void release_unused() noexcept { free_slabs(false); }

  std::size_t blocks_out() const noexcept { return out_; }
  std::size_t slab_count() const noexcept { return slabs_.size(); }
  // Whether `block` lies in one of the slabs (rather than on the heap).
  bool in_slab(const void* block) const noexcept { return slab_of(block) != nullptr; }

  void swap(BlockStore& other) noexcept {
    std::swap(block_bytes_, other.block_bytes_);
    std::swap(heap_blocks_, other.heap_blocks_);
    std::swap(out_, other.out_);
    slabs_.swap(other.slabs_);
    std::swap(open_, other.open_);
  }

 private:
  struct Slab {
    char* base;                // kSlabBytes long, aligned to kSlabBytes
    void* free = nullptr;      // blocks given back, linked through their first word
    std::size_t fresh = 0;     // blocks from here on were never handed out
    std::size_t used = 0;      // blocks out
  };

  Slab* slab_of(const void* block) const noexcept;
  bool has_room(const Slab& slab) const noexcept { return slab.free || slab.fresh + block_bytes_ <= kSlabBytes; }
  Slab& slab_with_room();
  void free_slabs(bool all) noexcept;

  std::size_t block_bytes_;
  std::size_t heap_blocks_;
  std::size_t out_ = 0;       // blocks out, from the heap and the slabs
  std::vector<Slab> slabs_;   // ascending by base
  std::size_t open_ = 0;      // a slab that had room when last looked at
};

// Memory of `bytes` (at least kLargeFrom) that the kernel is asked to back
// with huge pages, rounded up to BlockStore::kSlabBytes; throws
// std::bad_alloc. Given back with free_large().
void* allocate_large(std::size_t bytes);
void free_large(void* memory) noexcept;
constexpr std::size_t kLargeFrom = std::size_t{1} << 20;

// An allocator for a table's large arrays (a hash map's slots): from
// kLargeFrom on, in huge pages, as BlockStore's slabs and for the same
// reason; below, the heap's.
template <class T>
struct LargeArrayAllocator {
  using value_type = T;
  LargeArrayAllocator() noexcept = default;
  template <class U>
  LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kLargeFrom) return std::allocator<T>().allocate(n);
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kLargeFrom) return std::allocator<T>().deallocate(p, n);
    free_large(p);
  }
  template <class U>
  bool operator==(const LargeArrayAllocator<U>&) const noexcept { return true; }
};

}  // namespace quorvane

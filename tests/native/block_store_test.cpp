#include "structures/block_store.hpp"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

namespace quorvane {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kPerSlab = BlockStore::kSlabBytes / kBlock;

// Every block handed out is its own: filled with a mark of its own and read
// back after the others were written, none overlapping another.
void expect_distinct_and_intact(const std::vector<unsigned char*>& blocks) {
  for (std::size_t i = 0; i < blocks.size(); ++i) std::memset(blocks[i], static_cast<int>(i & 0xFF), kBlock);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 16, 0u) << "block " << i;
    const auto mark = static_cast<unsigned char>(i & 0xFF);
    ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + kBlock, [&](unsigned char c) { return c == mark; }))
        << "block " << i << " was overwritten";
  }
}

// The store's life as a table's pages go: the first blocks from the heap,
// then slabs, blocks given back in random order and taken again, an emptied
// slab kept only while no other is empty, and everything handed back in the
// end.
TEST(BlockStoreTest, HandsOutDistinctBlocksFromTheHeapThenFromSlabs) {
  constexpr std::size_t kHeap = 100;
  BlockStore store(kBlock, kHeap);
  std::vector<unsigned char*> blocks;
  const std::size_t total = kHeap + 2 * kPerSlab + 10;  // three slabs
  for (std::size_t i = 0; i < total; ++i) blocks.push_back(static_cast<unsigned char*>(store.take()));
  EXPECT_EQ(store.blocks_out(), total);
  EXPECT_EQ(store.slab_count(), 3u);
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(store.in_slab(blocks[i]), i >= kHeap) << "block " << i;
  expect_distinct_and_intact(blocks);

  // Half given back at random and as many taken again: the store reuses
  // what came back and still hands out no block twice.
  std::mt19937 rng(7);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (std::size_t i = 0; i < total / 2; ++i) store.give(blocks[i]);
  blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(total / 2));
  for (std::size_t i = 0; i < total / 2; ++i) blocks.push_back(static_cast<unsigned char*>(store.take()));
  EXPECT_EQ(store.blocks_out(), total);
  EXPECT_LE(store.slab_count(), 3u);
  expect_distinct_and_intact(blocks);
  EXPECT_EQ(std::set<unsigned char*>(blocks.begin(), blocks.end()).size(), blocks.size());

  for (unsigned char* block : blocks) store.give(block);
  EXPECT_EQ(store.blocks_out(), 0u);
  EXPECT_EQ(store.slab_count(), 1u);  // one empty slab is kept
  store.release_unused();
  EXPECT_EQ(store.slab_count(), 0u);
}

// A slab's first block taken and given back over and over keeps one slab,
// and a slab still holding a block is never released.
TEST(BlockStoreTest, KeepsSlabsThatHoldBlocksAndOneEmptyOne) {
  BlockStore store(kBlock, 0);
  std::vector<void*> first_slab;
  for (std::size_t i = 0; i < kPerSlab; ++i) first_slab.push_back(store.take());
  ASSERT_EQ(store.slab_count(), 1u);
  for (int round = 0; round < 5; ++round) {
    void* extra = store.take();
    EXPECT_EQ(store.slab_count(), 2u);
    store.give(extra);
    EXPECT_EQ(store.slab_count(), 2u) << "round " << round;
  }
  store.release_unused();
  EXPECT_EQ(store.slab_count(), 1u);
  EXPECT_TRUE(store.in_slab(first_slab.front()));
  for (void* block : first_slab) store.give(block);
  store.release_unused();
  EXPECT_EQ(store.slab_count(), 0u);
}

// Moving and swapping stores moves their slabs with them: blocks are given
// back to the store that now owns them.
TEST(BlockStoreTest, MovedStoresKeepTheirBlocks) {
  BlockStore a(kBlock, 0);
  void* block = a.take();
  BlockStore b(std::move(a));
  EXPECT_EQ(a.slab_count(), 0u);
  EXPECT_TRUE(b.in_slab(block));
  BlockStore c(kBlock, 4);
  c.swap(b);
  EXPECT_TRUE(c.in_slab(block));
  EXPECT_EQ(c.blocks_out(), 1u);
  c.give(block);
  EXPECT_EQ(c.blocks_out(), 0u);
}

// A hash map on the large-array allocator grows from heap arrays into huge
// ones (past kLargeFrom) and back, keeping every entry; a large array is
// aligned for any slot and all of it is writable.
TEST(LargeArrayAllocatorTest, AHashMapGrowsPastTheLargeSizeAndKeepsItsEntries) {
  LargeArrayAllocator<std::uint64_t> words;
  const std::size_t n = kLargeFrom / sizeof(std::uint64_t) + 1;
  std::uint64_t* array = words.allocate(n);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array) % BlockStore::kSlabBytes, 0u);
  for (std::size_t i = 0; i < n; ++i) array[i] = i;
  EXPECT_EQ(array[n - 1], n - 1);
  words.deallocate(array, n);

  using Map = absl::flat_hash_map<std::uint32_t, std::uint32_t, absl::Hash<std::uint32_t>, std::equal_to<std::uint32_t>,
                                  LargeArrayAllocator<std::pair<const std::uint32_t, std::uint32_t>>>;
  Map map;
  constexpr std::uint32_t kEntries = 300000;  // some 4 MB of slots
  for (std::uint32_t k = 0; k < kEntries; ++k) map.emplace(k * 7, k);
  ASSERT_EQ(map.size(), kEntries);
  for (std::uint32_t k = 0; k < kEntries; ++k) ASSERT_EQ(map.at(k * 7), k) << "key " << k * 7;
  for (std::uint32_t k = 0; k < kEntries; k += 2) map.erase(k * 7);
  Map moved = std::move(map);
  moved.rehash(0);  // shrinks to fit what is left
  EXPECT_EQ(moved.size(), kEntries / 2);
  for (std::uint32_t k = 1; k < kEntries; k += 2) ASSERT_EQ(moved.at(k * 7), k) << "key " << k * 7;
  moved.clear();
  moved.rehash(0);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace quorvane

// The record an index keeps for an object it holds: a shared box owning one
// strong reference to the Indexable. Each record box sits in one item table
// (rebase makes boxes of its own), so that the cycle collector counts every
// reference once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "binding/box.hpp"
#include "structures/bitmap.hpp"
#include "support/fixed_hash.hpp"

namespace quorvane {

using StoredItem = py::BoxRef;

// Item table: object id -> StoredItem. Lookup by id is O(1) and memory grows
// with the objects held, not with the largest id ever drawn (ids are
// process-wide, so a small index of recent objects may see huge ids): slots
// live in fixed pages found through a hash map of page numbers.
class ItemTable {
 public:
  static constexpr unsigned kPageBits = 6;
  static constexpr std::uint32_t kPageSlots = 1u << kPageBits;

  const StoredItem* find(std::uint32_t id) const noexcept {
    auto it = pages_.find(id >> kPageBits);
    if (it == pages_.end()) return nullptr;
    const StoredItem& slot = it->second->slots[id & (kPageSlots - 1)];
    return slot ? &slot : nullptr;
  }

  // Puts `item` at `id`, releasing a record already there.
  void put(std::uint32_t id, StoredItem item) {
    auto& page = pages_[id >> kPageBits];
    if (!page) page = std::make_unique<Page>();
    StoredItem& slot = page->slots[id & (kPageSlots - 1)];
    if (!slot) ++count_;
    slot = std::move(item);
  }

  // Releases the record at `id`, if any, and its page once the page is bare.
  void remove(std::uint32_t id) noexcept { take(id); }

  // Takes the record at `id` out (empty if none), freeing its page once the
  // page is bare.
  StoredItem take(std::uint32_t id) noexcept {
    auto it = pages_.find(id >> kPageBits);
    if (it == pages_.end()) return {};
    StoredItem item = std::move(it->second->slots[id & (kPageSlots - 1)]);
    if (!item) return item;
    --count_;
    const auto& slots = it->second->slots;
    if (std::none_of(slots.begin(), slots.end(), [](const StoredItem& s) { return bool(s); })) pages_.erase(it);
    return item;
  }
  // The page map keeps its capacity after erasures: an emptied table gives
  // it back.
  void release_if_empty() noexcept {
    if (count_ == 0) std::exchange(pages_, {});
  }

  std::size_t size() const noexcept { return count_; }

  // Calls fn(item) for every id of `ids` (ascending) that has a record; ids
  // without one are skipped. The records of an answer lie scattered over a
  // large heap, so ids are taken in batches and every load of a batch (page,
  // slot, box, object) is started before the next stage needs it: the cache
  // misses of a batch overlap instead of following one another.
  template <class Fn>
  void for_each_of(const Bitmap& ids, Fn&& fn) const {
    std::array<std::uint32_t, kBatch> batch;
    std::size_t n = 0;
    ids.for_each([&](std::uint32_t id) {
      batch[n++] = id;
      if (n == kBatch) {
        visit_batch(batch.data(), n, fn);
        n = 0;
      }
    });
    if (n) visit_batch(batch.data(), n, fn);
  }
  // Calls fn(item) for every stored record, in no set order, until fn
  // returns nonzero, and returns that. Allocates nothing.
  template <class Fn>
  int for_each_until(Fn&& fn) const {
    for (const auto& [number, page] : pages_)
      for (const StoredItem& slot : page->slots)
        if (slot)
          if (int result = fn(slot)) return result;
    return 0;
  }
  // Calls fn(id, item) for every stored record in ascending id order.
  template <class Fn>
  void for_each_ascending(Fn&& fn) const {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(pages_.size());
    for (const auto& [number, page] : pages_) numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    for (std::uint32_t number : numbers) {
      const Page& page = *pages_.find(number)->second;
      for (std::uint32_t i = 0; i < kPageSlots; ++i)
        if (page.slots[i]) fn((number << kPageBits) | i, page.slots[i]);
    }
  }

 private:
  static constexpr std::size_t kBatch = 64;

  struct Page {
    std::array<StoredItem, kPageSlots> slots;
  };

  template <class Fn>
  void visit_batch(const std::uint32_t* ids, std::size_t n, Fn& fn) const {
    for (std::size_t i = 0; i < n; ++i) pages_.prefetch(ids[i] >> kPageBits);
    std::array<const StoredItem*, kBatch> slots;
    std::size_t found = 0;
    std::uint32_t page_number = 0;
    const Page* page = nullptr;
    bool looked_up = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t number = ids[i] >> kPageBits;
      if (!looked_up || number != page_number) {
        auto it = pages_.find(number);
        page = it == pages_.end() ? nullptr : it->second.get();
        page_number = number;
        looked_up = true;
      }
      if (!page) continue;
      const StoredItem* slot = &page->slots[ids[i] & (kPageSlots - 1)];
      __builtin_prefetch(slot);
      slots[found++] = slot;
    }
    std::size_t held = 0;
    for (std::size_t i = 0; i < found; ++i) {
      if (!*slots[i]) continue;
      slots[i]->prefetch();
      slots[held++] = slots[i];
    }
    for (std::size_t i = 0; i < held; ++i) __builtin_prefetch(slots[i]->get(), 1);
    for (std::size_t i = 0; i < held; ++i) fn(*slots[i]);
  }

  absl::flat_hash_map<std::uint32_t, std::unique_ptr<Page>, WordHash> pages_;
  std::size_t count_ = 0;
};

}  // namespace quorvane

// The record an index keeps for an object it holds: one strong reference to
// the Indexable, owned by the record alone. Each record sits in one item
// table, so that the cycle collector counts every reference once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "binding/box.hpp"
#include "binding/py_ref.hpp"
#include "structures/bitmap.hpp"
#include "structures/block_store.hpp"
#include "structures/dense_directory.hpp"
#include "support/fixed_hash.hpp"

namespace quorvane {

// A record is one word. An index's own objects are held directly, so that
// walking an answer loads the object and not a box first; an inner object's
// record shares the box of the capture it came from, since captures are
// shared between indexes and copied into tables without the interpreter
// lock, where no reference count may change. The low bit tells the two
// apart (both pointers are 8-byte aligned). Move-only; dropping a record
// needs no interpreter lock (a release it cannot make at once is queued).
class StoredItem {
 public:
  StoredItem() noexcept = default;
  // Takes a new strong reference to `object`; needs the interpreter lock.
  static StoredItem hold(PyObject* object) noexcept {
    Py_INCREF(object);
    return StoredItem(reinterpret_cast<std::uintptr_t>(object));
  }
  // Shares `box` (its count is atomic), for records copied from a capture.
  static StoredItem shared(const py::BoxRef& box) noexcept {
    py::BoxRef copy = box;
    return StoredItem(reinterpret_cast<std::uintptr_t>(copy.release()) | kBoxBit);
  }
  StoredItem(StoredItem&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  StoredItem& operator=(StoredItem&& other) noexcept {
    StoredItem moved(std::move(other));
    std::swap(bits_, moved.bits_);
    return *this;
  }
  StoredItem(const StoredItem&) = delete;
  StoredItem& operator=(const StoredItem&) = delete;
  ~StoredItem() { reset(); }

  void reset() noexcept {
    const std::uintptr_t bits = std::exchange(bits_, 0);
    if (!bits) return;
    if (bits & kBoxBit) {
      py::BoxRef dropped = py::BoxRef::adopt(reinterpret_cast<py::PyBox*>(bits & ~kBoxBit));
    } else {
      py::release_reference(reinterpret_cast<PyObject*>(bits));
    }
  }
  // Borrowed pointer; valid while this record is held.
  PyObject* get() const noexcept {
    if (bits_ & kBoxBit) [[unlikely]]
      return reinterpret_cast<const py::PyBox*>(bits_ & ~kBoxBit)->object;
    return reinterpret_cast<PyObject*>(bits_);
  }
  explicit operator bool() const noexcept { return bits_ != 0; }
  // Starts loading what get() reads first, for callers that read many
  // records in a row: the object itself (whose count the caller will likely
  // change), or the box of an inner object.
  void prefetch() const noexcept { __builtin_prefetch(reinterpret_cast<const void*>(bits_ & ~kBoxBit), 1); }
  bool direct() const noexcept { return !(bits_ & kBoxBit); }

 private:
  static constexpr std::uintptr_t kBoxBit = 1;
  explicit StoredItem(std::uintptr_t bits) noexcept : bits_(bits) {}
  std::uintptr_t bits_ = 0;
};
static_assert(sizeof(StoredItem) == sizeof(void*), "an item table holds one word per object");

// Item table: object id -> StoredItem. Lookup by id is O(1) and memory grows
// with the objects held, not with the largest id ever drawn (ids are
// process-wide, so a small index of recent objects may see huge ids): slots
// live in fixed pages found through a hash map of page numbers, and also,
// while the pages in use lie close together (ids are drawn in the order
// objects are made, so they usually do), through a directory indexed by
// page number: one load where the map's probe takes several (an eighth of
// the time of listing one object in a hundred of a million).
class ItemTable {
 public:
  static constexpr unsigned kPageBits = 6;
  static constexpr std::uint32_t kPageSlots = 1u << kPageBits;

  ItemTable() = default;
  ItemTable(const ItemTable&) = delete;
  ItemTable& operator=(const ItemTable&) = delete;
  ItemTable(ItemTable&& other) noexcept { swap(other); }
  // Releases this table's records (see ~ItemTable) and takes the other's.
  ItemTable& operator=(ItemTable&& other) noexcept {
    ItemTable(std::move(other)).swap(*this);
    return *this;
  }
  ~ItemTable() {
    for (const auto& [number, page] : pages_) drop_page(page);
  }
  void swap(ItemTable& other) noexcept {
    store_.swap(other.store_);
    pages_.swap(other.pages_);
    directory_.swap(other.directory_);
    std::swap(count_, other.count_);
  }
  friend void swap(ItemTable& a, ItemTable& b) noexcept { a.swap(b); }

  const StoredItem* find(std::uint32_t id) const noexcept {
    const Page* page = page_of(id >> kPageBits);
    if (!page) return nullptr;
    const StoredItem& slot = page->slots[id & (kPageSlots - 1)];
    return slot ? &slot : nullptr;
  }

  // Puts `item` at `id`, releasing a record already there. A failure to
  // make room changes nothing.
  void put(std::uint32_t id, StoredItem item) {
    auto it = pages_.find(id >> kPageBits);
    if (it == pages_.end()) {
      Page* page = new (store_.take()) Page();
      try {
        it = pages_.emplace(id >> kPageBits, page).first;
      } catch (...) {
        drop_page(page);
        throw;
      }
      directory_.put(id >> kPageBits, page, pages_.size(), [&](auto&& fn) {
        for (const auto& [number, held] : pages_) fn(number, held);
      });
    }
    StoredItem& slot = it->second->slots[id & (kPageSlots - 1)];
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
    if (std::none_of(slots.begin(), slots.end(), [](const StoredItem& s) { return bool(s); })) {
      directory_.erase(it->first);
      drop_page(it->second);
      pages_.erase(it);
    }
    return item;
  }
  // The page map keeps its capacity after erasures, and the page store an
  // empty slab: an emptied table gives both back.
  void release_if_empty() noexcept {
    if (count_ != 0) return;
    for (const auto& [number, page] : pages_) drop_page(page);
    std::exchange(pages_, {});
    directory_.clear();
    store_.release_unused();
  }

  std::size_t size() const noexcept { return count_; }

  // Calls fn(item) for every id of `ids` (ascending) that has a record; ids
  // without one are skipped. The records of an answer lie scattered over a
  // large heap, so ids are taken in batches and every load of a batch (page,
  // slot, box, object) is started before the next stage needs it, the
  // records of each batch before the batch ahead of it is handed to fn: the
  // cache misses overlap instead of following one another (a quarter to a
  // third less time for answers of 1% and 10% of a million objects). fn must
  // not change the table, whose next records are found before it runs.
  template <class Fn>
  void for_each_of(const Bitmap& ids, Fn&& fn) const {
    std::array<const StoredItem*, kBatch> slots[2];
    std::size_t held = 0;  // records of the batch before, in slots[earlier]
    int earlier = 0;
    ids.for_each_chunk<kBatch>([&](const std::uint32_t* batch, std::size_t n) {
      const int later = 1 - earlier;
      const std::size_t found = slots_of(batch, n, slots[later].data());
      for (std::size_t i = 0; i < held; ++i) fn(*slots[earlier][i]);
      held = hold(slots[later].data(), found);
      earlier = later;
    });
    for (std::size_t i = 0; i < held; ++i) fn(*slots[earlier][i]);
  }
  // Starts loading the records of `ids` and their objects, for a caller
  // about to look them up one at a time; changes nothing, so the records
  // may change before the lookups.
  void prefetch(const std::uint32_t* ids, std::size_t n) const {
    std::array<const StoredItem*, kBatch> slots;
    n = std::min(n, kBatch);
    const std::size_t found = slots_of(ids, n, slots.data());
    for (std::size_t i = 0; i < found; ++i)
      if (*slots[i]) slots[i]->prefetch();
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

  // Finds the slots of `ids` (ascending; at most kBatch) whose pages exist,
  // starting to load each, and returns how many it put in `slots`.
  std::size_t slots_of(const std::uint32_t* ids, std::size_t n, const StoredItem** slots) const {
    if (!directory_.active())
      for (std::size_t i = 0; i < n; ++i) pages_.prefetch(ids[i] >> kPageBits);
    std::size_t found = 0;
    std::uint32_t page_number = 0;
    const Page* page = nullptr;
    bool looked_up = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t number = ids[i] >> kPageBits;
      if (!looked_up || number != page_number) {
        page = page_of(number);
        page_number = number;
        looked_up = true;
      }
      if (!page) continue;
      const StoredItem* slot = &page->slots[ids[i] & (kPageSlots - 1)];
      __builtin_prefetch(slot);
      slots[found++] = slot;
    }
    return found;
  }

  // Keeps the slots (`found` of them) that hold a record, at the front, and
  // starts loading their objects; returns how many it kept.
  static std::size_t hold(const StoredItem** slots, std::size_t found) noexcept {
    std::size_t held = 0;
    bool boxed = false;
    for (std::size_t i = 0; i < found; ++i) {
      if (!*slots[i]) continue;
      slots[i]->prefetch();
      boxed = boxed || !slots[i]->direct();
      slots[held++] = slots[i];
    }
    // Inner objects' records need one more load to reach the object.
    if (boxed)
      for (std::size_t i = 0; i < held; ++i) __builtin_prefetch(slots[i]->get(), 1);
    return held;
  }

  const Page* page_of(std::uint32_t number) const noexcept {
    if (directory_.active()) return directory_.find(number);
    auto it = pages_.find(number);
    return it == pages_.end() ? nullptr : it->second;
  }

  // Ends a page's records (releasing their references) and gives back its
  // memory.
  void drop_page(Page* page) noexcept {
    page->~Page();
    store_.give(page);
  }

  // Pages come from the heap until this many are out at once (4 MB of them,
  // half a million objects packed): see BlockStore. A smaller table's pages
  // stay within reach of the translation cache, and a slab's huge page is
  // resident whole, a cost a small table would feel.
  static constexpr std::size_t kHeapPages = 8192;

  BlockStore store_{sizeof(Page), kHeapPages};
  // Pages owned, in store_.
  absl::flat_hash_map<std::uint32_t, Page*, WordHash, std::equal_to<std::uint32_t>,
                      LargeArrayAllocator<std::pair<const std::uint32_t, Page*>>>
      pages_;
  // The same pages by number, for lookups, while the numbers lie close.
  DenseDirectory<Page> directory_;
  std::size_t count_ = 0;
};

}  // namespace quorvane

// Growing an absl hash table when memory may run out. The table records its
// new capacity before it allocates the larger array, so a growth that throws
// std::bad_alloc leaves it describing memory it does not have: no lookup and
// not even its destructor may touch it afterwards. Tables inside an index
// grow under a write lock, which the exception poisons, and a poisoned
// structure is leaked. Other tables grow through make_room_for_one.
#pragma once

#include <cstddef>
#include <iterator>

#include <absl/container/internal/raw_hash_set.h>

namespace quorvane {

// Makes sure that inserting one more entry into `table` does not grow it.
// Only for a table that no entry is ever erased from: such a table grows
// exactly when its size reaches the load limit of its capacity. The larger
// table is built by its constructor, which either completes or throws
// leaving nothing to destroy; moving the entries over then allocates nothing.
template <class Table>
void make_room_for_one(Table& table) {
  const std::size_t capacity = table.capacity();
  if (capacity != 0 && table.size() < absl::container_internal::CapacityToGrowth(capacity)) return;
  Table larger(capacity * 2 + 1);
  for (auto it = table.begin(); it != table.end();) {
    auto next = std::next(it);
    larger.insert(table.extract(it));
    it = next;
  }
  table.swap(larger);
}

}  // namespace quorvane

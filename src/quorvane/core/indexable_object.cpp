/*
 * Hands out object ids from one shared counter and keeps each object's address-ordered list of
 * weak links to the attribute maps that assignments must update.
 */
#include "core/indexable_object.hpp"

#include <algorithm>
#include <atomic>

#include "support/id_counter.hpp"

namespace quorvane {

PyTypeObject* g_indexable_type = nullptr;

namespace {

// Wider than the 32-bit ids, so the count can stand past 2^32 - 1 where a 32-bit one would wrap to
// 0.
std::atomic<std::uint64_t> g_next_id{1};

}  // namespace

std::optional<std::uint32_t> draw_object_id() noexcept { return draw_id(g_next_id); }

void register_index(IndexableObject* object, const std::shared_ptr<AttributeMapCell>& map) {
  auto& refs = object->index_refs;
  // Pruning comes before the address check: an expired entry with the new map's address would
  // otherwise pass for a registration, and assignments would miss the new index.
  refs.erase(std::remove_if(refs.begin(), refs.end(), [](const IndexRef& r) { return r.map.expired(); }),
             refs.end());
  // One registration per index: an object added again would otherwise
  // update the index once more on every assignment.
  const auto address = reinterpret_cast<std::uintptr_t>(map.get());
  if (std::any_of(refs.begin(), refs.end(), [&](const IndexRef& r) { return r.address == address; })) return;
  refs.push_back(IndexRef{address, map});
  std::stable_sort(refs.begin(), refs.end(),
                   [](const IndexRef& a, const IndexRef& b) { return a.address < b.address; });
}

void unregister_index(IndexableObject* object, const AttributeMapCell& map) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(&map);
  auto& refs = object->index_refs;
  // Erasing keeps the remaining entries in address order, so no sort is needed; an unregistered
  // map removes only expired entries.
  refs.erase(std::remove_if(refs.begin(), refs.end(),
                            [&](const IndexRef& r) { return r.address == address || r.map.expired(); }),
             refs.end());
}

}  // namespace quorvane

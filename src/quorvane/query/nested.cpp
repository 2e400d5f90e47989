#include "nested.hpp"

#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "query/attribute_index.hpp"

namespace quorvane {

namespace {

// Objects from the outer one down to the parent of the one being captured.
using Chain = absl::InlinedVector<const IndexableObject*, kMaxNestingDepth + 1>;

std::shared_ptr<const NestedCapture> capture(IndexableObject* inner, Chain& chain, int depth) {
  auto result = std::make_shared<NestedCapture>();
  result->id = inner->id;
  result->item = StoredItem::hold(reinterpret_cast<PyObject*>(inner));
  // The object's own map changes only under the interpreter lock, which we
  // hold, so it can be read whoever has the object borrowed.
  bool follow = depth < kMaxNestingDepth && std::find(chain.begin(), chain.end(), inner) == chain.end();
  result->attributes.reserve(inner->attributes.size());
  chain.push_back(inner);
  for (const auto& [name, value] : inner->attributes) {
    if (name.is_private()) continue;
    SnapshotEntry entry{name, value, nullptr};
    if (follow && value.primitave() == Primitive::Ind)
      entry.nested = capture(as_indexable(value.object()), chain, depth + 1);
    result->attributes.push_back(std::move(entry));
  }
  chain.pop_back();
  return result;
}

}  // namespace

std::shared_ptr<const NestedCapture> capture_for(IndexableObject* outer, const PyValue& value) {
  if (value.primitave() != Primitive::Ind) return nullptr;
  Chain chain{outer};
  return capture(as_indexable(value.object()), chain, 1);
}

Snapshot snapshot_of(IndexableObject* outer) {
  Snapshot snapshot;
  snapshot.reserve(outer->attributes.size());
  for (const auto& [name, value] : outer->attributes) {
    if (name.is_private()) continue;
    snapshot.push_back(SnapshotEntry{name, value, capture_for(outer, value)});
  }
  return snapshot;
}

}  // namespace quorvane

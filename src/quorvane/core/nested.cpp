#include "nested.hpp"

#include <algorithm>
#include <limits>

#include <absl/container/inlined_vector.h>

#include "core/attribute_index.hpp"

namespace quorvane {

namespace {

// Objects from the outer one down to the parent of the one being captured.
using Chain = absl::InlinedVector<const IndexableObject*, kMaxNestingDepth + 1>;

std::shared_ptr<const NestedCapture> capture(IndexableObject* inner, Chain& chain, int depth, int levels) {
  auto result = std::make_shared<NestedCapture>();
  result->id = inner->id;
  result->item = py::BoxRef::hold(reinterpret_cast<PyObject*>(inner));
  // The object's own map changes only under the interpreter lock, which we
  // hold, so it can be read whoever has the object borrowed.
  bool follow = depth < levels && std::find(chain.begin(), chain.end(), inner) == chain.end();
  result->attributes.reserve(inner->attributes.size());
  chain.push_back(inner);
  for (const auto& [name, value] : inner->attributes) {
    if (name.is_private()) continue;
    SnapshotEntry entry{name, value, nullptr};
    if (follow && value.primitave() == Primitive::Ind)
      entry.nested = capture(as_indexable(value.object()), chain, depth + 1, levels);
    result->attributes.push_back(std::move(entry));
  }
  chain.pop_back();
  return result;
}

// Calls fn(object) for each public Indexable value of `outer`, `name` taken
// to hold `*value` when one is given (an assignment not yet stored).
template <class Fn>
void for_each_held(const IndexableObject* outer, std::string_view name, const PyValue* value, Fn&& fn) {
  bool replaced = false;
  for (const auto& [held_name, held] : outer->attributes) {
    if (held_name.is_private()) continue;
    const PyValue* v = &held;
    if (value && held_name.view() == name) {
      v = value;
      replaced = true;
    }
    if (v->primitave() == Primitive::Ind) fn(as_indexable(v->object()));
  }
  if (value && !replaced && value->primitave() == Primitive::Ind) fn(as_indexable(value->object()));
}

// How many levels below `outer` its snapshot unfolds: the deepest level, at
// most kMaxNestingDepth, whose captures and those above it stay within the
// budget. The captures are counted as `capture` would make them (same chain
// rule), breadth first, so the count stops as soon as a level overflows.
int levels_within_budget(const IndexableObject* outer, std::string_view name, const PyValue* value) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  struct Node {
    const IndexableObject* object;
    std::uint32_t parent;  // position in `nodes`, kNone on the first level
  };
  std::vector<Node> nodes;
  bool overflow = false;
  auto add = [&](const IndexableObject* object, std::uint32_t parent) {
    if (nodes.size() == kNestedCaptureBudget) {
      overflow = true;
      return;
    }
    nodes.push_back(Node{object, parent});
  };
  for_each_held(outer, name, value, [&](const IndexableObject* object) { add(object, kNone); });
  if (overflow) return 0;
  std::size_t begin = 0;
  for (int level = 1; level < kMaxNestingDepth; ++level) {
    const std::size_t end = nodes.size();
    if (begin == end) break;  // nothing left to unfold
    for (std::size_t i = begin; i < end && !overflow; ++i) {
      const IndexableObject* object = nodes[i].object;
      bool on_chain = object == outer;
      for (std::uint32_t p = nodes[i].parent; p != kNone && !on_chain; p = nodes[p].parent)
        on_chain = nodes[p].object == object;
      if (on_chain) continue;  // recorded, not followed
      for (const auto& [child_name, child] : object->attributes)
        if (!child_name.is_private() && child.primitave() == Primitive::Ind)
          add(as_indexable(child.object()), static_cast<std::uint32_t>(i));
    }
    if (overflow) return level;
    begin = end;
  }
  return kMaxNestingDepth;
}

std::shared_ptr<const NestedCapture> capture_at(IndexableObject* outer, const PyValue& value, int levels) {
  if (value.primitave() != Primitive::Ind || levels < 1) return nullptr;
  Chain chain{outer};
  return capture(as_indexable(value.object()), chain, 1, levels);
}

// Captures the values of one outer object's snapshot as they stand; the
// levels are counted once, when the first Indexable value needs them.
struct HeldCaptures {
  IndexableObject* outer;
  int levels = -1;

  std::shared_ptr<const NestedCapture> operator()(const PyValue& value) {
    if (value.primitave() != Primitive::Ind) return nullptr;
    if (levels < 0) levels = levels_within_budget(outer, {}, nullptr);
    return capture_at(outer, value, levels);
  }
};

}  // namespace

std::shared_ptr<const NestedCapture> capture_for(IndexableObject* outer, std::string_view name, const PyValue& value) {
  if (value.primitave() != Primitive::Ind) return nullptr;
  return capture_at(outer, value, levels_within_budget(outer, name, &value));
}

std::vector<std::pair<SmallString, std::shared_ptr<const NestedCapture>>> nested_captures_of(IndexableObject* outer) {
  std::vector<std::pair<SmallString, std::shared_ptr<const NestedCapture>>> captures;
  HeldCaptures capture_held{outer};
  for (const auto& [name, value] : outer->attributes)
    if (!name.is_private() && value.primitave() == Primitive::Ind) captures.emplace_back(name, capture_held(value));
  return captures;
}

Snapshot snapshot_of(IndexableObject* outer) {
  Snapshot snapshot;
  snapshot.reserve(outer->attributes.size());
  HeldCaptures capture_held{outer};
  for (const auto& [name, value] : outer->attributes)
    if (!name.is_private()) snapshot.push_back(SnapshotEntry{name, value, capture_held(value)});
  return snapshot;
}

}  // namespace quorvane

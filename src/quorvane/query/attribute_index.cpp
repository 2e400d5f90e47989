#include "attribute_index.hpp"

#include "index/indexable.hpp"

namespace quorvane {

void AttributeIndex::insert(const PyValue& value, std::uint32_t id, const NestedCapture* capture) {
  // The small form does not de-duplicate: an object added again must not be
  // counted twice.
  auto it = values.find(value);
  if (it != values.end()) {
    if (!it->second.contains(id)) it->second.insert(id);
  } else {
    values.emplace(value, HybridSet(id));
  }
  switch (value.primitave()) {
    case Primitive::Int:
    case Primitive::Float: {
      NumericValue n = value.numeric();
      if (n.is_nan()) break;  // NaN satisfies no range comparison
      if (!tree) tree = std::make_unique<RangedBTree>();
      tree->insert(n, id);
      break;
    }
    case Primitive::Ind:
      if (capture) {
        auto parent = nested_parents.find(capture->id);
        if (parent != nested_parents.end()) {
          if (!parent->second.contains(id)) parent->second.insert(id);
        } else {
          nested_parents.emplace(capture->id, HybridSet(id));
        }
        if (!nested) nested = std::make_unique<IndexCore>(IndexCore::create());
        insert_object(*nested, capture->id, capture->item, capture->attributes);
      }
      break;
    case Primitive::Str:
    case Primitive::Unknown:
      break;
  }
}

void AttributeIndex::remove(const PyValue& value, std::uint32_t id) {
  auto it = values.find(value);
  if (it != values.end()) {
    // The set may hold the id more than once (a union brought it in and an
    // addition stored it again): the object no longer holds this value, so
    // every copy goes.
    HybridSet& set = it->second;
    do {
      set.remove(id);
    } while (set.contains(id));
  }
  switch (value.primitave()) {
    case Primitive::Int:
    case Primitive::Float: {
      NumericValue n = value.numeric();
      if (tree && !n.is_nan()) tree->remove(n, id);
      break;
    }
    case Primitive::Ind: {
      // The inner object's id never changes, so it can be read without the
      // interpreter lock; the value's box keeps the object alive.
      std::uint32_t inner = as_indexable(value.object())->id;
      auto parent = nested_parents.find(inner);
      if (parent != nested_parents.end()) {
        parent->second.remove(id);
        if (parent->second.is_empty()) nested_parents.erase(parent);
      }
      break;
    }
    case Primitive::Str:
    case Primitive::Unknown:
      break;
  }
}

void AttributeIndex::prune(const PyValue& value) {
  auto it = values.find(value);
  if (it != values.end() && it->second.is_empty()) values.erase(it);
}

bool AttributeIndex::is_empty() const noexcept {
  // A nested index, once made, keeps the snapshots it recorded: dropping it
  // with the attribute would make what a dotted path finds depend on
  // whether other objects happen to hold values of the attribute.
  return values.empty() && (!tree || tree->empty()) && nested_parents.empty() && !nested;
}

}  // namespace quorvane

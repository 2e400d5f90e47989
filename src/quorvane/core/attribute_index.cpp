#include "attribute_index.hpp"

#include <utility>

#include "core/indexable_object.hpp"

namespace quorvane {

namespace {

void add_to_set(ValueMap& values, const PyValue& value, std::uint32_t id) {
  auto it = values.find(value);
  if (it != values.end()) {
    it->second.insert(id);
  } else {
    values.emplace(value, HybridSet(id));
  }
}

void take_from_set(ValueMap& values, const PyValue& value, std::uint32_t id) {
  auto it = values.find(value);
  if (it != values.end()) it->second.remove(id);
}

bool has_inexact_code(const PyValue& value) noexcept {
  return value.primitave() == Primitive::Real && code_is_inexact(value.numeric().x->code);
}

}  // namespace

void AttributeIndex::note_inexact(const PyValue& value, std::uint32_t id) {
  if (!has_inexact_code(value)) return;
  if (!inexact) inexact = std::make_unique<InexactMap>();
  InexactValues& at = (*inexact)[value.numeric().x->code];
  for (auto& [held, ids] : at) {
    if (held == value) {
      ids.insert(id);
      return;
    }
  }
  at.emplace_back(value, HybridSet(id));
}

void AttributeIndex::forget_inexact(const PyValue& value, std::uint32_t id) {
  if (!has_inexact_code(value) || !inexact) return;
  auto found = inexact->find(value.numeric().x->code);
  if (found == inexact->end()) return;
  InexactValues& at = found->second;
  for (auto it = at.begin(); it != at.end(); ++it) {
    if (!(it->first == value)) continue;
    it->second.remove(id);
    if (it->second.empty()) at.erase(it);
    break;
  }
  if (at.empty()) inexact->erase(found);
  if (inexact->empty()) inexact.reset();
}

void AttributeIndex::insert_number(const PyValue& value, std::uint32_t id) {
  NumericValue n = value.numeric();
  if (n.is_nan()) return;  // NaN satisfies no range comparison
  if (!tree) tree = std::make_unique<RangedBTree>(RangedBTree::Layout::RunsFirst);
  note_inexact(value, id);
  tree->insert(n, id);
}

void AttributeIndex::remove_number(const PyValue& value, std::uint32_t id) {
  NumericValue n = value.numeric();
  if (!tree || n.is_nan()) return;
  tree->remove(n, id);
  forget_inexact(value, id);
}

void AttributeIndex::insert(const PyValue& value, std::uint32_t id, const std::shared_ptr<const NestedCapture>& capture) {
  add_to_set(values, value, id);
  switch (value.primitave()) {
    case Primitive::Int:
    case Primitive::Float:
    case Primitive::Real:
      insert_number(value, id);
      break;
    case Primitive::Ind:
      if (capture) {
        NestedHolders& holders = nested_parents[capture->id];
        holders.parents.insert(id);
        inner_of.set(id, capture->id);
        if (!nested) nested = std::make_unique<IndexCore>(IndexCore::create());
        // One snapshot per inner object: the earlier one's values leave, so
        // every outer object holding it is found by the new one only. An
        // undo hands back the very snapshot recorded: nothing to redo.
        if (holders.capture == capture) break;
        std::shared_ptr<const NestedCapture> earlier = std::exchange(holders.capture, capture);
        if (earlier) remove_object(*nested, capture->id, earlier->attributes, Membership::Keep);
        insert_object(*nested, capture->id, StoredItem::shared(capture->item), capture->attributes);
      }
      break;
    case Primitive::Str:
    case Primitive::Unknown:
      break;
  }
}

void AttributeIndex::remove(const PyValue& value, std::uint32_t id) {
  take_from_set(values, value, id);
  switch (value.primitave()) {
    case Primitive::Int:
    case Primitive::Float:
    case Primitive::Real:
      remove_number(value, id);
      break;
    case Primitive::Ind: {
      // The inner object's id never changes, so it can be read without the
      // interpreter lock; the value's box keeps the object alive.
      std::uint32_t inner = as_indexable(value.object())->id;
      auto parent = nested_parents.find(inner);
      if (parent == nested_parents.end()) break;
      parent->second.parents.remove(id);
      if (inner_of.get(id) == inner) inner_of.erase(id);
      if (!parent->second.parents.empty()) break;
      // No outer object holds the inner one any more: it leaves the nested
      // index, which goes with its last object.
      std::shared_ptr<const NestedCapture> last = std::move(parent->second.capture);
      nested_parents.erase(parent);
      if (nested_parents.empty()) {
        std::exchange(nested_parents, {});  // its capacity with it
        nested.reset();
      } else {
        remove_object(*nested, inner, last->attributes, Membership::Leave);
      }
      break;
    }
    case Primitive::Str:
    case Primitive::Unknown:
      break;
  }
}

void AttributeIndex::replace_number(const PyValue& from, const PyValue& to, std::uint32_t id) {
  take_from_set(values, from, id);
  prune(from);
  add_to_set(values, to, id);
  if (tree) {
    forget_inexact(from, id);
    note_inexact(to, id);
    tree->move(from.numeric(), to.numeric(), id);
  } else {  // `from` was NaN, which no tree holds
    insert_number(to, id);
  }
}

std::shared_ptr<const NestedCapture> AttributeIndex::capture_held_by(std::uint32_t inner, std::uint32_t outer) const {
  auto it = nested_parents.find(inner);
  if (it == nested_parents.end() || !it->second.parents.contains(outer)) return nullptr;
  return it->second.capture;
}

std::shared_ptr<const NestedCapture> AttributeIndex::capture_of(std::uint32_t inner) const {
  auto it = nested_parents.find(inner);
  return it == nested_parents.end() ? nullptr : it->second.capture;
}

void AttributeIndex::recapture(const std::shared_ptr<const NestedCapture>& capture) {
  auto it = nested_parents.find(capture->id);
  if (it == nested_parents.end() || it->second.capture == capture) return;
  std::shared_ptr<const NestedCapture> later = std::exchange(it->second.capture, capture);
  if (later) remove_object(*nested, capture->id, later->attributes, Membership::Keep);
  insert_object(*nested, capture->id, StoredItem::shared(capture->item), capture->attributes);
}

void AttributeIndex::prune(const PyValue& value) {
  auto it = values.find(value);
  if (it != values.end() && it->second.empty()) values.erase(it);
}

bool AttributeIndex::empty() const noexcept {
  // The nested index holds only objects that some outer object holds, so it
  // is empty (and gone) with the nested-parent map.
  return values.empty() && (!tree || tree->empty()) && nested_parents.empty();
}

}  // namespace quorvane

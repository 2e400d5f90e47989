// Per-attribute structure of an index: which objects hold which value (by
// equality), numbers in an ordered tree for ranges, and, for values
// that are Indexable objects, a nested index of those inner objects with the
// outer objects that hold each of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "core/index_core.hpp"
#include "core/object_attributes.hpp"
#include "core/value.hpp"
#include "structures/hybrid_set.hpp"
#include "structures/id_map.hpp"
#include "structures/ranged_b_tree.hpp"

namespace quorvane {

// Nested indexing stops this many levels below the outer object.
inline constexpr int kMaxNestingDepth = 8;

using ValueMap = absl::flat_hash_map<PyValue, HybridSet, PyValueHash, PyValueEq>;
// One inner object of a nested index: the outer objects holding it (each
// once) and the snapshot the nested index records of it now, which tells
// what to take out when a new snapshot replaces it or it leaves.
struct NestedHolders {
  HybridSet parents;
  std::shared_ptr<const NestedCapture> capture;
};
using NestedParentMap = absl::flat_hash_map<std::uint32_t, NestedHolders, WordHash>;

// The tree's pairs of exact numbers whose codes are inexact (see
// ExactNumber), by code and then by value: numbers sharing such a code are
// told apart here, at a range's edge and in the order within the code.
// Never narrowed by a reduce, as the tree is not.
struct CodeHash {
  std::size_t operator()(u128 code) const noexcept {
    return mix_word(static_cast<std::uint64_t>(code) ^ static_cast<std::uint64_t>(code >> 64) * 0x9E3779B97F4A7C15ull);
  }
};
using InexactValues = absl::InlinedVector<std::pair<PyValue, HybridSet>, 1>;
using InexactMap = absl::flat_hash_map<u128, InexactValues, CodeHash>;

struct AttributeIndex {
  ValueMap values;
  // Created with the first number; absent means empty.
  std::unique_ptr<RangedBTree> tree;
  // Keyed by inner object id; the nested index holds exactly these objects.
  NestedParentMap nested_parents;
  // The same relation keyed by outer id: the inner object whose holders
  // list that outer object (an object holds one value per attribute). A
  // query with few candidates left looks each one up here instead of
  // uniting the holder sets. Empty with nested_parents.
  IdMap inner_of;
  // Created with the first nested object, dropped with the last one.
  std::unique_ptr<IndexCore> nested;
  // Created with the first number of an inexact code; absent means none.
  std::unique_ptr<InexactMap> inexact;
  // Set once a reduce has narrowed the value sets: from then on a value set
  // may lack ids that the tree holds for its number.
  bool values_narrowed = false;

  // Records that object `id` holds `value`. For an Indexable value, `capture`
  // carries what the nested index records of it, replacing the snapshot it
  // recorded before (for every outer object holding it); without one the
  // value is indexed by equality only (below the nesting bound, or on a cycle).
  void insert(const PyValue& value, std::uint32_t id, const std::shared_ptr<const NestedCapture>& capture);
  // Forgets that object `id` holds `value`: in the value map when it has the
  // key, and always in the tree and the nested-parent map. An inner object
  // that no outer object holds any more leaves the nested index.
  void remove(const PyValue& value, std::uint32_t id);
  // remove(from, id), prune(from) and insert(to, id) for two numbers, the
  // tree's pair moved in one step (see RangedBTree::move).
  void replace_number(const PyValue& from, const PyValue& to, std::uint32_t id);
  // The snapshot the nested index records of the inner object `inner`
  // when outer object `outer` is among its holders; else null.
  std::shared_ptr<const NestedCapture> capture_held_by(std::uint32_t inner, std::uint32_t outer) const;
  // The snapshot recorded of `inner` for all its holders, or null.
  std::shared_ptr<const NestedCapture> capture_of(std::uint32_t inner) const;
  // Makes `capture` the nested index's snapshot of its inner object again,
  // as an undo does, when some outer object still holds it.
  void recapture(const std::shared_ptr<const NestedCapture>& capture);
  // Drops the value's entry if its set has become empty.
  void prune(const PyValue& value);
  // True when nothing at all is recorded (no value, number or nested
  // parent), so the attribute may be dropped.
  bool empty() const noexcept;

  const HybridSet* find(const PyValue& value) const noexcept {
    auto it = values.find(value);
    return it == values.end() ? nullptr : &it->second;
  }
  const HybridSet* find(const StoredNumber& number) const noexcept {
    auto it = values.find(number);
    return it == values.end() ? nullptr : &it->second;
  }
  // The values of an inexact code with their holders, or null.
  const InexactValues* inexact_at(u128 code) const noexcept {
    if (!inexact) return nullptr;
    auto it = inexact->find(code);
    return it == inexact->end() ? nullptr : &it->second;
  }

 private:
  void insert_number(const PyValue& value, std::uint32_t id);
  void remove_number(const PyValue& value, std::uint32_t id);
  void note_inexact(const PyValue& value, std::uint32_t id);
  void forget_inexact(const PyValue& value, std::uint32_t id);
};

// The number the tree holds for an object with these attributes under
// `name`: its value there when that is a number other than NaN, as insert
// puts it in the tree.
inline std::optional<NumericValue> tree_number(const ObjectAttributes& attributes,
                                               ObjectAttributes::const_iterator it) noexcept {
  if (it == attributes.end() || !it->second.is_numeric()) return std::nullopt;
  const NumericValue n = it->second.numeric();
  if (n.is_nan()) return std::nullopt;
  return n;
}
inline std::optional<NumericValue> tree_number(const ObjectAttributes& attributes, std::string_view name) noexcept {
  return tree_number(attributes, attributes.find(name));
}
// The same by the process's copy of the name (see SharedName::existing);
// a null name is one no object has.
inline std::optional<NumericValue> tree_number(const ObjectAttributes& attributes, const SmallString* name) noexcept {
  if (!name) return std::nullopt;
  return tree_number(attributes, attributes.find_shared(name));
}

}  // namespace quorvane

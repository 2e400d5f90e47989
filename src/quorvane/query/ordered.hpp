// Ordered and aggregate answers over one attribute: objects in order of a
// number (from the attribute's tree, so the first k cost about k and not a
// sort), and the distinct values with how many objects hold each (sizes of
// the value sets within the answer's ids). Touches no Python object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/attribute_index.hpp"
#include "core/stored_item.hpp"
#include "query/matcher.hpp"
#include "structures/bitmap.hpp"
#include "structures/ranged_b_tree.hpp"

namespace quorvane {

// A walk over the objects of `ids` in order of their number under one
// attribute, in stretches (the caller lets its locks go between them to
// check signals). The numbers come first, by number (descending with
// `descending`), ids ascending within a number; then, unless
// `numbers_only`, the objects with no number there, ascending by id. Ids
// without a record in the item table are passed over and not counted.
//
// Numbers may move while the locks are let go. A walk that comes back to a
// tree changed since its last stretch (see RangedBTree::version) takes the
// objects that moved from ahead of it to behind it into what it has taken,
// in order, each under the number it holds now, and passes over the ones it
// has taken that moved ahead: every object is taken once, under a number
// it held during the walk.
struct OrderWalk {
  bool descending = false;
  bool numbers_only = false;
  std::size_t skip = 0;           // the offset
  std::size_t want = SIZE_MAX;    // the limit

  // Taken so far, in order; an object with no number holds its id alone.
  // The offset's objects are counted in `passed` instead while the tree
  // stays as it was; a walk that finds it changed with some passed over
  // starts again keeping them (`keep_passed`), since an object moving back
  // among them pushes one of them into the answer. A top-k of a few sits
  // in place: most calls want ten or so, and each growth of a vector is an
  // allocation.
  absl::InlinedVector<TreeEntry, 16> taken;
  std::size_t passed = 0;
  bool keep_passed = false;
  std::size_t numbered = 0;        // how many of `taken` came from the tree, once the numbers are done
  std::optional<TreeEntry> after;  // the last pair the walk reached
  bool numbers_done = false;
  std::optional<std::vector<std::uint32_t>> others;  // ids with no number, once the numbers are done
  std::size_t next_other = 0;

  // What a resumed walk checks the tree against: the tree its last stretch
  // left, and, once the tree has changed under the walk, the ids it has
  // taken (those of taken[0, in_taken_ids)) and those of them met again
  // ahead.
  std::optional<RangedBTree::Version> tree_left;
  std::optional<Bitmap> taken_ids;
  std::size_t in_taken_ids = 0;
  Bitmap met_again{Bitmap::Absent{}};

  // The offset and limit together, as a count of objects to take.
  std::size_t wanted() const noexcept { return want > SIZE_MAX - skip ? SIZE_MAX : skip + want; }
  bool full() const noexcept { return passed + taken.size() >= wanted(); }
  bool done() const noexcept { return full() || (numbers_done && (numbers_only || (others && next_other == others->size()))); }
  // The answer: what was taken past the offset, up to the limit.
  std::span<const TreeEntry> answer() const noexcept {
    const std::size_t from = skip - passed;
    if (taken.size() <= from) return {};
    return std::span<const TreeEntry>(taken).subspan(from, std::min(taken.size(), wanted() - passed) - from);
  }
  // The answer's first pair from the tree, if it starts among the numbers.
  std::optional<TreeEntry> first() const noexcept {
    const std::size_t from = skip - passed;
    if (taken.size() <= from || (numbers_done && from >= numbered)) return std::nullopt;
    return taken[from];
  }
};

// Takes the walk at most about `budget` ids further, over the ids of
// `universe` (one holding every id of the tree spares testing each id). The
// caller holds the attribute map and the item table (and whatever holds the
// universe's ids) for reading;
// `index` is null when no object has the attribute. With a `filter`, only
// the objects it matches are taken (the others do not count toward the
// offset); the caller then holds the interpreter lock too, which the
// filter's reads of the objects need.
void advance(OrderWalk& walk, const AttributeIndex* index, Universe universe, const ItemTable& items,
             std::size_t budget, const ObjectMatcher* filter = nullptr);

// Whether a walk over `ids` is better done by sort_directly: few ids (at
// most kSortDirectlyAtMost), and far fewer than the tree's pairs, which a
// walk would mostly pass over.
inline constexpr std::uint64_t kSortDirectlyAtMost = 1024;
bool sorts_directly(std::uint64_t ids, const AttributeIndex* index) noexcept;

// The whole walk at once, for the objects of `ids`: their own numbers under
// `name` sorted, as the tree orders them, then the rest. The caller holds
// the interpreter lock (the objects' attributes change under it), the item
// table and the attribute map for reading.
void sort_directly(OrderWalk& walk, const AttributeIndex* index, const Bitmap& ids, const ItemTable& items,
                   std::string_view name);

struct ValueCount {
  PyValue value;
  std::uint64_t count;
  std::uint32_t first;  // the value's first holder within the ids
};
// The values of the attribute held within `ids`, each with the number of
// its holders there: most held first, ties by first holder (creation
// order). Values no holder within `ids` holds are left out. Null `ids`
// counts every holder: for an index, whose value sets hold only its
// members, the sets' sizes are the counts and no set is intersected.
std::vector<ValueCount> count_values(const AttributeIndex& index, const Bitmap* ids);

}  // namespace quorvane

// The node form of RangedBTree (see ranged_b_tree.hpp), and the operations
// both forms share; the runs form is in ranged_b_tree_runs.cpp.
#include "structures/ranged_b_tree.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "structures/ranged_b_tree_query.hpp"
#include "support/check.hpp"
#include "support/fault.hpp"

namespace quorvane {

namespace {

using tree_detail::Query;

constexpr std::size_t kSlots = kTreeSlots;
// Offset of the window of the right-hand node that a split creates: it gets
// free slots on both sides.
constexpr std::size_t kSplitOffset = 24;

// ---------------------------------------------------------------------------
// Window search

struct Found {
  std::size_t pos;  // position of the equal key, or the insertion position
  bool equal;
};

Found search(const TreeEntry* window, std::size_t len, u128 key) noexcept {
  const TreeEntry* it =
      std::lower_bound(window, window + len, key, [](const TreeEntry& e, u128 k) { return e.key < k; });
  const std::size_t pos = static_cast<std::size_t>(it - window);
  return {pos, pos < len && it->key == key};
}

// The child that holds, or would hold, `key`: the child of an equal key, else
// the last child whose lower key is below it, else the first child.
std::size_t child_position(const Found& f) noexcept { return f.equal ? f.pos : (f.pos == 0 ? 0 : f.pos - 1); }

bool reaches_an_end(std::size_t offset, std::size_t len) noexcept { return offset == 0 || offset + len == kSlots; }

bool window_is_full(std::size_t offset, std::size_t len) noexcept {
  return len >= 86 && (offset == 0 || offset + len >= kSlots);
}

bool node_is_full(const TreeNode& node) noexcept {
  return std::visit([](const auto& n) { return is_full(n); }, node);
}

// ---------------------------------------------------------------------------
// Moving slots

// Moves `count` slots of an internal node from `from` to `to` (ranges may
// overlap). Each slot moves whole; the vacated slots are left absent.
void move_slots(InternalNode& n, std::size_t from, std::size_t count, std::size_t to) noexcept {
  auto shift = [&](auto& slots) {
    auto b = slots.begin();
    if (to < from) {
      std::move(b + from, b + from + count, b + to);
    } else if (to > from) {
      std::move_backward(b + from, b + from + count, b + to + count);
    }
  };
  shift(n.child_ids);
  shift(n.keys);
  shift(n.children);
}

// Moves a node's window, in order, to start at slot `target`.
void move_window(LeafNode& n, std::size_t target) noexcept {
  if (target == n.offset) return;
  auto b = n.entries.begin();
  if (target < n.offset) {
    std::copy(b + n.offset, b + n.offset + n.len, b + target);
  } else {
    std::copy_backward(b + n.offset, b + n.offset + n.len, b + target + n.len);
  }
  n.offset = target;
}

void move_window(InternalNode& n, std::size_t target) noexcept {
  if (target == n.offset) return;
  move_slots(n, n.offset, n.len, target);
  n.offset = target;
}

template <class Node>
void recentre(Node& n) noexcept {
  move_window(n, (kSlots - n.len) / 2);
}

// Moves `count` slots from slot `from` of one node to slot `to` of another
// node of the same kind. The vacated slots are left absent.
void transfer(LeafNode& src, std::size_t from, std::size_t count, LeafNode& dst, std::size_t to) noexcept {
  std::copy_n(src.entries.begin() + from, count, dst.entries.begin() + to);
}

void transfer(InternalNode& src, std::size_t from, std::size_t count, InternalNode& dst, std::size_t to) noexcept {
  std::move(src.child_ids.begin() + from, src.child_ids.begin() + from + count, dst.child_ids.begin() + to);
  std::copy_n(src.keys.begin() + from, count, dst.keys.begin() + to);
  std::move(src.children.begin() + from, src.children.begin() + from + count, dst.children.begin() + to);
}

// ---------------------------------------------------------------------------
// Bitmaps of node parts

// Whether a node keeps a bitmap beside each child: only one whose children
// are internal does. The leaves' entries stand for their ids.
bool keeps_child_ids(const InternalNode& n) noexcept {
  const TreeNode* first = n.children[n.offset].get();
  return first && std::holds_alternative<InternalNode>(*first);
}

// The entries in a leaf's window.
std::span<const TreeEntry> entries_of(const LeafNode& l) noexcept { return {l.entries.data() + l.offset, l.len}; }

// Calls fn(id) for every entry in the window slots [from, to), relative to
// the offset, of a leaf or of a node whose children are leaves.
template <class Fn>
void for_each_entry_id(const TreeNode& node, std::size_t from, std::size_t to, Fn&& fn) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    for (const TreeEntry& e : entries_of(*leaf).subspan(from, to - from)) fn(e.id());
    return;
  }
  const auto& n = std::get<InternalNode>(node);
  for (std::size_t s = n.offset + from; s < n.offset + to; ++s)
    for (const TreeEntry& e : entries_of(std::get<LeafNode>(*n.children[s]))) fn(e.id());
}

Bitmap internal_ids(const InternalNode& n, std::size_t from, std::size_t to) {
  std::array<const Bitmap*, kSlots> parts;
  std::size_t count = 0;
  for (std::size_t s = from; s < to; ++s) parts[count++] = &n.child_ids[s];
  return Bitmap::union_of({parts.data(), count});
}

// Ids of the window slots [from, to) of a node, relative to its offset.
Bitmap part_ids(const TreeNode& node, std::size_t from, std::size_t to) {
  const auto* in = std::get_if<InternalNode>(&node);
  if (in && keeps_child_ids(*in)) return internal_ids(*in, in->offset + from, in->offset + to);
  BulkBitmapBuilder builder;
  for_each_entry_id(node, from, to, [&](std::uint32_t id) { builder.insert(id); });
  return builder.finish();
}

std::size_t node_len(const TreeNode& node) noexcept {
  return std::visit([](const auto& n) { return n.len; }, node);
}

// The lower key of a node's window: its first entry or its first child's key.
u128 first_key(const LeafNode& n) noexcept { return n.entries[n.offset].key; }
u128 first_key(const InternalNode& n) noexcept { return n.keys[n.offset].key; }
u128 first_key(const TreeNode& node) noexcept {
  return std::visit([](const auto& n) { return first_key(n); }, node);
}

// Ids that the kept window slots [from, to) of `node` hold and that `moved`
// (the ids of the slots that leave) holds too. A difference alone would lose
// them: an object may hold several pairs when nothing is removed.
void restore_shared_ids(const TreeNode& node, std::size_t from, std::size_t to, const Bitmap& moved,
                        Bitmap& remaining) {
  const auto* bitmaps = std::get_if<InternalNode>(&node);
  if (!bitmaps || !keeps_child_ids(*bitmaps)) {
    for_each_entry_id(node, from, to, [&](std::uint32_t id) {
      if (moved.contains(id)) remaining.insert(id);
    });
    return;
  }
  const auto& in = *bitmaps;
  for (std::size_t s = in.offset + from; s < in.offset + to; ++s) {
    const Bitmap& b = in.child_ids[s];
    if (b.present() && roaring_bitmap_intersect(b.raw(), moved.raw())) remaining.union_in_place(Bitmap::intersection_of(b, moved));
  }
}

// ---------------------------------------------------------------------------
// Splits

// Splits `node`: it keeps its first len / 2 slots and re-centres; the rest
// move in order into `right`, starting at slot 24. Returns the separator,
// the first key of `right`. Moves only: nothing here can fail.
u128 split_into(LeafNode& l, LeafNode& r) noexcept {
  const std::size_t h = l.len / 2;
  const std::size_t moved = l.len - h;
  transfer(l, l.offset + h, moved, r, kSplitOffset);
  r.offset = kSplitOffset;
  r.len = moved;
  l.len = h;
  recentre(l);
  QUORVANE_CHECK(l.offset + l.len <= kSlots && r.offset + r.len <= kSlots, "a leaf's window past its slots");
  return r.entries[kSplitOffset].key;
}

u128 split_into(InternalNode& n, InternalNode& r) noexcept {
  const std::size_t h = n.len / 2;
  const std::size_t moved = n.len - h;
  transfer(n, n.offset + h, moved, r, kSplitOffset);
  r.offset = kSplitOffset;
  r.len = moved;
  n.len = h;
  recentre(n);
  QUORVANE_CHECK(n.offset + n.len <= kSlots && r.offset + r.len <= kSlots, "a node's window past its slots");
  return r.keys[kSplitOffset].key;
}

struct Split {
  u128 separator;
  std::unique_ptr<TreeNode> right;
};

// Splits a full node into itself and a new right node of the same kind.
Split split_node(TreeNode& node) {
  return std::visit(
      [&](auto& n) -> Split {
        using Node = std::decay_t<decltype(n)>;
        auto right = std::make_unique<TreeNode>(std::in_place_type<Node>);
        const u128 sep = split_into(n, std::get<Node>(*right));
        return {sep, std::move(right)};
      },
      node);
}

// ---------------------------------------------------------------------------
// Refilling after removal

// Siblings that fit together in this many slots become one node; otherwise
// an underfull node evens out with its sibling. The margin below a full node
// (86) keeps a merged node from splitting again after a few insertions.
constexpr std::size_t kMergeLimit = 80;

struct PathStep {
  InternalNode* node;
  std::size_t slot;  // the child the path takes
};

// Drops slot `s` of an internal node, child and bitmap freed, closing the gap
// from the shorter side.
void drop_slot(InternalNode& n, std::size_t s) noexcept {
  n.children[s].reset();
  n.child_ids[s].reset();
  const std::size_t end = n.offset + n.len;
  if (s - n.offset < end - 1 - s) {
    move_slots(n, n.offset, s - n.offset, n.offset + 1);
    ++n.offset;
  } else {
    move_slots(n, s + 1, end - 1 - s, s);
  }
  --n.len;
}

// Merges the child at slot s + 1 into the child at slot s.
void merge_children(InternalNode& p, std::size_t s) {
  const bool keeps = keeps_child_ids(p);
  const Bitmap* both[] = {&p.child_ids[s], &p.child_ids[s + 1]};
  Bitmap merged = keeps ? Bitmap::union_of(both) : Bitmap(Bitmap::Absent{});  // before anything moves
  std::visit(
      [&](auto& l) {
        auto& r = std::get<std::decay_t<decltype(l)>>(*p.children[s + 1]);
        const std::size_t total = l.len + r.len;
        move_window(l, (kSlots - total) / 2);
        transfer(r, r.offset, r.len, l, l.offset + l.len);
        l.len = total;
        r.len = 0;
      },
      *p.children[s]);
  p.child_ids[s] = std::move(merged);
  drop_slot(p, s + 1);
}

// Moves slots between the children at slots s and s + 1 until each holds
// half of them; the right child's lower key becomes its new first key.
void even_out(InternalNode& p, std::size_t s) {
  TreeNode& left = *p.children[s];
  TreeNode& right = *p.children[s + 1];
  const std::size_t left_len = node_len(left);
  const std::size_t right_len = node_len(right);
  const std::size_t left_target = (left_len + right_len) / 2;
  const bool leftwards = left_len < left_target;
  const std::size_t k = leftwards ? left_target - left_len : left_len - left_target;
  if (k == 0) return;

  // Everything that allocates is done before a slot moves.
  const bool keeps = keeps_child_ids(p);
  Bitmap& donor_ids = p.child_ids[leftwards ? s + 1 : s];
  Bitmap& receiver_ids = p.child_ids[leftwards ? s : s + 1];
  Bitmap kept(Bitmap::Absent{});
  Bitmap received(Bitmap::Absent{});
  if (keeps) {
    const TreeNode& donor = leftwards ? right : left;
    const std::size_t donor_len = leftwards ? right_len : left_len;
    const std::size_t from = leftwards ? 0 : donor_len - k;  // the slots that leave, in the donor's window
    const Bitmap moved = part_ids(donor, from, from + k);
    kept = Bitmap::difference_of(donor_ids, moved);
    restore_shared_ids(donor, leftwards ? k : 0, leftwards ? donor_len : donor_len - k, moved, kept);
    const Bitmap* gained[] = {&receiver_ids, &moved};
    received = Bitmap::union_of(gained);
  }

  std::visit(
      [&](auto& l) {
        auto& r = std::get<std::decay_t<decltype(l)>>(right);
        if (leftwards) {
          move_window(l, (kSlots - left_target) / 2);
          transfer(r, r.offset, k, l, l.offset + l.len);
          r.offset += k;
        } else {
          const std::size_t target = (kSlots - (right_len + k)) / 2;
          move_window(r, target + k);
          transfer(l, l.offset + l.len - k, k, r, target);
          r.offset = target;
        }
        l.len = left_target;
        r.len = left_len + right_len - left_target;
      },
      left);
  p.keys[s + 1].key = first_key(right);
  donor_ids = std::move(kept);
  receiver_ids = std::move(received);
}

// Restores the fill rule along a removal's path, from the leaf up: an
// underfull child merges with a sibling, which leaves its parent a slot
// emptier and moves the check up, or evens out with it, which ends it.
void refill(std::span<const PathStep> path) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    InternalNode& p = *it->node;
    if (p.len < 2 || node_len(*p.children[it->slot]) >= kTreeMinFill) return;
    const std::size_t s = it->slot > p.offset ? it->slot - 1 : it->slot;  // the left sibling when there is one
    if (node_len(*p.children[s]) + node_len(*p.children[s + 1]) > kMergeLimit) {
      even_out(p, s);
      return;
    }
    merge_children(p, s);
  }
}

// Takes the entry at window position h out of a leaf, closing the gap from
// the shorter side.
void erase_entry(LeafNode& l, std::size_t h) noexcept {
  auto b = l.entries.begin();
  if (h < l.len / 2) {
    std::copy_backward(b + l.offset, b + l.offset + h, b + l.offset + h + 1);
    ++l.offset;
  } else {
    std::copy(b + l.offset + h + 1, b + l.offset + l.len, b + l.offset + h);
  }
  --l.len;
}

using Path = absl::InlinedVector<PathStep, 16>;

// The steps of a path whose nodes keep child bitmaps: all but the last,
// whose children are leaves.
std::span<const PathStep> steps_with_child_ids(const Path& path) noexcept {
  return {path.data(), path.empty() ? 0 : path.size() - 1};
}

// The leaf that holds, or would hold, `key`, and the steps down to it.
LeafNode& descend(TreeNode& root, u128 key, Path& path) {
  TreeNode* node = &root;
  while (auto* n = std::get_if<InternalNode>(node)) {
    const std::size_t s = n->offset + child_position(search(n->keys.data() + n->offset, n->len, key));
    node = n->children[s].get();
    if (!node) throw Fault("Missing child");
    path.push_back({n, s});
  }
  return std::get<LeafNode>(*node);
}

// ---------------------------------------------------------------------------
// Insertion

bool insert_into(TreeNode& node, u128 key);

bool leaf_insert(LeafNode& l, u128 key) {
  const Found f = search(l.entries.data() + l.offset, l.len, key);
  if (f.equal) return false;  // the pair is already held
  const std::size_t p = f.pos;
  auto b = l.entries.begin();
  // Move whichever side of the insertion point is cheaper, as far as there
  // is room on that side.
  if (l.offset > 0 && p < l.len / 2) {
    std::copy(b + l.offset, b + l.offset + p, b + l.offset - 1);
    --l.offset;
  } else {
    if (l.offset + l.len >= kSlots) throw Fault("Node has no free slot");
    std::copy_backward(b + l.offset + p, b + l.offset + l.len, b + l.offset + l.len + 1);
  }
  l.entries[l.offset + p].key = key;
  ++l.len;
  if (reaches_an_end(l.offset, l.len)) recentre(l);
  return true;
}

// Splits the full child at window position i, then inserts `key` into the
// half whose key range holds it.
bool split_child(InternalNode& n, std::size_t i, u128 key) {
  const std::size_t s = n.offset + i;
  TreeNode& child = *n.children[s];
  const bool keeps = std::holds_alternative<InternalNode>(child);
  if (keeps && !n.child_ids[s].present()) throw Fault("Bitmap must be initialized before split");
  if (n.offset + n.len >= kSlots) throw Fault("Node has no free slot");

  // Everything that allocates is done before the child is touched, so that
  // running out of memory leaves the tree as it was.
  const std::size_t len = node_len(child);
  const std::size_t kept = len / 2;
  Bitmap right_ids(Bitmap::Absent{});
  Bitmap left_ids(Bitmap::Absent{});
  if (keeps) {
    right_ids = part_ids(child, kept, len);
    left_ids = Bitmap::difference_of(n.child_ids[s], right_ids);
    restore_shared_ids(child, 0, kept, right_ids, left_ids);
  }
  Split split = split_node(child);

  n.child_ids[s] = std::move(left_ids);
  move_slots(n, s + 1, n.offset + n.len - (s + 1), s + 2);
  n.keys[s + 1].key = split.separator;
  n.children[s + 1] = std::move(split.right);
  n.child_ids[s + 1] = std::move(right_ids);
  ++n.len;

  // A key equal to the separator is the right node's first entry.
  const std::size_t target = key >= split.separator ? s + 1 : s;
  const bool inserted = insert_into(*n.children[target], key);
  if (inserted && keeps) n.child_ids[target].insert(static_cast<std::uint32_t>(key));
  if (reaches_an_end(n.offset, n.len)) recentre(n);
  return inserted;
}

bool internal_insert(InternalNode& n, u128 key) {
  const Found f = search(n.keys.data() + n.offset, n.len, key);
  const std::size_t i = child_position(f);
  const std::size_t s = n.offset + i;
  // A key below every lower key goes into the first child, whose lower key
  // then follows it down: lower keys stay at or below everything beneath
  // them, which keeps separators taken from a split first child ascending.
  if (!f.equal && f.pos == 0) n.keys[s].key = key;
  TreeNode* child = n.children[s].get();
  if (!child) throw Fault("Missing child");
  if (node_is_full(*child)) return split_child(n, i, key);

  const bool is_leaf = std::holds_alternative<LeafNode>(*child);
  const bool inserted = insert_into(*child, key);
  if (!is_leaf) {
    Bitmap& ids = n.child_ids[s];
    if (!ids.present()) throw Fault("Bitmap should be present for internal");
    if (inserted) ids.insert(static_cast<std::uint32_t>(key));
  }
  if (reaches_an_end(n.offset, n.len)) recentre(n);
  return inserted;
}

bool insert_into(TreeNode& node, u128 key) {
  if (auto* leaf = std::get_if<LeafNode>(&node)) return leaf_insert(*leaf, key);
  return internal_insert(std::get<InternalNode>(node), key);
}

// ---------------------------------------------------------------------------
// Range queries

// Position, from the window's start, of the only child that can hold codes
// on both sides of `code`. With `inclusive_of_code` (a lower Excluded or an
// upper Included bound) that is the last child whose lower key's code is at
// or below the bound, else the last one whose lower key's code is below it;
// the first child when there is none.
std::size_t child_for_bound(const InternalNode& n, u128 code, bool inclusive_of_code) noexcept {
  const TreeEntry* w = n.keys.data() + n.offset;
  const TreeEntry* it = std::partition_point(w, w + n.len, [&](const TreeEntry& e) {
    return inclusive_of_code ? e.code() <= code : e.code() < code;
  });
  const std::size_t count = static_cast<std::size_t>(it - w);
  return count == 0 ? 0 : count - 1;
}

// What a range reaches, gathered over the whole descent and combined once at
// the end: one union of many bitmaps is far cheaper than a union per node,
// which converts the growing result's containers back and forth each time.
struct RangeParts {
  std::vector<const Bitmap*> children;  // children wholly inside the range
  std::uint64_t children_total = 0;     // their ids, counted
  std::vector<std::uint32_t> whole;     // ids of the entries of leaves wholly inside (not confined)
  std::vector<std::uint32_t> loose;     // ids of edge-leaf entries (already confined)
};

void range_leaf(const LeafNode& l, const Query& q, const Bitmap* within, RangeParts& parts) {
  const TreeEntry* w = l.entries.data() + l.offset;
  const TreeEntry* end = w + l.len;
  const TreeEntry* it =
      std::partition_point(w, end, [&](const TreeEntry& e) { return !q.above_lower(e.code()); });
  for (; it != end && q.below_upper(it->code()); ++it) {
    const std::uint32_t id = it->id();
    if (!within || within->contains(id)) parts.loose.push_back(id);
  }
}

void range_node(const TreeNode& node, const Query& q, const Bitmap* within, RangeParts& parts);

// The children of an internal node that a range reaches: the edge children
// at `start` and `end` (no child at `end` when it equals the node's length)
// and the ones strictly between, which lie wholly inside the range.
struct Reach {
  std::size_t start;
  std::size_t end;
};

Reach reach_of(const InternalNode& n, const Query& q) noexcept {
  const std::size_t start = q.lower_kind == Bound::Kind::Unbounded
                                ? 0
                                : child_for_bound(n, q.lower, q.lower_kind == Bound::Kind::Excluded);
  const std::size_t end = q.upper_kind == Bound::Kind::Unbounded
                              ? n.len
                              : child_for_bound(n, q.upper, q.upper_kind == Bound::Kind::Included);
  return {start, end};
}

const TreeNode& child_at(const InternalNode& n, std::size_t pos) {
  const TreeNode* c = n.children[n.offset + pos].get();
  if (!c) throw Fault("Missing child");
  return *c;
}

void range_internal(const InternalNode& n, const Query& q, const Bitmap* within, RangeParts& parts) {
  const auto [start, end] = reach_of(n, q);
  range_node(child_at(n, start), q, within, parts);
  // Children strictly between the two edges lie wholly inside the range:
  // their stored bitmaps stand for them, or all their entries for leaves
  // (confined with the bitmaps, at the end).
  const bool keeps = keeps_child_ids(n);
  for (std::size_t pos = start + 1; pos < end; ++pos) {
    if (!keeps) {
      for (const TreeEntry& e : entries_of(std::get<LeafNode>(child_at(n, pos)))) parts.whole.push_back(e.id());
      continue;
    }
    const Bitmap& ids = n.child_ids[n.offset + pos];
    parts.children.push_back(&ids);
    parts.children_total += ids.size();
  }
  if (end > start && end < n.len) range_node(child_at(n, end), q, within, parts);
}

// Orders ids (those of tree entries in number order are scattered) by
// their bits from `from_bit` up, with counting passes of 11 bits, linear in
// the count. Added unsorted to a bitmap, each id would look up its
// container and shift the sorted list it joins; added in order, they mostly
// append. From bit 16, they are only grouped by container.
void sort_ids(std::vector<std::uint32_t>& ids, unsigned from_bit) {
  constexpr std::size_t kRadixFrom = 256;
  constexpr unsigned kDigitBits = 11;
  constexpr std::uint32_t kDigits = 1u << kDigitBits;
  if (ids.size() < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  const std::uint32_t largest = *std::max_element(ids.begin(), ids.end());
  std::vector<std::uint32_t> sorted(ids.size());
  for (unsigned shift = from_bit; shift < 32 && (shift == from_bit || largest >> shift); shift += kDigitBits) {
    std::array<std::size_t, kDigits + 1> start{};
    for (std::uint32_t id : ids) ++start[((id >> shift) & (kDigits - 1)) + 1];
    for (std::size_t d = 1; d <= kDigits; ++d) start[d] += start[d - 1];
    for (std::uint32_t id : ids) sorted[start[(id >> shift) & (kDigits - 1)]++] = id;
    ids.swap(sorted);
  }
}

// The gathered parts as one bitmap, confined to `within` when there is one
// (a universe's confining set; null confines nothing). A set much smaller than the children is applied to each child
// instead of to their union, so that the union is never built in full.
Bitmap combine(RangeParts& parts, const Bitmap* within) {
  // To be confined, the whole leaves' entries are one more part, intersected
  // as the children are: far cheaper than a lookup per id. Else they join
  // the union at the end, whose containers are mostly dense by then: being
  // grouped by container is enough.
  sort_ids(parts.whole, within ? 0 : 16);
  Bitmap whole(Bitmap::Absent{});
  if (within && !parts.whole.empty()) {
    whole = Bitmap::of(parts.whole);
    parts.children.push_back(&whole);
    parts.children_total += whole.size();
  }
  Bitmap out;
  if (!within || within->size() * 8 >= parts.children_total) {
    out = Bitmap::union_of({parts.children.data(), parts.children.size()});
    if (within) out.intersect_in_place(*within);
  } else {
    for (const Bitmap* child : parts.children) out.union_in_place(Bitmap::intersection_of(*child, *within));
  }
  if (!within) out.insert_many(parts.whole.data(), parts.whole.size());
  out.insert_many(parts.loose.data(), parts.loose.size());
  return out;
}

// Number of ids a range takes, ignoring the universe: the bitmaps of the
// children wholly inside, counted, and the two edges descended into.
std::uint64_t count_node(const TreeNode& node, const Query& q) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    const TreeEntry* w = leaf->entries.data() + leaf->offset;
    const TreeEntry* end = w + leaf->len;
    const TreeEntry* first =
        std::partition_point(w, end, [&](const TreeEntry& e) { return !q.above_lower(e.code()); });
    const TreeEntry* last = std::partition_point(first, end, [&](const TreeEntry& e) { return q.below_upper(e.code()); });
    return static_cast<std::uint64_t>(last - first);
  }
  const InternalNode& n = std::get<InternalNode>(node);
  const auto [start, end] = reach_of(n, q);
  std::uint64_t total = count_node(child_at(n, start), q);
  const bool keeps = keeps_child_ids(n);
  for (std::size_t pos = start + 1; pos < end; ++pos)
    total += keeps ? n.child_ids[n.offset + pos].size() : node_len(child_at(n, pos));
  if (end > start && end < n.len) total += count_node(child_at(n, end), q);
  return total;
}

// The share of the node's pairs within the query's bounds, taking the
// children of a node as equally full: exact in a leaf, within about one
// leaf's worth overall. Reads no bitmap.
double share_of(const TreeNode& node, const Query& q) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    if (leaf->len == 0) return 0;
    const TreeEntry* w = leaf->entries.data() + leaf->offset;
    const TreeEntry* end = w + leaf->len;
    const TreeEntry* first =
        std::partition_point(w, end, [&](const TreeEntry& e) { return !q.above_lower(e.code()); });
    const TreeEntry* last = std::partition_point(first, end, [&](const TreeEntry& e) { return q.below_upper(e.code()); });
    return double(last - first) / double(leaf->len);
  }
  const InternalNode& n = std::get<InternalNode>(node);
  const auto [start, end] = reach_of(n, q);
  // With no lower bound, a first child that the upper bound passes lies
  // wholly inside: only the right edge is descended.
  const bool start_whole = q.lower_kind == Bound::Kind::Unbounded && end > start;
  double children = start_whole ? 1.0 : share_of(child_at(n, start), q);
  if (end > start) children += double(end - start - 1);
  if (end > start && end < n.len) children += share_of(child_at(n, end), q);
  return children / double(n.len);
}

// The smallest code within the query's bounds, if any. Every key of an
// internal node is at or below the codes of its child, so once a key lies
// above the upper bound nothing further right can answer.
std::optional<u128> first_code(const TreeNode& node, const Query& q) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    const TreeEntry* w = leaf->entries.data() + leaf->offset;
    const TreeEntry* end = w + leaf->len;
    const TreeEntry* it =
        std::partition_point(w, end, [&](const TreeEntry& e) { return !q.above_lower(e.code()); });
    if (it != end && q.below_upper(it->code())) return it->code();
    return std::nullopt;
  }
  const InternalNode& n = std::get<InternalNode>(node);
  const std::size_t start = reach_of(n, q).start;
  for (std::size_t pos = start; pos < n.len; ++pos) {
    if (pos > start && !q.below_upper(n.keys[n.offset + pos].code())) break;
    if (std::optional<u128> code = first_code(child_at(n, pos), q)) return code;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Ordered walks

bool meets(const Bitmap& ids, const Bitmap* within) noexcept {
  return !within || (ids.present() && within->present() && roaring_bitmap_intersect(ids.raw(), within->raw()));
}

// Visits, ascending, the pairs with keys at or above `from` whose id
// `within` holds (null: every id). False when `visit` stopped the walk.
bool walk_up(const TreeNode& node, u128 from, const Bitmap* within,
             absl::FunctionRef<bool(const TreeEntry&)> visit) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    const TreeEntry* w = leaf->entries.data() + leaf->offset;
    const TreeEntry* end = w + leaf->len;
    for (const TreeEntry* it = std::lower_bound(w, end, from, [](const TreeEntry& e, u128 k) { return e.key < k; });
         it != end; ++it)
      if ((!within || within->contains(it->id())) && !visit(*it)) return false;
    return true;
  }
  const InternalNode& n = std::get<InternalNode>(node);
  const bool keeps = keeps_child_ids(n);  // a leaf child tests its ids itself
  for (std::size_t pos = child_position(search(n.keys.data() + n.offset, n.len, from)); pos < n.len; ++pos) {
    if (keeps && !meets(n.child_ids[n.offset + pos], within)) continue;
    if (!walk_up(child_at(n, pos), from, within, visit)) return false;
  }
  return true;
}

// Visits, descending, the pairs with keys below `below`.
bool walk_down(const TreeNode& node, u128 below, const Bitmap* within,
               absl::FunctionRef<bool(const TreeEntry&)> visit) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    const TreeEntry* w = leaf->entries.data() + leaf->offset;
    const TreeEntry* it = std::lower_bound(w, w + leaf->len, below, [](const TreeEntry& e, u128 k) { return e.key < k; });
    while (it != w) {
      --it;
      if ((!within || within->contains(it->id())) && !visit(*it)) return false;
    }
    return true;
  }
  const InternalNode& n = std::get<InternalNode>(node);
  // The last child whose lower key is below the bound; those after it hold
  // only keys at or above it.
  const TreeEntry* w = n.keys.data() + n.offset;
  const std::size_t count = static_cast<std::size_t>(
      std::lower_bound(w, w + n.len, below, [](const TreeEntry& e, u128 k) { return e.key < k; }) - w);
  const bool keeps = keeps_child_ids(n);
  for (std::size_t pos = count; pos-- > 0;) {
    if (keeps && !meets(n.child_ids[n.offset + pos], within)) continue;
    if (!walk_down(child_at(n, pos), below, within, visit)) return false;
  }
  return true;
}

void range_node(const TreeNode& node, const Query& q, const Bitmap* within, RangeParts& parts) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    range_leaf(*leaf, q, within, parts);
  } else {
    range_internal(std::get<InternalNode>(node), q, within, parts);
  }
}

// ---------------------------------------------------------------------------
// Invariant checks (test support)

struct Subtree {
  std::size_t depth;
  std::size_t entries;
  Bitmap ids;
};

void check_window(std::size_t offset, std::size_t len) {
  if (offset > kSlots || len > kSlots || offset + len > kSlots) throw Fault("Window lies outside the slot array");
  if (offset + len == kSlots) throw Fault("Last slot is in use");
}

// Every key of the subtree must lie in [lo, hi): the range its parent routes
// to it. An absent bound is open.
void check_in_range(u128 key, const std::optional<u128>& lo, const std::optional<u128>& hi) {
  if ((lo && key < *lo) || (hi && key >= *hi)) throw Fault("Key lies outside its child's key range");
}

Subtree check_node(const TreeNode& node, const std::optional<u128>& lo, const std::optional<u128>& hi) {
  if (const auto* leaf = std::get_if<LeafNode>(&node)) {
    check_window(leaf->offset, leaf->len);
    for (std::size_t s = leaf->offset; s < leaf->offset + leaf->len; ++s) {
      check_in_range(leaf->entries[s].key, lo, hi);
      if (s > leaf->offset && leaf->entries[s - 1].key >= leaf->entries[s].key)
        throw Fault("Leaf keys are not strictly ascending");
    }
    return {0, leaf->len, part_ids(node, 0, leaf->len)};
  }
  const auto& n = std::get<InternalNode>(node);
  check_window(n.offset, n.len);
  if (n.len == 0) throw Fault("Internal node has no child");
  for (std::size_t s = 0; s < kSlots; ++s) {
    const bool inside = s >= n.offset && s < n.offset + n.len;
    if (!inside && (n.children[s] || n.child_ids[s].present())) throw Fault("Slot outside the window holds a child");
  }
  for (std::size_t s = n.offset; s < n.offset + n.len; ++s) {
    if (s > n.offset && n.keys[s - 1].key >= n.keys[s].key) throw Fault("Internal keys are not strictly ascending");
    check_in_range(n.keys[s].key, lo, hi);
    if (!n.children[s]) throw Fault("Missing child");
  }
  // Bitmaps beside internal children only; every child of a node is of one kind.
  const bool keeps = keeps_child_ids(n);
  for (std::size_t s = n.offset; s < n.offset + n.len; ++s) {
    if (std::holds_alternative<InternalNode>(*n.children[s]) != keeps) throw Fault("Leaves lie at different depths");
    if (n.child_ids[s].present() != keeps)
      throw Fault(keeps ? "Child bitmap is absent inside the window" : "Leaf child has a bitmap");
  }
  Subtree result{0, 0, Bitmap()};
  for (std::size_t s = n.offset; s < n.offset + n.len; ++s) {
    // The fill rule bounds the number of nodes by the pairs held.
    if (node_len(*n.children[s]) < kTreeMinFill) throw Fault("Node other than the root is underfull");
    const std::optional<u128> child_hi = s + 1 < n.offset + n.len ? std::optional<u128>(n.keys[s + 1].key) : hi;
    Subtree sub = check_node(*n.children[s], n.keys[s].key, child_hi);
    if (keeps && !sub.ids.equals(n.child_ids[s])) throw Fault("Child bitmap differs from the ids below the child");
    if (s == n.offset) {
      result.depth = sub.depth + 1;
    } else if (sub.depth + 1 != result.depth) {
      throw Fault("Leaves lie at different depths");
    }
    result.entries += sub.entries;
    result.ids.union_in_place(sub.ids);
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Nodes

namespace {
template <std::size_t... I>
std::array<Bitmap, kSlots> absent_bitmaps(std::index_sequence<I...>) noexcept {
  return {((void)I, Bitmap(Bitmap::Absent{}))...};
}
}  // namespace

InternalNode::InternalNode() : child_ids(absent_bitmaps(std::make_index_sequence<kSlots>{})) {}

bool is_full(const LeafNode& node) noexcept { return window_is_full(node.offset, node.len); }
bool is_full(const InternalNode& node) noexcept { return window_is_full(node.offset, node.len); }

// ---------------------------------------------------------------------------
// Tree

namespace {
std::atomic<std::uint64_t> g_tree_serials{0};
}  // namespace

RangedBTree::RangedBTree(Layout layout)
    : runs_mode_(layout == Layout::RunsFirst), serial_(g_tree_serials.fetch_add(1, std::memory_order_relaxed)) {
  if (!runs_mode_) root_ = std::make_unique<TreeNode>(std::in_place_type<LeafNode>);
}
// A moved-from tree is empty and gets a new root on its next insertion.
RangedBTree::RangedBTree(RangedBTree&& other) noexcept
    : root_(std::move(other.root_)),
      size_(std::exchange(other.size_, 0)),
      runs_(std::move(other.runs_)),
      numbered_(std::move(other.numbered_)),
      blocks_(std::move(other.blocks_)),
      runs_mode_(std::exchange(other.runs_mode_, false)),
      serial_(std::exchange(other.serial_, g_tree_serials.fetch_add(1, std::memory_order_relaxed))),
      changes_(std::exchange(other.changes_, 0)) {}
RangedBTree& RangedBTree::operator=(RangedBTree&& other) noexcept {
  root_ = std::move(other.root_);
  size_ = std::exchange(other.size_, 0);
  runs_ = std::move(other.runs_);
  numbered_ = std::move(other.numbered_);
  blocks_ = std::move(other.blocks_);
  runs_mode_ = std::exchange(other.runs_mode_, false);
  serial_ = std::exchange(other.serial_, g_tree_serials.fetch_add(1, std::memory_order_relaxed));
  changes_ = std::exchange(other.changes_, 0);
  return *this;
}
RangedBTree::~RangedBTree() = default;

void RangedBTree::insert(const NumericValue& value, std::uint32_t id) {
  ++changes_;
  if (value.is_nan()) return;
  if (runs_mode_ && runs_insert(value, id)) return;
  insert_key(order_key(value, id));
}

void RangedBTree::insert_key(u128 key) {
  if (!root_) root_ = std::make_unique<TreeNode>(std::in_place_type<LeafNode>);
  if (node_is_full(*root_)) split_root();
  if (insert_into(*root_, key)) ++size_;
}

void RangedBTree::split_root() {
  TreeNode& old = *root_;
  const std::size_t len = node_len(old);
  const std::size_t kept = len / 2;
  // Both halves' bitmaps are built from scratch, before anything moves; a
  // root over leaves keeps none.
  const bool keeps = std::holds_alternative<InternalNode>(old);
  Bitmap left_ids = keeps ? part_ids(old, 0, kept) : Bitmap(Bitmap::Absent{});
  Bitmap right_ids = keeps ? part_ids(old, kept, len) : Bitmap(Bitmap::Absent{});
  auto top = std::make_unique<TreeNode>(std::in_place_type<InternalNode>);
  const u128 left_key = first_key(old);
  Split split = split_node(old);

  auto& r = std::get<InternalNode>(*top);
  constexpr std::size_t first = kSlots / 2;
  r.keys[first].key = left_key;
  r.children[first] = std::move(root_);
  r.child_ids[first] = std::move(left_ids);
  r.keys[first + 1].key = split.separator;
  r.children[first + 1] = std::move(split.right);
  r.child_ids[first + 1] = std::move(right_ids);
  r.offset = first;
  r.len = 2;
  root_ = std::move(top);
}

bool RangedBTree::remove(const NumericValue& value, std::uint32_t id) {
  ++changes_;
  if (value.is_nan()) return false;
  if (runs_mode_) return runs_remove(value, id);
  if (!root_) return false;
  const u128 key = order_key(value, id);
  Path path;
  LeafNode& l = descend(*root_, key, path);
  const Found f = search(l.entries.data() + l.offset, l.len, key);
  if (!f.equal) return false;
  erase_entry(l, f.pos);
  for (const PathStep& step : steps_with_child_ids(path)) step.node->child_ids[step.slot].remove(id);
  QUORVANE_CHECK(size_ > 0, "a pair removed beyond the pairs counted");
  --size_;
  try {
    refill(path);
  } catch (const std::bad_alloc&) {
    // The pair is gone and every bitmap is exact; only the compaction is
    // left undone, and a later removal below these nodes takes it up again.
  }
  shrink_root();
  return true;
}

void RangedBTree::move(const NumericValue& from, const NumericValue& to, std::uint32_t id) {
  ++changes_;
  if (runs_mode_) return runs_move(from, to, id);
  if (from.is_nan() || to.is_nan() || !root_) {
    remove(from, id);
    insert(to, id);
    return;
  }
  const u128 old_key = order_key(from, id);
  const u128 new_key = order_key(to, id);
  // The pair stays; it goes in if it was not held.
  if (old_key == new_key) return insert(to, id);
  Path old_path;
  Path new_path;
  LeafNode& old_leaf = descend(*root_, old_key, old_path);
  LeafNode& new_leaf = descend(*root_, new_key, new_path);
  const Found old_at = search(old_leaf.entries.data() + old_leaf.offset, old_leaf.len, old_key);
  const Found new_at = search(new_leaf.entries.data() + new_leaf.offset, new_leaf.len, new_key);
  // Only a move that reshapes nothing takes the short way: the old pair is
  // held, the new one is not, the old leaf stays at least kTreeMinFill full
  // (or is the root) and no node on the new path is full.
  const bool reshapes = !old_at.equal || new_at.equal ||
                        (!old_path.empty() && old_leaf.len <= kTreeMinFill) || is_full(new_leaf) ||
                        std::any_of(new_path.begin(), new_path.end(), [](const PathStep& s) { return is_full(*s.node); });
  if (reshapes) {
    remove(from, id);
    insert(to, id);
    return;
  }
  // The steps both paths take hold the id before and after.
  const std::span<const PathStep> old_steps = steps_with_child_ids(old_path);
  const std::span<const PathStep> new_steps = steps_with_child_ids(new_path);
  std::size_t shared = 0;
  while (shared < old_steps.size() && shared < new_steps.size() && old_steps[shared].node == new_steps[shared].node &&
         old_steps[shared].slot == new_steps[shared].slot)
    ++shared;
  erase_entry(old_leaf, old_at.pos);
  for (std::size_t i = shared; i < old_steps.size(); ++i) old_steps[i].node->child_ids[old_steps[i].slot].remove(id);
  // As internal_insert does: a key below every lower key of a node lowers
  // its first child's.
  for (const PathStep& step : new_path) {
    InternalNode& n = *step.node;
    if (step.slot == n.offset && new_key < n.keys[n.offset].key) n.keys[n.offset].key = new_key;
  }
  leaf_insert(new_leaf, new_key);
  for (std::size_t i = shared; i < new_steps.size(); ++i) new_steps[i].node->child_ids[new_steps[i].slot].insert(id);
}

void RangedBTree::shrink_root() noexcept {
  while (auto* n = std::get_if<InternalNode>(root_.get())) {
    if (n->len != 1) return;
    std::unique_ptr<TreeNode> only = std::move(n->children[n->offset]);
    root_ = std::move(only);
  }
}

namespace {

// The ids of the pairs within the query, confined to `within` (null: every id).
Bitmap ids_in(const TreeNode& root, const Query& q, const Bitmap* within) {
  RangeParts parts;
  range_node(root, q, within, parts);
  return combine(parts, within);
}

// The query of two bounds, or nothing when no code can lie between them.
std::optional<Query> query_of(const Bound& lower, const Bound& upper) {
  const bool lower_open = lower.kind == Bound::Kind::Unbounded;
  const bool upper_open = upper.kind == Bound::Kind::Unbounded;
  if ((!lower_open && lower.value.is_nan()) || (!upper_open && upper.value.is_nan())) return std::nullopt;
  const Query q{lower.kind, lower_open ? 0 : numeric_code(lower.value), upper.kind,
                upper_open ? 0 : numeric_code(upper.value)};
  if (!lower_open && !upper_open) {
    const bool closed = lower.kind == Bound::Kind::Included && upper.kind == Bound::Kind::Included;
    if (q.lower > q.upper || (q.lower == q.upper && !closed)) return std::nullopt;
  }
  return q;
}

}  // namespace

std::optional<NumberBounds> NumberBounds::of(const Bound& lower, const Bound& upper) noexcept {
  const std::optional<Query> q = query_of(lower, upper);
  if (!q) return std::nullopt;
  NumberBounds bounds;
  bounds.lower_kind_ = q->lower_kind;
  bounds.upper_kind_ = q->upper_kind;
  bounds.lower_ = q->lower;
  bounds.upper_ = q->upper;
  const auto int_or_open = [](const Bound& b) {
    return b.kind == Bound::Kind::Unbounded || b.value.kind == NumericValue::Kind::Int;
  };
  bounds.int_bounds_ = int_or_open(lower) && int_or_open(upper);
  const auto exact_of = [](const Bound& b) -> const ExactNumber* {
    const bool inexact = b.kind != Bound::Kind::Unbounded && b.value.kind == NumericValue::Kind::Exact &&
                         code_is_inexact(b.value.x->code);
    return inexact ? b.value.x : nullptr;
  };
  bounds.lower_exact_ = exact_of(lower);
  bounds.upper_exact_ = exact_of(upper);
  if (bounds.int_bounds_) {
    if (lower.kind != Bound::Kind::Unbounded) bounds.lower_int_ = lower.value.i;
    if (upper.kind != Bound::Kind::Unbounded) bounds.upper_int_ = upper.value.i;
  }
  return bounds;
}

bool NumberBounds::holds(const NumericValue& v) const {
  if (int_bounds_ && v.kind == NumericValue::Kind::Int) {
    const bool above = lower_kind_ == Bound::Kind::Unbounded ||
                       (lower_kind_ == Bound::Kind::Included ? v.i >= lower_int_ : v.i > lower_int_);
    const bool below = upper_kind_ == Bound::Kind::Unbounded ||
                       (upper_kind_ == Bound::Kind::Included ? v.i <= upper_int_ : v.i < upper_int_);
    return above && below;
  }
  const Query q{lower_kind_, lower_, upper_kind_, upper_};
  const u128 code = numeric_code(v);
  if (v.kind == NumericValue::Kind::Exact && (lower_exact_ || upper_exact_)) {
    // A number sharing a bound's inexact code is compared with it exactly.
    const auto side = [&](const ExactNumber* bound, Bound::Kind kind, int sign) {
      const int c = compare_exact(*v.x, *bound) * sign;
      return c > 0 || (c == 0 && kind == Bound::Kind::Included);
    };
    const bool above = lower_exact_ && code == lower_ ? side(lower_exact_, lower_kind_, 1) : q.above_lower(code);
    const bool below = upper_exact_ && code == upper_ ? side(upper_exact_, upper_kind_, -1) : q.below_upper(code);
    return above && below;
  }
  return q.above_lower(code) && q.below_upper(code);
}

Bitmap RangedBTree::range(const Bound& lower, const Bound& upper, Universe universe) const {
  if (size_ == 0 || universe.empty()) return Bitmap();
  std::optional<Query> q = query_of(lower, upper);
  if (!q) return Bitmap();
  return range_of_codes(q->lower_kind, q->lower, q->upper_kind, q->upper, universe);
}

Bitmap RangedBTree::ids_through(bool descending, const TreeEntry& last, Universe universe) const {
  if (size_ == 0 || universe.empty()) return Bitmap();
  // The numbers passed whole, then the pairs of `last`'s number up to its
  // id (ids ascend within a number in both directions).
  constexpr auto kOpen = Bound::Kind::Unbounded;
  constexpr auto kBefore = Bound::Kind::Excluded;
  Bitmap out = descending ? range_of_codes(kBefore, last.code(), kOpen, 0, universe)
                          : range_of_codes(kOpen, 0, kBefore, last.code(), universe);
  Bitmap same = ids_of_code(last.code(), universe);
  if (same.present() && last.id() != UINT32_MAX)
    roaring_bitmap_remove_range_closed(same.raw(), last.id() + 1, UINT32_MAX);
  out.union_in_place(std::move(same));
  return out;
}

Bitmap RangedBTree::range_of_codes(Bound::Kind lower_kind, u128 lower, Bound::Kind upper_kind, u128 upper,
                                   Universe universe) const {
  if (size_ == 0 || universe.empty()) return Bitmap();
  const Query query{lower_kind, lower, upper_kind, upper};
  if (runs_mode_) return runs_range(query, universe);
  return ids_in(*root_, query, universe.confining());
}

std::uint64_t RangedBTree::count_range(const Bound& lower, const Bound& upper) const {
  if (size_ == 0) return 0;
  std::optional<Query> q = query_of(lower, upper);
  if (!q) return 0;
  if (runs_mode_) return runs_count(*q);
  return count_node(*root_, *q);
}

std::optional<std::vector<RangedBTree::CodeCount>> RangedBTree::distinct_codes(const Bound& lower, const Bound& upper,
                                                                              std::size_t limit) const {
  std::vector<CodeCount> codes;
  if (size_ == 0) return codes;
  std::optional<Query> q = query_of(lower, upper);
  if (!q) return codes;
  if (runs_mode_) return runs_distinct_codes(*q, limit);
  while (std::optional<u128> code = first_code(*root_, *q)) {
    if (codes.size() == limit) return std::nullopt;
    const Query exact{Bound::Kind::Included, *code, Bound::Kind::Included, *code};
    codes.push_back({*code, count_node(*root_, exact)});
    q->lower_kind = Bound::Kind::Excluded;
    q->lower = *code;
  }
  return codes;
}

bool RangedBTree::for_each_run_within(const Bound& lower, const Bound& upper, std::size_t limit,
                                      absl::FunctionRef<void(const Bitmap&)> fn) const {
  if (!runs_mode_) return false;
  if (size_ == 0) return true;
  std::optional<Query> q = query_of(lower, upper);
  if (!q) return true;
  return runs_for_each_within(*q, limit, fn);
}

std::uint64_t RangedBTree::estimate_range(const Bound& lower, const Bound& upper) const {
  if (size_ == 0) return 0;
  if (runs_mode_) return count_range(lower, upper);  // exact, and as cheap
  std::optional<Query> q = query_of(lower, upper);
  return q ? static_cast<std::uint64_t>(share_of(*root_, *q) * double(size_) + 0.5) : 0;
}

Bitmap RangedBTree::ids_of_code(u128 code, Universe universe) const {
  if (size_ == 0 || universe.empty()) return Bitmap();
  if (runs_mode_) return runs_ids_of_code(code, universe);
  return ids_in(*root_, Query{Bound::Kind::Included, code, Bound::Kind::Included, code}, universe.confining());
}

bool RangedBTree::ordered(bool descending, Universe universe, const std::optional<TreeEntry>& after,
                          absl::FunctionRef<bool(const TreeEntry&)> visit) const {
  if (size_ == 0 || universe.empty()) return true;
  const Bitmap* within = universe.confining();
  if (runs_mode_) return ordered_runs(descending, within, after, visit);
  if (!descending) return walk_up(*root_, after ? after->key + 1 : 0, within, visit);
  // Descending by number, ascending by id: find the largest number left
  // below the bound, then give its pairs walking up from its first key.
  bool stopped = false;
  // The ids of one number walking up from `from`; false when the visitor
  // stopped.
  auto give_number = [&](u128 code, u128 from) {
    walk_up(*root_, from, within, [&](const TreeEntry& e) {
      if (e.code() != code) return false;
      if (!visit(e)) stopped = true;
      return !stopped;
    });
    return !stopped;
  };
  u128 below = ~u128{0};  // above every key: codes have 96 bits
  if (after) {
    if (!give_number(after->code(), after->key + 1)) return false;
    below = after->code() << 32;
  }
  for (;;) {
    std::optional<u128> code;
    walk_down(*root_, below, within, [&](const TreeEntry& e) {
      code = e.code();
      return false;
    });
    if (!code) return true;
    if (!give_number(*code, *code << 32)) return false;
    below = *code << 32;
  }
}

std::size_t RangedBTree::node_count() const {
  std::size_t count = 0;
  auto walk = [&count](const TreeNode& node, const auto& self) -> void {
    ++count;
    if (const auto* n = std::get_if<InternalNode>(&node))
      for (std::size_t s = n->offset; s < n->offset + n->len; ++s) self(*n->children[s], self);
  };
  if (root_) walk(*root_, walk);
  return count;
}

void RangedBTree::check_invariants() const {
  if (runs_mode_) return runs_check_invariants();
  if (!root_) {
    if (size_ != 0) throw Fault("size() differs from the number of entries");
    return;
  }
  if (const auto* n = std::get_if<InternalNode>(root_.get()); n && n->len < 2)
    throw Fault("Internal root has a single child");
  const Subtree all = check_node(*root_, std::nullopt, std::nullopt);
  if (all.entries != size_) throw Fault("size() differs from the number of entries");
}

}  // namespace quorvane

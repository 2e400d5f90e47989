// Ordered tree of (numeric value, object id) pairs. An internal node whose
// children are internal keeps, beside each child, a bitmap of the ids of all
// entries below it, so a range query takes a child that lies wholly inside
// the range as one bitmap. A leaf's own entries (at most 96) stand for its
// ids: the node above the leaves keeps no bitmaps, which spares every update
// the most scattered and most often changed ones.
// Nodes are 96-slot arrays with a floating window of used slots.
//
// Contract: the tree holds a pair at most once. Inserting a pair it already
// holds changes nothing. Removal keeps the child bitmaps exact as long as an
// id has at most one pair in the tree when one of its pairs is removed (the
// attribute index guarantees this: an object holds one value per attribute).
// Removal also keeps every node but the root at least kTreeMinFill slots
// full (merging or evening out siblings), so the number of nodes follows the
// pairs held, however far values travel through the key space.
// NaN is never stored, and a range with a NaN bound is empty.
//
// A tree made with Layout::RunsFirst keeps its pairs as runs until it holds
// more than kMaxRuns distinct numbers, and is a tree from then on: one run
// per number, in number order, with the bitmap of its ids. Few numbers held
// by many objects (sizes, ages, years) cost a bitmap update per change that
// way, where a tree's pairs of one number spread over many leaves and every
// change descends twice and updates bitmaps on both paths; a range over them
// is the union of a few bitmaps. Every operation answers the same in both
// forms. Past kRunsPerBlock runs, consecutive runs are also grouped in
// blocks that keep the union of their ids, so that a range over many runs
// unites a few dense block sets and the runs at its edges rather than every
// run's sparse one; a block splits in two when it grows past kRunsPerBlock
// and goes when its last run does.
// The nodes and the operations both forms share are in ranged_b_tree.cpp,
// the runs in ranged_b_tree_runs.cpp; number codes in numeric_code.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <absl/functional/function_ref.h>

#include "bitmap.hpp"
#include "exact_number.hpp"
#include "numeric_code.hpp"

namespace quorvane {

namespace tree_detail {
struct Query;  // a range's bounds as codes (ranged_b_tree_query.hpp)
}  // namespace tree_detail

struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind;
  NumericValue value;
  static Bound included(NumericValue v) noexcept { return {Kind::Included, v}; }
  static Bound excluded(NumericValue v) noexcept { return {Kind::Excluded, v}; }
  static Bound unbounded() noexcept { return {Kind::Unbounded, NumericValue::of_int(0)}; }
};

// Bounds as the tree compares numbers, to test one number without a tree.
class NumberBounds {
 public:
  // Nothing when no number lies between them (a NaN bound, crossed bounds).
  static std::optional<NumberBounds> of(const Bound& lower, const Bound& upper) noexcept;
  // Whether `v` (not NaN) lies between the bounds.
  bool holds(const NumericValue& v) const;

 private:
  Bound::Kind lower_kind_;
  Bound::Kind upper_kind_;
  u128 lower_;
  u128 upper_;
  // The bounds' exact numbers where their codes are inexact: a number of
  // the same code is then compared with them exactly.
  const ExactNumber* lower_exact_ = nullptr;
  const ExactNumber* upper_exact_ = nullptr;
  // Both bounds ints (or open): an int is then compared as it is, which
  // orders as the codes do, without making its code.
  bool int_bounds_ = false;
  std::int64_t lower_int_ = 0;
  std::int64_t upper_int_ = 0;
};

// One stored pair. The key alone carries both the order and the id; the
// number's kind is not kept, since nothing reads it back (an Int and a Float
// holding the same integer share one code and order by id).
struct TreeEntry {
  u128 key;
  std::uint32_t id() const noexcept { return static_cast<std::uint32_t>(key); }
  u128 code() const noexcept { return key >> 32; }
};

inline constexpr std::size_t kTreeSlots = 96;
// Fewest slots in use in any node but the root. A split leaves at least 43
// in each half, so insertion keeps this too.
inline constexpr std::size_t kTreeMinFill = 32;

struct LeafNode;
struct InternalNode;
using TreeNode = std::variant<LeafNode, InternalNode>;

// Slots outside the window [offset, offset + len) hold no entry; their
// contents are meaningless.
struct LeafNode {
  std::array<TreeEntry, kTreeSlots> entries;
  std::size_t len = 0;
  std::size_t offset = 48;
};

struct InternalNode {
  // Absent outside the window, and throughout a node whose children are leaves.
  std::array<Bitmap, kTreeSlots> child_ids;
  std::array<TreeEntry, kTreeSlots> keys;          // lower key of each child
  std::array<std::unique_ptr<TreeNode>, kTreeSlots> children;
  std::size_t len = 0;
  std::size_t offset = 48;
  InternalNode();
};

bool is_full(const LeafNode& node) noexcept;
bool is_full(const InternalNode& node) noexcept;

class RangedBTree {
 public:
  enum class Layout { Tree, RunsFirst };
  // Distinct numbers a tree made with Layout::RunsFirst keeps as runs.
  static constexpr std::size_t kMaxRuns = 128;
  // Runs in a block at most (see above).
  static constexpr std::size_t kRunsPerBlock = 16;

  explicit RangedBTree(Layout layout = Layout::Tree);
  RangedBTree(RangedBTree&&) noexcept;
  RangedBTree& operator=(RangedBTree&&) noexcept;
  RangedBTree(const RangedBTree&) = delete;
  RangedBTree& operator=(const RangedBTree&) = delete;
  ~RangedBTree();

  void insert(const NumericValue& value, std::uint32_t id);
  // True when the pair was held and is now removed.
  bool remove(const NumericValue& value, std::uint32_t id);
  // remove(from, id) then insert(to, id), with the same result. When neither
  // step reshapes the tree (no split, no refill), the child bitmaps that the
  // two pairs' paths share keep the id and are left alone.
  void move(const NumericValue& from, const NumericValue& to, std::uint32_t id);
  // Ids whose value lies between the bounds, confined to `universe`.
  Bitmap range(const Bound& lower, const Bound& upper, Universe universe) const;
  // Number of ids `range` would give over `Universe::every_id()`: an
  // exact count while each id has one pair, an upper bound otherwise.
  std::uint64_t count_range(const Bound& lower, const Bound& upper) const;

  // About count_range's answer, in the tree's height of steps: children
  // are taken as equally full, so it is off by about a leaf's worth.
  std::uint64_t estimate_range(const Bound& lower, const Bound& upper) const;

  // One number held in the tree, by its code, and how many pairs hold it.
  struct CodeCount {
    u128 code;
    std::uint64_t pairs;
  };
  // The distinct numbers between the bounds, ascending, or nothing when
  // there are more than `limit` of them (it stops looking at limit + 1).
  std::optional<std::vector<CodeCount>> distinct_codes(const Bound& lower, const Bound& upper,
                                                       std::size_t limit) const;
  // While the tree keeps runs, calls fn with the ids of each number between
  // the bounds, ascending, and returns true, unless more than `limit`
  // numbers lie there; otherwise returns false without calling fn. The sets
  // are the tree's own and stay valid until it changes.
  bool for_each_run_within(const Bound& lower, const Bound& upper, std::size_t limit,
                           absl::FunctionRef<void(const Bitmap&)> fn) const;
  // Ids of the pairs holding the number with this code, confined to
  // `universe`.
  Bitmap ids_of_code(u128 code, Universe universe) const;

  // Calls `visit` on the pairs whose id `universe` holds, in order of
  // number (descending with `descending`), ids ascending within a number
  // in both directions, until it returns false. With `after` (a pair this
  // order gave before) it starts just past that pair. A child whose id
  // bitmap misses the universe is skipped whole and leaf ids are tested one
  // by one, so the first k pairs cost about k plus the tree's height, plus,
  // under a sparse universe, the entries of the leaves below the few lowest
  // internal nodes whose bitmaps meet it.
  // Returns true when it ran to the end.
  bool ordered(bool descending, Universe universe, const std::optional<TreeEntry>& after,
               absl::FunctionRef<bool(const TreeEntry&)> visit) const;

  // Ids of the pairs that `ordered` gives up to and including `last`, in
  // the same direction, confined to `universe`: what a walk that stopped at
  // `last` has passed, in the tree as it is now.
  Bitmap ids_through(bool descending, const TreeEntry& last, Universe universe) const;

  // Which tree this is and how often it has changed: a walk that lets its
  // locks go tells by the pair whether it meets the same pairs on its
  // return. Serials are unique in the process, so a tree made in place of
  // another is told apart from it.
  struct Version {
    std::uint64_t serial;
    std::uint64_t changes;
    bool operator==(const Version&) const = default;
  };
  Version version() const noexcept { return {serial_, changes_}; }

  // Number of pairs held.
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Whether the pairs are kept as runs rather than in nodes.
  bool holds_runs() const noexcept { return runs_mode_; }
  // Test support: the root node; only while the pairs are in nodes.
  const TreeNode& root() const noexcept { return *root_; }
  // Test support: the number of nodes, leaves and internal nodes together.
  std::size_t node_count() const;
  // Test support: throws Fault describing the first broken invariant.
  void check_invariants() const;

 private:
  // The node form (ranged_b_tree.cpp).

  // Splits a full root into two children of a new internal root.
  void split_root();
  // Replaces an internal root that has one child by that child.
  void shrink_root() noexcept;
  // Puts the pair of `key` (order_key) in the nodes, making a root where
  // there is none and splitting a full one first, and counts it in size_
  // unless it was held.
  void insert_key(u128 key);
  // The ids whose codes lie within the bounds (as `range` gives them once
  // its bounds are codes), confined to `universe`.
  Bitmap range_of_codes(Bound::Kind lower_kind, u128 lower, Bound::Kind upper_kind, u128 upper,
                        Universe universe) const;

  // The runs form (ranged_b_tree_runs.cpp).

  // One number's pairs while the tree keeps runs; `count` is ids.size().
  struct Run {
    u128 code;
    Bitmap ids;
    std::uint64_t count;
    std::uint32_t block = 0;  // index in blocks_, while there are blocks
  };
  using Runs = std::vector<Run>;
  // Consecutive runs (`runs` of them) and the union of their ids.
  struct Block {
    Bitmap ids;
    std::uint32_t runs;
  };

  // The runs-form halves of the public operations, called only while
  // runs_mode_ holds and after the checks both forms share (a NaN number,
  // an empty tree or universe, bounds that hold no code). Each does what
  // its operation promises.

  // insert: true when the pair went into the runs (or was there already).
  // False when it would make more than kMaxRuns runs: the runs have then
  // moved into nodes, where the caller puts the pair.
  bool runs_insert(const NumericValue& value, std::uint32_t id);
  bool runs_remove(const NumericValue& value, std::uint32_t id);
  // Either number may be NaN. A move into a new run that the runs have no
  // room for is a removal and an insertion, which moves the pairs into nodes.
  void runs_move(const NumericValue& from, const NumericValue& to, std::uint32_t id);
  // range_of_codes.
  Bitmap runs_range(const tree_detail::Query& q, Universe universe) const;
  std::uint64_t runs_count(const tree_detail::Query& q) const;
  std::optional<std::vector<CodeCount>> runs_distinct_codes(const tree_detail::Query& q, std::size_t limit) const;
  bool runs_for_each_within(const tree_detail::Query& q, std::size_t limit,
                            absl::FunctionRef<void(const Bitmap&)> fn) const;
  Bitmap runs_ids_of_code(u128 code, Universe universe) const;
  // ordered, given the universe's confining set (null: every id).
  bool ordered_runs(bool descending, const Bitmap* within, const std::optional<TreeEntry>& after,
                    absl::FunctionRef<bool(const TreeEntry&)> visit) const;
  void runs_check_invariants() const;

  // The first run whose code is at or above `code`, or the end.
  Runs::iterator run_at_or_above(u128 code) noexcept;
  Runs::const_iterator run_at_or_above(u128 code) const noexcept;
  // Whether a pair of `code` can go into the runs; `at` is
  // run_at_or_above(code).
  bool fits_in_runs(Runs::const_iterator at, u128 code) const noexcept {
    return runs_.size() < kMaxRuns || (at != runs_.end() && at->code == code);
  }
  // `at` is run_at_or_above(code) in both. `numbered` says whether the id joins
  // (leaves) numbered_ too, while it is kept: a move between two runs keeps
  // the id numbered.
  // `in_block` likewise for the run's block: a move between two runs of one
  // block keeps the id in it.
  void insert_into_runs(Runs::iterator at, u128 code, std::uint32_t id, bool numbered = true, bool in_block = true);
  bool remove_from_runs(Runs::iterator at, u128 code, std::uint32_t id, bool numbered = true, bool in_block = true);
  // Groups the runs in blocks; called when a new run would leave more than
  // kRunsPerBlock runs without blocks. Built aside: a failure changes nothing.
  void make_blocks();
  // Splits a full block in two halves; a failure changes nothing.
  void split_block(std::uint32_t block);
  // The union of runs_[first, last).
  Bitmap union_of_runs(std::size_t first, std::size_t last) const;
  // Adds the sets whose union, less the union of `minus`, is the ids of
  // runs_[first, last): a block mostly inside less its runs outside, the
  // runs of one mostly outside.
  void add_run_sets(std::size_t first, std::size_t last, std::vector<const Bitmap*>& parts,
                    std::vector<const Bitmap*>& minus) const;
  // Moves the runs' pairs into nodes; the runs are kept if that fails.
  void become_tree();

  std::unique_ptr<TreeNode> root_;
  std::size_t size_ = 0;
  Runs runs_;
  // While the tree keeps runs and no blocks: the union of their ids, so
  // that a range over most of the runs is this set less the few runs
  // outside it. Blocks take its place (and it is dropped) once made.
  Bitmap numbered_{Bitmap::Absent{}};
  // Empty, or the runs in order grouped as blocks (see above).
  std::vector<Block> blocks_;
  bool runs_mode_ = false;
  std::uint64_t serial_;
  std::uint64_t changes_ = 0;
};

}  // namespace quorvane

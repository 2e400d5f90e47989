// The runs form of RangedBTree (see ranged_b_tree.hpp): its pairs as one
// run per number, with the bitmap of its ids, while a tree made with
// Layout::RunsFirst holds at most kMaxRuns numbers. The nodes are in
// ranged_b_tree.cpp, whose operations call the runs_* functions here while
// the tree keeps runs.
#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "structures/ranged_b_tree.hpp"
#include "structures/ranged_b_tree_query.hpp"
#include "support/check.hpp"
#include "support/fault.hpp"

namespace quorvane {

using tree_detail::Query;

namespace {

// The runs whose numbers lie within the query, as [first, last).
template <class Runs>
auto runs_within(const Runs& runs, const Query& q) {
  auto first = std::partition_point(runs.begin(), runs.end(), [&](const auto& r) { return !q.above_lower(r.code); });
  auto last = std::partition_point(first, runs.end(), [&](const auto& r) { return q.below_upper(r.code); });
  return std::pair{first, last};
}

// A run's ids tested one by one against a universe before the rest of the
// run is intersected with it instead: a dense universe keeps most ids, and
// a short walk should not pay for a whole intersection, while a sparse one
// would have the walk test ids it mostly rejects.
constexpr std::size_t kRunTestsBeforeIntersecting = 256;

// Visits the run's pairs (code, id) with id at or above `from` that `within`
// holds (null: all), ascending; false when the visitor stopped.
bool visit_run(u128 code, const Bitmap& ids, std::uint32_t from, const Bitmap* within,
               absl::FunctionRef<bool(const TreeEntry&)> visit) {
  Bitmap::Cursor cursor(ids);
  cursor.seek(from);
  for (std::size_t tested = 0; !cursor.at_end(); cursor.advance()) {
    const std::uint32_t id = cursor.id();
    if (within) {
      if (++tested > kRunTestsBeforeIntersecting) {
        Bitmap rest = Bitmap::intersection_of(ids, *within);
        Bitmap::Cursor kept(rest);
        for (kept.seek(id); !kept.at_end(); kept.advance())
          if (!visit(TreeEntry{(code << 32) | kept.id()})) return false;
        return true;
      }
      if (!within->contains(id)) continue;
    }
    if (!visit(TreeEntry{(code << 32) | id})) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding, adding and taking out runs

RangedBTree::Runs::iterator RangedBTree::run_at_or_above(u128 code) noexcept {
  return std::partition_point(runs_.begin(), runs_.end(), [code](const Run& r) { return r.code < code; });
}
RangedBTree::Runs::const_iterator RangedBTree::run_at_or_above(u128 code) const noexcept {
  return std::partition_point(runs_.begin(), runs_.end(), [code](const Run& r) { return r.code < code; });
}

void RangedBTree::insert_into_runs(Runs::iterator it, u128 code, std::uint32_t id, bool numbered, bool in_block) {
  if (it != runs_.end() && it->code == code) {
    if (!it->ids.insert_checked(id)) return;
    ++it->count;
    if (!blocks_.empty() && in_block) blocks_[it->block].ids.insert(id);
  } else {
    // Blocks are made and split before the new run goes in (neither moves
    // a run), so that their failure leaves everything as it was.
    if (blocks_.empty() && runs_.size() >= kRunsPerBlock) make_blocks();
    std::uint32_t block = 0;
    if (!blocks_.empty()) {
      // The new run joins the block of the run before it, or of the first.
      block = it != runs_.begin() ? std::prev(it)->block : it->block;
      if (blocks_[block].runs >= kRunsPerBlock) {
        const auto position = it - runs_.begin();
        split_block(block);
        it = runs_.begin() + position;
        block = it != runs_.begin() ? std::prev(it)->block : it->block;
      }
    }
    Run run{code, Bitmap(), 1, block};
    run.ids.insert(id);
    runs_.insert(it, std::move(run));
    if (!blocks_.empty()) {
      ++blocks_[block].runs;
      if (in_block) blocks_[block].ids.insert(id);
    }
  }
  ++size_;
  if (numbered && blocks_.empty()) numbered_.insert(id);
}

bool RangedBTree::remove_from_runs(Runs::iterator it, u128 code, std::uint32_t id, bool numbered, bool in_block) {
  if (it == runs_.end() || it->code != code || !it->ids.remove_checked(id)) return false;
  QUORVANE_CHECK(size_ > 0 && it->count > 0, "a run's pair removed beyond the pairs counted");
  --size_;
  const std::uint32_t block = it->block;
  if (!blocks_.empty() && in_block) blocks_[block].ids.remove(id);
  if (--it->count == 0) {
    runs_.erase(it);
    if (!blocks_.empty() && --blocks_[block].runs == 0) {
      blocks_.erase(blocks_.begin() + block);
      for (Run& run : runs_)
        if (run.block > block) --run.block;
    }
  }
  if (numbered && blocks_.empty()) numbered_.remove(id);
  return true;
}

Bitmap RangedBTree::union_of_runs(std::size_t first, std::size_t last) const {
  std::vector<const Bitmap*> parts;
  parts.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) parts.push_back(&runs_[i].ids);
  return Bitmap::union_of({parts.data(), parts.size()});
}

void RangedBTree::make_blocks() {
  constexpr std::size_t kHalf = kRunsPerBlock / 2;
  std::vector<Block> blocks;
  for (std::size_t first = 0; first < runs_.size(); first += kHalf) {
    const std::size_t last = std::min(first + kHalf, runs_.size());
    blocks.push_back(Block{union_of_runs(first, last), static_cast<std::uint32_t>(last - first)});
  }
  for (std::size_t i = 0; i < runs_.size(); ++i) runs_[i].block = static_cast<std::uint32_t>(i / kHalf);
  blocks_ = std::move(blocks);
  // The blocks together are the numbered ids.
  numbered_.reset();
}

void RangedBTree::split_block(std::uint32_t block) {
  std::size_t first = 0;
  while (runs_[first].block != block) ++first;
  const std::size_t kept = blocks_[block].runs / 2;
  const std::size_t last = first + blocks_[block].runs;
  Block left{union_of_runs(first, first + kept), static_cast<std::uint32_t>(kept)};
  Block right{union_of_runs(first + kept, last), static_cast<std::uint32_t>(last - first - kept)};
  blocks_.reserve(blocks_.size() + 1);
  // Nothing below allocates.
  blocks_[block] = std::move(left);
  blocks_.insert(blocks_.begin() + block + 1, std::move(right));
  for (std::size_t i = first + kept; i < runs_.size(); ++i) ++runs_[i].block;
}

void RangedBTree::add_run_sets(std::size_t first, std::size_t last, std::vector<const Bitmap*>& parts,
                               std::vector<const Bitmap*>& minus) const {
  for (std::size_t i = first; i < last;) {
    if (blocks_.empty()) {
      parts.push_back(&runs_[i++].ids);
      continue;
    }
    // The block holding runs_[i], as runs_[start, end).
    const std::uint32_t block = runs_[i].block;
    std::size_t start = i;
    while (start > 0 && runs_[start - 1].block == block) --start;
    const std::size_t end = start + blocks_[block].runs;
    const std::size_t stop = std::min(end, last);
    std::uint64_t inside = 0, outside = 0;
    for (std::size_t j = start; j < end; ++j) (j >= i && j < stop ? inside : outside) += runs_[j].count;
    if (inside > 3 * outside) {
      // Nearly all inside: the block less its runs outside (runs are
      // disjoint). Taking the rest of a dense block out costs about as much
      // as uniting what is left, so it pays only for a few runs outside.
      parts.push_back(&blocks_[block].ids);
      for (std::size_t j = start; j < end; ++j)
        if (j < i || j >= stop) minus.push_back(&runs_[j].ids);
    } else {
      for (std::size_t j = i; j < stop; ++j) parts.push_back(&runs_[j].ids);
    }
    i = stop;
  }
}

void RangedBTree::become_tree() {
  // Built aside, in key order, so that a failure leaves the runs as they were.
  RangedBTree tree(Layout::Tree);
  for (const Run& run : runs_)
    run.ids.for_each([&](std::uint32_t id) { tree.insert_key((run.code << 32) | id); });
  root_ = std::move(tree.root_);
  runs_ = Runs();
  blocks_ = std::vector<Block>();
  numbered_.reset();
  runs_mode_ = false;
}

// ---------------------------------------------------------------------------
// Changes

bool RangedBTree::runs_insert(const NumericValue& value, std::uint32_t id) {
  const u128 code = numeric_code(value);
  const auto at = run_at_or_above(code);
  if (fits_in_runs(at, code)) {
    insert_into_runs(at, code, id);
    return true;
  }
  become_tree();
  return false;
}

bool RangedBTree::runs_remove(const NumericValue& value, std::uint32_t id) {
  const u128 code = numeric_code(value);
  return remove_from_runs(run_at_or_above(code), code, id);
}

void RangedBTree::runs_move(const NumericValue& from, const NumericValue& to, std::uint32_t id) {
  if (!from.is_nan() && !to.is_nan()) {
    const u128 to_code = numeric_code(to);
    auto at = run_at_or_above(to_code);
    if (fits_in_runs(at, to_code)) {
      const u128 from_code = numeric_code(from);
      if (from_code == to_code) return insert_into_runs(at, to_code, id);
      // The id stays numbered: only its run changes, and its block only
      // when the two runs are in different blocks.
      const auto from_at = run_at_or_above(from_code);
      const bool same_block = !blocks_.empty() && at != runs_.end() && at->code == to_code &&
                              from_at != runs_.end() && from_at->code == from_code && from_at->block == at->block;
      const std::size_t runs_before = runs_.size();
      const bool held = remove_from_runs(from_at, from_code, id, false, !same_block);
      // An emptied run was erased, which moves the runs after it.
      if (runs_.size() != runs_before) at = run_at_or_above(to_code);
      insert_into_runs(at, to_code, id, !held, !(same_block && held));
      return;
    }
  }
  remove(from, id);
  insert(to, id);
}

// ---------------------------------------------------------------------------
// Queries

Bitmap RangedBTree::runs_range(const Query& q, Universe universe) const {
  const auto [first, last] = runs_within(runs_, q);
  const auto a = static_cast<std::size_t>(first - runs_.begin());
  const auto b = static_cast<std::size_t>(last - runs_.begin());
  std::vector<const Bitmap*> parts, minus;
  // Without blocks, a range over most of the pairs is every numbered id
  // less those of the runs outside.
  std::uint64_t inside = 0;
  for (auto it = first; it != last; ++it) inside += it->count;
  const bool complement = blocks_.empty() && inside > size_ - inside;
  if (complement) {
    add_run_sets(0, a, parts, minus);
    add_run_sets(b, runs_.size(), parts, minus);
  } else {
    add_run_sets(a, b, parts, minus);
  }
  Bitmap out = Bitmap::union_of({parts.data(), parts.size()});
  // Runs are disjoint and sparse: each comes out on its own, where uniting
  // them first would make dense blocks only to turn them back into lists.
  for (const Bitmap* run : minus) out.subtract_in_place(*run);
  if (complement) out = Bitmap::difference_of(numbered_, out);
  if (const Bitmap* within = universe.confining()) out.intersect_in_place(*within);
  return out;
}

std::uint64_t RangedBTree::runs_count(const Query& q) const {
  const auto [first, last] = runs_within(runs_, q);
  std::uint64_t total = 0;
  for (auto it = first; it != last; ++it) total += it->count;
  return total;
}

std::optional<std::vector<RangedBTree::CodeCount>> RangedBTree::runs_distinct_codes(const Query& q,
                                                                                   std::size_t limit) const {
  std::vector<CodeCount> codes;
  const auto [first, last] = runs_within(runs_, q);
  if (static_cast<std::size_t>(last - first) > limit) return std::nullopt;
  for (auto it = first; it != last; ++it) codes.push_back({it->code, it->count});
  return codes;
}

bool RangedBTree::runs_for_each_within(const Query& q, std::size_t limit,
                                       absl::FunctionRef<void(const Bitmap&)> fn) const {
  const auto [first, last] = runs_within(runs_, q);
  if (static_cast<std::size_t>(last - first) > limit) return false;
  for (auto it = first; it != last; ++it) fn(it->ids);
  return true;
}

Bitmap RangedBTree::runs_ids_of_code(u128 code, Universe universe) const {
  const auto it = run_at_or_above(code);
  if (it == runs_.end() || it->code != code) return Bitmap();
  const Bitmap* within = universe.confining();
  return within ? Bitmap::intersection_of(it->ids, *within) : it->ids;
}

bool RangedBTree::ordered_runs(bool descending, const Bitmap* within, const std::optional<TreeEntry>& after,
                               absl::FunctionRef<bool(const TreeEntry&)> visit) const {
  // The pairs of `after`'s number that follow it come first in both
  // directions (ids ascend within a number); a last id has none.
  const std::uint32_t kLastId = ~std::uint32_t{0};
  std::size_t next = descending ? runs_.size() : 0;  // the next run to give whole, from the end when descending
  if (after) {
    const auto at = run_at_or_above(after->code());
    const auto position = static_cast<std::size_t>(at - runs_.begin());
    if (at != runs_.end() && at->code == after->code()) {
      if (after->id() != kLastId && !visit_run(at->code, at->ids, after->id() + 1, within, visit)) return false;
      next = descending ? position : position + 1;
    } else {
      next = position;
    }
  }
  if (!descending) {
    for (; next < runs_.size(); ++next)
      if (!visit_run(runs_[next].code, runs_[next].ids, 0, within, visit)) return false;
    return true;
  }
  for (; next > 0; --next)
    if (!visit_run(runs_[next - 1].code, runs_[next - 1].ids, 0, within, visit)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Invariant checks (test support)

void RangedBTree::runs_check_invariants() const {
  if (root_) throw Fault("A tree of runs has nodes");
  if (runs_.size() > kMaxRuns) throw Fault("More runs than a tree keeps");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const Run& run = runs_[i];
    if (i > 0 && runs_[i - 1].code >= run.code) throw Fault("Runs out of order");
    if (run.count == 0 || run.ids.size() != run.count) throw Fault("Run count differs from its ids");
    total += run.count;
  }
  if (total != size_) throw Fault("size() differs from the number of entries");
  if (blocks_.empty()) {
    if (runs_.size() > kRunsPerBlock) throw Fault("Runs past a block's worth without blocks");
    if (!numbered_.equals(union_of_runs(0, runs_.size()))) throw Fault("Numbered ids differ from the runs' ids");
    return;
  }
  if (!numbered_.empty()) throw Fault("Numbered ids kept beside blocks");
  std::size_t at = 0;
  for (std::uint32_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    if (block.runs == 0 || block.runs > kRunsPerBlock) throw Fault("Block with no runs or too many");
    if (at + block.runs > runs_.size()) throw Fault("Blocks hold more runs than there are");
    for (std::size_t i = at; i < at + block.runs; ++i)
      if (runs_[i].block != b) throw Fault("Run's block differs from the blocks' extents");
    if (!block.ids.equals(union_of_runs(at, at + block.runs))) throw Fault("Block ids differ from its runs' ids");
    at += block.runs;
  }
  if (at != runs_.size()) throw Fault("Blocks hold fewer runs than there are");
}

}  // namespace quorvane

// Query expressions: an immutable tree of conditions on attribute values,
// built by the static methods of PyQueryExpr and evaluated by reduced_query.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/py_ref.hpp"
#include "core/value.hpp"
#include "support/shared_name.hpp"
#include "support/small_string.hpp"
#include "support/stack.hpp"

namespace quorvane {

// Deeper trees are refused at construction (RecursionError). Repr and
// evaluation check the native stack left and raise RecursionError on a
// thread whose stack is too small for the tree.
inline constexpr std::uint32_t kMaxQueryDepth = 1000;

struct QueryExpr;

// An operand of Not, And or Or: another expression, held through a strong
// reference to the immutable Python object that holds it (dropped with the
// interpreter lock), so that combining shares operands instead of copying
// them. A spliced operand is an And (Or) under an And (Or) built by `&`
// (`|`): its operands stand in its place, as if copied there.
struct QueryOperand {
  py::PyRef owner;
  const QueryExpr* expr;
  bool spliced;
};

// The ints of a Python range whose bounds and step fit 64 bits, kept as
// they are: an In over one copies none of them.
struct IntegerRange {
  std::int64_t start;
  std::int64_t stop;
  std::int64_t step;     // never 0
  std::uint64_t length;  // how many ints

  std::int64_t at(std::uint64_t i) const noexcept {
    return static_cast<std::int64_t>(static_cast<__int128>(start) + static_cast<__int128>(i) * step);
  }
  bool holds(std::int64_t n) const noexcept {
    const __int128 offset = static_cast<__int128>(n) - start;
    if (step > 0 ? offset < 0 : offset > 0) return false;
    return offset % step == 0 && static_cast<unsigned __int128>(offset / step) < length;
  }
};

struct QueryExpr {
  enum class Kind : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Bt, In, Not, And, Or };

  Kind kind;
  SmallString path;                   // attribute path, dots and all (Eq..In)
  std::vector<PyValue> values;        // one value; Bt: lower, upper; In: the list
  std::vector<QueryOperand> parts;    // Not: exactly one; And, Or: see for_each_operand
  std::uint32_t depth = 1;            // levels of this tree, a leaf counting one
  std::size_t operand_count = 0;      // operands, spliced ones counted by theirs
  bool has_splices = false;           // some part is spliced
  std::optional<IntegerRange> range;  // In over a range: its ints, `values` empty

  QueryExpr(Kind k, SmallString p, std::vector<PyValue> v, std::uint32_t d)
      : kind(k), path(std::move(p)), values(std::move(v)), depth(d) {}
  // Not, And, Or: no path, no values; the operands follow.
  QueryExpr(Kind k, std::uint32_t d) : kind(k), depth(d) {}
  QueryExpr(const QueryExpr&) = delete;
  QueryExpr(QueryExpr&& other) noexcept
      : kind(other.kind), path(std::move(other.path)), values(std::move(other.values)),
        parts(std::move(other.parts)), depth(other.depth), operand_count(other.operand_count),
        has_splices(other.has_splices), range(other.range),
        shared_path_(other.shared_path_.load(std::memory_order_acquire)) {}
  QueryExpr& operator=(const QueryExpr&) = delete;
  QueryExpr& operator=(QueryExpr&&) = delete;

  bool names_attribute() const noexcept { return kind <= Kind::In; }

  // Not's operand.
  const QueryExpr& only_operand() const noexcept { return *parts.front().expr; }

  // Calls fn(const QueryExpr&) on each operand in order, spliced ones
  // replaced by their own operands, until fn returns false; false then.
  // Splices nest as deep as the chain of operators that built them, so
  // they are walked with a stack of their own, on the heap: this frame
  // recurs once per level of a tree in repr and evaluation.
  template <class Fn>
  bool for_each_operand(Fn&& fn) const {
    if (!has_splices) {
      for (const QueryOperand& part : parts)
        if (!fn(*part.expr)) return false;
      return true;
    }
    std::vector<std::pair<const QueryExpr*, std::size_t>> stack{{this, 0}};
    while (!stack.empty()) {
      auto& [node, at] = stack.back();
      if (at == node->parts.size()) {
        stack.pop_back();
        continue;
      }
      const QueryOperand& part = node->parts[at++];
      if (part.spliced) {
        stack.emplace_back(part.expr, 0);
      } else if (!fn(*part.expr)) {
        return false;
      }
    }
    return true;
  }

  // The process's copy of `path` (SharedName::existing), remembered once
  // some object has the name: such copies are never freed, and a lookup
  // takes the name table's lock. Null while no object has ever had it.
  const SmallString* shared_path() const {
    const SmallString* found = shared_path_.load(std::memory_order_acquire);
    if (!found && (found = SharedName::existing(path.view()))) shared_path_.store(found, std::memory_order_release);
    return found;
  }

 private:
  mutable std::atomic<const SmallString*> shared_path_{nullptr};
};

}  // namespace quorvane

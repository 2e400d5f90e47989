// Query expressions: an immutable tree of conditions on attribute values,
// built by the static methods of PyQueryExpr and evaluated by reduced_query.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "support/shared_name.hpp"
#include "support/small_string.hpp"
#include "support/stack.hpp"

namespace quorvane {

// Deeper trees are refused at construction (RecursionError). Copying and
// destruction recurse once per level in small frames; repr and evaluation
// check the native stack left and raise RecursionError on a thread whose
// stack is too small for the tree.
inline constexpr std::uint32_t kMaxQueryDepth = 1000;

struct QueryExpr {
  enum class Kind : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, Bt, In, Not, And, Or };

  Kind kind;
  SmallString path;                 // attribute path, dots and all (Eq..In)
  std::vector<PyValue> values;      // one value; Bt: lower, upper; In: the list
  std::vector<QueryExpr> operands;  // Not: exactly one; And, Or: the list
  std::uint32_t depth = 1;          // levels of this tree, a leaf counting one

  QueryExpr(Kind k, SmallString p, std::vector<PyValue> v, std::vector<QueryExpr> o, std::uint32_t d)
      : kind(k), path(std::move(p)), values(std::move(v)), operands(std::move(o)), depth(d) {}
  // A copy recurses once per level: it stops with NativeStackExhausted
  // (RecursionError) rather than overflow a small thread stack.
  QueryExpr(const QueryExpr& other)
      : kind(other.kind), path(other.path), values(other.values), operands(checked_copy(other.operands)),
        depth(other.depth), shared_path_(other.shared_path_.load(std::memory_order_acquire)) {}
  QueryExpr(QueryExpr&& other) noexcept
      : kind(other.kind), path(std::move(other.path)), values(std::move(other.values)),
        operands(std::move(other.operands)), depth(other.depth),
        shared_path_(other.shared_path_.load(std::memory_order_acquire)) {}
  QueryExpr& operator=(const QueryExpr&) = delete;
  QueryExpr& operator=(QueryExpr&& other) noexcept {
    kind = other.kind;
    path = std::move(other.path);
    values = std::move(other.values);
    operands = std::move(other.operands);
    depth = other.depth;
    shared_path_.store(other.shared_path_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }

  bool names_attribute() const noexcept { return kind <= Kind::In; }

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

  static std::vector<QueryExpr> checked_copy(const std::vector<QueryExpr>& operands) {
    if (!operands.empty()) check_native_stack();
    return operands;
  }
};

}  // namespace quorvane

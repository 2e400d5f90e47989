// Shared by the tree's two forms (ranged_b_tree.cpp and
// ranged_b_tree_runs.cpp), and by nothing outside them: a range's bounds as
// codes.
#pragma once

#include "ranged_b_tree.hpp"

namespace quorvane::tree_detail {

// Bounds of kind Unbounded ignore their code.
struct Query {
  Bound::Kind lower_kind;
  u128 lower;
  Bound::Kind upper_kind;
  u128 upper;

  bool above_lower(u128 code) const noexcept {
    switch (lower_kind) {
      case Bound::Kind::Included:
        return code >= lower;
      case Bound::Kind::Excluded:
        return code > lower;
      case Bound::Kind::Unbounded:
        break;
    }
    return true;
  }
  bool below_upper(u128 code) const noexcept {
    switch (upper_kind) {
      case Bound::Kind::Included:
        return code <= upper;
      case Bound::Kind::Excluded:
        return code < upper;
      case Bound::Kind::Unbounded:
        break;
    }
    return true;
  }
};

}  // namespace quorvane::tree_detail

// An object's own attributes: name -> captured value. Objects carry a
// handful of attributes, so they sit in one array searched linearly (names
// are compared by length first): smaller and, at these sizes, faster than a
// hash table. The first four live inside the object itself, so that reading
// one does not reach for a second block of memory. Order is that of first
// assignment. A name is a pointer to one process-wide copy of its text
// (see support/shared_name.hpp): millions of objects share a few names.
//
// Inside an IndexableObject it changes only with the interpreter lock held
// and the object exclusively borrowed (see core/indexable_object.hpp); a
// replaced value is swapped out before it is released, so a finaliser that
// runs then finds the new value in place.
#pragma once

#include <algorithm>
#include <string_view>
#include <utility>
#include <absl/container/inlined_vector.h>

#include "core/value.hpp"
#include "support/shared_name.hpp"
#include "support/small_string.hpp"

namespace quorvane {

class ObjectAttributes {
 public:
  struct Entry {
    SharedName first;  // the name
    PyValue second;     // the value
  };
  using Entries = absl::InlinedVector<Entry, 4>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  ObjectAttributes() noexcept = default;

  void reserve(std::size_t n) { entries_.reserve(n); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  iterator find(std::string_view name) noexcept {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first.view() == name; });
  }
  const_iterator find(std::string_view name) const noexcept {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first.view() == name; });
  }
  // By the process's copy of the name (SharedName::get()): as each text has
  // one copy, equal addresses mean equal names.
  const_iterator find_shared(const SmallString* name) const noexcept {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return &e.first.get() == name; });
  }

  // The entry at `at` in order of first assignment, or null past the last.
  const Entry* entry_at(std::size_t at) const noexcept { return at < entries_.size() ? &entries_[at] : nullptr; }

  // Stores `value` under `name`, replacing an earlier value of that name.
  void insert_or_assign(std::string_view name, PyValue value) {
    auto it = find(name);
    if (it != entries_.end()) {
      it->second = std::move(value);
      return;
    }
    append(name, std::move(value));
  }
  // Adds a name known to be absent.
  void append(std::string_view name, PyValue value) {
    make_room_for_one();
    entries_.push_back(Entry{SharedName(name), std::move(value)});
  }
  // Grows ahead of an append, which then cannot fail: an assignment makes
  // room before it changes any index, so running out of memory changes nothing.
  void make_room_for_one() {
    if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.size() + std::max<std::size_t>(2, entries_.size() / 2));
  }

  void swap(ObjectAttributes& other) noexcept { entries_.swap(other.entries_); }

 private:
  Entries entries_;
};

}  // namespace quorvane

// An attribute name as objects store it: a pointer to the one copy of its
// text kept for the whole process. Objects repeat a few names millions of
// times, so each holds 8 bytes per name instead of a copy of the text. The
// copies are never freed, as the interpreter keeps its interned names.
#pragma once

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "small_string.hpp"

namespace quorvane {

class SharedName {
 public:
  // The process's copy of `text`, made on first use; thread-safe.
  explicit SharedName(std::string_view text) {
    Table& table = table_of();
    std::lock_guard guard(table.lock);
    auto found = table.names.find(text);
    if (found == table.names.end()) found = table.names.emplace(text).first;
    name_ = &*found;
  }
  // The process's copy of `text` if one was ever made, else null (then no
  // object has ever had an attribute of that name); makes none, so that
  // looking names up does not grow the table.
  static const SmallString* existing(std::string_view text) {
    Table& table = table_of();
    std::lock_guard guard(table.lock);
    auto found = table.names.find(text);
    return found == table.names.end() ? nullptr : &*found;
  }

  const SmallString& get() const noexcept { return *name_; }
  operator const SmallString&() const noexcept { return *name_; }
  std::string_view view() const noexcept { return name_->view(); }
  bool is_private() const noexcept { return name_->is_private(); }

 private:
  struct Table {
    std::mutex lock;
    std::unordered_set<SmallString, NameHash, NameEq> names;
  };
  static Table& table_of() {
    // Leaked on purpose: objects may outlive static destruction at exit.
    static Table* table = new Table();
    return *table;
  }

  const SmallString* name_;
};

static_assert(sizeof(SharedName) == sizeof(void*));

}  // namespace quorvane

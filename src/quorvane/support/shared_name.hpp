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
    // Leaked on purpose: objects may outlive static destruction at exit.
    static auto* names = new std::unordered_set<SmallString, NameHash, NameEq>();
    static auto* lock = new std::mutex();
    std::lock_guard guard(*lock);
    auto found = names->find(text);
    if (found == names->end()) found = names->emplace(text).first;
    name_ = &*found;
  }

  const SmallString& get() const noexcept { return *name_; }
  operator const SmallString&() const noexcept { return *name_; }
  std::string_view view() const noexcept { return name_->view(); }
  bool is_private() const noexcept { return name_->is_private(); }

 private:
  const SmallString* name_;
};

static_assert(sizeof(SharedName) == sizeof(void*));

}  // namespace quorvane

/*
 * Stores id-to-id entries in fixed pages under a directory vector whose index 0 stands for page
 * first_page_. Setting a key grows the directory at whichever end is short and allocates the page;
 * erasing undoes both, so the first and last directory slots stay non-null and an empty directory
 * means an empty map.
 */
#include "id_map.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

void IdMap::set(std::uint32_t key, std::uint32_t value) {
  const std::uint32_t page = key >> kPageBits;
  if (pages_.empty()) {
    auto fresh = std::make_unique<Page>();
    pages_.reserve(1);
    pages_.push_back(std::move(fresh));
    first_page_ = page;
  } else if (page < first_page_) {
    // Everything allocated before the directory moves, so a failure leaves
    // the map as it was.
    auto fresh = std::make_unique<Page>();
    // With first_page_ 5, three pages and a key in page 2, this makes six slots: old pages land at
    // 3 to 5, and 1 and 2 stay null.
    std::vector<std::unique_ptr<Page>> moved(first_page_ - page + pages_.size());
    std::move(pages_.begin(), pages_.end(), moved.begin() + (first_page_ - page));
    moved.front() = std::move(fresh);
    pages_ = std::move(moved);
    first_page_ = page;
  } else if (page - first_page_ >= pages_.size()) {
    auto fresh = std::make_unique<Page>();
    pages_.resize(page - first_page_ + 1);
    pages_.back() = std::move(fresh);
  } else if (!pages_[page - first_page_]) {
    pages_[page - first_page_] = std::make_unique<Page>();
  }
  Page& p = *pages_[page - first_page_];
  std::uint32_t& slot = p.slots[key & (kPageSize - 1)];
  // Replacing a value leaves the count alone, so erase can free the page when it reaches 0.
  if (slot == 0) ++p.used;
  slot = value;
}

void IdMap::erase(std::uint32_t key) noexcept {
  const std::uint32_t page = key >> kPageBits;
  if (page < first_page_ || page - first_page_ >= pages_.size()) return;
  std::unique_ptr<Page>& p = pages_[page - first_page_];
  if (!p) return;
  std::uint32_t& slot = p->slots[key & (kPageSize - 1)];
  if (slot == 0) return;
  slot = 0;
  if (--p->used > 0) return;
  p.reset();
  // Trim the directory to the pages still in use at either end, releasing
  // its storage when none is left.
  auto last = std::find_if(pages_.rbegin(), pages_.rend(), [](const auto& q) { return q != nullptr; });
  // With no page left, last.base() is begin(), so this empties the directory.
  pages_.erase(last.base(), pages_.end());
  auto first = std::find_if(pages_.begin(), pages_.end(), [](const auto& q) { return q != nullptr; });
  // Must precede the erase below, which invalidates `first`.
  first_page_ += static_cast<std::uint32_t>(first - pages_.begin());
  pages_.erase(pages_.begin(), first);
  if (pages_.empty()) {
    std::exchange(pages_, {});
    first_page_ = 0;
  }
}

std::size_t IdMap::page_count() const noexcept {
  return static_cast<std::size_t>(std::count_if(pages_.begin(), pages_.end(), [](const auto& q) { return q != nullptr; }));
}

}  // namespace quorvane

// A map from ids to ids (0 is never an id: it stands for "none"), read by
// plain indexing. Object ids are drawn from one process-wide counter and
// never reused, so the keys one index holds are a dense run somewhere in a
// range that may already be far from 0, with stray ones elsewhere: the
// entries live in fixed pages allocated when their first key arrives and
// freed with their last, under a directory that starts at the lowest page in
// use. About 4 bytes per key when the keys are dense, one page per key at
// worst.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvane {

class IdMap {
 public:
  static constexpr unsigned kPageBits = 10;
  static constexpr std::uint32_t kPageSize = std::uint32_t{1} << kPageBits;

  // The id `key` maps to, 0 when none.
  std::uint32_t get(std::uint32_t key) const noexcept {
    const std::uint32_t page = key >> kPageBits;
    if (page < first_page_ || page - first_page_ >= pages_.size()) return 0;
    const Page* p = pages_[page - first_page_].get();
    return p ? p->slots[key & (kPageSize - 1)] : 0;
  }
  // Maps `key` to `value` (not 0), replacing what it mapped to. May throw
  // std::bad_alloc, changing nothing then.
  void set(std::uint32_t key, std::uint32_t value);
  // Forgets `key`'s entry, if any; frees its page when that was the last.
  void erase(std::uint32_t key) noexcept;
  bool empty() const noexcept { return pages_.empty(); }
  // The pages allocated (for memory accounting in tests).
  std::size_t page_count() const noexcept;

 private:
  struct Page {
    std::uint32_t used = 0;
    std::array<std::uint32_t, kPageSize> slots{};
  };
  // pages_[i] holds the keys of page first_page_ + i; the first and last are
  // never null.
  std::vector<std::unique_ptr<Page>> pages_;
  std::uint32_t first_page_ = 0;
};

}  // namespace quorvane

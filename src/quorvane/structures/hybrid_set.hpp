// Set of object ids kept for one attribute value: up to four ids inline in
// arrival order (no allocation), a CRoaring bitmap from the fifth id on. Both
// forms hold an id at most once. The form only ever changes from small to bitmap. The bitmap
// form keeps its size where the inline ids were: planning reads the sizes of
// many large sets, and the library would walk every block of each.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "bitmap.hpp"

namespace quorvane {

class HybridSet {
 public:
  static constexpr std::size_t kSmallCapacity = 4;

  HybridSet() noexcept = default;                      // empty, small form
  explicit HybridSet(std::uint32_t first) noexcept;    // small form holding `first`
  // A set in bitmap form holding exactly the ids of `bitmap`.
  static HybridSet from_bitmap(Bitmap bitmap) {
    HybridSet set;
    set.become_bitmap(bitmap.present() ? std::move(bitmap) : Bitmap());
    return set;
  }
  HybridSet(const HybridSet& other);
  HybridSet(HybridSet&& other) noexcept;
  HybridSet& operator=(const HybridSet& other);
  HybridSet& operator=(HybridSet&& other) noexcept;
  ~HybridSet() = default;

  // Holding `id` already changes nothing.
  void insert(std::uint32_t id);
  void remove(std::uint32_t id);
  bool empty() const noexcept;
  // Reads no block.
  std::uint64_t size() const noexcept;
  Bitmap to_bitmap() const;
  // Small form: stored order; bitmap form: ascending.
  std::vector<std::uint32_t> members() const;
  void union_in_place(const HybridSet& other);
  void intersect_in_place(const HybridSet& other);
  // Unites this set's ids into `acc` without building a temporary bitmap.
  void union_into(Bitmap& acc) const;
  bool contains(std::uint32_t id) const noexcept;

  // The forms' invariants, in builds with checks (support/check.hpp): the
  // small form holds at most four distinct ids, the bitmap form's kept size
  // is its bitmap's.
  void check_form() const;

  bool is_small() const noexcept { return !bitmap_.present(); }
  // The bitmap of the bitmap form; null in the small form.
  const Bitmap* bitmap() const noexcept { return bitmap_.present() ? &bitmap_ : nullptr; }
  std::size_t small_count() const noexcept { return count_; }
  const std::uint32_t* small_ids() const noexcept { return small_.data(); }

 private:
  void become_bitmap(Bitmap&& bm) noexcept;
  // The bitmap form's size, kept in the first two inline slots.
  std::uint64_t bitmap_size() const noexcept;
  void set_bitmap_size(std::uint64_t n) noexcept;
  // After a change to the bitmap that may have failed part way (the
  // bitmap is then absent and the set small and empty).
  void recount() noexcept;
  // Runs a change of the bitmap form; one that fails recounts, then rethrows.
  template <class Change>
  decltype(auto) changing_bitmap(Change&& change) {
    try {
      return change();
    } catch (...) {
      recount();
      throw;
    }
  }

  std::array<std::uint32_t, kSmallCapacity> small_{};
  std::uint32_t count_ = 0;   // members of the small form; 0 in the bitmap form
  Bitmap bitmap_{Bitmap::Absent{}};  // present exactly in the bitmap form
};

}  // namespace quorvane

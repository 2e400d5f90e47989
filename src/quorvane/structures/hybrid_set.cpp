/*
 * Holds a set of 32-bit ids either inline in small_, the first count_ entries being the ids, or in
 * bitmap_, with count_ at 0 and the first eight bytes of small_ reused for the bitmap's size.
 * Growth past the inline slots, a union with a bitmap set and an intersection of an inline set all
 * build a Bitmap and hand it to become_bitmap(). Changes to an existing bitmap run through
 * changing_bitmap(), after which the kept size must be brought up to date.
 */
#include "structures/hybrid_set.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "support/check.hpp"

namespace quorvane {

namespace {

// Checks a set's forms once a change returns normally (a change that throws
// has already recounted).
struct FormCheck {
  const HybridSet& set;
  explicit FormCheck(const HybridSet& s) noexcept : set(s) {}
  // Destructors are noexcept by default, so an exception from check_form() would end the program
  // without noexcept(false). The check is skipped while another exception is in flight, since a
  // second one thrown during unwinding would also terminate.
  ~FormCheck() noexcept(false) {
    if (kChecks && std::uncaught_exceptions() == 0) set.check_form();
  }
};

}  // namespace

// The zeros only fill the array: with count_ at 1 they are not members, so id 0 is present only
// when `first` is 0.
HybridSet::HybridSet(std::uint32_t first) noexcept : small_{first, 0, 0, 0}, count_(1) {}

HybridSet::HybridSet(const HybridSet& other)
    : small_(other.small_), count_(other.count_), bitmap_(other.bitmap_) {}

// A moved-from set is left empty in the small form.
HybridSet::HybridSet(HybridSet&& other) noexcept
    : small_(other.small_),
      count_(std::exchange(other.count_, 0)),
      bitmap_(std::move(other.bitmap_)) {}

HybridSet& HybridSet::operator=(const HybridSet& other) {
  if (this == &other) return *this;
  // Copy the bitmap first so that a failed allocation leaves *this unchanged.
  Bitmap copy(other.bitmap_);
  bitmap_ = std::move(copy);
  small_ = other.small_;
  count_ = other.count_;
  return *this;
}

HybridSet& HybridSet::operator=(HybridSet&& other) noexcept {
  if (this == &other) return *this;
  bitmap_ = std::move(other.bitmap_);
  small_ = other.small_;
  count_ = std::exchange(other.count_, 0);
  return *this;
}

// The ids in small_ must already be in `bm`, because recount() writes the size over them. bitmap_
// is set first, as recount() reads the form from it.
void HybridSet::become_bitmap(Bitmap&& bm) noexcept {
  bitmap_ = std::move(bm);
  count_ = 0;
  recount();
}

// Meaningful only in the bitmap form; in the small form the same bytes are ids. memcpy avoids
// reading the 32-bit array through a 64-bit pointer, which would break the aliasing rules.
std::uint64_t HybridSet::bitmap_size() const noexcept {
  std::uint64_t n;
  std::memcpy(&n, small_.data(), sizeof n);
  return n;
}

void HybridSet::set_bitmap_size(std::uint64_t n) noexcept { std::memcpy(small_.data(), &n, sizeof n); }

void HybridSet::recount() noexcept {
  if (is_small()) {
    // A change that failed dropped the bitmap: what is left is empty.
    count_ = 0;
    return;
  }
  set_bitmap_size(bitmap_.size());
}

void HybridSet::check_form() const {
  if constexpr (kChecks) {
    if (is_small()) {
      QUORVANE_CHECK(count_ <= kSmallCapacity, "a small id set past its inline slots");
      // Each id is searched for among those before it: with {7, 9, 7}, the search at i = 2 stops
      // at index 0 instead of 2, and the check fails.
      for (std::size_t i = 0; i < count_; ++i)
        QUORVANE_CHECK(std::find(small_.begin(), small_.begin() + i, small_[i]) == small_.begin() + i,
                       "a small id set holding an id twice");
    } else {
      QUORVANE_CHECK(count_ == 0 && bitmap_size() == bitmap_.size(), "a bitmap id set's kept size is not its bitmap's");
    }
  }
}

void HybridSet::insert(std::uint32_t id) {
  const FormCheck check(*this);
  if (!is_small()) {
    // The kept size moves only when the bitmap reports a change, so inserting an id twice counts
    // it once.
    if (changing_bitmap([&] { return bitmap_.insert_checked(id); })) set_bitmap_size(bitmap_size() + 1);
    return;
  }
  if (std::find(small_.begin(), small_.begin() + count_, id) != small_.begin() + count_) return;
  if (count_ < kSmallCapacity) {
    small_[count_++] = id;
    return;
  }
  // Built apart from the set, so a throw here leaves the inline ids as they were.
  Bitmap bm = Bitmap::of(small_.data(), count_);
  bm.insert(id);
  become_bitmap(std::move(bm));
}

void HybridSet::remove(std::uint32_t id) {
  const FormCheck check(*this);
  if (!is_small()) {
    if (changing_bitmap([&] { return bitmap_.remove_checked(id); })) set_bitmap_size(bitmap_size() - 1);
    return;
  }
  auto end = small_.begin() + count_;
  auto it = std::find(small_.begin(), end, id);
  if (it == end) return;
  // Closes the gap so the ids stay packed: removing 8 from {5, 8, 9} leaves {5, 9} and count_ 2.
  std::move(it + 1, end, it);
  --count_;
}

bool HybridSet::empty() const noexcept { return is_small() ? count_ == 0 : bitmap_.empty(); }

std::uint64_t HybridSet::size() const noexcept { return is_small() ? count_ : bitmap_size(); }

Bitmap HybridSet::to_bitmap() const {
  if (!is_small()) return bitmap_;
  return Bitmap::of(small_.data(), count_);
}

std::vector<std::uint32_t> HybridSet::members() const {
  if (!is_small()) return bitmap_.to_vector();
  return {small_.begin(), small_.begin() + count_};
}

bool HybridSet::contains(std::uint32_t id) const noexcept {
  if (!is_small()) return bitmap_.contains(id);
  return std::find(small_.begin(), small_.begin() + count_, id) != small_.begin() + count_;
}

void HybridSet::union_into(Bitmap& acc) const {
  if (is_small()) {
    acc.insert_many(small_.data(), count_);
  } else {
    acc.union_in_place(bitmap_);
  }
}

void HybridSet::union_in_place(const HybridSet& other) {
  if (this == &other) return;
  const FormCheck check(*this);
  if (!is_small()) {
    changing_bitmap([&] {
      if (other.is_small()) {
        bitmap_.insert_many(other.small_.data(), other.count_);
      } else {
        bitmap_.union_in_place(other.bitmap_);
      }
    });
    // A bulk union does not say how many ids were new, so the size is read afresh.
    recount();
    return;
  }
  if (!other.is_small()) {
    Bitmap bm = Bitmap::of(small_.data(), count_);
    bm.union_in_place(other.bitmap_);
    become_bitmap(std::move(bm));
    return;
  }
  // Both small: keep the inline form when the ids that are new to this set
  // still fit, so that an id held by both sides is not held twice.
  std::array<std::uint32_t, kSmallCapacity> merged = small_;
  std::size_t n = count_;
  for (std::size_t j = 0; j < other.count_; ++j) {
    const std::uint32_t id = other.small_[j];
    // Tested before the capacity, so a full set stays inline when `other` adds nothing new.
    if (std::find(merged.begin(), merged.begin() + n, id) != merged.begin() + n) continue;
    if (n == kSmallCapacity) {
      Bitmap bm = Bitmap::of(small_.data(), count_);
      bm.insert_many(other.small_.data(), other.count_);
      become_bitmap(std::move(bm));
      return;
    }
    merged[n++] = id;
  }
  // For {1, 2} and {2, 3}, 2 is skipped and 3 appended, giving {1, 2, 3} with n = 3.
  small_ = merged;
  count_ = static_cast<std::uint32_t>(n);
}

void HybridSet::intersect_in_place(const HybridSet& other) {
  const FormCheck check(*this);
  if (this == &other) {
    // An inline set goes to the bitmap form even here, as it does when intersected with another
    // set.
    if (is_small()) become_bitmap(to_bitmap());
    return;
  }
  if (is_small()) {
    // Only the ids that `other` also holds can survive; filter them before
    // building the bitmap rather than intersecting a full copy afterwards.
    std::array<std::uint32_t, kSmallCapacity> kept{};
    std::size_t n = 0;
    for (std::size_t j = 0; j < count_; ++j)
      if (other.contains(small_[j])) kept[n++] = small_[j];
    become_bitmap(Bitmap::of(kept.data(), n));
    return;
  }
  changing_bitmap([&] {
    if (other.is_small()) {
      bitmap_.intersect_in_place(other.to_bitmap());
    } else {
      bitmap_.intersect_in_place(other.bitmap_);
    }
  });
  recount();
}

}  // namespace quorvane

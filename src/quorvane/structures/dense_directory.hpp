// Pointers by 32-bit key in one array over a window of keys: a lookup is
// a subtraction and one load, where a hash map's probe is several dependent
// ones. It mirrors a map that stays the owner of the pointers, and only
// while the keys in use lie close together: the window never grows past
// kSpread times the most keys held at once, plus kSlack (as a hash map
// keeps the room it once needed). Where the keys are sparser, the directory
// steps aside (inactive, holding nothing) and the owner's map answers; it
// looks again each time the number of keys has doubled.
//
// Nothing here throws: where the window cannot be allocated, the directory
// goes inactive, which costs speed and never an answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace quorvane {

template <class T>
class DenseDirectory {
 public:
  static constexpr std::size_t kSpread = 2;
  static constexpr std::size_t kSlack = 64;

  DenseDirectory() = default;
  DenseDirectory(DenseDirectory&& other) noexcept { swap(other); }
  DenseDirectory& operator=(DenseDirectory&& other) noexcept {
    DenseDirectory(std::move(other)).swap(*this);
    return *this;
  }
  DenseDirectory(const DenseDirectory&) = delete;
  DenseDirectory& operator=(const DenseDirectory&) = delete;

  // Whether find() answers for the owner's map; when not, ask the map.
  bool active() const noexcept { return !slots_.empty(); }
  // The pointer at `key`, or null where the key has none. Meaningful only
  // while active().
  T* find(std::uint32_t key) const noexcept {
    // A key below the window wraps around to a large offset.
    const std::uint32_t at = key - base_;
    return at < slots_.size() ? slots_[at] : nullptr;
  }
  // Keys the window spans (0 while inactive).
  std::size_t window() const noexcept { return slots_.size(); }

  // The owner's map now also holds `key` -> `value` (not null), and `held`
  // keys in all. `each(fn)` must call fn(key, value) for every entry of the
  // map, this one included; it is called only to look again at an inactive
  // directory, once per doubling of `held`.
  template <class Each>
  void put(std::uint32_t key, T* value, std::size_t held, Each&& each) noexcept {
    peak_ = std::max(peak_, held);
    if (!active()) {
      if (held < next_look_) return;
      next_look_ = held * 2;
      std::uint32_t low = key, high = key;
      each([&](std::uint32_t k, T*) {
        low = std::min(low, k);
        high = std::max(high, k);
      });
      if (!reshape(low, high, false)) return;
      each([&](std::uint32_t k, T* v) { slots_[k - base_] = v; });
      return;
    }
    const std::uint32_t at = key - base_;
    if (at < slots_.size()) {
      slots_[at] = value;
      return;
    }
    const std::uint32_t low = std::min(key, base_);
    const std::uint32_t high = std::max<std::uint32_t>(key, base_ + static_cast<std::uint32_t>(slots_.size()) - 1);
    if (!reshape(low, high, key < base_)) {
      deactivate(held);
      return;
    }
    slots_[key - base_] = value;
  }

  // The owner's map no longer holds `key`.
  void erase(std::uint32_t key) noexcept {
    if (!active()) return;
    const std::uint32_t at = key - base_;
    if (at < slots_.size()) slots_[at] = nullptr;
  }

  // The owner's map is empty again.
  void clear() noexcept {
    deactivate(0);
    peak_ = 0;
  }

  void swap(DenseDirectory& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(base_, other.base_);
    std::swap(next_look_, other.next_look_);
    std::swap(peak_, other.peak_);
  }

 private:
  // Moves the window to cover [low, high] with room to grow on the side
  // `toward_front` names (or past high), copying what it held; false where
  // that would break the limit or memory runs out, changing nothing.
  bool reshape(std::uint32_t low, std::uint32_t high, bool toward_front) noexcept {
    const std::size_t need = std::size_t{high} - low + 1;
    const std::size_t most = kSpread * peak_ + kSlack;
    if (need > most) return false;
    // Half as much again, within the limit: growth in one direction costs
    // amortised constant time per key.
    std::size_t room = std::min(most - need, need / 2);
    std::uint32_t new_base = low;
    if (toward_front) {
      room = std::min<std::size_t>(room, low);
      new_base = low - static_cast<std::uint32_t>(room);
    } else {
      room = std::min<std::size_t>(room, std::numeric_limits<std::uint32_t>::max() - high);
    }
    std::vector<T*> grown;
    try {
      grown.assign(need + room, nullptr);
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) grown[base_ + i - new_base] = slots_[i];
    slots_.swap(grown);
    base_ = new_base;
    return true;
  }

  void deactivate(std::size_t held) noexcept {
    std::exchange(slots_, {});
    base_ = 0;
    next_look_ = held * 2;
  }

  std::vector<T*> slots_;
  // Active exactly while the window is not empty (it always spans a key).
  std::uint32_t base_ = 0;
  std::size_t next_look_ = 1;
  std::size_t peak_ = 0;  // the most keys held since the last clear()
};

}  // namespace quorvane

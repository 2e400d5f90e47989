// Owning handle over a CRoaring bitmap of 32-bit ids.
//
// The containers of ids (Bitmap, HybridSet, RangedBTree and the item table)
// share one vocabulary: size() and empty(); insert, remove and contains for
// one element; *_in_place for set algebra that changes the receiver, and
// static *_of for algebra that builds a new set. What an answer is confined
// to is a Universe (below).
//
// Any call that may allocate may throw std::bad_alloc (see bitmap.cpp), even
// one that shrinks a set: removing an id can split a run or turn a dense
// block into a list.
// A handle may be "absent" (no bitmap allocated): that is the state of a
// moved-from handle and of an empty tree slot, and reads treat it as empty.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <roaring/roaring.h>

namespace quorvane {

// Whether the library's allocations go through the throwing hook (set up
// when the program or the module is loaded).
bool bitmap_memory_hook_installed() noexcept;

class Bitmap {
 public:
  struct Absent {};

  Bitmap() : raw_(create()) {}
  explicit Bitmap(Absent) noexcept : raw_(nullptr) {}
  Bitmap(const Bitmap& other) : raw_(other.raw_ ? copy(other.raw_) : nullptr) {}
  Bitmap(Bitmap&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Bitmap& operator=(const Bitmap& other) {
    if (this == &other) return *this;
    if (!other.raw_) {
      reset();
    } else if (!raw_) {
      raw_ = copy(other.raw_);
    } else if (!changing([&](roaring_bitmap_t* r) { return roaring_bitmap_overwrite(r, other.raw_); })) {
      throw std::bad_alloc();
    }
    return *this;
  }
  Bitmap& operator=(Bitmap&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  ~Bitmap() { reset(); }

  static Bitmap of(const std::uint32_t* ids, std::size_t n) {
    Bitmap b;
    b.insert_many(ids, n);
    return b;
  }
  static Bitmap of(std::span<const std::uint32_t> ids) { return of(ids.data(), ids.size()); }

  bool present() const noexcept { return raw_ != nullptr; }
  void reset() noexcept {
    if (raw_) roaring_bitmap_free(raw_);
    raw_ = nullptr;
  }

  void insert(std::uint32_t id) {
    ensure();
    changing([&](roaring_bitmap_t* r) { roaring_bitmap_add(r, id); });
  }
  void insert_many(const std::uint32_t* ids, std::size_t n) {
    if (!n) return;
    ensure();
    changing([&](roaring_bitmap_t* r) { roaring_bitmap_add_many(r, n, ids); });
  }
  void remove(std::uint32_t id) {
    if (raw_) changing([&](roaring_bitmap_t* r) { roaring_bitmap_remove(r, id); });
  }
  // insert() and remove() that say whether the set changed, in one search.
  bool insert_checked(std::uint32_t id) {
    ensure();
    return changing([&](roaring_bitmap_t* r) { return roaring_bitmap_add_checked(r, id); });
  }
  bool remove_checked(std::uint32_t id) {
    return raw_ && changing([&](roaring_bitmap_t* r) { return roaring_bitmap_remove_checked(r, id); });
  }
  bool contains(std::uint32_t id) const noexcept { return raw_ && roaring_bitmap_contains(raw_, id); }
  bool empty() const noexcept { return !raw_ || roaring_bitmap_is_empty(raw_); }
  std::uint64_t size() const noexcept { return raw_ ? roaring_bitmap_get_cardinality(raw_) : 0; }
  // The most ids a block keeps as a sorted list (the sparse form); one with
  // more is dense.
  static constexpr std::uint32_t kListLimit = 4096;
  // How many times longer a list block must be than another for their
  // intersection to look the few ids up in the many (reading a fraction of
  // them) rather than merge both lists; 0 where this machine has no routine
  // for that and every pair of lists is merged.
  static std::uint32_t skewed_from() noexcept;
  // Blocks of 65536 ids that hold any; reads no block.
  std::uint32_t block_count() const noexcept {
    return raw_ ? static_cast<std::uint32_t>(raw_->high_low_container.size) : 0;
  }
  // Largest id; 0 for an empty set.
  std::uint32_t maximum() const noexcept { return empty() ? 0 : roaring_bitmap_maximum(raw_); }
  void clear() noexcept {
    if (raw_) roaring_bitmap_clear(raw_);
  }

  void intersect_in_place(const Bitmap& other) {
    if (!raw_) return;
    if (!other.raw_) {
      roaring_bitmap_clear(raw_);
      return;
    }
    changing([&](roaring_bitmap_t* r) { and_in_place(r, other.raw_); });
  }
  void union_in_place(const Bitmap& other) {
    if (!other.raw_ || roaring_bitmap_is_empty(other.raw_)) return;
    ensure();
    changing([&](roaring_bitmap_t* r) { roaring_bitmap_or_inplace(r, other.raw_); });
  }
  // As above; an empty or absent set takes `other`'s ids over instead of
  // copying them (a union grown from pieces copies none of the first).
  void union_in_place(Bitmap&& other) {
    if (!other.raw_) return;
    if (!raw_ || roaring_bitmap_is_empty(raw_)) {
      std::swap(raw_, other.raw_);
      return;
    }
    union_in_place(static_cast<const Bitmap&>(other));
  }
  void subtract_in_place(const Bitmap& other) {
    if (!raw_ || !other.raw_) return;
    changing([&](roaring_bitmap_t* r) { roaring_bitmap_andnot_inplace(r, other.raw_); });
  }
  // New bitmaps from two operands.
  static Bitmap intersection_of(const Bitmap& a, const Bitmap& b) {
    if (!a.raw_ || !b.raw_) return Bitmap();
    return Bitmap(and_of(a.raw_, b.raw_));
  }
  // The ids that every one of `sets` holds, as a new bitmap; an absent or
  // null set, or no set at all, gives an empty one. The first set leads the
  // walk, so it should be the smallest: past two sets, a block of its ids
  // goes through all the others' blocks before the next is read.
  static Bitmap intersection_of_all(std::span<const Bitmap* const> sets);
  // The ids of `within` that any of `parts` holds, made block by block with
  // no set per part: where every part's block is a list, short beside
  // `within`'s block (or that block is dense), and all of them fit one list
  // block, each part's ids are kept aside and united, and the block is made
  // once. No answer (nullopt) where a block that some part shares with
  // `within` is of another kind: the caller then unites the parts'
  // intersections itself. Absent and null parts are skipped.
  static std::optional<Bitmap> union_within_lists(std::span<const Bitmap* const> parts, const Bitmap& within);
  static Bitmap difference_of(const Bitmap& a, const Bitmap& b) {
    if (!a.raw_) return Bitmap();
    if (!b.raw_) return Bitmap(a);
    return Bitmap(checked(roaring_bitmap_andnot(a.raw_, b.raw_)));
  }
  // The union of many bitmaps as a new one; absent handles are skipped.
  static Bitmap union_of(std::span<const Bitmap* const> parts) {
    std::vector<const roaring_bitmap_t*> raws;
    raws.reserve(parts.size());
    std::uint64_t total = 0;
    std::uint32_t low = UINT32_MAX, high = 0;
    const roaring_bitmap_t* largest = nullptr;
    std::uint64_t largest_size = 0;
    for (const Bitmap* p : parts) {
      if (!p || !p->raw_ || roaring_bitmap_is_empty(p->raw_)) continue;
      raws.push_back(p->raw_);
      const std::uint64_t size = roaring_bitmap_get_cardinality(p->raw_);
      total += size;
      low = std::min(low, roaring_bitmap_minimum(p->raw_));
      high = std::max(high, roaring_bitmap_maximum(p->raw_));
      if (size > largest_size) largest_size = size, largest = p->raw_;
    }
    if (raws.empty()) return Bitmap();
    if (raws.size() == 1) return Bitmap(checked(roaring_bitmap_copy(raws[0])));
    // The library's many-way union works on dense blocks and converts every
    // sparse one back at the end, which costs more than it saves when the
    // result stays sparse (at most 4096 ids per block of 65536 on average)
    // and the parts are few: then plain unions into the largest part are
    // cheaper. Past a few parts, or past two whose answer fills its blocks
    // to a quarter or more, those unions copy the growing answer again for
    // each one, which costs more.
    constexpr std::size_t kFewParts = 8;
    const std::uint64_t blocks = (high >> 16) - (low >> 16) + 1;
    if (total > blocks * 4096 || raws.size() > kFewParts || (raws.size() > 2 && total > blocks * 1024))
      return Bitmap(checked(roaring_bitmap_or_many(raws.size(), raws.data())));
    Bitmap out(checked(roaring_bitmap_copy(largest)));
    for (const roaring_bitmap_t* raw : raws)
      if (raw != largest) out.changing([&](roaring_bitmap_t* r) { roaring_bitmap_or_inplace(r, raw); });
    return out;
  }

  // How many ids the two sets share, without building the intersection.
  static std::uint64_t intersection_size_of(const Bitmap& a, const Bitmap& b) noexcept;
  // counts[k] = intersection_size_of(*sets[k], within) for every k (the
  // sizes must match; a null or absent set counts 0). Many sets against one
  // answer are counted block by block, so that each of the answer's dense
  // blocks is read while it is in the nearest cache. Throws std::bad_alloc.
  static void intersection_sizes_of(std::span<const Bitmap* const> sets, const Bitmap& within,
                                    std::span<std::uint64_t> counts);

  // Walks a set's ids in ascending order, one at a time, so that a walk can
  // be left and resumed (an iterator over an index). The set must outlive
  // the cursor and stay unchanged while it walks.
  class Cursor {
   public:
    Cursor() noexcept = default;
    explicit Cursor(const Bitmap& ids) noexcept {
      if (ids.raw_) roaring_iterator_init(ids.raw_, &it_);
    }
    bool at_end() const noexcept { return !it_.has_value; }
    std::uint32_t id() const noexcept { return it_.current_value; }
    void advance() noexcept { roaring_uint32_iterator_advance(&it_); }
    // Moves to the first id at or above `id` (at the end when none is).
    void seek(std::uint32_t id) noexcept { roaring_uint32_iterator_move_equalorlarger(&it_, id); }
    // Copies up to `n` ids from here on into `out`, moving past them, and
    // returns how many (0 at the end).
    std::size_t read(std::uint32_t* out, std::size_t n) noexcept {
      return at_end() ? 0 : roaring_uint32_iterator_read(&it_, out, static_cast<std::uint32_t>(n));
    }

   private:
    roaring_uint32_iterator_t it_{};
  };

  bool equals(const Bitmap& other) const noexcept {
    if (empty() || other.empty()) return empty() && other.empty();
    return roaring_bitmap_equals(raw_, other.raw_);
  }

  // Calls fn(id) for every id in ascending order; fn returns void.
  template <class Fn>
  void for_each(Fn&& fn) const {
    if (!raw_) return;
    roaring_iterate(
        raw_,
        [](std::uint32_t value, void* param) -> bool {
          (*static_cast<std::remove_reference_t<Fn>*>(param))(value);
          return true;
        },
        &fn);
  }

  // Calls fn(ids, n) for the ids in ascending order, up to kChunk at a
  // time (fewer only in the last call): a caller working on ids in batches
  // gets them without a call per id.
  template <std::size_t kChunk, class Fn>
  void for_each_chunk(Fn&& fn) const {
    if (!raw_) return;
    Cursor cursor(*this);
    std::array<std::uint32_t, kChunk> ids;
    while (const std::size_t n = cursor.read(ids.data(), kChunk)) fn(static_cast<const std::uint32_t*>(ids.data()), n);
  }

  std::vector<std::uint32_t> to_vector() const {
    std::vector<std::uint32_t> out(size());
    if (!out.empty()) roaring_bitmap_to_uint32_array(raw_, out.data());
    return out;
  }

  void insert_bulk(roaring_bulk_context_t& context, std::uint32_t id) {
    changing([&](roaring_bitmap_t* r) { roaring_bitmap_add_bulk(r, &context, id); });
  }

  roaring_bitmap_t* raw() noexcept { return raw_; }
  const roaring_bitmap_t* raw() const noexcept { return raw_; }

 private:
  explicit Bitmap(roaring_bitmap_t* adopted) noexcept : raw_(adopted) {}
  static roaring_bitmap_t* checked(roaring_bitmap_t* r) {
    if (!r) throw std::bad_alloc();
    return r;
  }
  static roaring_bitmap_t* create();
  // Runs a library call that changes the bitmap in place. If it throws, the
  // bitmap may be half changed, and even freeing it could follow a pointer
  // the library never set: the handle lets go of it (leaks it) and is left
  // absent, an empty set.
  template <class Fn>
  auto changing(Fn&& fn) -> decltype(fn(static_cast<roaring_bitmap_t*>(nullptr))) {
    try {
      return fn(raw_);
    } catch (...) {
      raw_ = nullptr;
      throw;
    }
  }
  static roaring_bitmap_t* copy(const roaring_bitmap_t* r) { return checked(roaring_bitmap_copy(r)); }
  // The library's intersections, but for a sparse block against one that
  // holds many times as many ids (see bitmap_kernels.cpp).
  static void and_in_place(roaring_bitmap_t* x, const roaring_bitmap_t* y);
  static roaring_bitmap_t* and_of(const roaring_bitmap_t* x, const roaring_bitmap_t* y);
  roaring_bitmap_t* ensure() {
    if (!raw_) raw_ = create();
    return raw_;
  }

  roaring_bitmap_t* raw_;
};

// The ids an answer is confined to. A universe made from a set the caller
// knows to hold every id of the structure it asks (`holding_every_id`)
// keeps that set for complements but spares the intersections;
// `every_id()` has no set at all and confines nothing.
class Universe {
 public:
  static Universe every_id() noexcept { return Universe(nullptr, true); }
  static Universe of(const Bitmap& ids) noexcept { return Universe(&ids, false); }
  static Universe holding_every_id(const Bitmap& ids) noexcept { return Universe(&ids, true); }

  bool holds_every_id() const noexcept { return holds_every_id_; }
  // The set to intersect answers with; null when nothing needs confining.
  const Bitmap* confining() const noexcept { return holds_every_id_ ? nullptr : ids_; }
  // The set itself; only for a universe made from one.
  const Bitmap& ids() const noexcept { return *ids_; }
  // True only for a set that is empty: every_id() is never empty.
  bool empty() const noexcept { return ids_ && ids_->empty(); }

 private:
  Universe(const Bitmap* ids, bool holds_every_id) noexcept : ids_(ids), holds_every_id_(holds_every_id) {}
  const Bitmap* ids_;
  bool holds_every_id_;
};

// The routines that find the ids of a short list block (`few`, ascending)
// in a list block many times longer (`many`, ascending), writing them to
// `out` in order and returning their count; `out` may be `few` itself.
// Each is written for an instruction set and listed with whether this
// machine has it: intersections use them only where it does (else the
// library's merge), and tests run every one it has against a plain
// intersection.
struct SkewedKernel {
  const char* name;
  bool supported;
  std::int32_t (*find)(const std::uint16_t* few, std::int32_t nf, const std::uint16_t* many, std::int32_t nm,
                       std::uint16_t* out) noexcept;
};
std::span<const SkewedKernel> skewed_kernels() noexcept;

// Builds a bitmap from ids arriving in ascending order (the order of tree
// entries), through CRoaring's bulk-insertion context.
class BulkBitmapBuilder {
 public:
  BulkBitmapBuilder() = default;
  void insert(std::uint32_t id) { bitmap_.insert_bulk(context_, id); }
  Bitmap finish() { return std::move(bitmap_); }

 private:
  Bitmap bitmap_;
  roaring_bulk_context_t context_{};
};

}  // namespace quorvane

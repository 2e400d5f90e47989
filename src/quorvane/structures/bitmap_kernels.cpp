// The bitmap kernels that read and build CRoaring's blocks (containers)
// directly, where the library's own calls would do more work: counting and
// confining sparse blocks against dense ones, skewed intersections, unions
// confined to a set, intersections of many sets. They rely on the library's
// internal layout, so they live here alone, written against CRoaring 5.2.2
// (the vendored release, third_party/croaring): a different release must be
// checked against its containers before this file is built with it.
#include "structures/bitmap.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(ROARING_VERSION_MAJOR == 5 && ROARING_VERSION_MINOR == 2 && ROARING_VERSION_REVISION == 2,
              "these kernels read CRoaring 5.2.2's containers; check them against this release first");

namespace quorvane {

namespace {

using roaring::internal::array_container_t;
using roaring::internal::bitset_container_t;

static_assert(Bitmap::kListLimit == roaring::internal::DEFAULT_MAX_SIZE, "a list block's limit is the library's");

// How many of a sparse block's ids (`ids`, ascending) a dense block's bits
// (`words`, 65536 of them) hold. The library tests them one by one; sixteen
// at a time, their words fetched by one gather, is two to three times faster.
std::uint64_t count_held_plain(const std::uint16_t* ids, std::int32_t n, const std::uint64_t* words) noexcept {
  std::uint64_t count = 0;
  for (std::int32_t i = 0; i < n; ++i) count += (words[ids[i] >> 6] >> (ids[i] & 63)) & 1;
  return count;
}

#if defined(__x86_64__)
// Sixteen ids at a time, each testing its bit in a 32-bit word (on this
// little-endian machine the words' bits in order are the dense block's).
__attribute__((target("avx512f"))) std::uint64_t count_held_wide(const std::uint16_t* ids, std::int32_t n,
                                                                 const std::uint64_t* words) noexcept {
  const int* halves = reinterpret_cast<const int*>(words);
  const __m512i low_bits = _mm512_set1_epi32(31);
  const __m512i one = _mm512_set1_epi32(1);
  __m512i total = _mm512_setzero_si512();
  std::int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i id = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i)));
    const __m512i word = _mm512_i32gather_epi32(_mm512_srli_epi32(id, 5), halves, 4);
    total = _mm512_add_epi32(total, _mm512_and_si512(_mm512_srlv_epi32(word, _mm512_and_si512(id, low_bits)), one));
  }
  return static_cast<std::uint64_t>(_mm512_reduce_add_epi32(total)) + count_held_plain(ids + i, n - i, words);
}

const bool kWideGather = __builtin_cpu_supports("avx512f");

// The same with eight lanes per gather, for machines without the wider
// ones: two gathers per sixteen ids.
__attribute__((target("avx2"))) std::uint64_t count_held_eight(const std::uint16_t* ids, std::int32_t n,
                                                              const std::uint64_t* words) noexcept {
  const int* halves = reinterpret_cast<const int*>(words);
  const __m256i low_bits = _mm256_set1_epi32(31);
  const __m256i one = _mm256_set1_epi32(1);
  __m256i total = _mm256_setzero_si256();
  std::int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i));
    const __m256i low = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(both));
    const __m256i high = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(both, 1));
    const __m256i low_word = _mm256_i32gather_epi32(halves, _mm256_srli_epi32(low, 5), 4);
    const __m256i high_word = _mm256_i32gather_epi32(halves, _mm256_srli_epi32(high, 5), 4);
    total = _mm256_add_epi32(total, _mm256_and_si256(_mm256_srlv_epi32(low_word, _mm256_and_si256(low, low_bits)), one));
    total = _mm256_add_epi32(total, _mm256_and_si256(_mm256_srlv_epi32(high_word, _mm256_and_si256(high, low_bits)), one));
  }
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
  const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
  const __m128i one_lane = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xb1));
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(one_lane))) +
         count_held_plain(ids + i, n - i, words);
}

const bool kEightGather = __builtin_cpu_supports("avx2");
#endif

std::uint64_t count_held(const void* sparse, const void* dense) noexcept {
  const auto* array = static_cast<const array_container_t*>(sparse);
  const std::uint64_t* words = static_cast<const bitset_container_t*>(dense)->words;
#if defined(__x86_64__)
  if (kWideGather) return count_held_wide(array->array, array->cardinality, words);
  if (kEightGather) return count_held_eight(array->array, array->cardinality, words);
#endif
  return count_held_plain(array->array, array->cardinality, words);
}

// The ids of a sparse block (`ids`, ascending) that a dense block's bits
// (`words`) hold, written to `out` in order; returns their count. `out` has
// room for `n` ids and may be `ids` itself: each id is written no later than
// it is read. The library tests and writes them one by one.
std::int32_t keep_held_plain(const std::uint16_t* ids, std::int32_t n, const std::uint64_t* words,
                             std::uint16_t* out) noexcept {
  std::int32_t kept = 0;
  std::int32_t i = 0;
  // Four ids are read before any is written: a write's place depends on
  // every test before it, and reads issued behind such writes tend to wait
  // for them (1.2 to 1.35 times faster than one id a step, in place or not).
  for (; i + 4 <= n; i += 4) {
    const std::uint16_t a = ids[i], b = ids[i + 1], c = ids[i + 2], d = ids[i + 3];
    const auto held_a = static_cast<std::int32_t>((words[a >> 6] >> (a & 63)) & 1);
    const auto held_b = static_cast<std::int32_t>((words[b >> 6] >> (b & 63)) & 1);
    const auto held_c = static_cast<std::int32_t>((words[c >> 6] >> (c & 63)) & 1);
    const auto held_d = static_cast<std::int32_t>((words[d >> 6] >> (d & 63)) & 1);
    out[kept] = a;
    kept += held_a;
    out[kept] = b;
    kept += held_b;
    out[kept] = c;
    kept += held_c;
    out[kept] = d;
    kept += held_d;
  }
  for (; i < n; ++i) {
    const std::uint16_t id = ids[i];
    out[kept] = id;
    kept += static_cast<std::int32_t>((words[id >> 6] >> (id & 63)) & 1);
  }
  return kept;
}

#if defined(__x86_64__)
// Sixteen ids at a time, as count_held_wide tests them; the held ones are
// packed to the front of the sixteen and all sixteen lanes are stored, the
// next store starting past the held ones. A store ends at most at the last
// id read so far, so it overwrites no id still to be read and stays in `n`.
__attribute__((target("avx512f"))) std::int32_t keep_held_wide(const std::uint16_t* ids, std::int32_t n,
                                                               const std::uint64_t* words,
                                                               std::uint16_t* out) noexcept {
  const int* halves = reinterpret_cast<const int*>(words);
  const __m512i low_bits = _mm512_set1_epi32(31);
  const __m512i one = _mm512_set1_epi32(1);
  std::int32_t kept = 0;
  std::int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i id = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids + i)));
    const __m512i word = _mm512_i32gather_epi32(_mm512_srli_epi32(id, 5), halves, 4);
    const __mmask16 held = _mm512_test_epi32_mask(_mm512_srlv_epi32(word, _mm512_and_si512(id, low_bits)), one);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept), _mm512_cvtepi32_epi16(_mm512_maskz_compress_epi32(held, id)));
    kept += __builtin_popcount(held);
  }
  return kept + keep_held_plain(ids + i, n - i, words, out + kept);
}
#endif

std::int32_t keep_held(const std::uint16_t* ids, std::int32_t n, const void* dense, std::uint16_t* out) noexcept {
  const std::uint64_t* words = static_cast<const bitset_container_t*>(dense)->words;
#if defined(__x86_64__)
  if (kWideGather) return keep_held_wide(ids, n, words, out);
#endif
  return keep_held_plain(ids, n, words, out);
}

// A new list block of `ids` (`n` of them, ascending), sized to them.
array_container_t* list_block_of(const std::uint16_t* ids, std::int32_t n) {
  array_container_t* list = roaring::internal::array_container_create_given_capacity(n);
  if (!list) throw std::bad_alloc();
  std::copy(ids, ids + n, list->array);
  list->cardinality = n;
  return list;
}

// A new list block of the ids of `sparse` that `dense` holds, or null when it
// holds none. It is sized to the ids kept, which are gathered aside first: a
// block as large as `sparse` would be a large allocation (over a kilobyte),
// each of which makes the allocator sweep up its small free chunks.
array_container_t* held_list(const array_container_t* sparse, const void* dense) {
  std::uint16_t kept[roaring::internal::DEFAULT_MAX_SIZE];
  const std::int32_t n = keep_held(sparse->array, sparse->cardinality, dense, kept);
  return n == 0 ? nullptr : list_block_of(kept, n);
}

}  // namespace

std::uint64_t Bitmap::intersection_size_of(const Bitmap& a, const Bitmap& b) noexcept {
  if (!a.raw_ || !b.raw_) return 0;
  // The blocks of a value's ids against those of a large answer are mostly
  // sparse against dense: counted here, reading the block layout of the
  // library's pinned version. Any other pairing of blocks leaves the whole
  // count to the library.
  const roaring_array_t& x = a.raw_->high_low_container;
  const roaring_array_t& y = b.raw_->high_low_container;
  // Each block's header is an allocation of its own, a wait for memory
  // when the set is cold: all of them are asked for at once, and each
  // sparse block's ids one block ahead of their count.
  for (std::int32_t k = 0; k < x.size; ++k) __builtin_prefetch(x.containers[k]);
  for (std::int32_t k = 0; k < y.size; ++k) __builtin_prefetch(y.containers[k]);
  const auto prefetch_ids = [](const roaring_array_t& set, std::int32_t k) {
    if (k < set.size && set.typecodes[k] == ARRAY_CONTAINER_TYPE)
      __builtin_prefetch(static_cast<const array_container_t*>(set.containers[k])->array);
  };
  std::uint64_t total = 0;
  std::int32_t i = 0, j = 0;
  while (i < x.size && j < y.size) {
    if (x.keys[i] != y.keys[j]) {
      x.keys[i] < y.keys[j] ? ++i : ++j;
      continue;
    }
    prefetch_ids(x, i + 1);
    prefetch_ids(y, j + 1);
    if (x.typecodes[i] == ARRAY_CONTAINER_TYPE && y.typecodes[j] == BITSET_CONTAINER_TYPE) {
      total += count_held(x.containers[i], y.containers[j]);
    } else if (x.typecodes[i] == BITSET_CONTAINER_TYPE && y.typecodes[j] == ARRAY_CONTAINER_TYPE) {
      total += count_held(y.containers[j], x.containers[i]);
    } else {
      return roaring_bitmap_and_cardinality(a.raw_, b.raw_);
    }
    ++i;
    ++j;
  }
  return total;
}

void Bitmap::intersection_sizes_of(std::span<const Bitmap* const> sets, const Bitmap& within,
                                   std::span<std::uint64_t> counts) {
  std::fill(counts.begin(), counts.end(), 0);
  if (!within.raw_) return;
  const roaring_array_t& y = within.raw_->high_low_container;
  // Per set: its place among its blocks, or -1 once a block pairing other
  // than sparse against dense is met; such a set is counted whole at the end.
  std::vector<std::int32_t> at(sets.size(), 0);
  // Every set's header, then its lists of blocks, are asked for at once
  // rather than met one set after another in the first block's round.
  for (const Bitmap* set : sets)
    if (set && set->raw_) __builtin_prefetch(set->raw_);
  for (const Bitmap* set : sets) {
    if (!set || !set->raw_) continue;
    __builtin_prefetch(set->raw_->high_low_container.keys);
    __builtin_prefetch(set->raw_->high_low_container.typecodes);
    __builtin_prefetch(set->raw_->high_low_container.containers);
  }
  const auto blocks_of = [&](std::size_t k) -> const roaring_array_t* {
    return sets[k] && sets[k]->raw_ ? &sets[k]->raw_->high_low_container : nullptr;
  };
  // The set's block for `key`, or null; moves its place forward to `key`.
  const auto block_for = [&](std::size_t k, std::uint16_t key) -> const void* {
    const roaring_array_t* x = blocks_of(k);
    if (!x || at[k] < 0) return nullptr;
    std::int32_t i = at[k];
    while (i < x->size && x->keys[i] < key) ++i;
    at[k] = i;
    if (i == x->size || x->keys[i] != key) return nullptr;
    if (x->typecodes[i] != ARRAY_CONTAINER_TYPE) {
      at[k] = -1;
      return nullptr;
    }
    return x->containers[i];
  };
  for (std::int32_t j = 0; j < y.size; ++j) {
    const std::uint16_t key = y.keys[j];
    if (y.typecodes[j] != BITSET_CONTAINER_TYPE) {
      // Any set with a block here goes to the library.
      for (std::size_t k = 0; k < sets.size(); ++k)
        if (block_for(k, key)) at[k] = -1;
      continue;
    }
    const void* dense = y.containers[j];
    // While a set's block is counted, the block header two sets on and
    // the ids of the next (whose header was asked for a round earlier) are
    // on their way: each is an allocation of its own, cold on a large index.
    const auto block_at = [&](std::size_t k) { return k < sets.size() ? block_for(k, key) : nullptr; };
    const void* next = block_at(0);
    const void* after = block_at(1);
    if (next) __builtin_prefetch(next);
    for (std::size_t k = 0; k < sets.size(); ++k) {
      const void* block = next;
      next = after;
      after = block_at(k + 2);
      if (after) __builtin_prefetch(after);
      if (next) {
        const auto* ids = static_cast<const array_container_t*>(next);
        const char* line = reinterpret_cast<const char*>(ids->array);
        const char* end = line + static_cast<std::size_t>(ids->cardinality) * sizeof(std::uint16_t);
        for (; line < end; line += 64) __builtin_prefetch(line);
      }
      if (block && at[k] >= 0) counts[k] += count_held(block, dense);
    }
  }
  for (std::size_t k = 0; k < sets.size(); ++k)
    if (at[k] < 0) counts[k] = intersection_size_of(*sets[k], within);
}


namespace {

using roaring::internal::container_t;

// A sparse block against another with at least this many times its ids: the
// library merges both lists whole, eight ids a step; each of the few is
// instead looked for in the many by strides of 32, which reads a fraction of
// them (3 to 9 times faster from 8 against 1,000 ids to 100 against 4,000;
// with 16-lane compares, 2.5 times at 100 against 2,000, but barely faster
// at 10 times apart, where the merge's steps are fewer).
constexpr std::int32_t kSkewed = 16;

#if defined(__x86_64__)
const bool kWideCompare = kWideGather && __builtin_cpu_supports("avx512bw");

// The ids of `few` (ascending) that `many` (ascending) holds, written to
// `out` in order; returns their count. `out` may be `few` itself (each id is
// written no later than it is read), never `many`. Aligned to a cache line:
// where its short loops fall against line bounds moved a query among 10,000
// objects by a tenth from one build to the next.
__attribute__((target("avx512f,avx512bw"), aligned(64))) std::int32_t few_in_many(
    const std::uint16_t* few, std::int32_t nf, const std::uint16_t* many, std::int32_t nm,
    std::uint16_t* out) noexcept {
  std::int32_t kept = 0;
  std::int32_t at = 0;  // every id of `many` before it is below the current one of `few`
  for (std::int32_t i = 0; i < nf; ++i) {
    const std::uint16_t id = few[i];
    while (at + 32 <= nm && many[at + 31] < id) at += 32;
    if (at + 32 <= nm) {
      const __m512i lanes = _mm512_loadu_si512(many + at);
      if (_mm512_cmpeq_epi16_mask(lanes, _mm512_set1_epi16(static_cast<short>(id)))) out[kept++] = id;
      continue;
    }
    while (at < nm && many[at] < id) ++at;
    if (at == nm) break;
    if (many[at] == id) out[kept++] = id;
  }
  return kept;
}

const bool kHalfWideCompare = __builtin_cpu_supports("avx2");

// The same, the 32 ids of a stride compared as two halves of 16; aligned
// for the same reason.
__attribute__((target("avx2"), aligned(64))) std::int32_t few_in_many_halves(
    const std::uint16_t* few, std::int32_t nf, const std::uint16_t* many, std::int32_t nm,
    std::uint16_t* out) noexcept {
  std::int32_t kept = 0;
  std::int32_t at = 0;  // every id of `many` before it is below the current one of `few`
  for (std::int32_t i = 0; i < nf; ++i) {
    const std::uint16_t id = few[i];
    while (at + 32 <= nm && many[at + 31] < id) at += 32;
    if (at + 32 <= nm) {
      const __m256i wanted = _mm256_set1_epi16(static_cast<short>(id));
      const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(many + at));
      const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(many + at + 16));
      const __m256i equal = _mm256_or_si256(_mm256_cmpeq_epi16(low, wanted), _mm256_cmpeq_epi16(high, wanted));
      // Written either way and kept only if found: a branch here is
      // mispredicted about as often as ids are found (a fifth of them in a
      // query among 10,000 objects), which made that query a twentieth slower.
      out[kept] = id;
      kept += !_mm256_testz_si256(equal, equal);
      continue;
    }
    while (at < nm && many[at] < id) ++at;
    if (at == nm) break;
    if (many[at] == id) out[kept++] = id;
  }
  return kept;
}
#endif

}  // namespace

std::span<const SkewedKernel> skewed_kernels() noexcept {
#if defined(__x86_64__)
  static const SkewedKernel kernels[] = {{"32 lanes", kWideCompare, few_in_many},
                                         {"16 lanes", kHalfWideCompare, few_in_many_halves}};
  return kernels;
#else
  return {};
#endif
}

std::uint32_t Bitmap::skewed_from() noexcept {
#if defined(__x86_64__)
  if (kWideCompare || kHalfWideCompare) return kSkewed;
#endif
  return 0;
}

namespace {

// Whether a pair of blocks is two lists, one at least kSkewed times the other.
bool skewed_lists(const container_t* a, std::uint8_t type_a, const container_t* b, std::uint8_t type_b) noexcept {
#if defined(__x86_64__)
  if (!(kWideCompare || kHalfWideCompare) || type_a != ARRAY_CONTAINER_TYPE || type_b != ARRAY_CONTAINER_TYPE)
    return false;
  const std::int32_t na = static_cast<const array_container_t*>(a)->cardinality;
  const std::int32_t nb = static_cast<const array_container_t*>(b)->cardinality;
  return std::int64_t{std::min(na, nb)} * kSkewed <= std::max(na, nb);
#else
  (void)a, (void)type_a, (void)b, (void)type_b;
  return false;
#endif
}

// The intersection of two skewed lists into `out`, which has room for the
// shorter; `out` may be the shorter one's ids.
std::int32_t skewed_intersection(const array_container_t* a, const array_container_t* b, std::uint16_t* out) noexcept {
#if defined(__x86_64__)
  if (a->cardinality > b->cardinality) std::swap(a, b);
  if (kWideCompare) return few_in_many(a->array, a->cardinality, b->array, b->cardinality, out);
  return few_in_many_halves(a->array, a->cardinality, b->array, b->cardinality, out);
#else
  (void)a, (void)b, (void)out;
  return 0;
#endif
}

// Calls on_pair(i, j) for every block key that `a` (at i) and `b` (at j)
// both hold, in ascending order; `skip_a(key, i)` returns the place in `a` of
// its first key at or past `key`. Returns where the walk left `a`.
template <class SkipA, class OnPair>
std::int32_t for_shared_keys(const roaring_array_t& a, const roaring_array_t& b, SkipA&& skip_a, OnPair&& on_pair) {
  std::int32_t i = 0, j = 0;
  while (i < a.size && j < b.size) {
    const std::uint16_t key_a = a.keys[i];
    const std::uint16_t key_b = b.keys[j];
    if (key_a < key_b) {
      i = skip_a(key_b, i);
    } else if (key_a > key_b) {
      j = roaring::internal::ra_advance_until(&b, key_a, j);
    } else {
      on_pair(i++, j++);
    }
  }
  return i;
}

// The intersection of two blocks as a new block of type `*type`, or null
// when they share no id.
container_t* block_and(const container_t* c1, std::uint8_t type1, const container_t* c2, std::uint8_t type2,
                       std::uint8_t* type) {
  using namespace roaring::internal;
  if (skewed_lists(c1, type1, c2, type2)) {
    const auto* l1 = static_cast<const array_container_t*>(c1);
    const auto* l2 = static_cast<const array_container_t*>(c2);
    array_container_t* list = array_container_create_given_capacity(std::min(l1->cardinality, l2->cardinality));
    if (!list) throw std::bad_alloc();
    list->cardinality = skewed_intersection(l1, l2, list->array);
    *type = ARRAY_CONTAINER_TYPE;
    return list;
  }
  if ((type1 == ARRAY_CONTAINER_TYPE && type2 == BITSET_CONTAINER_TYPE) ||
      (type1 == BITSET_CONTAINER_TYPE && type2 == ARRAY_CONTAINER_TYPE)) {
    const bool first_sparse = type1 == ARRAY_CONTAINER_TYPE;
    *type = ARRAY_CONTAINER_TYPE;
    return held_list(static_cast<const array_container_t*>(first_sparse ? c1 : c2), first_sparse ? c2 : c1);
  }
  return container_and(c1, type1, c2, type2, type);
}

// The intersection of an owned block `c1` with `c2`, made in `c1` where it
// can be; `c1` is freed if the answer is another block. Returns the answer
// (type `*type`), or null when they share no id.
container_t* block_and_in_place(container_t* c1, std::uint8_t type1, const container_t* c2, std::uint8_t type2,
                                std::uint8_t* type) {
  using namespace roaring::internal;
  if (skewed_lists(c1, type1, c2, type2)) {
    auto* list = static_cast<array_container_t*>(c1);
    const auto* other = static_cast<const array_container_t*>(c2);
    if (list->cardinality <= other->cardinality) {
      list->cardinality = skewed_intersection(list, other, list->array);
    } else {
      // The block's own ids are the many: the answer goes aside first.
      std::uint16_t answer[DEFAULT_MAX_SIZE];
      const std::int32_t n = skewed_intersection(list, other, answer);
      std::copy(answer, answer + n, list->array);
      list->cardinality = n;
    }
    *type = ARRAY_CONTAINER_TYPE;
    return c1;
  }
  if (type1 == ARRAY_CONTAINER_TYPE && type2 == BITSET_CONTAINER_TYPE) {
    auto* list = static_cast<array_container_t*>(c1);
    list->cardinality = keep_held(list->array, list->cardinality, c2, list->array);
    *type = ARRAY_CONTAINER_TYPE;
    return c1;
  }
  if (type1 == BITSET_CONTAINER_TYPE && type2 == ARRAY_CONTAINER_TYPE) {
    array_container_t* list = held_list(static_cast<const array_container_t*>(c2), c1);
    container_free(c1, type1);
    *type = ARRAY_CONTAINER_TYPE;
    return list;
  }
  container_t* c = type1 == SHARED_CONTAINER_TYPE ? container_and(c1, type1, c2, type2, type)
                                                  : container_iand(c1, type1, c2, type2, type);
  if (c != c1) container_free(c1, type1);
  return c;
}

// Keeps `c` (type `type`, owned) in `out` under `key` if it holds any id, and
// frees it otherwise, or if appending fails.
void append_block(roaring_array_t& out, std::uint16_t key, container_t* c, std::uint8_t type) {
  using namespace roaring::internal;
  if (!c) return;
  if (!container_nonzero_cardinality(c, type)) {
    container_free(c, type);
    return;
  }
  try {
    ra_append(&out, key, c, type);
  } catch (...) {
    container_free(c, type);
    throw;
  }
}

}  // namespace

// roaring_bitmap_and_inplace, with skewed lists, and sparse blocks against
// dense ones, intersected by the routines above. The layout calls are the
// library's own.
void Bitmap::and_in_place(roaring_bitmap_t* x1, const roaring_bitmap_t* x2) {
  using namespace roaring::internal;
  if (x1 == x2) return;
  roaring_array_t& a = x1->high_low_container;
  const roaring_array_t& b = x2->high_low_container;
  const std::int32_t length1 = a.size;
  std::int32_t kept = 0;
  // Blocks skipped over in `a` are freed as the walk passes them.
  const auto skip_a = [&](std::uint16_t key, std::int32_t i) { return ra_advance_until_freeing(&a, key, i); };
  std::int32_t pos1 = for_shared_keys(a, b, skip_a, [&](std::int32_t i, std::int32_t j) {
    const std::uint16_t key = a.keys[i];
    std::uint8_t type = 0;
    container_t* c = block_and_in_place(a.containers[i], a.typecodes[i], b.containers[j], b.typecodes[j], &type);
    if (!c) return;
    if (container_nonzero_cardinality(c, type)) {
      ra_replace_key_and_container_at_index(&a, kept, key, c, type);
      ++kept;
    } else {
      container_free(c, type);
    }
  });
  for (; pos1 < length1; ++pos1) container_free(a.containers[pos1], a.typecodes[pos1]);
  ra_downsize(&a, kept);
}

// roaring_bitmap_and, likewise. The answer is freed if an allocation fails.
roaring_bitmap_t* Bitmap::and_of(const roaring_bitmap_t* x1, const roaring_bitmap_t* x2) {
  using namespace roaring::internal;
  const roaring_array_t& a = x1->high_low_container;
  const roaring_array_t& b = x2->high_low_container;
  Bitmap answer(checked(roaring_bitmap_create_with_capacity(static_cast<std::uint32_t>(std::min(a.size, b.size)))));
  roaring_array_t& out = answer.raw_->high_low_container;
  const auto skip_a = [&](std::uint16_t key, std::int32_t i) { return ra_advance_until(&a, key, i); };
  for_shared_keys(a, b, skip_a, [&](std::int32_t i, std::int32_t j) {
    std::uint8_t type = 0;
    container_t* c = block_and(a.containers[i], a.typecodes[i], b.containers[j], b.typecodes[j], &type);
    append_block(out, a.keys[i], c, type);
  });
  return std::exchange(answer.raw_, nullptr);
}

namespace {

// Unites `more` (ascending, `m` ids) into `kept` (ascending, `n` ids), each
// id once; `kept` has room for both. The merge runs from the back, so that
// no id of `kept` is overwritten before it is read and no third buffer is
// needed; ids dropped as repeats leave a gap, closed at the end. Returns the
// count.
std::int32_t unite_into(std::uint16_t* kept, std::int32_t n, const std::uint16_t* more, std::int32_t m) noexcept {
  std::int32_t i = n - 1, j = m - 1, at = n + m;
  while (j >= 0) {
    if (i >= 0 && kept[i] >= more[j]) {
      j -= kept[i] == more[j];
      kept[--at] = kept[i--];
    } else {
      kept[--at] = more[j--];
    }
  }
  // kept[0, i] stays where it is, before the ids placed from `at` on.
  std::copy(kept + at, kept + n + m, kept + i + 1);
  return i + 1 + (n + m - at);
}

}  // namespace

std::optional<Bitmap> Bitmap::union_within_lists(std::span<const Bitmap* const> parts, const Bitmap& within) {
  using namespace roaring::internal;
  if (!within.raw_) return Bitmap();
  const roaring_array_t& w = within.raw_->high_low_container;
  Bitmap answer(checked(roaring_bitmap_create_with_capacity(static_cast<std::uint32_t>(w.size))));
  roaring_array_t& out = answer.raw_->high_low_container;
  // Per part: its place among its blocks, never past `within`'s key.
  absl::InlinedVector<std::int32_t, 8> at(parts.size(), 0);
  absl::InlinedVector<const array_container_t*, 8> lists;
  // The ids kept so far, and a part's ids kept.
  std::uint16_t kept[DEFAULT_MAX_SIZE], part_kept[DEFAULT_MAX_SIZE];
  for (std::int32_t i = 0; i < w.size; ++i) {
    const std::uint16_t key = w.keys[i];
    std::uint8_t within_type = w.typecodes[i];
    const container_t* within_block = container_unwrap_shared(w.containers[i], &within_type);
    lists.clear();
    std::int64_t listed = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!parts[k] || !parts[k]->raw_) continue;
      const roaring_array_t& a = parts[k]->raw_->high_low_container;
      std::int32_t j = at[k];
      if (j < a.size && a.keys[j] < key) j = ra_advance_until(&a, key, j);
      at[k] = j;
      if (j == a.size || a.keys[j] != key) continue;
      std::uint8_t type = a.typecodes[j];
      const container_t* block = container_unwrap_shared(a.containers[j], &type);
      if (type != ARRAY_CONTAINER_TYPE) return std::nullopt;
      const auto* list = static_cast<const array_container_t*>(block);
      if (within_type != BITSET_CONTAINER_TYPE && !skewed_lists(list, type, within_block, within_type))
        return std::nullopt;
      listed += list->cardinality;
      lists.push_back(list);
    }
    if (listed > DEFAULT_MAX_SIZE) return std::nullopt;
    std::int32_t n = 0;
    for (const array_container_t* list : lists) {
      // The first part's ids go straight to the ids kept.
      std::uint16_t* into = n == 0 ? kept : part_kept;
      const std::int32_t got =
          within_type == BITSET_CONTAINER_TYPE
              ? keep_held(list->array, list->cardinality, within_block, into)
              : skewed_intersection(list, static_cast<const array_container_t*>(within_block), into);
      if (got == 0 || n == 0) {
        n += got;
        continue;
      }
      n = unite_into(kept, n, part_kept, got);
    }
    if (n > 0) append_block(out, key, list_block_of(kept, n), ARRAY_CONTAINER_TYPE);
  }
  return answer;
}

Bitmap Bitmap::intersection_of_all(std::span<const Bitmap* const> sets) {
  using namespace roaring::internal;
  if (sets.empty()) return Bitmap();
  for (const Bitmap* set : sets)
    if (!set || !set->raw_) return Bitmap();
  if (sets.size() == 1) return Bitmap(*sets[0]);
  if (sets.size() == 2) return intersection_of(*sets[0], *sets[1]);
  // Past a few sets, the rest cut down what the first few leave.
  constexpr std::size_t kAtOnce = 8;
  if (sets.size() > kAtOnce) {
    Bitmap answer = intersection_of_all(sets.first(kAtOnce));
    for (const Bitmap* set : sets.subspan(kAtOnce)) answer.intersect_in_place(*set);
    return answer;
  }
  const roaring_array_t& a = sets[0]->raw_->high_low_container;
  Bitmap answer(checked(roaring_bitmap_create_with_capacity(static_cast<std::uint32_t>(a.size))));
  roaring_array_t& out = answer.raw_->high_low_container;
  // Per other set: its blocks, and its place among them, never past the
  // first set's key.
  std::array<const roaring_array_t*, kAtOnce> others{};
  std::array<std::int32_t, kAtOnce> at{};
  for (std::size_t k = 1; k < sets.size(); ++k) others[k] = &sets[k]->raw_->high_low_container;
  // Each block's header is an allocation of its own, and so are a list's
  // ids: cold on a large index, they are asked for a block ahead.
  const auto prefetch_block = [](const roaring_array_t& set, std::int32_t k) {
    if (k >= set.size) return;
    __builtin_prefetch(set.containers[k]);
  };
  for (std::size_t k = 1; k < sets.size(); ++k) prefetch_block(*others[k], 0);
  prefetch_block(a, 0);
  prefetch_block(a, 1);
  std::uint16_t kept[DEFAULT_MAX_SIZE];
  for (std::int32_t i = 0; i < a.size; ++i) {
    const std::uint16_t key = a.keys[i];
    prefetch_block(a, i + 2);
    if (i + 1 < a.size && a.typecodes[i + 1] == ARRAY_CONTAINER_TYPE)
      __builtin_prefetch(static_cast<const array_container_t*>(a.containers[i + 1])->array);
    bool shared = true;
    // Whether this block is a list and every other set's block is dense.
    bool list_in_dense = a.typecodes[i] == ARRAY_CONTAINER_TYPE;
    for (std::size_t k = 1; k < sets.size(); ++k) {
      const roaring_array_t& b = *others[k];
      std::int32_t j = at[k];
      if (j < b.size && b.keys[j] < key) j = ra_advance_until(&b, key, j);
      at[k] = j;
      if (j == b.size) return answer;  // no later key is shared either
      prefetch_block(b, j + 1);
      if (b.keys[j] != key) {
        shared = false;
        break;
      }
      list_in_dense = list_in_dense && b.typecodes[j] == BITSET_CONTAINER_TYPE;
    }
    if (!shared) continue;
    if (list_in_dense) {
      // The list's ids go through every dense block aside, and one block
      // sized to the few left is made at the end: a block per set would be
      // made and freed for ids most of which the next set drops.
      const auto* list = static_cast<const array_container_t*>(a.containers[i]);
      std::int32_t n = keep_held(list->array, list->cardinality, others[1]->containers[at[1]], kept);
      for (std::size_t k = 2; k < sets.size() && n > 0; ++k) n = keep_held(kept, n, others[k]->containers[at[k]], kept);
      if (n > 0) append_block(out, key, list_block_of(kept, n), ARRAY_CONTAINER_TYPE);
      continue;
    }
    std::uint8_t type = 0;
    container_t* c = block_and(a.containers[i], a.typecodes[i], others[1]->containers[at[1]],
                               others[1]->typecodes[at[1]], &type);
    try {
      for (std::size_t k = 2; k < sets.size() && c; ++k) {
        if (!container_nonzero_cardinality(c, type)) break;
        std::uint8_t next_type = 0;
        container_t* next = block_and_in_place(c, type, others[k]->containers[at[k]], others[k]->typecodes[at[k]],
                                               &next_type);
        c = next;
        type = next_type;
      }
    } catch (...) {
      // block_and_in_place frees its block only once it has an answer.
      if (c) container_free(c, type);
      throw;
    }
    append_block(out, key, c, type);
  }
  return answer;
}

}  // namespace quorvane

// The floor of a multi-attribute query: the id sets it intersects, already
// materialised as compressed bitmaps, intersected and iterated with nothing
// else in the loop. The Python harness exports the sets; this program times
// the intersections in three orders and prints one `key value` line each.
//
// Input (native-endian uint32): the universe size N, then for each set its
// count followed by its ids. The first set is the range's, the others the
// equality sets in query order.
//
// Usage: floor FILE [MIN_SECONDS]
#include <roaring/roaring.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <vector>

namespace {

struct Sets {
  std::uint32_t universe_size = 0;
  std::vector<roaring_bitmap_t*> sets;  // range first, then equalities
};

bool read_u32(std::FILE* in, std::uint32_t& out) { return std::fread(&out, sizeof out, 1, in) == 1; }

bool load(const char* path, Sets& out) {
  std::FILE* in = std::fopen(path, "rb");
  if (!in) return false;
  bool ok = read_u32(in, out.universe_size);
  std::uint32_t count = 0;
  while (ok && read_u32(in, count)) {
    std::vector<std::uint32_t> ids(count);
    if (count && std::fread(ids.data(), sizeof(std::uint32_t), count, in) != count) {
      ok = false;
      break;
    }
    out.sets.push_back(roaring_bitmap_of_ptr(ids.size(), ids.data()));
  }
  std::fclose(in);
  return ok && !out.sets.empty();
}

bool add_id(uint32_t value, void* sum) {
  *static_cast<std::uint64_t*>(sum) += value;
  return true;
}

// acc = first ∩ rest..., then every id of the result is visited.
std::uint64_t intersect_and_iterate(const roaring_bitmap_t* first, const std::vector<const roaring_bitmap_t*>& rest,
                                    std::uint64_t& count) {
  roaring_bitmap_t* acc = roaring_bitmap_and(first, rest.front());
  for (std::size_t i = 1; i < rest.size(); ++i) roaring_bitmap_and_inplace(acc, rest[i]);
  std::uint64_t sum = 0;
  roaring_iterate(acc, add_id, &sum);
  count = roaring_bitmap_get_cardinality(acc);
  roaring_bitmap_free(acc);
  return sum;
}

// Median nanoseconds of one call, over calls repeated for at least
// `min_seconds` (and at least 15 of them).
double median_ns(const std::function<std::uint64_t()>& call, double min_seconds, std::uint64_t& sink) {
  using clock = std::chrono::steady_clock;
  std::vector<double> samples;
  const auto stop = clock::now() + std::chrono::duration<double>(min_seconds);
  while (samples.size() < 15 || clock::now() < stop) {
    const auto start = clock::now();
    sink += call();
    samples.push_back(std::chrono::duration<double, std::nano>(clock::now() - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [MIN_SECONDS]\n", argv[0]);
    return 2;
  }
  const double min_seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  Sets input;
  if (!load(argv[1], input)) {
    std::fprintf(stderr, "cannot read id sets from %s\n", argv[1]);
    return 1;
  }
  // The universe as an index holds it: every id added one by one, no runs.
  std::vector<std::uint32_t> all(input.universe_size);
  std::iota(all.begin(), all.end(), 0u);
  roaring_bitmap_t* universe = roaring_bitmap_of_ptr(all.size(), all.data());

  std::vector<const roaring_bitmap_t*> by_size(input.sets.begin(), input.sets.end());
  std::stable_sort(by_size.begin(), by_size.end(), [](const roaring_bitmap_t* a, const roaring_bitmap_t* b) {
    return roaring_bitmap_get_cardinality(a) < roaring_bitmap_get_cardinality(b);
  });
  std::vector<const roaring_bitmap_t*> smallest_rest(by_size.begin() + 1, by_size.end());
  std::vector<const roaring_bitmap_t*> query_order(input.sets.begin(), input.sets.end());
  std::vector<const roaring_bitmap_t*> largest_first(by_size.rbegin(), by_size.rend());

  std::uint64_t sink = 0, count = 0, count_query = 0, count_largest = 0;
  const double smallest_ns =
      median_ns([&] { return intersect_and_iterate(by_size.front(), smallest_rest, count); }, min_seconds, sink);
  const double query_ns =
      median_ns([&] { return intersect_and_iterate(universe, query_order, count_query); }, min_seconds, sink);
  const double largest_ns =
      median_ns([&] { return intersect_and_iterate(universe, largest_first, count_largest); }, min_seconds, sink);
  if (count != count_query || count != count_largest) {
    std::fprintf(stderr, "orders disagree: %llu, %llu, %llu ids\n", static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(count_query), static_cast<unsigned long long>(count_largest));
    return 1;
  }

  std::printf("universe %u\n", input.universe_size);
  for (std::size_t i = 0; i < input.sets.size(); ++i)
    std::printf("set%zu %llu\n", i, static_cast<unsigned long long>(roaring_bitmap_get_cardinality(input.sets[i])));
  std::printf("result %llu\n", static_cast<unsigned long long>(count));
  std::printf("smallest_first_ns %.1f\n", smallest_ns);
  std::printf("universe_query_order_ns %.1f\n", query_ns);
  std::printf("universe_largest_first_ns %.1f\n", largest_ns);
  std::fprintf(stderr, "checksum %llu\n", static_cast<unsigned long long>(sink));

  roaring_bitmap_free(universe);
  for (roaring_bitmap_t* set : input.sets) roaring_bitmap_free(set);
  return 0;
}

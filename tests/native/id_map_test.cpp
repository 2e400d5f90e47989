#include "structures/id_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace quorvane {
namespace {

constexpr std::uint32_t kPage = IdMap::kPageSize;

TEST(IdMapTest, UnsetKeysReadAsNoneAnywhere) {
  IdMap map;
  EXPECT_EQ(map.get(0), 0u);
  EXPECT_EQ(map.get(UINT32_MAX), 0u);
  map.set(5 * kPage + 3, 42);
  for (std::uint32_t key : {0u, 5 * kPage + 2, 5 * kPage + 4, 4 * kPage + 3, 6 * kPage + 3, UINT32_MAX})
    EXPECT_EQ(map.get(key), 0u) << key;
  EXPECT_EQ(map.get(5 * kPage + 3), 42u);
}

TEST(IdMapTest, GrowsBothWaysAndReplacesValues) {
  IdMap map;
  map.set(10 * kPage, 1);
  map.set(2 * kPage + 7, 2);  // below the first page: the directory moves
  map.set(40 * kPage + 1, 3);
  map.set(UINT32_MAX, 4);
  map.set(2 * kPage + 7, 5);
  EXPECT_EQ(map.get(10 * kPage), 1u);
  EXPECT_EQ(map.get(2 * kPage + 7), 5u);
  EXPECT_EQ(map.get(40 * kPage + 1), 3u);
  EXPECT_EQ(map.get(UINT32_MAX), 4u);
  EXPECT_EQ(map.page_count(), 4u);
}

TEST(IdMapTest, PagesGoWithTheirLastKeyAndTheMapEmpties) {
  IdMap map;
  map.set(3 * kPage + 1, 9);
  map.set(3 * kPage + 2, 9);
  map.set(8 * kPage, 9);
  map.set(12 * kPage, 9);
  map.erase(3 * kPage + 1);
  map.erase(3 * kPage + 1);  // erasing twice must not count the page down twice
  EXPECT_EQ(map.page_count(), 3u);
  EXPECT_EQ(map.get(3 * kPage + 2), 9u);
  map.erase(3 * kPage + 2);  // the first page goes: the directory starts later
  map.erase(12 * kPage);     // the last page goes
  EXPECT_EQ(map.page_count(), 1u);
  EXPECT_EQ(map.get(8 * kPage), 9u);
  map.set(3 * kPage + 2, 7);  // and can grow back below
  EXPECT_EQ(map.get(3 * kPage + 2), 7u);
  map.erase(3 * kPage + 2);
  map.erase(8 * kPage);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.page_count(), 0u);
  map.erase(8 * kPage);  // on an empty map
  map.set(1, 2);
  EXPECT_EQ(map.get(1), 2u);
}

TEST(IdMapTest, AgreesWithAnOrderedMapUnderRandomChanges) {
  std::mt19937 rng(7);
  IdMap map;
  std::map<std::uint32_t, std::uint32_t> model;
  // Keys clustered in a few runs, as object ids are, with a stray one now and then.
  auto key = [&] {
    const std::uint32_t base = (rng() % 3) * 50 * kPage + 1000;
    return rng() % 16 == 0 ? static_cast<std::uint32_t>(rng()) : base + rng() % (3 * kPage);
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t k = key();
    if (rng() % 3 == 0) {
      map.erase(k);
      model.erase(k);
    } else {
      const std::uint32_t v = 1 + rng() % 1000;
      map.set(k, v);
      model[k] = v;
    }
    if (step % 1000 == 0) {
      for (const auto& [mk, mv] : model) ASSERT_EQ(map.get(mk), mv) << mk;
    }
  }
  for (const auto& [mk, mv] : model) ASSERT_EQ(map.get(mk), mv) << mk;
  for (int probe = 0; probe < 2000; ++probe) {
    const std::uint32_t k = key();
    ASSERT_EQ(map.get(k), model.count(k) ? model[k] : 0u) << k;
  }
  while (!model.empty()) {
    map.erase(model.begin()->first);
    model.erase(model.begin());
  }
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace quorvane

#include "structures/dense_directory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace quorvane {
namespace {

// The directory beside the map that owns the pointers, as a table keeps
// them: every change goes to both, and while the directory is active it
// must answer every key (held or not) as the map does, within its bound.
struct Mirrored {
  std::map<std::uint32_t, int*> owner;
  DenseDirectory<int> directory;
  std::vector<int> values = std::vector<int>(1 << 16);

  void put(std::uint32_t key) {
    int* value = &values[key % values.size()];
    owner[key] = value;
    directory.put(key, value, owner.size(), [&](auto&& fn) {
      for (const auto& [k, v] : owner) fn(k, v);
    });
  }
  void erase(std::uint32_t key) {
    owner.erase(key);
    directory.erase(key);
  }
  // Checks every held key and the keys around each, and the window's size.
  void check(std::size_t peak) const {
    if (!directory.active()) {
      EXPECT_EQ(directory.window(), 0u);
      return;
    }
    EXPECT_LE(directory.window(), DenseDirectory<int>::kSpread * peak + DenseDirectory<int>::kSlack);
    for (const auto& [key, value] : owner) {
      ASSERT_EQ(directory.find(key), value) << "key " << key;
      for (std::uint32_t near : {key - 1, key + 1, key - 1000, key + 1000}) {
        auto it = owner.find(near);
        ASSERT_EQ(directory.find(near), it == owner.end() ? nullptr : it->second) << "key " << near;
      }
    }
  }
};

// Ways the keys arrive: one after another either way, from both ends of
// the 32-bit range, spread far apart, and spread first and filled in after.
struct Arrival {
  const char* name;
  std::vector<std::uint32_t> keys;
  bool active_at_end;
};

std::vector<std::uint32_t> run(std::uint32_t from, std::uint32_t n, std::int64_t step) {
  std::vector<std::uint32_t> keys;
  for (std::uint32_t i = 0; i < n; ++i) keys.push_back(static_cast<std::uint32_t>(from + step * i));
  return keys;
}

std::vector<Arrival> arrivals() {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> spread_then_filled = run(5000, 50, 100);
  for (std::uint32_t k : run(5000, 5000, 1)) spread_then_filled.push_back(k);
  return {
      {"ascending", run(70'000, 3000, 1), true},
      {"descending", run(70'000, 3000, -1), true},
      {"from zero down to nothing", run(2999, 3000, -1), true},
      {"up to the top", run(kTop - 2999, 3000, 1), true},
      {"spread far apart", run(0, 200, 1000), false},
      {"spread, then filled in", spread_then_filled, true},
  };
}

TEST(DenseDirectoryTest, AnswersAsTheOwnersMapWhileActiveAndStaysWithinItsBound) {
  for (const Arrival& arrival : arrivals()) {
    SCOPED_TRACE(arrival.name);
    Mirrored m;
    for (std::uint32_t key : arrival.keys) m.put(key);
    EXPECT_EQ(m.directory.active(), arrival.active_at_end);
    m.check(m.owner.size());
  }
}

// Random puts and erases over a dense run, with strays far off in every
// other round: whatever the directory decides about being active, it never
// answers wrongly.
TEST(DenseDirectoryTest, AgreesWithTheOwnersMapUnderRandomChanges) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    Mirrored m;
    std::size_t peak = 0;
    const std::uint32_t base = rng() % 1'000'000;
    for (int step = 0; step < 4000; ++step) {
      const unsigned roll = rng() % 100;
      std::uint32_t key;
      if (round % 2 == 1 && roll < 5)
        key = static_cast<std::uint32_t>(rng());  // a stray anywhere
      else
        key = base + static_cast<std::uint32_t>(rng() % 500);
      if (roll < 70 || m.owner.empty()) {
        m.put(key);
      } else {
        auto it = m.owner.lower_bound(key);
        if (it == m.owner.end()) it = m.owner.begin();
        m.erase(it->first);
      }
      peak = std::max(peak, m.owner.size());
      if (step % 97 == 0) m.check(peak);
    }
    m.check(peak);
    // Without strays the keys are dense enough for the directory to serve.
    if (round % 2 == 0) EXPECT_TRUE(m.directory.active());
  }
}

// Taking keys out keeps the window (its size is bounded by the most keys
// ever held); the directory emptied with its map starts afresh.
TEST(DenseDirectoryTest, ErasedKeysReadAsNullAndClearingStartsAfresh) {
  Mirrored m;
  for (std::uint32_t key : run(100, 500, 1)) m.put(key);
  ASSERT_TRUE(m.directory.active());
  for (std::uint32_t key : run(100, 499, 1)) m.erase(key);
  m.check(500);
  EXPECT_EQ(m.directory.find(100), nullptr);
  EXPECT_NE(m.directory.find(599), nullptr);

  // A key far outside the window is past the bound, even for the most
  // keys held.
  m.put(50'000'000);
  EXPECT_FALSE(m.directory.active());
  EXPECT_EQ(m.directory.window(), 0u);

  m.owner.clear();
  m.directory.clear();
  m.put(7);
  EXPECT_TRUE(m.directory.active());
  m.check(1);
}

}  // namespace
}  // namespace quorvane

// Python-free helpers: small strings, the poisoning lock, the id counter,
// work shared with a second core.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/beside.hpp"
#include "support/fixed_hash.hpp"
#include "support/id_counter.hpp"
#include "support/rw_lock.hpp"
#include "support/small_string.hpp"

namespace quorvane {
namespace {

TEST(SmallString, InlineUpTo23BytesSharedBeyond) {
  std::string exact(23, 'a');
  std::string longer(24, 'b');
  SmallString a(exact), b(longer);
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(a.view(), exact);
  EXPECT_EQ(b.view(), longer);

  SmallString copy = b;  // shares the buffer
  EXPECT_EQ(copy.view().data(), b.view().data());
  SmallString moved = std::move(copy);
  EXPECT_EQ(moved.view(), longer);
  EXPECT_TRUE(copy.empty());
  b = a;
  EXPECT_EQ(b.view(), exact);
  EXPECT_EQ(moved.view(), longer);  // the shared buffer outlives the reassigned copy
}

TEST(SmallString, PrivateNamesAndEquality) {
  EXPECT_TRUE(SmallString("_x").is_private());
  EXPECT_FALSE(SmallString("x_").is_private());
  EXPECT_FALSE(SmallString("").is_private());
  EXPECT_EQ(SmallString("abc"), SmallString("abc"));
  EXPECT_NE(NameHash{}(SmallString("a")), NameHash{}(SmallString(std::string_view("a\0", 2))));
  EXPECT_EQ(NameHash{}(SmallString(std::string(40, 'q'))), NameHash{}(std::string_view(std::string(40, 'q'))));
}

TEST(FixedHash, IsTheMultiplyRotateStep) {
  EXPECT_EQ(mix_word(1), std::rotl(0xf1357aea2e62a9c5ULL, 26));
  EXPECT_EQ(WordHash{}(0), 0u);
}

// Every byte of a name reaches its hash, the last few included (read with
// overlapping loads): names of every length to 24 that differ in one byte,
// or only in length, all hash apart.
TEST(FixedHash, EveryByteAndTheLengthCount) {
  std::vector<std::uint64_t> hashes;
  for (std::size_t length = 0; length <= 24; ++length) {
    const std::string base(length, 'a');
    hashes.push_back(hash_bytes(base));
    for (std::size_t at = 0; at < length; ++at) {
      for (char changed : {'b', '\0'}) {
        std::string name = base;
        name[at] = changed;
        hashes.push_back(hash_bytes(name));
      }
    }
  }
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

TEST(PoisonRwLock, SharedAndExclusive) {
  PoisonRwLock lock;
  ASSERT_TRUE(lock.try_lock_shared());
  ASSERT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}

TEST(PoisonRwLock, WriterUnwindingPoisonsAndLaterUsesFault) {
  PoisonRwLock lock;
  EXPECT_THROW(
      {
        lock.lock();
        WriteGuard guard(lock);
        throw std::runtime_error("fault while writing");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(t_index_locks_held, 0);
  lock.lock_shared();
  EXPECT_THROW(ReadGuard guard(lock), Fault);
  lock.lock();
  EXPECT_THROW(WriteGuard guard(lock), Fault);
  EXPECT_EQ(t_index_locks_held, 0);
  EXPECT_TRUE(lock.try_lock());  // the guards released what they refused
}

TEST(PoisonRwLock, ReaderFaultDoesNotPoison) {
  PoisonRwLock lock;
  EXPECT_THROW(
      {
        lock.lock_shared();
        ReadGuard guard(lock);
        throw std::runtime_error("fault while reading");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.is_poisoned());
}

// A thread the interpreter ends at exit is unwound by pthread_exit: its
// guards must let the locks go, and a forced unwind is no failed change.
TEST(PoisonRwLock, ThreadEndedByForcedUnwindReleasesWithoutPoisoning) {
  PoisonRwLock written, read;
  std::thread ended([&] {
    written.lock();
    WriteGuard write_guard(written);
    read.lock_shared();
    ReadGuard read_guard(read);
    pthread_exit(nullptr);
  });
  ended.join();
  EXPECT_FALSE(written.is_poisoned());
  EXPECT_FALSE(read.is_poisoned());
  EXPECT_TRUE(written.try_lock());
  EXPECT_TRUE(read.try_lock());
}

TEST(PoisonRwLock, WritersExcludeEachOtherAndReaders) {
  PoisonRwLock lock;
  long counter = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.lock();
        long seen = counter;
        counter = seen + 1;
        lock.unlock();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.lock_shared();
        long a = counter;
        long b = counter;
        if (a != b) torn = true;
        lock.unlock_shared();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
  EXPECT_FALSE(torn);
}

TEST(IdCounter, RefusesToWrapPastThirtyTwoBits) {
  std::atomic<std::uint64_t> counter{kLastObjectId - 1};
  EXPECT_EQ(draw_id(counter), std::optional<std::uint32_t>(0xFFFFFFFEu));
  EXPECT_EQ(draw_id(counter), std::optional<std::uint32_t>(0xFFFFFFFFu));
  EXPECT_EQ(draw_id(counter), std::nullopt);
  EXPECT_EQ(draw_id(counter), std::nullopt);  // and stays refused: no id is ever reused
}

TEST(IdCounter, ConcurrentDrawsAreDistinct) {
  std::atomic<std::uint64_t> counter{1};
  std::vector<std::vector<std::uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) out.push_back(*draw_id(counter));
    });
  for (auto& t : threads) t.join();
  std::vector<std::uint32_t> all;
  for (auto& out : drawn) all.insert(all.end(), out.begin(), out.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 40000u);
}

// Chunks long enough that the helper thread starts while the caller still
// has some to take.
void spin_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(ShareChunks, EveryChunkRunsOnceAndAllHaveFinishedOnReturn) {
  for (const std::size_t chunks : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{300}}) {
    std::vector<std::atomic<int>> runs(chunks);
    std::atomic<int> running{0};
    share_chunks(chunks, [&](std::size_t c) {
      running.fetch_add(1);
      spin_for(std::chrono::microseconds(20));
      runs[c].fetch_add(1);
      running.fetch_sub(1);
    });
    EXPECT_EQ(running.load(), 0) << chunks;
    for (std::size_t c = 0; c < chunks; ++c) EXPECT_EQ(runs[c].load(), 1) << c << " of " << chunks;
  }
}

TEST(ShareChunks, AFailingChunkIsRethrownOnceNothingRuns) {
  // Failing chunks early and late, so that each thread meets one in some run.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{3}, std::size_t{150}, std::size_t{299}}) {
    std::atomic<int> running{0};
    std::atomic<int> ran{0};
    try {
      share_chunks(300, [&](std::size_t c) {
        running.fetch_add(1);
        spin_for(std::chrono::microseconds(20));
        ran.fetch_add(1);
        running.fetch_sub(1);
        if (c == failing) throw std::runtime_error("chunk " + std::to_string(c));
      });
      ADD_FAILURE() << "no exception for chunk " << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "chunk " + std::to_string(failing));
    }
    EXPECT_EQ(running.load(), 0) << failing;
    // Chunks taken while the exception was on its way finish; the rest are
    // skipped.
    if (failing < 200) {
      EXPECT_LT(ran.load(), 250) << failing;
    }
  }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// The locks of one family are taken in ascending rank, each once; other
// families and unranked locks are not constrained.
TEST(LockOrder, OneFamilysLocksAreTakenInRankOrderAndOnce) {
  ASSERT_TRUE(kChecks) << "the native tests build the checked structures";
  PoisonRwLock map, members, items, other_map;
  map.set_rank(7, 0);
  members.set_rank(7, 1);
  items.set_rank(7, 2);
  other_map.set_rank(8, 0);
  {
    map.lock_shared();
    ReadGuard a(map);
    members.lock_shared();
    ReadGuard b(members);
    other_map.lock_shared();
    ReadGuard c(other_map);  // another index: no constraint
    items.lock();
    WriteGuard d(items);
  }
  {
    items.lock_shared();
    ReadGuard a(items);
    map.lock_shared();
    EXPECT_THROW(ReadGuard b(map), Fault);  // the map after the item table
    members.lock();
    EXPECT_THROW(WriteGuard c(members), Fault);
    EXPECT_FALSE(members.is_poisoned());  // refused before anything changed
    items.lock_shared();
    EXPECT_THROW(ReadGuard d(items), Fault);  // the same lock twice
  }
  // Every refused guard let its lock go.
  EXPECT_TRUE(map.try_lock());
  map.unlock();
  EXPECT_TRUE(members.try_lock());
  members.unlock();
  EXPECT_TRUE(items.try_lock());
  items.unlock();
}

}  // namespace
}  // namespace quorvane

// Drawing object ids from a process-wide counter. Ids are 32 bits wide and
// index structures key everything by them, so an id must never be handed out
// twice: once the counter has passed 2^32 - 1, drawing fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace quorvane {

inline constexpr std::uint64_t kLastObjectId = 0xFFFFFFFFull;

inline std::optional<std::uint32_t> draw_id(std::atomic<std::uint64_t>& counter) noexcept {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current > kLastObjectId) return std::nullopt;
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return static_cast<std::uint32_t>(current);
}

}  // namespace quorvane

// How much memory a copy could ever have, to refuse one that cannot fit
// before reading a value of it (as list() refuses a range too long to hold).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace quorvane {

// The machine's memory, or the address-space limit when that is lower.
inline std::uint64_t memory_at_most() noexcept {
  std::uint64_t most = UINT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) most = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    most = std::min<std::uint64_t>(most, limit.rlim_cur);
  return most;
}

}  // namespace quorvane

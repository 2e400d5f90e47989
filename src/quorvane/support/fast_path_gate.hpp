// One process-wide word that a shortcut taken without any lock reads, in a
// single load, to learn whether it may go on: zero while no reason to step
// aside holds. Each reason is a bit or a count in this word, owned by the
// code that sets it and takes it back (the bit below here; the others where
// they are used), so that a shortcut on a hot path tests them all at once.
//
// Reasons are changed by atomic read-modify-writes only, since their owners
// run on different threads; a reason that never ends stays set.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvane {

inline std::atomic<std::uint32_t> g_fast_path_gate{0};

// Set once any lock has been poisoned (see PoisonRwLock::poison).
inline constexpr std::uint32_t kGatePoisonedLock = 1u << 31;

}  // namespace quorvane

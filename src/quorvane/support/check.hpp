// QUORVANE_CHECK(condition, message): an invariant the code relies on,
// tested in the builds that run the tests natively and under the sanitizers
// (QUORVANE_CHECKS is defined there) and compiled out of release builds. A
// failed check throws Fault, which the binding layer reports as the
// module's InternalFault: a broken invariant, never bad input.
#pragma once

#include "support/fault.hpp"

namespace quorvane {

[[noreturn]] inline void check_failed(const char* message, const char* file, int line) {
  throw Fault(std::string("broken invariant: ") + message + " (" + file + ":" + std::to_string(line) + ")");
}

#ifdef QUORVANE_CHECKS
inline constexpr bool kChecks = true;
#define QUORVANE_CHECK(condition, message)                                           \
  do {                                                                               \
    if (!(condition)) [[unlikely]] ::quorvane::check_failed(message, __FILE__, __LINE__); \
  } while (0)
#else
inline constexpr bool kChecks = false;
// Still parsed, never evaluated.
#define QUORVANE_CHECK(condition, message) \
  do {                                     \
    if (false) (void)(condition);          \
  } while (0)
#endif

}  // namespace quorvane

// Internal faults: a broken invariant inside the native core. The binding
// layer turns these into the module's InternalFault exception; nothing else
// catches them.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace quorvane {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message) : std::runtime_error(message) {}
  explicit Fault(const char* message) : std::runtime_error(message) {}
};

// Runs a change to a structure held under a write lock. Running out of
// memory half way leaves the structure in an unknown state, so it is a fault,
// which poisons the lock held.
template <class Fn>
decltype(auto) change_or_fault(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    throw Fault("out of memory while changing an index");
  }
}

}  // namespace quorvane

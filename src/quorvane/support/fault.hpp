// Internal faults: a broken invariant inside the native core. The binding
// layer turns these into the module's InternalFault exception; nothing else
// catches them.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvane {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message) : std::runtime_error(message) {}
  explicit Fault(const char* message) : std::runtime_error(message) {}
};

}  // namespace quorvane

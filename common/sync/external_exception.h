#pragma once
#include <stdexcept>

namespace quorvel::common {

// A wait on a system lock that did not succeed.
class EExternalException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvel::common

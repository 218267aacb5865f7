#pragma once
// What became of one outgoing message, told to whoever handed it over.
#include <functional>

namespace quorvel::common {

enum class SendOutcome {
  Sent,     // the broker confirmed it
  Spooled,  // the broker is down: it is kept in the spool file and goes when the broker is back
  Dropped,  // dropped past a bound (a critical line names it)
};

using SendOutcomeCallback = std::function<void(SendOutcome)>;

}  // namespace quorvel::common

#pragma once
// Local date parts of instants that come in a stream: the calendar work (localtime) is done once
// per second, since the local offset only ever changes on a whole second.
#include <cstdint>
#include <limits>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {

class LocalPartsCache {
 public:
  platform::DateParts operator()(platform::SystemTime instant);

 private:
  int64_t segundo_ = std::numeric_limits<int64_t>::min();
  platform::DateParts partes_{};
};

// The same with one cache per thread, for lines and messages stamped one after another: the
// calendar lookup (localtime takes a process-wide lock) is then made once per second per thread.
platform::DateParts LocalPartsOf(platform::SystemTime instant);

}  // namespace quorvel::common

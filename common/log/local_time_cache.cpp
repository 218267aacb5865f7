/*
 * Splits an instant into whole seconds and milliseconds, and looks up the calendar only when the
 * second differs from the cached one.
 */
#include "common/log/local_time_cache.h"

#include <chrono>

namespace quorvel::common {

platform::DateParts LocalPartsCache::operator()(platform::SystemTime instant) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(instant.time_since_epoch()).count();
  int64_t segundo = ms / 1000;
  // Division truncates toward zero, so instants before 1970 need a step down: -1 ms becomes second
  // -1 with 999 ms, never a negative remainder.
  if (ms % 1000 < 0) --segundo;
  if (segundo != segundo_) {
    partes_ = platform::LocalParts(platform::SystemTime(duration_cast<platform::SystemTime::duration>(
        seconds(segundo))));
    segundo_ = segundo;
  }
  platform::DateParts partes = partes_;
  partes.millisecond = static_cast<int>(ms - segundo * 1000);
  return partes;
}

platform::DateParts LocalPartsOf(platform::SystemTime instant) {
  thread_local LocalPartsCache cache;
  return cache(instant);
}

}  // namespace quorvel::common

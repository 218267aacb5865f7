/*
 * Draws uniform integers from one 64-bit Mersenne Twister shared by all callers of Random. A
 * function-local static builds it on first use, even from another file's static initialiser.
 */
#include "common/config/program_random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace quorvel::common {
namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine{static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count())};
};

// Seeded while the program starts, before main.
Generator& TheGenerator() {
  static Generator generator;
  return generator;
}
[[maybe_unused]] const bool g_seeded = (TheGenerator(), true);

}  // namespace

int Random(int range) {
  if (range < 1) return 0;
  Generator& g = TheGenerator();
  // Each draw changes the engine's state, so callers take turns.
  std::lock_guard lock(g.mutex);
  return std::uniform_int_distribution<int>(0, range - 1)(g.engine);
}

}  // namespace quorvel::common

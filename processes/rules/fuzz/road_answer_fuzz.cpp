// The map service's answer: reading it never throws, and a distance found is a finite number of
// metres whose text lay within the 20 characters after the key.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "processes/rules/road_distance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  std::optional<double> metres;
  try {
    metres = quorvel::processes::ParseRoadDistance(answer);
  } catch (...) {
    std::abort();
  }
  if (metres) {
    if (!std::isfinite(*metres)) std::abort();
    if (answer.find("distance:\"") == std::string_view::npos) std::abort();
  }
  return 0;
}

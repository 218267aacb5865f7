/*
 * Turns a distance into a latitude by estimating an offset and then stepping single micro-degrees
 * until DistanceMetres itself agrees, so tests at a limit share the storage code's arithmetic.
 */
#include "history/tests/history_test_support.h"

#include <cmath>

#include "history/storage/point_storage.h"

namespace quorvel::history::test {

int32_t LatitudeAtDistance(int32_t latitude, int32_t longitude, double metres) {
  int32_t offset = static_cast<int32_t>(metres * 9);  // about 0.11 m per micro-degree
  while (DistanceMetres(latitude, longitude, latitude + offset, longitude) > metres) --offset;
  while (DistanceMetres(latitude, longitude, latitude + offset + 1, longitude) <= metres) ++offset;
  return latitude + offset;
}

}  // namespace quorvel::history::test

#pragma once
// The program's single pseudo-random generator, seeded once from the clock at start.

namespace quorvel::common {

// A number drawn uniformly from 0 to range - 1 (0 when range < 1). Safe from any thread.
int Random(int range);

}  // namespace quorvel::common

#pragma once
// Whether a device's history batch follows the last one stored for it, by packet number.
#include <cstdint>

#include "history/storage/history_vehicle.h"

namespace quorvel::history {

// A batch with points, tested against the stored packet number. `version` 0: 8-bit numbers
// (127 wraps to 1, 255 to 0); 1: 16-bit numbers (65535 wraps to 0); any other is refused. A
// complete download is always accepted; a negative stored number never is.
bool PacketFollows(int32_t stored, int32_t received, int32_t version, bool complete_download);

// A batch without points: -1 is always accepted; else the 8-bit wraps, or received = stored + 1
// when a number is known.
bool EmptyPacketFollows(int32_t stored, int32_t received);

}  // namespace quorvel::history

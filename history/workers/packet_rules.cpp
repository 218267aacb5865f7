/*
 * Decides by packet number alone whether a batch continues the stored sequence, treating a
 * counter's wrap as a normal step.
 */
#include "history/workers/packet_rules.h"

namespace quorvel::history {

bool PacketFollows(int32_t stored, int32_t received, int32_t version, bool complete_download) {
  if (complete_download) return true;
  if (stored < 0) return false;
  switch (version) {
    case 1:
      return (stored == 65535 && received == 0) || received == stored + 1;
    case 0:
      return (stored == 127 && received == 1) || (stored == 255 && received == 0) ||
             received == stored + 1;
    default:
      return false;
  }
}

// The kNoPacket test keeps a number one above that marker from passing as a successor.
bool EmptyPacketFollows(int32_t stored, int32_t received) {
  if (received == -1) return true;
  return (stored == 127 && received == 1) || (stored == 255 && received == 0) ||
         (stored != kNoPacket && received - stored == 1);
}

}  // namespace quorvel::history

#include "devicedb/processors/statistics_rules.h"

namespace quorvel::devicedb {

bool StatisticsPacketAccepted(const StatisticsPacket& packet, const StatisticsStored& stored,
                              bool replicated) {
  if (replicated) return true;
  if (stored.versao_fw > "h77") {
    if (packet.tipo_baixa || packet.first_id == stored.id_pacote + 1) return true;
    const int32_t last = packet.first_versao == 5 ? 65535 : 255;
    return packet.first_id == 1 && stored.id_pacote == last;
  }
  // Older firmware: the first record must follow the last stored one by its interval.
  if (packet.first_intervalo == 0 || packet.tipo_baixa || stored.data_hora.Value() == 0)
    return true;
  const platform::DateParts now = packet.first_gmt.ToParts();
  const platform::DateParts before = stored.data_hora.ToParts();
  if (now.year != before.year) return false;
  if (now.month != before.month) return true;
  if (now.day != before.day && now.day != before.day + 1) return false;
  int sum = before.hour + packet.first_intervalo;
  if (sum == 24) sum = 0;
  return now.hour == sum;
}

}  // namespace quorvel::devicedb

#include "devicedb/processors/statistics_rules.h"

#include <cmath>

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

namespace quorvel::devicedb {

int32_t StatisticsNumberToKeep(int32_t stored, bool tipo_baixa, int32_t last_id,
                               int32_t last_versao) {
  if (tipo_baixa && last_versao != 5) return 0;
  if (stored == 255 && last_versao != 5) return 1;
  if (stored == 65535 && last_versao == 5) return 1;
  return last_id;
}

RecordTime CompareRecordTime(platform::TDateTime record, platform::TDateTime stored) {
  // To the millisecond first, so that a time read back from the database (kept to a tenth of a
  // millisecond) falls in the same second as the value it was written from.
  const auto second = [](platform::TDateTime t) {
    const auto ms = static_cast<int64_t>(std::llround(t.Value() * 86400000.0));
    return ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  };
  const int64_t a = second(record), b = second(stored);
  if (a < b) return RecordTime::Earlier;
  if (a == b) return RecordTime::Equal;
  return RecordTime::Later;
}

bool EqualTimeRecordKept(bool partial, const std::string& previous_partial) {
  return partial && previous_partial == "F";
}

StatisticsOdometer StatisticsOdometerOf(int64_t metres, int64_t previous_km,
                                        int64_t previous_sobra) {
  StatisticsOdometer result;
  const int64_t previous = previous_km * 1000 + previous_sobra;
  result.hodometro = metres / 1000;
  result.sobra = metres % 1000;
  result.difference = metres - previous;
  result.backwards = metres < previous;
  result.parcial = result.difference / 1000;
  result.parcial_sobra = result.difference % 1000;
  return result;
}

}  // namespace quorvel::devicedb

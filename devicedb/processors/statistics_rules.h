#pragma once
// The packet check of the telemetry statistics: units with firmware above "h77" number their
// packets; older ones are checked by the time of the first record against the last stored one.
#include <cstdint>
#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

struct StatisticsPacket {
  bool tipo_baixa = false;        // answers a download
  int32_t first_id = 0;           // IDPacote of the first record
  int32_t first_versao = 0;       // record format of the first record (5: 16-bit numbers)
  int32_t first_intervalo = 0;    // hours the first record covers
  platform::TDateTime first_gmt;  // DataHoraGMT of the first record
};

struct StatisticsStored {
  std::string versao_fw;          // the unit's firmware as cached
  int32_t id_pacote = -1;         // the last stored number (-1: none)
  platform::TDateTime data_hora;  // the last stored record's GMT time (0: none)
};

bool StatisticsPacketAccepted(const StatisticsPacket& packet, const StatisticsStored& stored,
                              bool replicated);

}  // namespace quorvel::devicedb

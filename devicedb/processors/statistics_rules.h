#pragma once
// The packet check of the telemetry statistics: units with firmware above "h77" number their
// packets; older ones are checked by the time of the first record against the last stored one.
#include <cstddef>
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

namespace quorvel::devicedb {

// The packet number kept for the device after the records of a packet were stored: `stored` is
// the number before the packet, `last_id` and `last_versao` those of the last record stored.
int32_t StatisticsNumberToKeep(int32_t stored, bool tipo_baixa, int32_t last_id,
                               int32_t last_versao);

// Where a record's time lies against the last stored time, both cut to the whole second.
enum class RecordTime { Earlier, Equal, Later };
RecordTime CompareRecordTime(platform::TDateTime record, platform::TDateTime stored);

// A record at the same second as the last stored one is kept only when it is a partial record
// following a complete one.
bool EqualTimeRecordKept(bool partial, const std::string& previous_partial);

// The odometer columns of a record against the previous stored odometer; the parts truncate
// toward zero, so they are both negative after the odometer went backwards.
struct StatisticsOdometer {
  int64_t hodometro = 0;
  int64_t sobra = 0;
  int64_t parcial = 0;
  int64_t parcial_sobra = 0;
  bool backwards = false;
  int64_t difference = 0;  // metres against the previous value
};
StatisticsOdometer StatisticsOdometerOf(int64_t metres, int64_t previous_km,
                                        int64_t previous_sobra);

// Long downloads are committed every 500 records: after the record of index 500, 1000, ...
inline bool RetainingCommitAfter(std::size_t index) { return index >= 1 && index % 500 == 0; }

}  // namespace quorvel::devicedb

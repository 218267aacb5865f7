#pragma once
// The one tracking device of pellith's stop and outage tests, and its batches as corvane sends
// them: every batch holds kPointsPerBatch points, each later than those of the batch before.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "history/tests/batch_body.h"
#include "platform/clock/date_time.h"
#include "testing/db/test_database.h"

namespace quorvel::history::test {

inline constexpr int kPointsPerBatch = 30;
// The distributor's line for a batch of the device it took.
inline constexpr const char* kBatchTaken = "[STOP1] THistoricoRastreamento";

// Device 101 (serial "STOP1") of vehicle 1, its last point `stored`, packet 10.
inline void AddDevice(testing::TestDatabase& database, platform::TDateTime stored) {
  const auto p = stored.ToParts();
  for (const std::string& sql : {
           std::string("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')"),
           std::string("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                       "RASTREADOR) VALUES (5, '00', 1, 'T')"),
           std::string("INSERT INTO VEICULOS (CODIGO, PLACA) VALUES (1, 'P1')"),
           std::string("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                       "VALUES (101, 'STOP1', 5)"),
           std::string("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                       "CODIGODISPOSITIVO) VALUES (1, 1, 101)"),
           fmt::format("INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, "
                       "ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO) VALUES (101, 10, "
                       "'{:04}-{:02}-{:02} {:02}:{:02}:{:02}')",
                       p.year, p.month, p.day, p.hour, p.minute, p.second),
       })
    database.Execute(sql);
}

// Batch `k` (from 0) of STOP1: packet 11 + k, points 1..30 minutes after the previous batch's.
inline std::string Batch(int k, platform::TDateTime stored) {
  std::vector<int> minutes;
  for (int i = 1; i <= kPointsPerBatch; ++i) minutes.push_back(k * kPointsPerBatch + i);
  return BatchBody("STOP1", 11 + k, stored, minutes);
}

}  // namespace quorvel::history::test

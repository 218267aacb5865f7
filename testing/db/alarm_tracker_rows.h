#pragma once
// The rows corvane needs to store the alarm packets of testing/peers/alarm_packet.h: tracker S1
// (technology "10", device type "00") of vehicle 1, its last alarm packet 0.
#include "testing/db/test_database.h"

namespace quorvel::testing {

inline void AddAlarmTracker(TestDatabase& database) {
  for (const char* sql : {
           "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
           "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
           "VALUES (1, '00', 1, 'T')",
           "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
           "VALUES (1, 1, '$51')",
           "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
           "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
           "HODOMETROCALIBRADO) VALUES (1, 'S1', 1, 'T')",
           "INSERT INTO DISPOSITIVOS_INFO_ALARMES (CODIGODISPOSITIVO, ULTIMO_PACOTE_ALARME) "
           "VALUES (1, 0)",
           "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG) VALUES (1, 1)",
           "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
           "(1, 1, 1)",
       })
    database.Execute(sql);
}

}  // namespace quorvel::testing

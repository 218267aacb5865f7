#pragma once
// What the alarm road's end-to-end tests share: a database where tracker S1 of vehicle 1
// ("QVE2E01", company 1) raises device event 5, which the vehicle's operation turns into the
// operator alarm 700 ("Botão de pânico"); the device server's packet of such events; a reader of
// one value; and corvane or mistrel started in a folder of their own on a test broker.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/peers/alarm_packet.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"

namespace quorvel::processes::test {

// `count` panic events of S1 numbered from `first`, one second apart from 2026-12-17 12:00 GMT.
inline std::string PanicPacket(int first, int count) {
  return testing::AlarmPacket(first, count, first - 1, 0);
}

class AlarmRoadFixture : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (HasDatabase()) AddRoadRows(Db());
  }

  // The rows above, in `database`.
  static void AddRoadRows(testing::TestDatabase& database) {
    for (const char* sql : {
             // What corvane needs to store the device's alarms.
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
             "INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')",
             "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, PLACA, CODIGOEMPRESA, IDENTIFICADOR) "
             "VALUES (1, 1, 'QVE2E01', 1, 'V1')",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
             "(1, 1, 1)",
             // One operation whose alarm profile raises device event 5 for the operator.
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Op 1', 1)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)",
             "INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, 'Perfil', 11)",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) VALUES (40, 1, 1, 11, 5, 1)",
             "INSERT INTO RASTREAMENTO_PERIODICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
             "DATAHORA, LATITUDE, LONGITUDE) VALUES (50, 1, 1, '2026-12-17 09:00:00', -23550520, "
             "-46633309)",
             "INSERT INTO VEICULOSDISPOSITIVOS_PERIODICO VALUES (1, 50)",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
             "CODIGOTIPODISPOSITIVO) VALUES (60, '05', 'Pânico', 1)",
             "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES "
             "(11, 60)",
             "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, "
             "DESCRICAO_USUARIO) VALUES (700, 5, 60, 1, 'Botão de pânico')",
         })
      database.Execute(sql);
  }

  static std::string Text(const std::string& sql) { return Db().Text(sql); }

  // `binary` as `program` in `folder`, on `broker` as `identity`; `more_settings` is appended to
  // its settings file.
  static std::unique_ptr<testing::ProgramProcess> Start(const testing::PrivateBroker& broker,
                                                        const testing::TempFolder& folder,
                                                        const char* binary,
                                                        const std::string& program,
                                                        const std::string& identity,
                                                        const std::string& more_settings = "") {
    auto process = std::make_unique<testing::ProgramProcess>(folder.path(), binary, program);
    process->WriteFile(program + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n{}",
                                   broker.host(), broker.port(), identity, more_settings));
    process->WriteFile(program + ".con", Db().ConnectionText() + "\n");
    EXPECT_TRUE(process->Run());
    return process;
  }
};

}  // namespace quorvel::processes::test

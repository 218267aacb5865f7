// The command builder's statements on Firebird: definitions and their parameters in a fixed
// order, the calibration look-up, pending-command targets, the configuration-group statements,
// and whole commands built from stored definitions.
#include "devicedb/commands/firebird_command_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/commands/command_builder.h"
#include "devicedb/tests/command_test_support.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;
using test::Request;
using test::TComandoDispositivo;

// Runs FirebirdCommandData against a real Firebird database, first statement by statement and then
// underneath a CommandBuilder. The rows are inserted once for the suite, and each test gets a
// fresh transaction and data object on the fixture's connection. Tests that call the data object
// directly start and commit the transaction themselves, while the builder does so on its own. The
// expected texts for calibration and configuration groups follow the same rules as with an
// in-memory source, so a difference here points at a statement or at the stored rows.
class CommandDataDbTest : public testing::ProgramDatabaseTest {
 protected:
  CommandDataDbTest() : ProgramDatabaseTest("qv_command_data") {}

  // Many rows are inserted out of order on purpose of the checks: definition 20 before 10, speed
  // band 33 before 31, odometer row 2 before 1, and the parameter at position 2 before the one at
  // position 1. A statement that relied on insertion order would therefore fail. There are also an
  // inactive definition and a deleted parameter that must not be returned.
  static void SetUpTestSuite() {
    ProgramDatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    ExecuteEach(
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10');"
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (2, '13');"
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T');"
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (2, '10', 1, 'F');"
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (3, '00', 2, 'T');"
        // Two download definitions for type "00" of technology "10": the lower code is taken.
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, TIMEOUT_RECONEXAO, "
        "RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (20, 'Segunda', '251', '00:20', 'BAL', 1);"
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, TIMEOUT_RECONEXAO, "
        "RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (10, 'Primeira', '250', NULL, 'BAL', 1);"
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, RESPOSTACOMANDO, "
        "CODIGOTIPODISPOSITIVO, INATIVO) VALUES (5, 'Inativa', '249', 'BAL', 1, 'T');"
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, RESPOSTACOMANDO, "
        "CODIGOTIPODISPOSITIVO) VALUES (30, 'Outra tecnologia', '450', 'BAL', 3);"
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
        "VALUES (1, 10, 2, '01:50', 'F', NULL, 'S', NULL);"
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
        "VALUES (2, 10, 1, '01:01', 'T', 4, 'B', '9');"
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, TAMANHOBYTES, APAGADO) VALUES (3, 10, 3, 'x', 1, 'T');"
        // Calibration: definition of device-type code 1, two parameters.
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, RESPOSTACOMANDO, "
        "CODIGOTIPODISPOSITIVO) VALUES (40, 'Calibrar', '105', 'CAL', 1);"
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
        "VALUES (4, 40, 1, '01:01', 'T', 4, 'B', '');"
        // The configuration group, its items and bands; vehicle 70 with device A100.
        "INSERT INTO CG_GERAL (CODIGO) VALUES (3);"
        "INSERT INTO VEICULOS (CODIGO, PLACA, CODIGO_GRUPO_CG) VALUES (70, 'ABC1234', 3);"
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (7, 'A100', 1);"
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (9, 'T900', 2);"
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (1, 70, 7);"
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO, VALORFIXO, "
        "POSICAO, ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO) "
        "VALUES (51, 1, '$51', '100', 1, '01:01', 'T', 2, 'W');"
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO, VALORFIXO, "
        "POSICAO, ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO) "
        "VALUES (52, 1, '$20', 'x', 1, '01:01', 'T', 1, 'B');"
        "INSERT INTO VEICULOS_CG (CODIGO, CODIGO_VEICULO, CODIGO_CG_DISPOSITIVO, VALOR) "
        "VALUES (1, 70, 51, '512');"
        "INSERT INTO VEICULOS_HODOMETRO (CODIGO, CODIGOVEICULO, HODOMETRO, PULSOS_ACUMULADOS) "
        "VALUES (2, 70, 10, 200);"
        "INSERT INTO VEICULOS_HODOMETRO (CODIGO, CODIGOVEICULO, HODOMETRO, PULSOS_ACUMULADOS) "
        "VALUES (1, 70, 5, 100);"
        "INSERT INTO CG_GERAL_FAIXAVELOCIDADE (CODIGO, CODIGO_CG_GERAL, VALOR) VALUES (33, 3, 100);"
        "INSERT INTO CG_GERAL_FAIXAVELOCIDADE (CODIGO, CODIGO_CG_GERAL, VALOR) VALUES (31, 3, 60);"
        "INSERT INTO CG_GERAL_FAIXAVELOCIDADE (CODIGO, CODIGO_CG_GERAL, VALOR) VALUES (32, 3, 80);"
        "INSERT INTO CG_GERAL_FAIXAGIROMOTOR (CODIGO, CODIGO_CG_GERAL, VALOR) VALUES (41, 3, 1);"
        "INSERT INTO VEICULOS_FAIXAVELOCIDADE (CODIGO, CODIGOVEICULO, VALOR, CODIGO_FAIXA_GRUPO_CG) "
        "VALUES (1, 70, 85, 32);"
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, TIMEOUT_RECONEXAO, "
        "RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (50, 'Envio CG', '256', '00:05', 'AEV', 1);"
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
        "VALUES (5, 50, 1, '01:01', 'T', 1, 'B', '1');"
        // Alarm pattern: event 'E1' alarmed as 'E' and 'S', 'H1' as 'H'.
        "INSERT INTO EMPRESAS (CODIGO) VALUES (1);"
        "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (1, 1);"
        "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (1, 1);"
        "INSERT INTO ALARMES (CODIGO) VALUES (1);"
        "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOOPERACOES, CODIGOALARMES) VALUES (1, 70, 7, 1, 1);"
        "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO) "
        "VALUES (1, 'E1', 1);"
        "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO) "
        "VALUES (2, 'H1', 1);"
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, ATIVAR_STATUS) "
        "VALUES (1, 1, 1, 1, 'T');"
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME_RELATORIO) "
        "VALUES (2, 1, 2, 'H');"
        "SET GENERATOR GEN_COMANDOS_DISPOSITIVOS TO 700;");
  }

  // Statements separated by ";", each run on its own.
  static void ExecuteEach(const std::string& statements) {
    // Cuts at every semicolon, so no literal in the statements may contain one, and a last
    // statement without its semicolon would not be run.
    std::size_t start = 0;
    for (std::size_t end; (end = statements.find(';', start)) != std::string::npos; start = end + 1)
      Db().Execute(statements.substr(start, end - start));
  }

  // Without a database there is no connection to build on, so both pointers stay null.
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    if (!HasDatabase()) return;
    transaction_ = common::CriarConexao("Comandos", connection_.get());
    data_ = std::make_unique<FirebirdCommandData>(connection_.get(), *transaction_);
  }
  // Taken down in reverse order: the data object refers to the transaction, and the transaction
  // was created from the fixture's connection.
  void TearDown() override {
    data_.reset();
    transaction_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Declared before data_, which refers to it, so that the implicit destruction order is right as
  // well.
  std::unique_ptr<fb::Transaction> transaction_;
  std::unique_ptr<FirebirdCommandData> data_;
};

TEST_F(CommandDataDbTest, DefinitionsAndParametersComeInAFixedOrder) {
  data_->StartTransaction();
  auto found = data_->FindDefinition({"BAL", "10", "00", {}});
  ASSERT_TRUE(found);
  // Three definitions match the filter. Code 5 is inactive, and of 20 and 10 the lower code wins.
  EXPECT_EQ(found->CODIGO, 10);
  EXPECT_EQ(found->IDENTIFICADOR, "250");
  // The stored time-out is NULL and comes back as empty rather than as a default. DefinitionTextA
  // is what turns it into "23:59" below.
  EXPECT_FALSE(found->TIMEOUT_RECONEXAO);
  // With the device type left open, technology "13" alone leads to definition 30.
  auto other = data_->FindDefinition({"BAL", "13", {}, {}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->CODIGO, 30);
  EXPECT_FALSE(data_->FindDefinition({"BAL", "10", "10", {}}));
  EXPECT_FALSE(data_->FindDefinition({"BAL", "10", "00", "999"}));

  const auto parameters = data_->DefinitionParameters(10);
  // The order is by position, not by code: parameter 2 at position 1 comes first, then parameter
  // 1. The NULL size and NULL value of the latter become empty texts, and the deleted parameter is
  // not counted in TotalParametros.
  EXPECT_EQ(DefinitionTextA(found->TIMEOUT_RECONEXAO, parameters),
            "TimeOut=23:59\rTotalParametros=2\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=4\r"
            "TIPO_CAMPO=B\rVALOR=9\rESCALA=01:50\rARREDONDAMENTO=F\rTAMANHOBYTES=\rTIPO_CAMPO=S\r"
            "VALOR=");
  const int32_t code = data_->NextCommandCode();
  // The generator was set to 700 once for the whole suite and other tests draw from it too, so the
  // exact value depends on which tests ran before. Only the step between two draws is compared
  // exactly.
  EXPECT_GT(code, 700);
  EXPECT_EQ(data_->NextCommandCode(), code + 1);
  data_->Commit();
}

TEST_F(CommandDataDbTest, LookUpsOfCalibrationAndPendingCommands) {
  data_->StartTransaction();
  const auto device = data_->FindCalibrationDevice("A100");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->CODIGODISPOSITIVO, 7);
  EXPECT_EQ(device->CODIGOVEICULO, 70);
  // The vehicle's row says 512, while the item "$51" itself has 100.
  EXPECT_EQ(device->FATORK, std::optional<std::string>("512"));  // the vehicle's value first
  EXPECT_EQ(device->HODOMETRO, 10);                              // the newest row by code
  EXPECT_EQ(device->PULSOS_ACUMULADOS, std::optional<int64_t>(200));
  // "T900" exists as a device but is not linked to a vehicle in VEICULOS_DISPOSITIVOS.
  EXPECT_FALSE(data_->FindCalibrationDevice("T900"));
  ASSERT_TRUE(data_->CalibrationDefinition());

  const auto target = data_->FindPendingTarget("A100", "10", "250");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->CODIGODISPOSITIVO, 7);
  EXPECT_EQ(target->CODIGOCOMANDO, std::optional<int32_t>(10));
  // An unknown command still yields a target, with the device filled in and the command code
  // empty. A missing target therefore says something about the device, not about the command.
  EXPECT_EQ(data_->FindPendingTarget("A100", "10", "nenhum")->CODIGOCOMANDO, std::nullopt);
  EXPECT_FALSE(data_->FindPendingTarget("A100", "13", "250"));  // another technology
  EXPECT_FALSE(data_->FindPendingTarget("T900", "10", "250"));  // not a tracking device
  data_->Commit();
}

TEST_F(CommandDataDbTest, StoredDefinitionsBuildExactCommands) {
  testing::FakeClock clock;
  std::vector<TComandoDispositivo> sent;
  // Both logs go to the same logger because this test checks the commands and not what is logged.
  // No transaction is started beforehand, since Build opens and ends its own.
  CommandBuilder builder(*data_, log_, &log_, clock,
                         [&](const TComandoDispositivo& c) {
                           sent.push_back(c);
                           return true;
                         });
  auto calibration = Request("CAL");
  calibration.UltimoSerial = 1000;
  builder.Build(calibration);
  ASSERT_EQ(sent.size(), 1u);
  // (1000 - 200) * 256 / 512 is 400. Adding the odometer of 10 and multiplying by 1000 gives
  // 410000.
  EXPECT_EQ(sent[0].InformacaoAdicional,
            "Tamanho=1\rIDENTIFICACAO=$00\rTIPO_CAMPO=S\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=4\rVALORFIXO=410000\r");
  EXPECT_EQ(sent[0].IdentificadorComando, "105");

  auto ecg = Request("ECG");
  ecg.CRC = 4660;
  ecg.CodigoGrupoCRC = 3;
  builder.Build(ecg);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GT(sent[1].Codigo, 700);  // drawn from GEN_COMANDOS_DISPOSITIVOS
  // Two items, three speed bands, one engine band, the speed factor and the CRC make 8. "$20"
  // comes before "$51" although its row has the higher code and both have position 1. The
  // vehicle's own rows replace 100 by 512 at "$51" and 80 by 85 at "$F3". Event "E1" is marked
  // both "E" and "S" but is listed once, in the first alarm list, and "H1" forms the second.
  EXPECT_EQ(sent[1].InformacaoAdicional,
            "Tamanho=8\r"
            "IDENTIFICACAO=$20\rTIPO_CAMPO=B\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=1\rVALORFIXO=x\r"
            "IDENTIFICACAO=$51\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=2\rVALORFIXO=512\r"
            "IDENTIFICACAO=$F2\rTIPO_CAMPO=B\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=1\rVALORFIXO=60\r"
            "IDENTIFICACAO=$F3\rTIPO_CAMPO=B\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=1\rVALORFIXO=85\r"
            "IDENTIFICACAO=$F4\rTIPO_CAMPO=B\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=1\rVALORFIXO=100\r"
            "IDENTIFICACAO=$F8\rTIPO_CAMPO=B\rESCALA=01:50\rARREDONDAMENTO=T\rTAMANHOBYTES=1\rVALORFIXO=1\r"
            "IDENTIFICACAO=$53\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=2\rVALORFIXO=1800\r"
            "IDENTIFICACAO=$FE\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES=2\rVALORFIXO=4660\r"
            "TotalAlarmes=1\rEVENTO=E1\rTotalAlarmes=1\rEVENTO=H1\r");
  // TempoTimeout is 00:00 even though the definition stores a time-out of 00:05.
  EXPECT_EQ(sent[1].Parametros,
            "TempoTimeout=00:00\rTotalParametros=1\rESCALA=01:01\rARREDONDAMENTO=T\r"
            "TAMANHOBYTES=1\rTIPO_CAMPO=B\rVALOR=1\r");
  // Both builds must have closed their transaction, because the next step starts one on the same
  // object.
  EXPECT_FALSE(data_->InTransaction());

  // Once "DBClient" has stored it, a new request finds it even after the builder is gone.
  Db().Execute(
      "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, DATAHORA_PEDIDO, "
      "IDENTIFICADOR_DISPOSITIVO, IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_COMANDO) "
      "VALUES (1, 7, 'P', CURRENT_TIMESTAMP, '00', '10', '256')");
  // Started after the insert, so the stored row is already there when this transaction begins.
  data_->StartTransaction();
  EXPECT_TRUE(data_->RecentConfigurationCommand(7, "00"));
  // Device 8 has no stored command, which shows that the look-up is limited to the device asked
  // for.
  EXPECT_FALSE(data_->RecentConfigurationCommand(8, "00"));
  data_->Commit();
}

}  // namespace
}  // namespace quorvel::devicedb

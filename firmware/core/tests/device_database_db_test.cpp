// The updater's named statements on a fresh database: the device lists of the window and the
// scheduler's questions.
#include <gtest/gtest.h>

#include <memory>

#include "common/log/quorvel_logger.h"
#include "firmware/core/device_database.h"
#include "testing/db/test_database.h"

namespace quorvel::firmware {
namespace {

// The rows are inserted once for the whole suite, while each test opens its own FirmwareDatabase
// on them. The tests only read, so they may run in any order; a test that wrote would change what
// the others find.
class FirmwareDatabaseDbTest : public testing::DatabaseTest {
 protected:
  static void SetUpTestSuite() {
    // The base class goes first because it prepares the database that HasDatabase and Db refer to;
    // without one there is nothing to fill.
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    // The lists depend on how these rows are linked. Unit 1 belongs to company 2 through batch 7.
    // Units 1 and 2 reach operation 10 through GRUPOSCONTROLE_VEICULOS, which names row 100 of
    // OPERACOES_TECNOLOGIA. Keyboards 50 and 51 hang on unit 1 through CODIGOAVLS. Serial numbers,
    // nicknames and descriptions are inserted out of alphabetical order, so that a list returned
    // in insertion order fails.
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (2, '20')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTECNOLOGIA, RASTREADOR) VALUES (1, '00', 'AVL', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTECNOLOGIA, RASTREADOR) VALUES (2, '10', 'Teclado', 1, 'F')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO, CODIGOTECNOLOGIA, RASTREADOR) VALUES (3, '00', 'Outro', 2, 'T')",
             "INSERT INTO EMPRESAS (CODIGO, APELIDO) VALUES (1, 'Zeta')",
             "INSERT INTO EMPRESAS (CODIGO, APELIDO) VALUES (2, 'Alfa')",
             "INSERT INTO EMPRESAS (CODIGO, APELIDO, APAGADO) VALUES (3, 'Apagada', 'T')",
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (10, 'Norte', 1)",
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (11, 'Leste', 1)",
             "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (12, 'Sul', 2)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (100, 10)",
             "INSERT INTO LOTES (CODIGO, CODIGOEMPRESA) VALUES (7, 2)",
             // Units: connected with ignition off, connected with it on, not connected (its
             // ignition reads 'I'), erased, of another technology, not installed, a keyboard.
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, STATUS_IGNICAO, VERSAO_FW, VERSAO_FW_KEY, CODIGOLOTE) VALUES (1, 'AVL003', 1, 'T', 'D', '3.1', 'K1', 7)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, STATUS_IGNICAO) VALUES (2, 'AVL001', 1, 'T', 'L')",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, CONECTADO, STATUS_IGNICAO) VALUES (3, 'AVL002', 1, 'F', 'D')",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, APAGADO) VALUES (4, 'AVL004', 1, 'T')",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (5, 'AVL005', 3)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (6, 'AVL006', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (50, 'KB050', 2)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (51, 'KB051', 2)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (1, 900, 1)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (2, 901, 2)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (3, 902, 3)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (4, 903, 4)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (5, 904, 5)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, REMOVIDO) VALUES (6, 905, 6, 'T')",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS) VALUES (7, 900, 50, 1)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOAVLS, REMOVIDO) VALUES (8, 900, 51, 1, 'T')",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (1, 901, 2, 100)",
             "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (2, 900, 1, 100)",
         })
      Db().Execute(sql);
  }

  // Connects with the settings of the suite's database but through a separate Database object,
  // which FirmwareDatabase then owns.
  void SetUp() override {
    DatabaseTest::SetUp();
    auto database = std::make_unique<platform::firebird::Database>(Db().Settings());
    database_ = std::make_unique<FirmwareDatabase>(std::move(database), log_);
  }

  // Keeps the order of the rows, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> Serials(const std::vector<UnitRow>& rows) {
    std::vector<std::string> serials;
    for (const auto& r : rows) serials.push_back(r.numero_serie);
    return serials;
  }

  // Declared before database_, which is given this logger, so that it is built first and destroyed
  // last.
  common::TQuorvelLogger log_;
  std::unique_ptr<FirmwareDatabase> database_;
};

TEST_F(FirmwareDatabaseDbTest, QuestionsReadTheConnectionAndTheIgnition) {
  struct Case {
    int code;
    bool connected, ignition_off;
  };
  // Unit 3 is stored with ignition 'D' like unit 1 but is not connected, so its ignition does not
  // count as off. Code 999 has no row and gets no to both questions.
  for (const Case c : {Case{1, true, true}, Case{2, true, false}, Case{3, false, false},
                       Case{999, false, false}}) {
    EXPECT_EQ(database_->Conectado(c.code), c.connected) << c.code;
    EXPECT_EQ(database_->IgnicaoDesligada(c.code), c.ignition_off) << c.code;
  }
}

TEST_F(FirmwareDatabaseDbTest, TrackingUnitListsOfAllACompanyAndAnOperation) {
  const auto all = database_->TodosDispositivos();
  // Left out are AVL004 (erased), AVL005 (another technology), AVL006 (removed from its vehicle)
  // and the keyboards, whose type is no tracker. Sorted by serial number, the entries are units 2,
  // 3 and 1, which the indexes below rely on.
  EXPECT_EQ(Serials(all), (std::vector<std::string>{"AVL001", "AVL002", "AVL003"}));
  EXPECT_EQ(all[0].status_ignicao, "L");
  EXPECT_EQ(all[1].conectado, "F");
  // The row stores 'D'; the statement replaces it for a unit that is not connected.
  EXPECT_EQ(all[1].status_ignicao, "I");  // not connected
  EXPECT_EQ(all[2].codigo, 1);
  EXPECT_EQ(all[2].versao_fw, "3.1");
  EXPECT_EQ(all[2].identificador, "00");
  EXPECT_EQ(all[2].versao_fw_key, "K1");

  // The company is that of the unit's batch. Company 1 has no batch, so its list is empty even
  // though its operation 10 has two units.
  EXPECT_EQ(Serials(database_->Dispositivos(2)), std::vector<std::string>{"AVL003"});
  EXPECT_TRUE(database_->Dispositivos(1).empty());
  EXPECT_EQ(Serials(database_->DispositivosOperacao(10)),
            (std::vector<std::string>{"AVL001", "AVL003"}));
  // Operation 12 exists but has no row in OPERACOES_TECNOLOGIA, so no unit can be linked to it.
  EXPECT_TRUE(database_->DispositivosOperacao(12).empty());

  // The argument is the code of the tracking unit, and the rows describe what is attached to it,
  // not the unit itself.
  const auto installed = database_->DispositivosInstaladosAVL(1);
  ASSERT_EQ(installed.size(), 1u);  // the removed keyboard is not listed
  EXPECT_EQ(installed[0].codigo_dispositivo, 50);
  EXPECT_EQ(installed[0].descricao, "Teclado");
  EXPECT_EQ(installed[0].identificador, "10");
  EXPECT_EQ(installed[0].numero_serie, "KB050");
}

TEST_F(FirmwareDatabaseDbTest, CompaniesByNicknameAndOperationsByDescription) {
  const auto companies = database_->Empresas();
  // Three companies were inserted; the one with APAGADO 'T' is missing. Alfa comes first although
  // its code is 2, so the order is by nickname and not by code.
  ASSERT_EQ(companies.size(), 2u);
  EXPECT_EQ(companies[0].nome, "Alfa");
  EXPECT_EQ(companies[1].codigo, 1);
  const auto operations = database_->Operacoes(1);
  ASSERT_EQ(operations.size(), 2u);
  // Leste has code 11 and Norte 10, so here too the text decides the order.
  EXPECT_EQ(operations[0].nome, "Leste");
  // No company chosen: the statement keeps company 1.
  EXPECT_EQ(database_->Operacoes(std::nullopt).size(), 2u);
  EXPECT_EQ(database_->Operacoes(2).size(), 1u);
}

// The two kinds of call fail differently: a question turns the failure into no, so a unit counts
// as not connected, while a list throws, so that an empty list is not mistaken for a missing
// database.
TEST_F(FirmwareDatabaseDbTest, WithoutTheDatabaseQuestionsAnswerNoAndListsRaise) {
  auto settings = Db().Settings();
  // The settings are a copy, so the suite's own connection keeps its name. The changed name points
  // to a database that does not exist, and building the FirmwareDatabase on it must still succeed:
  // the failure belongs to the calls.
  settings.database_name += ".ausente";
  FirmwareDatabase missing(std::make_unique<platform::firebird::Database>(settings), log_);
  EXPECT_FALSE(missing.Conectado(1));
  EXPECT_FALSE(missing.IgnicaoDesligada(1));
  EXPECT_ANY_THROW(missing.TodosDispositivos());
}

}  // namespace
}  // namespace quorvel::firmware

// The operation assignment of queued statistics rows on a fresh database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/operation_assignment.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using test::WaitFor;

// Tests fill the queue first and call Start() afterwards, so the worker's first pass finds a known
// set of rows. Expected results are OPERACOES_TECNOLOGIA codes, not operation codes: operation 1
// appears as 101, 2 as 102 and 3 as 103.
class OperationAssignmentDbTest : public test::ProcessorDbTest {
 protected:
  OperationAssignmentDbTest() : ProcessorDbTest("qv_operation_assignment") {}
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    // Company 5 works in real time with displacement operation 2; vehicle 1 in real time,
    // vehicle 2 not. Vehicle 1 carried out operation 1 from 08:00 to 10:00 and operation 3
    // from 12:00, last seen at 14:00.
    for (const char* sql : {
             "INSERT INTO EMPRESAS (CODIGO, UTILIZA_OPERACAO_TEMPOREAL, "
             "CODIGO_OPERACAO_DESLOCAMENTO) VALUES (5, 'T', 2)",
             "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (1, 5)",
             "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (2, 5)",
             "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (3, 5)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (101, 1)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (102, 2)",
             "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (103, 3)",
             "INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA, UTILIZA_OPERACAO_TEMPOREAL) VALUES "
             "(1, 5, 'T')",
             "INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA, UTILIZA_OPERACAO_TEMPOREAL) VALUES "
             "(2, 5, 'F')",
             "INSERT INTO VEICULOS_OPERACAO_REALIZADA (CODIGO_VEICULO, CODIGO_OPERACAO, "
             "DATA_HORA_INI, DATA_HORA_FIM) VALUES (1, 1, '2026-05-14 08:00', '2026-05-14 10:00')",
             "INSERT INTO VEICULOS_OPERACAO_REALIZADA (CODIGO_VEICULO, CODIGO_OPERACAO, "
             "DATA_HORA_INI, DATA_HORA_ULTIMA_ATUALIZACAO) VALUES (1, 3, '2026-05-14 12:00', "
             "'2026-05-14 14:00')",
             "INSERT INTO VEICULOS_OPERACAO_REALIZADA (CODIGO_VEICULO, CODIGO_OPERACAO, "
             "DATA_HORA_INI, DATA_HORA_FIM, APAGADO) VALUES (1, 1, '2026-05-14 14:00', "
             "'2026-05-14 20:00', 'T')",
         })
      Db().Execute(sql);
  }

  // The worker logs through a pointer to the fixture's log_ and holds its own database connection,
  // so it is released before the base class tears down what both depend on.
  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  void Start() {
    WorkerEnvironment environment = Environment();
    worker_ = TProcessar::Create<TProcessarEstatisticoOpTempoReal>(std::move(environment), 0);
  }
  // Queues one statistics row; returns its code.
  int Queue(int vehicle, const char* local, const char* gmt) {
    // Codes start at 1 in each test, because every test gets a new fixture object. The times are
    // pasted into the SQL as they are, so callers pass quoted literals or a bare NULL.
    const int code = ++next_code_;
    Db().Execute(
        fmt::format("INSERT INTO ESTATISTICOS_AVLS (CODIGO, CODIGOVEICULO, "
                    "CODIGODISPOSITIVO, DATAHORA, DATAHORA_GMT) VALUES ({}, {}, 1, {}, {})",
                    code, vehicle, local, gmt));
    // The statistics row is inserted first, so a queue row has something to refer to from the
    // moment it exists.
    Db().Execute(fmt::format(
        "INSERT INTO ESTAT_AVLS_OPTEMPOREAL (CODIGO_ESTATISTICOS_AVLS) VALUES ({})", code));
    return code;
  }

  int next_code_ = 0;
  std::shared_ptr<TProcessarEstatisticoOpTempoReal> worker_;
};

TEST_F(OperationAssignmentDbTest, EachQueuedRowGetsTheOperationOfItsTime) {
  struct Case {
    int vehicle;
    const char* local;
    const char* gmt;
    const char* operation;
  };
  // The fourth case also covers deleted operations: the seed has one from 14:00 to 20:00 with
  // APAGADO 'T', which would match 15:00 if it were not ignored. In the fifth the local 15:00
  // alone would give null, while 09:30 GMT falls into operation 1. The last repeats the time of
  // the first, so only the vehicle's setting can change the result.
  const Case cases[] = {
      {1, "'2026-05-14 09:00'", "NULL", "101"},                // inside operation 1
      {1, "'2026-05-14 11:00'", "NULL", "102"},                // between two: displacement
      {1, "'2026-05-14 13:00'", "NULL", "103"},                // running, last seen at 14:00
      {1, "'2026-05-14 15:00'", "NULL", "null"},               // after every operation
      {1, "'2026-05-14 15:00'", "'2026-05-14 09:30'", "101"},  // the GMT time counts
      {2, "'2026-05-14 09:00'", "NULL", "null"},               // vehicle not in real time
  };
  std::vector<int> codes;
  for (const Case& c : cases) codes.push_back(Queue(c.vehicle, c.local, c.gmt));
  Start();
  // Rows that get no operation leave the queue too. An empty queue therefore means that all six
  // were worked, including the two expected to stay null.
  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM ESTAT_AVLS_OPTEMPOREAL") == "0"; }));
  // codes and cases run in parallel, so index i names the same row in both. A missing operation is
  // read as the text 'null', which lets one string comparison cover both outcomes.
  for (std::size_t i = 0; i < codes.size(); ++i)
    EXPECT_EQ(Text(fmt::format("SELECT COALESCE(CAST(CODIGOOPERACAO AS VARCHAR(9)), 'null') FROM "
                               "ESTATISTICOS_AVLS WHERE CODIGO = {}",
                               codes[i])),
              cases[i].operation)
        << "case " << i;
}

// The block inserts its rows inside the server in one statement. Their codes, 100001 to 106000,
// lie far above those handed out by Queue(), so CODIGO > 100000 selects exactly them. All are at
// 09:00 for vehicle 1, inside operation 1, hence 101 for each.
TEST_F(OperationAssignmentDbTest, BusyQueueIsWorkedInBoundedCommittedPassesAndRunsAgain) {
  // 6000 rows: the first pass takes the 5000 lowest codes, commits every 500 rows and starts
  // the next pass by itself, which takes the remaining 1000.
  Db().Execute(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 100001; BEGIN WHILE (I <= 106000) DO BEGIN "
      "INSERT INTO ESTATISTICOS_AVLS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA) VALUES "
      "(:I, 1, 1, '2026-05-14 09:00'); INSERT INTO ESTAT_AVLS_OPTEMPOREAL (CODIGO, "
      "CODIGO_ESTATISTICOS_AVLS) VALUES (:I, :I); I = I + 1; END END");
  Start();
  // The test does not wake the worker, so a second pass has to come from the worker itself.
  ASSERT_TRUE(WaitFor([&] { return worker_->Passes() >= 2; }));
  // 5000 rows at 500 per commit make 10. This is a lower bound because the second pass may already
  // have committed as well.
  EXPECT_GE(worker_->Commits(), 10);
  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM ESTAT_AVLS_OPTEMPOREAL") == "0"; }));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM ESTATISTICOS_AVLS WHERE CODIGO > 100000 AND "
                 "CODIGOOPERACAO = 101"),
            "6000");
  // Exact only now that the queue is empty: 5000 / 500 + 1000 / 500 = 12. A pass that committed
  // without having rows to work would push the count above it.
  EXPECT_EQ(worker_->Commits(), 12);  // 10 in the first pass, 2 in the second
}

}  // namespace
}  // namespace quorvel::devicedb

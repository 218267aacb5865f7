// The sector thread's history cache against the real schema: the device's status time bounds a
// read, duplicates are dropped, a read at the row limit asks for more, a window is served with
// its start closed by a copied point, and the bridge feed follows the integration setting.
#include "processes/sectors/notificacao_integrador.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/transaction.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

constexpr double kDay = 46000;  // 2025-12-09
TDateTime At(int hour, int minute) { return TDateTime(kDay + (hour * 60 + minute) / 1440.0); }
std::string Sql(int hour, int minute) {
  return fmt::format("'2025-12-09 {:02}:{:02}:00'", hour, minute);
}

class IntegratorDbTest : public testing::ProgramDatabaseTest {
 protected:
  IntegratorDbTest() : ProgramDatabaseTest("qv_mistrel_history", "mistrel") {}
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    for (const char* table : {"RASTREAMENTO_HISTORICO", "TABELAS_REPOSITORIO",
                              "DISPOSITIVOS_INFO_MACROS", "DISPOSITIVOS_INFO_HISTORICOS"})
      Db().Execute(std::string("DELETE FROM ") + table);
    transaction_ = common::CriarConexao("Integrador", connection_.get());
    execution_.CodigoVeiculo = 5;
    execution_.CodigoDispositivo = 50;
    execution_.CodigoSetor = 9;
    execution_.DataExecucao = TDateTime(kDay);
    execution_.DataHoraSetorInicio = At(10, 0);
    execution_.DataHoraUltimoHistoricoConhecido = At(10, 0);
    execution_.DataHoraUltimoStatusValido = At(10, 0);
  }
  void TearDown() override {
    integrator_.reset();
    common::ReverterTransacao(transaction_.get());
    transaction_.reset();
    ProgramDatabaseTest::TearDown();
  }
  TNotificacaoIntegrador& Integrator(bool integracao = false) {
    if (!integrator_)
      integrator_ = std::make_unique<TNotificacaoIntegrador>(
          *transaction_, clock_, log_, integracao,
          [this](const ArrayOfVeiculoDobrel_tnw& a) { sent_.push_back(a[0].GetListaHistoricosBus().Count()); });
    return *integrator_;
  }
  // The device reported up to this time.
  void Status(int hour, int minute) {
    Db().Execute(fmt::format(
        "INSERT INTO TABELAS_REPOSITORIO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
        "DATAHORA_GMT) VALUES (1, 5, 50, {}, DATEADD(3 HOUR TO CAST({} AS TIMESTAMP)))",
        Sql(hour, minute), Sql(hour, minute)));
    Db().Execute(fmt::format(
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, DATAHORA_ULTIMO_PACOTE_TR) "
        "VALUES (50, DATEADD(3 HOUR TO CAST({} AS TIMESTAMP)))",
        Sql(hour, minute)));
  }
  void Point(int64_t code, int hour, int minute, int lng, bool gmt = true) {
    Db().Execute(fmt::format(
        "INSERT INTO RASTREAMENTO_HISTORICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
        "DATAHORA_GMT, LATITUDE, LONGITUDE) VALUES ({}, 5, 50, {}, {}, 0, {})",
        code, Sql(hour, minute),
        gmt ? fmt::format("DATEADD(3 HOUR TO CAST({} AS TIMESTAMP))", Sql(hour, minute))
            : std::string("NULL"),
        lng));
  }

  testing::FakeClock clock_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<TNotificacaoIntegrador> integrator_;
  TSetorRealizado execution_;
  std::vector<int> sent_;
};

TEST_F(IntegratorDbTest, NothingReportedSinceTheLastHistoryReadsNothing) {
  Point(1, 10, 5, 100);  // no status row: the device reported nothing after 10:00
  Integrator().AtualizarListaHistorico(execution_);
  EXPECT_EQ(Integrator().Entradas(), 1u);
  EXPECT_TRUE(Integrator().BuscarHistoricoVeiculo(execution_, At(10, 0), At(11, 0)).empty());
}

TEST_F(IntegratorDbTest, ReadsUpToTheStatusDroppingDuplicatesAndServesAWindow) {
  Status(10, 30);
  execution_.GetListaColeta().Add().DataInicio = At(10, 10);  // an open window from 10:10
  Point(1, 10, 5, 100, false);  // no GMT time: local plus three hours
  Point(2, 10, 12, 200);
  Point(3, 10, 12, 200);  // the same time and place: dropped
  Point(4, 10, 20, 300);
  Point(5, 10, 40, 400);  // after the status time: not read yet
  Integrator(true).AtualizarListaHistorico(execution_);
  EXPECT_EQ(execution_.DataHoraUltimoStatusValido, At(10, 30));
  EXPECT_EQ(execution_.DataHoraUltimoHistoricoConhecido, At(10, 20));
  EXPECT_EQ(sent_, std::vector<int>{3});
  EXPECT_FALSE(Integrator().RealizarNovaBaixa(execution_));

  const auto window = Integrator().BuscarHistoricoVeiculo(execution_, At(10, 10), At(10, 15));
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0].DataHora, At(10, 10));  // the point before, stamped at the start
  EXPECT_EQ(window[0].Longitude, 100);
  EXPECT_EQ(window[1].Longitude, 200);
  EXPECT_EQ(window[2].DataHora, At(10, 15));  // the last point, stamped at the end
  EXPECT_EQ(window[2].Longitude, 200);
}

TEST_F(IntegratorDbTest, AReadAtTheRowLimitAsksForMore) {
  Status(12, 0);
  execution_.GetListaColeta().Add().DataInicio = At(10, 0);
  Db().Execute(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 1600) DO BEGIN "
      "INSERT INTO RASTREAMENTO_HISTORICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
      "DATAHORA_GMT, LATITUDE, LONGITUDE) VALUES (:I, 5, 50, "
      "DATEADD(:I SECOND TO TIMESTAMP '2025-12-09 10:00:00'), "
      "DATEADD(:I SECOND TO TIMESTAMP '2025-12-09 13:00:00'), 0, :I); I = I + 1; END END");
  Integrator().AtualizarListaHistorico(execution_);
  EXPECT_TRUE(Integrator().RealizarNovaBaixa(execution_));
  EXPECT_EQ(execution_.DataHoraUltimoHistoricoConhecido.TotalMilliseconds(),
            (TDateTime(kDay + 10 / 24.0).TotalMilliseconds() + 1500 * 1000));
  // A frontier from the database is not looked for while rows are waiting.
  EXPECT_EQ(Integrator().UltimoHistoricoConhecidoBase(execution_),
            execution_.DataHoraUltimoHistoricoConhecido);
}

}  // namespace
}  // namespace quorvel::processes::sectors

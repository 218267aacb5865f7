// The main data module's polls against the real schema: collector events newer than the mark,
// read with every column the buffer holds, once each; and the two counts that wake the route
// thread.
#include <gtest/gtest.h>

#include <atomic>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/transaction.h"
#include "processes/frame/database_polls.h"
#include "testing/db/program_fixture.h"

namespace quorvel::processes {
namespace {

// Rows go in through Db() and are read back by the polls through transaction_, which the fixture
// opens on the connection its base class sets up. The collector test chains its calls: the
// high_water one poll returns is the mark of the next, which is how an event comes once. The route
// test passes the current time as an argument, so it decides by itself which activations are due,
// and it commits between calls.
class DatabasePollsDbTest : public testing::ProgramDatabaseTest {
 protected:
  DatabasePollsDbTest() : ProgramDatabaseTest("qv_mistrel_polls", "mistrel") {}
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    transaction_ = common::CriarConexao("ServidorProcessos_1", connection_.get());
  }
  void TearDown() override {
    // The transaction was made on connection_, so it is rolled back and destroyed before the base
    // class tears down.
    common::ReverterTransacao(transaction_.get());
    transaction_.reset();
    ProgramDatabaseTest::TearDown();
  }
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  // Every collector poll receives this flag; the collector test sets it at its end to see a read
  // cut short.
  std::atomic<bool> stop_{false};
};

TEST_F(DatabasePollsDbTest, CollectorEventsAfterTheMarkComeOnceWithEveryColumn) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  // Type 901 goes in before device 77, which refers to it. The event below names device 77 as its
  // mobile device, and the expected SerieMobile is that device's NUMERO_SERIE.
  Db().Execute(
      "UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, '901')");
  Db().Execute(
      "UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
      "VALUES (77, 'MOB-77', 901)");
  // Code 12 is inserted first and has the earliest insertion time of the three rows. Its TEMPOSLA,
  // 1900-01-29, lies 30 days after 1899-12-30, day zero of a TDateTime, hence the 30 expected
  // below.
  Db().Execute(
      "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
      "LATITUDE, LONGITUDE, CODIGOFUNCAO, CODIGOCAMPO, CODIGOVALORVALIDO, TEMPOSLA, MATRICULA, "
      "SETOR, "
      "CODIGOTR, VALOR, CODIGO_OS, TIPO_FUNCAO, CODIGO_DISPOSITIVO_MOBILE, DATAHORA_INSERCAO) "
      "VALUES "
      "(12, 100, 200, '2026-12-14 10:00:00', -23550000, -46630000, 5, 6, 7, "
      "'1900-01-29 00:00:00', 'MAT-1', 'SETOR-9', 8, 'valor livre', 'OS-3', 2, 77, "
      "'2026-12-14 10:00:05')");
  // Codes and insertion times run against each other: 10 has 10:00:07, 11 has 10:00:06 and 12 has
  // 10:00:05. The expected order 10, 11, 12 is therefore neither the order of insertion nor that
  // of rising time.
  Db().Execute(
      "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, DATAHORA_INSERCAO) "
      "VALUES (10, 101, '2026-12-14 10:00:07')");
  Db().Execute(
      "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, DATAHORA_INSERCAO) "
      "VALUES (11, 102, '2026-12-14 10:00:06')");

  CollectorPoll poll = LerEventosColetor(*transaction_, platform::TDateTime(), stop_);
  ASSERT_EQ(poll.events.GetCount(), 3);
  EXPECT_EQ(poll.events[0].Codigo, 10);
  EXPECT_EQ(poll.events[1].Codigo, 11);
  const auto& e = poll.events[2];
  EXPECT_EQ(e.Codigo, 12);
  EXPECT_EQ(e.CodigoVeiculo, 100);
  EXPECT_EQ(e.CodigoDispositivo, 200);
  EXPECT_EQ(e.Latitude, -23550000);
  EXPECT_EQ(e.Longitude, -46630000);
  EXPECT_EQ(e.DataHora, platform::TDateTime::FromParts({2026, 12, 14, 10, 0, 0, 0}));
  EXPECT_EQ(e.CodigoFuncao, 5);
  EXPECT_EQ(e.CodigoCampo, 6);
  EXPECT_EQ(e.CodigoValorValido, 7);
  // The device database server stores the entry's SLA minutes as the day count (30 minutes:
  // 1900-01-29); the poll hands them on as they are.
  EXPECT_NEAR(e.TempoSLA.Value(), 30, 1e-9);
  EXPECT_EQ(e.Matricula, "MAT-1");
  EXPECT_EQ(e.Setor, "SETOR-9");
  EXPECT_EQ(e.Valor, "valor livre");
  EXPECT_EQ(e.CodigoTR, 8);
  EXPECT_EQ(e.CodigoOS, "OS-3");
  EXPECT_EQ(e.TipoFuncao, 2);
  EXPECT_EQ(e.CodigoMobile, 77);
  EXPECT_EQ(e.SerieMobile, "MOB-77");
  // The mark is the latest insertion time read, here that of the first event. Taking the last
  // event's 10:00:05 instead would bring codes 10 and 11 back on the next poll.
  EXPECT_EQ(poll.high_water, platform::TDateTime::FromParts({2026, 12, 14, 10, 0, 7, 0}));

  // The comparison is strict: the row stamped exactly 10:00:07 does not come again.
  EXPECT_EQ(LerEventosColetor(*transaction_, poll.high_water, stop_).events.GetCount(), 0);
  Db().Execute(
      "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, DATAHORA_INSERCAO) "
      "VALUES (13, 103, '2026-12-14 10:00:08')");
  const CollectorPoll next = LerEventosColetor(*transaction_, poll.high_water, stop_);
  ASSERT_EQ(next.events.GetCount(), 1);
  EXPECT_EQ(next.events[0].Codigo, 13);

  // With the default mark all four rows would qualify, so the empty result comes from the flag.
  stop_ = true;
  EXPECT_EQ(LerEventosColetor(*transaction_, platform::TDateTime(), stop_).events.GetCount(), 0)
      << "a stop ends the read";
}

TEST_F(DatabasePollsDbTest, RouteWorkIsAPendingGeocodeOrAnActivationThatIsDue) {
  Db().Execute("DELETE FROM ROTAS_TEMP");
  Db().Execute("DELETE FROM SETORES_ROTAS");
  const platform::TDateTime now = platform::TDateTime::FromParts({2026, 12, 14, 12, 0, 0, 0});
  EXPECT_FALSE(RotasComTrabalho(*transaction_, now));
  Db().Execute("INSERT INTO ROTAS_TEMP (CODIGO, AGUARDANDO_PROCESSAMENTO) VALUES (1, 'F')");
  // Each of the three sector rows misses one condition: row 1 is due at 12:30, after the noon
  // passed in, row 2 is processed and row 3 is deleted.
  Db().Execute(
      "INSERT INTO SETORES_ROTAS (CODIGO, PROCESSADO, APAGADO, DATA_ATIVACAO) VALUES "
      "(1, 'F', 'F', '2026-12-14 12:30:00')");
  Db().Execute(
      "INSERT INTO SETORES_ROTAS (CODIGO, PROCESSADO, APAGADO, DATA_ATIVACAO) VALUES "
      "(2, 'T', 'F', '2026-12-14 11:00:00')");
  Db().Execute(
      "INSERT INTO SETORES_ROTAS (CODIGO, PROCESSADO, APAGADO, DATA_ATIVACAO) VALUES "
      "(3, 'F', 'T', '2026-12-14 11:00:00')");
  transaction_->Commit();
  EXPECT_FALSE(RotasComTrabalho(*transaction_, now)) << "later, processed or deleted rows";
  transaction_->Commit();
  // The time equals row 1's DATA_ATIVACAO, so an activation counts as due from that very second.
  EXPECT_TRUE(RotasComTrabalho(*transaction_,
                               platform::TDateTime::FromParts({2026, 12, 14, 12, 30, 0, 0})));
  transaction_->Commit();
  // Back at noon no activation is due, so the waiting ROTAS_TEMP row alone makes the answer true.
  Db().Execute("INSERT INTO ROTAS_TEMP (CODIGO, AGUARDANDO_PROCESSAMENTO) VALUES (2, 'T')");
  EXPECT_TRUE(RotasComTrabalho(*transaction_, now));
}

}  // namespace
}  // namespace quorvel::processes

// Start alarms waiting for their end event, against the real schema: pairing, replacement, what
// is not kept, the list rebuilt after a restart, the binding moved to a recreated alarm thread's
// transaction, and the daily clean-up.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/alarms/sync_events.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

using platform::TDateTime;
using platform::firebird::Transaction;

// Device type T1 (901) has start event S1 (911) whose end event is E2 (912); operation 3 knows
// the end event E2, operation 4 does not.
class SyncEventsDbTest : public testing::ProgramDatabaseTest {
 protected:
  SyncEventsDbTest() : ProgramDatabaseTest("qv_mistrel_sync", "mistrel") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // The waiting list belongs to the process, not to the fixture, so starts left by one test
    // would still be waiting in the next. It is cleared here and again in TearDown().
    ResetSyncEventsForTests();
    Db().Execute("DELETE FROM VEICULOS_ALARMES_CTRL_SINCR");
    Db().Execute("DELETE FROM VEICULOS_ALARMES");
    Db().Execute("UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, 'T1')");
    Db().Execute("UPDATE OR INSERT INTO ALARMES (CODIGO, DESCRICAO) VALUES (921, 'Porta')");
    // EVENTO_CONCATENADO is what makes S1 a start event: it names E2, the event that ends it.
    Db().Execute(
        "UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO, EVENTO_CONCATENADO) VALUES (911, 'S1', 'Porta aberta', 901, 'E2')");
    Db().Execute(
        "UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO) VALUES (912, 'E2', 'Porta fechada', 901)");
    // Links alarm 921 to start event 911. StoredStart() refers to this row by its code 931.
    Db().Execute(
        "UPDATE OR INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO) "
        "VALUES (931, 921, 911)");
    transaction_ = NewTransaction("ThrAlarmes_1");
    Bind(*transaction_);
  }

  void TearDown() override {
    // A test that fails between giving up one transaction and opening the next leaves this null.
    if (transaction_) {
      // Unbinding comes before the transaction is freed, because the binding holds a plain pointer
      // to it.
      UnbindSyncEvents(*transaction_);
      common::ReverterTransacao(transaction_.get());
    }
    transaction_.reset();
    ResetSyncEventsForTests();
    ProgramDatabaseTest::TearDown();
  }

  // The transaction is handed over already started, and the caller owns it. It must be gone before
  // the connection it was made from.
  std::unique_ptr<Transaction> NewTransaction(const std::string& name) {
    auto t = common::CriarConexao(name, connection_.get());
    t->Start();
    return t;
  }

  // The binding points at the fixture's log and clock and at the given transaction, which must
  // live until UnbindSyncEvents() is called for it.
  void Bind(Transaction& t) {
    SyncEventsBinding b;
    b.log = &log_;
    b.transaction = &t;
    b.clock = &clock_;
    b.tem_evento_fim = [](int operacao, const std::string& id) {
      // Operation 3 is the one that knows an end event, and E2 is that event. A start of operation
      // 4 therefore has no end to wait for.
      return operacao == 3 && id == "E2";
    };
    IniciarlizarControleEventoSincronizado(b);
  }

  // A start alarm stored as the alarm road stores it, with its synchroniser as it came.
  TAvisoNovosAlarmes StoredStart(int code, int sync, int operation = 3) {
    // The row is written through the fixture's own connection, not through the bound transaction.
    // The alarm must exist in the table, since the end is later stored in its row.
    Db().Execute(fmt::format(
        "INSERT INTO VEICULOS_ALARMES (CODIGO, CODIGOVEICULO, CODIGOALARMEEVENTO, "
        "CODIGO_OPERACAO, IDENTIFICADOR_DE, SINCRONIZADOR_EVENTO) VALUES ({}, 12, 931, {}, 'S1', {})",
        code, operation, sync));
    TAvisoNovosAlarmes a;
    a.CodigoAlarmeVeiculo = code;
    a.CodigoVeiculo = 12;
    a.TipoDispositivo = "T1";
    a.CodigoOperacao = operation;
    a.IdentificadorEvento = "S1";
    // With the default operation and synchroniser 7, the start's key is 12-T1-3-E2-7, the same as
    // that of End(7).
    a.IdentificadorEventoConcatenado = "E2";
    a.SincronizadorEvento = sync;
    return a;
  }

  // An end event of the same vehicle, device type and operation as StoredStart(), so the
  // synchroniser alone decides whether the two pair. CodigoAlarmeVeiculo is left unset because a
  // successful match fills it in.
  static TAvisoNovosAlarmes End(int sync) {
    TAvisoNovosAlarmes a;
    a.CodigoVeiculo = 12;
    a.TipoDispositivo = "T1";
    a.CodigoOperacao = 3;
    a.IdentificadorEvento = "E2";
    a.SincronizadorEvento = sync;
    a.Latitude = -23550000;
    a.Longitude = -46630000;
    // The three times differ, 10:05:00 local, 13:05:00 GMT and 10:04:59 original, so a value
    // stored in the wrong column would show in EndOf().
    a.DataHora = TDateTime::FromParts({2026, 12, 17, 10, 5, 0, 0});
    a.DataHoraGMT = TDateTime::FromParts({2026, 12, 17, 13, 5, 0, 0});
    a.DataHora_Original = TDateTime::FromParts({2026, 12, 17, 10, 4, 59, 0});
    a.Hodometro = 1500;
    a.HodometroSobra = 20;
    return a;
  }

  // CommitRetaining makes the changes visible to others and keeps the transaction open, so the
  // binding's pointer stays usable. Tests call this before ControlRows() or EndOf(), which read
  // through transactions of their own.
  void Commit() { transaction_->CommitRetaining(); }

  std::set<int> ControlRows() {
    auto t = NewTransaction("check");
    platform::firebird::DataSet ds(t->DefaultDatabase(), t.get(),
                                   "SELECT CODIGOALARME FROM VEICULOS_ALARMES_CTRL_SINCR");
    ds.Open();
    std::set<int> codes;
    for (; !ds.Eof(); ds.Next()) codes.insert(ds.FieldByName("CODIGOALARME").AsInteger());
    t->Rollback();
    return codes;
  }

  // The end columns of a stored alarm, "" when it is still open.
  std::string EndOf(int code) {
    auto t = NewTransaction("check");
    platform::firebird::DataSet ds(
        t->DefaultDatabase(), t.get(),
        "SELECT LATITUDE_FIM, LONGITUDE_FIM, DATAHORA_FIM, DATAHORA_FIM_GMT, "
        "DATAHORA_ORIGINAL_FIM, HODOMETRO_FIM, HODOMETRO_SOBRA_FIM FROM VEICULOS_ALARMES "
        "WHERE CODIGO = :CODIGO");
    ds.ParamByName("CODIGO").SetInteger(code);
    ds.Open();
    std::string out;
    // An alarm without an end time and a code that is not in the table both give an empty text.
    if (!ds.Eof() && !ds.FieldByName("DATAHORA_FIM").IsNull()) {
      // Just the time of day is compared; the date is not part of the text.
      auto dt = [&](const char* f) {
        auto p = ds.FieldByName(f).AsDateTime().ToParts();
        return fmt::format("{:02d}:{:02d}:{:02d}", p.hour, p.minute, p.second);
      };
      out = fmt::format("{} {} {} {} {} {} {}", ds.FieldByName("LATITUDE_FIM").AsInteger(),
                        ds.FieldByName("LONGITUDE_FIM").AsInteger(), dt("DATAHORA_FIM"),
                        dt("DATAHORA_FIM_GMT"), dt("DATAHORA_ORIGINAL_FIM"),
                        ds.FieldByName("HODOMETRO_FIM").AsInteger(),
                        ds.FieldByName("HODOMETRO_SOBRA_FIM").AsInteger());
    }
    t->Rollback();
    return out;
  }

  // 10:00 is past that day's 02:00, so the first clean-up is planned for the next day.
  testing::FakeClock clock_{TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 0}).ToSystemTimeFromLocal()};
  std::unique_ptr<Transaction> transaction_;
};

// The values of End() in the column order of EndOf(): position, the three times, then the odometer
// and its remainder.
constexpr const char* kClosedEnd = "-23550000 -46630000 10:05:00 13:05:00 10:04:59 1500 20";

TEST(SyncEventsKeyTest, KeyNamesTheEndEventOfAStartAndTheEventOfAnEnd) {
  TAvisoNovosAlarmes start;
  start.CodigoVeiculo = 12;
  start.TipoDispositivo = "T1";
  start.CodigoOperacao = 3;
  start.IdentificadorEvento = "S1";
  start.IdentificadorEventoConcatenado = "E2";
  start.SincronizadorEvento = 7;
  EXPECT_EQ(getIdentificador(start), "12-T1-3-E2-7");
  // An end names no further event, so its own event goes into the key. That is how the start S1
  // and the end E2 both come to 12-T1-3-E2-7.
  TAvisoNovosAlarmes end = start;
  end.IdentificadorEvento = "E2";
  end.IdentificadorEventoConcatenado = "";
  EXPECT_EQ(getIdentificador(end), "12-T1-3-E2-7");
  // Blanks count as no end event, and the key falls back to the start's own S1. With that empty
  // too, there is no key at all.
  start.IdentificadorEventoConcatenado = "   ";
  EXPECT_EQ(getIdentificador(start), "12-T1-3-S1-7");
  start.IdentificadorEvento = "";
  EXPECT_EQ(getIdentificador(start), "");
}

TEST_F(SyncEventsDbTest, AnEndWithTheSameSynchroniserClosesItsStartAndTakesItsCode) {
  AdicionarEventoListaEsperaConcatenado(StoredStart(501, 7), false);
  Commit();
  EXPECT_EQ(ControlRows(), std::set<int>{501});
  EXPECT_EQ(TotalEventosConcatenados(), 1);

  // Neither synchroniser 8 nor 0 matches the waiting 7, and a failed match leaves the start on the
  // list.
  TAvisoNovosAlarmes other = End(8);
  EXPECT_FALSE(VerificaEventoConcatenado(other));
  TAvisoNovosAlarmes none = End(0);
  EXPECT_FALSE(VerificaEventoConcatenado(none));
  EXPECT_EQ(TotalEventosConcatenados(), 1);

  TAvisoNovosAlarmes end = End(7);
  ASSERT_TRUE(VerificaEventoConcatenado(end));
  Commit();
  // The end takes over the code of the start it closed, so both refer to the same stored alarm.
  EXPECT_EQ(end.CodigoAlarmeVeiculo, 501);
  EXPECT_EQ(EndOf(501), kClosedEnd);
  EXPECT_EQ(TotalEventosConcatenados(), 0);
  EXPECT_TRUE(ControlRows().empty());

  // The first match removed the start from the list and from the control table, so the same end
  // sent twice changes nothing the second time.
  TAvisoNovosAlarmes again = End(7);
  EXPECT_FALSE(VerificaEventoConcatenado(again)) << "an end without a waiting start";
}

TEST_F(SyncEventsDbTest, StartsThatAreNotKeptAndANewerStartThatReplacesAnOlderOne) {
  // Three starts are refused, each for its own reason: operation 4 does not know E2, the next has
  // alarm code 0, and the last has a blank end event. None leaves a row in the control table.
  AdicionarEventoListaEsperaConcatenado(StoredStart(601, 7, 4), false);  // end unknown there
  TAvisoNovosAlarmes zero = StoredStart(602, 7);
  zero.CodigoAlarmeVeiculo = 0;
  AdicionarEventoListaEsperaConcatenado(zero, false);
  TAvisoNovosAlarmes plain = StoredStart(603, 7);
  plain.IdentificadorEventoConcatenado = "  ";
  AdicionarEventoListaEsperaConcatenado(plain, false);
  Commit();
  EXPECT_EQ(TotalEventosConcatenados(), 0);
  EXPECT_TRUE(ControlRows().empty());

  // Both starts have the key 12-T1-3-E2-7, and one key holds one start. The later 605 takes the
  // place of 604 in the list and in the control table.
  AdicionarEventoListaEsperaConcatenado(StoredStart(604, 7), false);
  AdicionarEventoListaEsperaConcatenado(StoredStart(605, 7), false);
  Commit();
  EXPECT_EQ(ControlRows(), std::set<int>{605});
  TAvisoNovosAlarmes end = End(7);
  ASSERT_TRUE(VerificaEventoConcatenado(end));
  Commit();
  EXPECT_EQ(end.CodigoAlarmeVeiculo, 605);
  EXPECT_EQ(EndOf(604), "") << "the replaced start stays open";
}

TEST_F(SyncEventsDbTest, ARestartRebuildsTheListAndAPendingEndStillClosesItsStart) {
  AdicionarEventoListaEsperaConcatenado(StoredStart(701, 7), false);
  // Stored with a negated synchroniser, to show that the rebuild passes it over: of 701 and 702,
  // just 701 returns to the list.
  AdicionarEventoListaEsperaConcatenado(StoredStart(702, -3), false);
  Commit();
  // The whole process goes: the list with it.
  UnbindSyncEvents(*transaction_);
  // A full commit ends this transaction, unlike Commit() above; what the rebuild reads must
  // already be stored.
  transaction_->Commit();
  ResetSyncEventsForTests();

  transaction_ = NewTransaction("ThrAlarmes_2");
  Bind(*transaction_);
  std::string step;
  // The list is filled from the database. The step text tells how far the work has come, and is
  // empty again after a complete run.
  MontarListaEspera(step);
  EXPECT_EQ(step, "");
  EXPECT_EQ(TotalEventosConcatenados(), 1) << "a negated synchroniser is not waited for";
  TAvisoNovosAlarmes end = End(7);
  ASSERT_TRUE(VerificaEventoConcatenado(end));
  Commit();
  EXPECT_EQ(end.CodigoAlarmeVeiculo, 701);
  EXPECT_EQ(EndOf(701), kClosedEnd);
}

// Unlike the restart above, the process goes on, so the list stays in memory and needs no rebuild.
TEST_F(SyncEventsDbTest, ARecreatedAlarmThreadKeepsThePairingOnItsOwnTransaction) {
  AdicionarEventoListaEsperaConcatenado(StoredStart(801, 7), false);
  Commit();
  // The old alarm thread ends and frees its transaction; a new one binds its own.
  UnbindSyncEvents(*transaction_);
  transaction_->Commit();
  transaction_.reset();
  // Between two bindings, database work is refused with an exception instead of being done through
  // the freed transaction.
  EXPECT_THROW(RemoverBDEventoSincronizado(801), std::logic_error) << "bound to nothing";

  transaction_ = NewTransaction("ThrAlarmes_2");
  Bind(*transaction_);
  // The start added under the old binding is still waiting, although MontarListaEspera() was not
  // called.
  EXPECT_EQ(TotalEventosConcatenados(), 1);
  TAvisoNovosAlarmes end = End(7);
  ASSERT_TRUE(VerificaEventoConcatenado(end));
  Commit();
  EXPECT_EQ(EndOf(801), kClosedEnd);
}

TEST_F(SyncEventsDbTest, TheDailyCleanUpDropsOldControlRowsAfterTwoOClock) {
  // Different synchronisers give different keys, so the two starts wait side by side and one can
  // expire without the other.
  AdicionarEventoListaEsperaConcatenado(StoredStart(901, 7), false);
  AdicionarEventoListaEsperaConcatenado(StoredStart(902, 8), false);
  Commit();
  // The insertion date is moved back 40 days by the server's date, which makes 901 old enough to
  // be dropped; 902 keeps its new date.
  Db().Execute(
      "UPDATE VEICULOS_ALARMES_CTRL_SINCR SET DATAHORA_INSERCAO = CURRENT_DATE - 40 "
      "WHERE CODIGOALARME = 901");
  EXPECT_EQ(ProximaLimpezaConcatenado(), TDateTime::FromParts({2026, 12, 18, 2, 0, 0, 0}));

  std::string step;
  VerificarLimpezaConcatenado(step);  // 10:00: not due
  EXPECT_EQ(ControlRows(), (std::set<int>{901, 902}));

  // One second past the planned 02:00:00, so the clean-up is due.
  clock_.SetNow(TDateTime::FromParts({2026, 12, 18, 2, 0, 1, 0}).ToSystemTimeFromLocal());
  VerificarLimpezaConcatenado(step);
  // The text still names the last step reached, here the one that moves the planned date on by a
  // day, from the 18th to the 19th.
  EXPECT_EQ(step, "Atualizar Data");
  EXPECT_EQ(ControlRows(), std::set<int>{902});
  // The start leaves the list in memory as well as the control table; otherwise End(7) below would
  // still find it.
  EXPECT_EQ(TotalEventosConcatenados(), 1);
  EXPECT_EQ(ProximaLimpezaConcatenado(), TDateTime::FromParts({2026, 12, 19, 2, 0, 0, 0}));
  TAvisoNovosAlarmes end = End(7);
  EXPECT_FALSE(VerificaEventoConcatenado(end)) << "a start cleaned up can no longer be closed";
}

}  // namespace
}  // namespace quorvel::processes

// The sector thread's executions against the real schema: the initial load in cycles, a macro
// that repeats a control, checkpoints burned from the vehicle's history with their
// non-conformity and progress report, and the counters a restart reloads.
#include "processes/sectors/sector_executions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes::sectors {
namespace {

// History served from a list; the status time the refresh reports is set by the test.
class ListHistory final : public HistorySource {
 public:
  // The refresh moves the execution's last valid status time forward and never back, so a test
  // that sets `status` to an earlier time than the execution already holds changes nothing.
  void AtualizarListaHistorico(TSetorRealizado& e) override {
    if (status.Value() > e.DataHoraUltimoStatusValido.Value()) e.DataHoraUltimoStatusValido = status;
  }
  // Both ends of the window are inclusive, and points come back in the order the test listed them.
  // There is no sorting here, so a test has to list its points in time order.
  std::vector<HistoryPoint> BuscarHistoricoVeiculo(TSetorRealizado&, TDateTime inicio,
                                                   TDateTime fim) override {
    std::vector<HistoryPoint> result;
    for (const HistoryPoint& p : points)
      if (p.DataHora >= inicio && p.DataHora <= fim) result.push_back(p);
    return result;
  }
  // Echoes the time the execution already holds, so this fake never contributes a later history
  // time of its own.
  TDateTime UltimoHistoricoConhecidoBase(TSetorRealizado& e) override {
    return e.DataHoraUltimoHistoricoConhecido;
  }
  bool RealizarNovaBaixa(const TSetorRealizado&) override { return false; }
  void RemoverSetorRealizado(const TSetorRealizado&) override {}
  void LimparHistoricos() override {}

  TDateTime status;
  std::vector<HistoryPoint> points;
};

// Day 46000 counted from 1899-12-30 is 2025-12-09, the date written literally in the SQL of
// Execution and Many. Change the three together, or the executions and the positions fall on
// different days.
constexpr double kDay = 46000;  // the day of every execution
// Turns a wall time into a fraction of a day: At(10, 5) is 605 minutes, so 46000 + 605 / 1440,
// about 46000.42.
TDateTime At(int hour, int minute) { return TDateTime(kDay + (hour * 60 + minute) / 1440.0); }

class SectorExecutionsDbTest : public testing::ProgramDatabaseTest {
 protected:
  SectorExecutionsDbTest() : ProgramDatabaseTest("qv_mistrel_sectors", "mistrel") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // Rows that carry another table's code go before the rows they name, such as SETORES_ROTAS
    // before SETORES; keep that order when adding a table. DISPOSITIVOS is not emptied, which is
    // why the helpers below write it with UPDATE OR INSERT.
    for (const char* table :
         {"SETORES_INCONFORM_PACMAN", "SETORES_INCONFORMIDADES", "SETORES_CUMPRIMENTO_PREVISAO",
          "SETORES_CUMPRIMENTO_PACMAN", "SETORES_CUMPRIMENTO", "SETORES_COLETA",
          "SETORES_REALIZADOS", "SETORES_ROTAS_PACMAN", "SETORES_ROTAS_TRECHOS", "SETORES_ROTAS",
          "SETORES", "VEICULOS_DISPOSITIVOS", "VEICULOS"})
      Db().Execute(std::string("DELETE FROM ") + table);
    // Vehicle and Many give their devices type 901, so this row has to exist before either runs.
    Db().Execute(
        "UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, '901')");
    transaction_ = common::CriarConexao("Setores", connection_.get());
    // Noon local time puts the clock two hours after the 10:00 start of the executions, on the
    // same day.
    clock_.SetNow(At(12, 0).ToSystemTimeFromLocal());
  }
  void TearDown() override {
    // The executions were built on the transaction, so they go first. The transaction is then
    // rolled back and destroyed before the base class tears down, because it was created on the
    // base's connection.
    executions_.reset();
    common::ReverterTransacao(transaction_.get());
    transaction_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Built on first use, so a test can insert its rows before CarregarStatus runs. After Restart
  // the next call builds a new object, and references taken from the old one are dead.
  SectorExecutions& Executions() {
    if (!executions_) {
      SectorOutputs outputs;
      // The callbacks record what the sector thread would send out: sector and percentage for a
      // progress report, the code for a checkpoint alarm. The name, the time and the point are
      // dropped.
      outputs.informa_cumprimento = [this](int32_t setor, const std::string&, double pct,
                                           TDateTime) { reports_.emplace_back(setor, pct); };
      outputs.alarme_pacman = [this](int32_t codigo, const TPontoPeriodico&) {
        alarms_.push_back(codigo);
        return true;
      };
      executions_ = std::make_unique<SectorExecutions>(*transaction_, history_, outputs,
                                                       SectorLogs{log_, log_}, clock_, 0);
      executions_->CarregarStatus();
    }
    return *executions_;
  }
  // Drops all state in memory but keeps the rows: the commit makes them permanent, so what the
  // next Executions() knows has to come from the database. The check avoids committing when no
  // transaction is open.
  void Restart() {
    executions_.reset();
    if (transaction_->InTransaction()) transaction_->Commit();
  }

  // Device, vehicle and the link between them share one code, so a test can name the vehicle by a
  // single number. The vehicle and link are plain inserts because SetUp emptied their tables.
  void Vehicle(int code) {
    Db().Execute(fmt::format(
        "UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
        "VALUES ({0}, 'S{0}', 901)",
        code));
    Db().Execute(fmt::format(
        "INSERT INTO VEICULOS (CODIGO, PLACA, IDENTIFICADOR) VALUES ({0}, 'P{0}', 'V{0}')",
        code));
    Db().Execute(fmt::format(
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
        "VALUES ({0}, {0}, {0})",
        code));
  }
  // A sector whose active route (same code) has checkpoints at these longitudes on the equator.
  void Sector(int code, const std::vector<int>& longitudes, bool verifica_inconformidade = false) {
    Db().Execute(fmt::format(
        "INSERT INTO SETORES (CODIGO, DESCRICAO, VERIFICA_PACMAN, VERIFICA_INCONFORMIDADE) "
        "VALUES ({0}, 'Setor {0}', 'T', '{1}')",
        code, verifica_inconformidade ? 'T' : 'F'));
    Db().Execute(fmt::format(
        "INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, ATIVO, PROCESSADO) "
        "VALUES ({0}, {0}, 'T', 'T')",
        code));
    // Sequences start at 1 and the checkpoint code is code * 100 + sequence, so the third
    // checkpoint of sector 4 is 403. A sector with 100 or more checkpoints would run into the
    // codes of the next one.
    int seq = 0;
    for (int lng : longitudes) {
      ++seq;
      const int checkpoint = code * 100 + seq;
      // The stretch and its checkpoint use the same code, and the stretch is written first because
      // the checkpoint row refers to it through CODIGOTRECHO.
      Db().Execute(fmt::format(
          "INSERT INTO SETORES_ROTAS_TRECHOS (CODIGO, CODIGOROTA, DISTANCIA) VALUES ({}, {}, 100)",
          checkpoint, code));
      Db().Execute(fmt::format(
          "INSERT INTO SETORES_ROTAS_PACMAN (CODIGO, CODIGOROTA, CODIGOTRECHO, SEQUENCIA, "
          "LATITUDE, LONGITUDE, RAIO, RUA) VALUES ({0}, {1}, {0}, {2}, 0, {3}, 10, 'Rua {2}')",
          checkpoint, code, seq, lng));
    }
  }
  // An execution of the vehicle on the sector from 10:00, with one open window from 10:00.
  void Execution(int code, int sector, int vehicle, const std::string& control) {
    // The compliance code is left unset, so a record is linked only once the execution is started.
    // Neither the execution nor its window gets an end time.
    Db().Execute(fmt::format(
        "INSERT INTO SETORES_REALIZADOS (CODIGO, CODIGOSETOR, CODIGOVEICULO, CONTROLE, "
        "DATA_EXECUCAO, DATAHORA_INICIO) VALUES ({}, {}, {}, '{}', '{}', '{}')",
        code, sector, vehicle, control, "2025-12-09", "2025-12-09 10:00:00"));
    Db().Execute(fmt::format(
        "INSERT INTO SETORES_COLETA (CODIGOSETORREALIZADO, DATAHORA_INICIO) VALUES ({}, '{}')",
        code, "2025-12-09 10:00:00"));
  }
  // Vehicles, sectors (one checkpoint each) and executions `first`..`last` in one statement;
  // every execution on sector `same_sector` when it is above 0.
  void Many(int first, int last, int same_sector) {
    // The loop runs inside the server, which spares a round trip per row. Sector, route and
    // checkpoint are upserts because with `same_sector` above 0 the loop writes those same rows on
    // each turn; vehicles and executions use I, which is new each time, so they are plain inserts.
    Db().Execute(fmt::format(
        "EXECUTE BLOCK AS DECLARE I INTEGER = {0}; DECLARE S INTEGER; BEGIN "
        "WHILE (I <= {1}) DO BEGIN "
        "S = IIF({2} > 0, {2}, I); "
        "UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
        "VALUES (:I, 'S' || :I, 901); "
        "INSERT INTO VEICULOS (CODIGO, PLACA, IDENTIFICADOR) VALUES (:I, 'P' || :I, 'V' || :I); "
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) "
        "VALUES (:I, :I, :I); "
        "UPDATE OR INSERT INTO SETORES (CODIGO, DESCRICAO, VERIFICA_PACMAN) "
        "VALUES (:S, 'Setor ' || :S, 'T'); "
        "UPDATE OR INSERT INTO SETORES_ROTAS (CODIGO, CODIGOSETOR, ATIVO, PROCESSADO) "
        "VALUES (:S, :S, 'T', 'T'); "
        "UPDATE OR INSERT INTO SETORES_ROTAS_PACMAN (CODIGO, CODIGOROTA, SEQUENCIA, LATITUDE, "
        "LONGITUDE, RAIO) VALUES (:S * 100 + 1, :S, 1, 0, 100, 10); "
        "INSERT INTO SETORES_REALIZADOS (CODIGO, CODIGOSETOR, CODIGOVEICULO, CONTROLE, "
        "DATA_EXECUCAO, DATAHORA_INICIO) VALUES (:I, :S, :I, 'C' || :I, '2025-12-09', "
        "'2025-12-09 10:00:00'); "
        "INSERT INTO SETORES_COLETA (CODIGOSETORREALIZADO, DATAHORA_INICIO) "
        "VALUES (:I, '2025-12-09 10:00:00'); "
        "I = I + 1; END END",
        first, last, same_sector));
  }
  // Reads through the executions' own transaction, so it also sees writes they have not committed.
  // A transaction started here stays open until Restart commits it or TearDown rolls it back. The
  // query must return a row, since the first column is read without a check.
  int64_t Count(const std::string& sql) {
    if (!transaction_->InTransaction()) transaction_->Start();
    platform::firebird::DataSet q(nullptr, transaction_.get(), sql);
    q.Open();
    const int64_t n = q.Fields(0).AsInt64();
    q.Close();
    return n;
  }

  // Members are destroyed in reverse order, so `executions_` goes before the transaction, history
  // and clock it was built with. Keep it declared after them.
  testing::FakeClock clock_;
  ListHistory history_;
  std::unique_ptr<platform::firebird::Transaction> transaction_;
  std::unique_ptr<SectorExecutions> executions_;
  std::vector<std::pair<int32_t, double>> reports_;
  std::vector<int32_t> alarms_;
};

TEST_F(SectorExecutionsDbTest, InitialLoadWorksInCyclesThatKeepASectorsDayTogether) {
  Many(1, 120, 0);
  // The cycle sizes add up to the 120 executions inserted, 51 + 51 + 18, and the next check finds
  // the same number in memory, so none is lost or loaded twice at a cycle boundary.
  EXPECT_EQ(Executions().Inicializar({}, {}), (std::vector<int>{51, 51, 18}));
  EXPECT_EQ(Executions().Executions().size(), 120u);
}

TEST_F(SectorExecutionsDbTest, OneSectorsDayIsNeverSplitAcrossCycles) {
  Many(1, 60, 1);
  // All 60 share sector 1 and one day, so the first cycle grows past the 51 seen with separate
  // sectors rather than cut the group. The load then makes one more cycle, which finds nothing.
  EXPECT_EQ(Executions().Inicializar({}, {}), (std::vector<int>{60, 0}));
  // The executions of one sector, route and day share one compliance record.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO"), 1);
  // Many gives a sector one checkpoint, so a single row shows it was copied once for the shared
  // record and not once per execution.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO_PACMAN"), 1);
}

// Executions of one sector, route and day share one compliance record (its checkpoints copied
// once); it stays open while another execution in memory uses it, closes with the last one, and
// a later execution reopens it, or, when the vehicle's operation asks for distinct visits, gets a
// record of its own.
TEST_F(SectorExecutionsDbTest, ComplianceRecordsAreSharedClosedAndReopenedOrNotReused) {
  // These rows link vehicle 1 to operation 1 through technology row 11, so VISITAS_DISTINTAS
  // applies to it; vehicle 2 gets no operation. SetUp does not empty these tables, so the upsert
  // also puts the flag back to 'F' after an earlier run left it at 'T'.
  Db().Execute("UPDATE OR INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')");
  Db().Execute("UPDATE OR INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA, "
               "VISITAS_DISTINTAS) VALUES (1, 'Op', 1, 'F')");
  Db().Execute("UPDATE OR INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)");
  Db().Execute("UPDATE OR INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, "
               "CODIGODISPOSITIVO, CODIGOOPERACOES) VALUES (1, 1, 1, 11)");
  Vehicle(1);
  Vehicle(2);
  Sector(5, {100, 200});
  Execution(51, 5, 1, "C51");
  Execution(52, 5, 2, "C52");
  Execution(53, 5, 1, "C53");
  Execution(54, 5, 1, "C54");
  // COALESCE turns a missing link into 0, so the ASSERT_GT below fails clearly when no record was
  // assigned.
  const auto record_of = [&](int execution) {
    return Count(fmt::format(
        "SELECT COALESCE(CODIGO_SETORES_CUMPRIMENTO, 0) FROM SETORES_REALIZADOS WHERE CODIGO = {}",
        execution));
  };
  const auto closed = [&](int64_t record) {
    return Count(fmt::format(
        "SELECT COUNT(*) FROM SETORES_CUMPRIMENTO WHERE ENCERRADO = 'T' AND CODIGO = {}", record));
  };
  // Removes an execution from memory only; its row stays. It returns right after the erase because
  // the iterator is no longer valid.
  const auto forget = [&](int execution) {
    auto& list = Executions().Executions();
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)->CodigoSetorRealizado == execution) {
        list.erase(it);
        return;
      }
  };
  Executions().LocalizarSetor(5, 1, At(10, 5), "C51", "M");
  Executions().LocalizarSetor(5, 2, At(10, 5), "C52", "M");
  const int64_t record = record_of(51);
  ASSERT_GT(record, 0);
  EXPECT_EQ(record_of(52), record);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO"), 1);
  // Two checkpoints for the one record; a copy per execution would give 4.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO_PACMAN"), 2);

  Executions().EncerraSetorCumprimento(static_cast<int32_t>(record), 51, true);
  EXPECT_EQ(closed(record), 0) << "execution 52 still works on it";
  // Execution 51 has to leave memory before the next close, or it would count as another user of
  // the record and keep it open.
  forget(51);
  Executions().EncerraSetorCumprimento(static_cast<int32_t>(record), 52, true);
  EXPECT_EQ(closed(record), 1);
  forget(52);

  Executions().LocalizarSetor(5, 1, At(10, 6), "C53", "M");
  EXPECT_EQ(record_of(53), record) << "reused";
  EXPECT_EQ(closed(record), 0) << "and reopened";
  // Closed again so that the last part starts from a closed record, the case where reuse and
  // distinct visits differ.
  Executions().EncerraSetorCumprimento(static_cast<int32_t>(record), 53, true);
  forget(53);

  // Changed while the executions object is alive: the next start has to follow the new flag
  // without a restart.
  Db().Execute("UPDATE OPERACOES SET VISITAS_DISTINTAS = 'T' WHERE CODIGO = 1");
  Executions().LocalizarSetor(5, 1, At(10, 7), "C54", "M");
  const int64_t own = record_of(54);
  EXPECT_GT(own, record) << "a closed record is not reused for a distinct visit";
  EXPECT_EQ(closed(record), 1);
  // The new record has its own copies of both checkpoints, so its progress is kept apart from the
  // earlier visit.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO_PACMAN WHERE CODIGOCUMPRIMENTO = " +
                  std::to_string(own)),
            2);
}

TEST_F(SectorExecutionsDbTest, ARepeatedControlMacroStartsNoSecondExecution) {
  Vehicle(7);
  Sector(3, {100, 200});
  Execution(30, 3, 7, "CTRL-30");
  Executions().LocalizarSetor(3, 7, At(10, 5), "CTRL-30", "M");
  Executions().LocalizarSetor(3, 7, At(10, 6), "CTRL-30", "M");
  ASSERT_EQ(Executions().Executions().size(), 1u);
  // Still the sector's two checkpoints: the repeated macro did not load them a second time, which
  // would give 4.
  EXPECT_EQ(Executions().Executions()[0]->TotalPacman, 2);
}

TEST_F(SectorExecutionsDbTest, BurnsStoreAnInversionAndARestartResumesAfterTheLastStoredBurn) {
  Vehicle(8);
  Sector(4, {200, 400, 600}, true);
  Execution(40, 4, 8, "CTRL-40");
  // The vehicle reaches the third checkpoint first, then turns back over the first two.
  history_.points = {{0, 500, At(10, 1), {}, 0}, {0, 700, At(10, 2), {}, 0}, {0, 0, At(10, 3), {}, 0}};
  // Later than the last point at 10:03, so the refresh reports a status time beyond the whole
  // history.
  history_.status = At(10, 4);
  // The position carries just the vehicle and a time, so the execution has to be found through the
  // vehicle and not by its control.
  TPontoPeriodico position;
  position.CodigoVeiculo = 8;
  position.DataHora = At(10, 4);
  Executions().ProcessarPeriodico(position);  // found in the database and started
  ASSERT_EQ(Executions().Executions().size(), 1u);
  Executions().ProcessarPeriodico(position);  // worked: the window's history is burned

  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_CUMPRIMENTO_PACMAN WHERE PROCESSADO = 'T'"), 3);
  // Code 403 is sector 4's third checkpoint, and order 1 shows it was burned first: this is the
  // inversion.
  EXPECT_EQ(Count("SELECT ORDEM_CUMPRIDO FROM SETORES_CUMPRIMENTO_PACMAN WHERE CODIGOPACMAN = 403"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM SETORES_INCONFORMIDADES WHERE NR_INCONFORMIDADES = 0"),
            1);
  EXPECT_EQ(alarms_.size(), 1u);
  ASSERT_FALSE(reports_.empty());
  // Three of three checkpoints give 100 percent. Only the latest report is checked, so the number
  // of earlier ones is free to change.
  EXPECT_DOUBLE_EQ(reports_.back().second, 100.0);
  EXPECT_EQ(Executions().Executions()[0]->ProximaSequencia, 3);

  Restart();
  // The same control as before the restart, so the stored execution is picked up again with its
  // counters taken from the database.
  Executions().LocalizarSetor(4, 8, At(10, 30), "CTRL-40", "M");
  ASSERT_EQ(Executions().Executions().size(), 1u);
  const TSetorRealizado& again = *Executions().Executions()[0];
  EXPECT_EQ(again.TotalCumprido, 3);
  // One past the three stored burns, so numbering goes on from 4 and does not repeat an order
  // already used.
  EXPECT_EQ(again.UltimaSequencia, 4);
  EXPECT_EQ(again.ProximaSequencia, 3);  // the checkpoint burned last is the route's second
}

}  // namespace
}  // namespace quorvel::processes::sectors

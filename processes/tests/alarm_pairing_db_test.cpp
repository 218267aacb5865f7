// Start and end events on the alarm thread's road against the real schema: an end event without
// its start is not stored; a start and its end give one closed alarm and stop the start's limit
// timer, also when the alarm thread was killed and made anew in between; a pass rolled back after
// an end closed its start leaves the start waiting for the end's next try.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/query.h"
#include "processes/alarms/alarm_storage.h"
#include "processes/alarms/alarm_timers.h"
#include "processes/alarms/processar_alarme.h"
#include "processes/alarms/sync_events.h"
#include "processes/tests/process_test_support.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

using platform::TDateTime;

constexpr int kStart = 931;  // configuration of the start event S1, whose end event is E2
constexpr int kEnd = 932;    // configuration of E2

// Every alarm is valid and goes to the operator; operation 3 knows the end event E2. A start
// starts a 30-minute limit timer ended by E2; an end stops it. Vehicle 666 makes the rules fail.
class PairingRules final : public RuleReloads, public AlarmValidation {
 public:
  explicit PairingRules(AlarmTimers& timers) : timers_(timers) {}
  bool DeveInicializar() override { return false; }
  void Inicializar() override {}
  void Reinicializar() override {}
  void RecarregarConfigAlarmesOperacao(int64_t) override {}
  void RecarregarCercasOperacao(int64_t) override {}
  void RecarregarCerca(int64_t) override {}
  void RecarregarSetor(int64_t) override {}
  void RecarregarMacroSetor(int64_t) override {}
  void RecarregarOperacoes() override {}
  AlarmCheck ValidarAlarme(int, int config, int veiculo, double latitude, double longitude,
                           TDateTime data_hora) override {
    if (veiculo == 666) throw std::runtime_error("rule failure");
    TVeiculoRegra state("CAM-12", "UNIT-12", "ABC1D23", veiculo, 20, 5, 3, 9, latitude, longitude,
                        data_hora, false, false);
    if (config == kStart) timers_.IniciarTimerVeiculo(1, 3, state, LimitConfig());
    if (config == kEnd) timers_.FinalizarTimerVeiculo(state, kEnd);
    return {true, true, 1, 0};
  }
  bool TemEventoFim(int operacao, const std::string& id_evento) override {
    return operacao == 3 && id_evento == "E2";
  }

 private:
  static TConfigAlarme LimitConfig() {
    ConfigRow row;
    row.Codigo = kStart;
    row.IdEvento = "S1";
    row.LimiteFixo = true;
    row.LimiteValor = 0.5 / 24;
    TEventoRelacao end;
    end.CodigoValor = kEnd;
    row.EventosRelacao.push_back(end);
    return TConfigAlarme(row);
  }
  AlarmTimers& timers_;
};

class AlarmPairingDbTest : public testing::ProgramDatabaseTest {
 protected:
  AlarmPairingDbTest() : ProgramDatabaseTest("qv_mistrel_alarm_pairing", "mistrel") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    ResetSyncEventsForTests();
    for (const char* table : {"VEICULOS_ALARMES_TEMP", "VEICULOS_ALARMES_TEMP_INF",
                              "VEICULOS_ALARMES", "VEICULOS_ALARMES_CTRL_SINCR"})
      Db().Execute(std::string("DELETE FROM ") + table);
    Db().Execute("UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, 'T1')");
    Db().Execute("UPDATE OR INSERT INTO ALARMES (CODIGO, DESCRICAO) VALUES (921, 'Porta')");
    Db().Execute(
        "UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO, EVENTO_CONCATENADO) VALUES (911, 'S1', 'Porta aberta', 901, 'E2')");
    Db().Execute(
        "UPDATE OR INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO) VALUES (912, 'E2', 'Porta fechada', 901)");
    Db().Execute(fmt::format("UPDATE OR INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, "
                             "CODIGOEVENTO) VALUES ({}, 921, 911)",
                             kStart));
    Db().Execute(fmt::format("UPDATE OR INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, "
                             "CODIGOEVENTO) VALUES ({}, 921, 912)",
                             kEnd));
    log_.SetDiretorio("Logs");
    log_.SetPrefixo("LogAlarmes_");
  }

  void TearDown() override {
    alarms_.reset();
    ResetSyncEventsForTests();
    ProgramDatabaseTest::TearDown();
  }

  // What the supervisor's factory makes: a new alarm thread with a store of its own connection.
  void MakeAlarmThread() {
    alarms_.reset();
    TProcessarAlarme::Wiring wiring;
    wiring.clock = &clock_;
    wiring.log = &log_;
    wiring.rules = [this] { return rules_; };
    wiring.store = [this] {
      AlarmStorageSettings settings;
      settings.clock = &clock_;
      settings.log = &log_;
      settings.database = connection_.get();
      settings.synchronised_events = true;
      settings.end_events = [this](int operation, const std::string& event) {
        return rules_->TemEventoFim(operation, event);
      };
      return std::unique_ptr<AlarmStore>(std::make_unique<FirebirdAlarmStore>(settings));
    };
    wiring.report = [this](const ListaAvisoNovosAlarmes& list) {
      for (int i = 0; i < list.GetCount(); ++i) reported_.push_back(list[i].CodigoAlarmeVeiculo);
    };
    wiring.timers = &timers_;
    alarms_ = std::make_unique<TProcessarAlarme>(std::move(wiring));
  }

  // A raw alarm of device type T1 in operation 3 at 10:<minute> local, 13:<minute> GMT.
  void Raw(int code, int config, const char* event, int sync, int minute, int vehicle = 12) {
    Db().Execute(fmt::format(
        "INSERT INTO VEICULOS_ALARMES_TEMP (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOALARMEEVENTO, CODIGO_OPERACAO, CODIGOEMPRESA, LATITUDE, LONGITUDE, "
        "DATAHORA_ALARME, DATAHORA_GMT, DATAHORA_ORIGINAL, IDENTIFICADOR_DE, SINCRONIZADOR_EVENTO, "
        "HODOMETRO, STATUS) VALUES ({}, {}, 20, {}, 3, 1, -23550000, -46630000, "
        "'2026-12-17 10:{:02d}:00', '2026-12-17 13:{:02d}:00', '2026-12-17 10:{:02d}:00', '{}', "
        "{}, {}, 'P')",
        code, vehicle, config, minute, minute, minute, event, sync, 1000 + minute));
  }

  // A pass after the dispatcher's "NovosAlarmes"; one that fails is logged by the thread's loop.
  void NewAlarmsPass() {
    alarms_->AdicionarAlarmeLista();
    try {
      alarms_->Pass();
    } catch (const std::exception&) {
    }
  }

  int Count(const std::string& sql) {
    auto tr = common::CriarConexao("check", connection_.get());
    tr->Start();
    platform::firebird::Query q(connection_.get(), tr.get(), sql);
    q.ExecQuery();
    const int n = q.Fields(0).AsInteger();
    q.Close();
    tr->Commit();
    return n;
  }

  std::string Log() { return test::ReadLogs(ProgramPath() / "Logs", "LogAlarmes_"); }

  testing::FakeClock clock_{TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 0}).ToSystemTimeFromLocal()};
  AlarmTimers timers_{AlarmTimers::Wiring{&clock_, nullptr, nullptr, {}}};
  std::shared_ptr<PairingRules> rules_ = std::make_shared<PairingRules>(timers_);
  std::unique_ptr<TProcessarAlarme> alarms_;
  std::vector<int> reported_;
};

constexpr const char* kClosedStart =
    "SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGOALARMEEVENTO = 931 AND "
    "DATAHORA_FIM = '2026-12-17 10:10:00' AND DATAHORA_FIM_GMT = '2026-12-17 13:10:00' AND "
    "HODOMETRO_FIM = 1010 AND LATITUDE_FIM = -23550000";

TEST_F(AlarmPairingDbTest, AStartAndItsEndGiveOneClosedAlarmAcrossARecreatedAlarmThread) {
  MakeAlarmThread();
  Raw(1, kEnd, "E2", 6, 1);  // an end event whose start never came
  NewAlarmsPass();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), 0) << "its raw row goes";
  EXPECT_TRUE(reported_.empty());

  Raw(2, kStart, "S1", 7, 2);
  NewAlarmsPass();
  ASSERT_EQ(reported_.size(), 1u);
  const int start = reported_[0];
  EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM VEICULOS_ALARMES_CTRL_SINCR WHERE "
                              "CODIGOALARME = {}",
                              start)),
            1);
  EXPECT_EQ(timers_.TotalTimers(), 1u);

  // The alarm thread is killed while it runs and its connection goes with it; the supervisor
  // makes a new one, which finds the waiting list the process already built.
  alarms_->Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  alarms_->RequestStop();
  alarms_->JoinThread();
  MakeAlarmThread();

  Raw(3, kEnd, "E2", 7, 10);  // inside the 30-minute limit
  NewAlarmsPass();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES"), 1) << "the end adds no alarm";
  EXPECT_EQ(Count(kClosedStart), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_CTRL_SINCR"), 0);
  EXPECT_EQ(reported_, (std::vector<int>{start, start})) << "the end is reported as its start";
  EXPECT_EQ(timers_.TotalTimers(), 0u) << "the end stopped the start's limit timer";
  clock_.Advance(std::chrono::minutes(31));
  EXPECT_EQ(timers_.ExpireDue(), 0);

  const std::string log = Log();
  const auto first = log.find("Procurando Alarmes Concatenados");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Procurando Alarmes Concatenados", first + 1), std::string::npos)
      << "the waiting list is built once per process";
}

TEST_F(AlarmPairingDbTest, AnEndWhoseClosingWasRolledBackStillFindsItsStartNextTime) {
  MakeAlarmThread();
  Raw(1, kStart, "S1", 7, 2);
  NewAlarmsPass();
  ASSERT_EQ(reported_.size(), 1u);

  Raw(2, kEnd, "E2", 7, 10);
  Raw(3, kStart, "S1", 9, 11, 666);  // the rules fail after the end closed its start
  NewAlarmsPass();
  EXPECT_EQ(Count(kClosedStart), 0) << "the closing was undone";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_CTRL_SINCR"), 1);

  Db().Execute("DELETE FROM VEICULOS_ALARMES_TEMP WHERE CODIGOVEICULO = 666");
  NewAlarmsPass();
  EXPECT_EQ(Count(kClosedStart), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_CTRL_SINCR"), 0);
}

}  // namespace
}  // namespace quorvel::processes

// The main data module against a fresh database with a recording broker: the first tick makes
// the table's objects in order and starts the broker on "ServidorProcessos"; the collector poll
// hands buffered events once to the alarm thread and comes again five minutes later; the route
// poll runs only with its switch; a poll without the alarm thread is put off.
#include <gtest/gtest.h>

#include <fstream>

#include "processes/frame/dm_principal.h"
#include "processes/tests/process_test_support.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

// A row's object that is not the class the data module expects there.
class StandInWorker final : public common::SupervisedWorker {
 public:
  // There is no thread behind this object, so stopping and joining have nothing to do.
  void RequestStop() override {}
  void JoinThread() override {}
  std::string Resumo() const override { return "StandIn"; }
};

class MainModuleDbTest : public testing::DatabaseTest {
 protected:
  void Create(const std::string& switches, bool real_alarm_thread = true) {
    std::ofstream(folder_.path() / "ConfigQuorvelServers.dat") << switches;
    std::ofstream(folder_.path() / "mistrel.dat")
        << "[Log]\nLevel=stDebug\n[ActiveMQ]\nIdentificador=Processos01\n";
    std::ofstream(folder_.path() / "mistrel.con") << Db().ConnectionText();
    MainDependencies deps;
    deps.clock = &clock_;
    // One recording object serves both as the connection and as its starter, so Starts() shows
    // what the module asked for without a real broker.
    deps.broker = &broker_;
    deps.broker_starter = &broker_;
    deps.loop = &loop_;
    deps.program_folder = folder_.path();
    // Pauses return at once, which keeps the tests from spending real time in them.
    deps.pause = [](platform::Milliseconds) {};
    if (!real_alarm_thread)
      deps.worker_factories[WorkerId::ThrAlarmes] = [](std::function<void()>) {
        return std::make_shared<StandInWorker>();
      };
    dm_ = std::make_unique<TdmPrincipal>(std::move(deps));
    dm_->DataModuleCreate();
  }
  // The module is told to stop before it is freed. A test that has already stopped it must reset
  // dm_ itself, or DataModuleDestroy would run a second time here.
  void TearDown() override {
    if (dm_) dm_->DataModuleDestroy();
    dm_.reset();
  }
  std::string Log(const std::string& prefix = "LogServidorProcessos_") {
    return test::ReadLogs(folder_.path() / "Logs" / "ServidorProcessos", prefix);
  }
  // The insertion time matters more than the code: the poll's mark is compared with it, so later
  // rows need later times.
  static void Buffer(int code, const std::string& inserted) {
    Db().Execute(
        "INSERT INTO TABELAS_BUFFER_PROCESSOS (CODIGO, CODIGOVEICULO, DATAHORA_INSERCAO) VALUES (" +
        std::to_string(code) + ", 1, '" + inserted + "')");
  }

  testing::ProgramFolder folder_{"qv_mistrel_dm", "mistrel"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  platform::MainLoop loop_{clock_};
  // Declared last so that it is destroyed first; it holds pointers to the clock, the broker and
  // the loop above.
  std::unique_ptr<TdmPrincipal> dm_;
};

TEST_F(MainModuleDbTest, FirstTickMakesTheTableInOrderAndHandsBufferedEventsOverOnce) {
  // The checks count exact numbers of events, so rows already in the table would spoil them.
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  Buffer(1, "2026-12-14 10:00:01");
  Buffer(2, "2026-12-14 10:00:02");
  Buffer(3, "2026-12-14 10:00:03");
  Create("");
  dm_->tmrProcuraPendenciasTimer();

  std::string log = Log();
  const std::size_t rules = log.find("Criando Controle de Regras Alarmes");
  const std::size_t alarms = log.find("Criando thread de Alarmes");
  // A missing line gives npos, the largest value, which would satisfy a "less than" check when it
  // stands on the right. These two assertions rule that out for the alarm line and stop the test
  // early with the log shown.
  ASSERT_NE(rules, std::string::npos) << log;
  ASSERT_NE(alarms, std::string::npos) << log;
  EXPECT_LT(log.find("Criando Controle de Emails"), rules);
  EXPECT_LT(rules, log.find("Criando thread de Periódicos"));
  EXPECT_LT(log.find("Criando thread de Periódicos"), alarms);
  EXPECT_EQ(log.find("thread de Setores"), std::string::npos);
  EXPECT_EQ(log.find("Procurando Rotas no Banco"), std::string::npos) << "Rotas is off";

  ASSERT_EQ(broker_.Starts().size(), 1u);
  EXPECT_EQ(broker_.Starts()[0].Aplicacao, "ServidorProcessos");
  EXPECT_EQ(broker_.Starts()[0].IdentificadorDestinatario, "Processos01");
  EXPECT_EQ(broker_.Starts()[0].TempoEspera, 60000);

  ASSERT_TRUE(dm_->ThrAlarmes());
  EXPECT_EQ(dm_->ThrAlarmes()->PendingCollectorEvents(), 3u);
  EXPECT_NE(Log("LogAlarmes_").find("Notificado 3 Eventos Encontrados no BD"), std::string::npos);
  // The mark is the newest insertion time among the rows handed over, 10:00:03, not the time of
  // the poll.
  EXPECT_EQ(dm_->UltimaVerificacaoApontamento(),
            platform::TDateTime::FromParts({2026, 12, 14, 10, 0, 3, 0}));

  // Not polled again before five minutes; then only what came after the mark.
  Buffer(4, "2026-12-14 10:00:04");
  // The clock has not moved, so this tick must leave row 4 alone. After the interval only that row
  // lies beyond the mark, giving 3 + 1 = 4; reading the table from the start again would give 7.
  dm_->tmrProcuraPendenciasTimer();
  EXPECT_EQ(dm_->ThrAlarmes()->PendingCollectorEvents(), 3u);
  clock_.Advance(TdmPrincipal::kPollInterval);
  dm_->tmrProcuraPendenciasTimer();
  EXPECT_EQ(dm_->ThrAlarmes()->PendingCollectorEvents(), 4u);
  EXPECT_EQ(broker_.Starts().size(), 1u) << "a running broker is not started again";
}

TEST_F(MainModuleDbTest, RoutesArePolledOnlyWithTheirSwitch) {
  Create("[HABILITADO]\nRotas=T\n");
  dm_->tmrProcuraPendenciasTimer();
  const std::string log = Log();
  EXPECT_NE(log.find("Procurando Rotas no Banco"), std::string::npos);
  // The route thread is made with its switch.
  EXPECT_EQ(log.find("thread de Rotas não disponível nesta versão"), std::string::npos);
}

TEST_F(MainModuleDbTest, ACollectorPollWithoutTheAlarmThreadIsPutOffAndKeepsTheMark) {
  Db().Execute("DELETE FROM TABELAS_BUFFER_PROCESSOS");
  Buffer(1, "2026-12-14 10:00:01");
  Create("", false);
  // Taken after creation and before the tick, so that the later comparison shows what the tick
  // alone changed.
  const int64_t before = dm_->ProximaVerificacaoEventosMs();
  dm_->tmrProcuraPendenciasTimer();
  EXPECT_GT(dm_->ProximaVerificacaoEventosMs(), before);
  // The mark keeps its initial value although a row was waiting. Had it moved to 10:00:01, a later
  // poll would pass over that event.
  EXPECT_EQ(dm_->UltimaVerificacaoApontamento(), platform::TDateTime());
  EXPECT_EQ(Log("LogAlarmes_").find("Notificado"), std::string::npos);
}

TEST_F(MainModuleDbTest, TheStopCommitsAndReleasesThePollConnectionInStepsOfTheirOwn) {
  Create("");
  dm_->tmrProcuraPendenciasTimer();
  dm_->DataModuleDestroy();
  const std::string log = Log();
  // The position carries over from one search to the next, so a step logged too early is not found
  // and the test fails. This checks order as well as presence.
  std::size_t at = 0;
  for (const char* line : {"[DESTROY] Verificar Conexão", "[DESTROY] Commitar",
                           "[DESTROY] Liberar FConexao", "[DESTROY] THE END"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  // Leaves TearDown nothing to stop, since the module was already stopped above.
  dm_.reset();
}

}  // namespace
}  // namespace quorvel::processes

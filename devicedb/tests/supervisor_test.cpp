// Settings, switches, the supervisor's worker table and recreation, the alarm and
// connection-test timers and the ignored-device list.
#include <gtest/gtest.h>

#include <fstream>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/frame/settings.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// text can be read back at once.
void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

TEST(SettingsTest, KeysAreReadWithTheirDefaultsAndBounds) {
  testing::TempFolder folder("qv_cfg");
  // One settings file with the checks that must hold after reading it. The empty text shows the
  // defaults; the other cases change a few keys.
  struct Case {
    std::string ini;
    std::function<void(const ProgramSettings&)> check;
  } cases[] = {
      {"",
       [](const ProgramSettings& c) {
         EXPECT_FALSE(c.Replicado);
         EXPECT_TRUE(c.VerificaTrocaTeclado);
         EXPECT_EQ(c.TimeOutTransacao, 10);
         // With no key the interval is 3600000 ms, which is one hour.
         EXPECT_EQ(c.AtomCleanupIntervalMs(), 3600000);
         EXPECT_EQ(c.Level, common::TLogLevel::stError);
         EXPECT_EQ(c.Broker.IdentificadorDestinatario, "Tarnwell");
         EXPECT_EQ(c.Broker.Porta, 61613);
         EXPECT_EQ(c.TempoProcessamentoOpTempoReal, 6000);
         EXPECT_EQ(c.FieldService.host, "localhost");
         EXPECT_EQ(c.FieldService.second_wsdl_host, "localhost");
         EXPECT_EQ(c.FieldService.target_namespace, "http://tempuri.org/");
       }},
      {"[WsVorne]\nHost=vorne.test\nHostWsdl=vorne2.test\nTargetNamespace=http://ns.test/\n",
       [](const ProgramSettings& c) {
         EXPECT_EQ(c.FieldService.host, "vorne.test");
         EXPECT_EQ(c.FieldService.second_wsdl_host, "vorne2.test");
         EXPECT_EQ(c.FieldService.target_namespace, "http://ns.test/");
       }},
      {"[Configuracoes]\nTimeOutTransacao=1\nHorasEntreControleGC=0\nReplicado=2\n",
       [](const ProgramSettings& c) {
         // Values outside the range are moved to its nearest bound: 1 becomes 3 here, and 500
         // becomes 90 in the next case.
         EXPECT_EQ(c.TimeOutTransacao, 3);
         // Zero hours does not switch the cleanup off; it gives the lower bound of 300000 ms, five
         // minutes.
         EXPECT_EQ(c.AtomCleanupIntervalMs(), 300000);
         // The value 2 also counts as true, so the key is not compared with 1 alone.
         EXPECT_TRUE(c.Replicado);
       }},
      {"[Configuracoes]\nTimeOutTransacao=500\nHorasEntreControleGC=24\nVerificaTrocaTeclado="
       "True\n",
       [](const ProgramSettings& c) {
         EXPECT_EQ(c.TimeOutTransacao, 90);
         // 24 hours would be 86400000 ms, but the interval is held at one hour.
         EXPECT_EQ(c.AtomCleanupIntervalMs(), 3600000);
         EXPECT_TRUE(c.VerificaTrocaTeclado);  // not a number: the default
       }},
      {"[Log]\nLevel=stdebug\n",
       [](const ProgramSettings& c) {
         // Level names are matched with their case: "stdebug" is not stDebug, so the level falls
         // back to stError with index 0.
         EXPECT_EQ(c.Level, common::TLogLevel::stError);
         EXPECT_EQ(c.LevelIndex, 0);
       }},
      {"[Log]\nLevel=stWarning\n[ActiveMQ]\nIdentificador=Outro\nPorta=61999\n",
       [](const ProgramSettings& c) {
         EXPECT_EQ(c.Level, common::TLogLevel::stWarning);
         EXPECT_EQ(c.LevelIndex, 2);
         EXPECT_EQ(c.Broker.IdentificadorDestinatario, "Outro");
         // The Identificador key changes only the name that messages are addressed to; the
         // application name stays the same.
         EXPECT_EQ(c.Broker.Aplicacao, "Tarnwell");
         EXPECT_EQ(c.Broker.Porta, 61999);
       }},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.ini);
    // All cases share one file, so it must be rewritten before the IniFile below is made from it.
    WriteFile(folder.path() / "x.dat", test_case.ini);
    const platform::IniFile ini(folder.path() / "x.dat");
    test_case.check(ReadProgramSettings(ini));
    // The data module writes none of these keys back.
    std::ifstream in(folder.path() / "x.dat");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), test_case.ini);
  }
}

// The worker built for every table row in these tests. It accepts both vehicle reloads and
// firmware versions whatever its row, so which workers are told depends on the supervisor alone,
// and the counters show its choice.
class ReloadingWorker : public test::CountingWorker,
                        public VehicleListHolder,
                        public FirmwareVersionHolder {
 public:
  using CountingWorker::CountingWorker;
  void AtualizarVeiculos() override { ++reloads; }
  void AtualizarVersaoFW_Key(const std::string& serial, const std::string& version) override {
    std::lock_guard lock(mutex);
    // Kept as one text, so serial "S1" with version "2.0" is recorded as "S1=2.0".
    versions.push_back(serial + "=" + version);
  }
  std::atomic<int> reloads{0};
  std::mutex mutex;
  std::vector<std::string> versions;
};

// Runs the real data module on a fake clock, a recording broker and test workers. Tests call the
// timer handlers themselves instead of waiting for intervals, and the main loop runs on its own
// only where a test starts it. Create must come first, because dm_ is empty until then.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main thread is static state of the logger, so TearDown clears it again and the next test
    // does not inherit it.
    common::TQuorvelLogger::SetMainThread(std::this_thread::get_id());
  }
  void TearDown() override {
    // The module is shut down before the loop stops and released only after that, since queued
    // calls may still use it. A test may have shut it down already, so a second call must do no
    // harm; a test that has released it leaves dm_ empty.
    if (dm_) dm_->DataModuleDestroy();
    loop_.Stop();  // runs what is still queued while the data module exists
    dm_.reset();
    common::TQuorvelLogger::ClearMainThread();
  }

  // Writes both files before building the module, which reads them while being created. Without
  // switches the switch file is not written at all, while corvane.dat is written even when empty.
  // Set starter_ before this call, because the dependencies take the pointer here.
  void Create(const std::string& switches = "", const std::string& ini = "") {
    if (!switches.empty()) WriteFile(folder_.path() / "ConfigQuorvelServers.dat", switches);
    WriteFile(folder_.path() / "corvane.dat", ini);
    MainDependencies deps;
    deps.clock = &clock_;
    deps.broker = &broker_;
    deps.broker_starter = starter_ != nullptr ? starter_ : &broker_;
    deps.loop = &loop_;
    deps.program_folder = folder_.path();
    // Pauses return at once, so the tests do not spend real time in them.
    deps.pause = [](platform::Milliseconds) {};
    for (const WorkerEntry& row : WorkerTable()) {
      // The row is captured by value because the factory is called long after this loop has ended.
      // failing_class_ is read at each call, so a test can make a constructor fail in one tick and
      // succeed in the next.
      deps.worker_factories[row.id] = [this, row](WorkerEnvironment a, int interval) {
        if (failing_class_ == row.class_name) throw std::runtime_error("construtor falhou");
        // Recorded under the class name, not the reference name that CreatedWorkers returns.
        intervals_[row.class_name] = interval;
        return TProcessar::Create<ReloadingWorker>(std::move(a), interval, row.class_name);
      };
    }
    dm_ = std::make_unique<TdmPrincipal>(std::move(deps));
    dm_->DataModuleCreate();
  }
  // Lists the filled slots in table order, whatever the order in which they were filled. Tests of
  // the creation order therefore compare positions in the log.
  std::vector<std::string> CreatedWorkers() {
    std::vector<std::string> names;
    for (const WorkerEntry& row : WorkerTable())
      if (dm_->Worker(row.id)) names.push_back(row.reference);
    return names;
  }
  std::string Log() {
    return test::ReadLogs(folder_.path() / "Logs" / "Tarnwell", "LogServidorDB_");
  }
  // Picks out one function, so other messages sent on the way do not disturb the counts.
  std::vector<testing::RecordedMessage> SentWith(const std::string& function_name) {
    std::vector<testing::RecordedMessage> r;
    for (const auto& e : broker_.Messages())
      if (e.function == function_name) r.push_back(e);
    return r;
  }

  testing::ProgramFolder folder_{"qv_supervisao", "corvane"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  platform::MainLoop loop_{clock_};
  // Declared after the clock, broker and loop, whose addresses the module receives, so it is
  // destroyed before them.
  std::unique_ptr<TdmPrincipal> dm_;
  std::string failing_class_;
  std::map<std::string, int> intervals_;
  common::BrokerStarter* starter_ = nullptr;  // the recording broker's when empty
};

// Throws from Start itself, so the failure arises inside the tick that asked for the broker.
struct FailingStarter final : common::BrokerStarter {
  bool Start(common::BrokerStartPass) override { throw std::runtime_error("sem broker"); }
  bool Starting() const override { return false; }
  void Stop() override {}
};

TEST_F(SupervisorTest, SwitchesSelectTheWorkersInTableOrder) {
  const std::vector<std::string> always = {"thrProcessarAlarmes_V2",   "thrProcessarPeriodico",
                                           "thrProcessarEstatistico",  "thrProcessarDadosTempoReal",
                                           "thrProcessarIgnicao",      "thrProcessarCMD_DBC",
                                           "thrProcessarEnvioComandos",
                                           "thrProcessarRequisicaoServidores"};
  // Only an exact "T" switches a row on: with Teclado=t, RFID=True and CAN=T, just row 7 for CAN
  // is added. MACRO_V1=T adds nothing alone, but together with Teclado=T the rows 4 and 8 to 12
  // appear.
  struct Case {
    std::string switches;
    std::vector<int> extra;  // table rows (1-based) beyond the ones created always
  } cases[] = {
      {"", {}},
      {"[HABILITADO]\nTeclado=F\nMobile=F\n", {}},
      {"[HABILITADO]\nMobile=T\n", {11, 12}},
      {"[HABILITADO]\nMACRO_V1=T\n", {}},
      {"[HABILITADO]\nTeclado=T\nMACRO_V1=T\n", {4, 8, 9, 10, 11, 12}},
      {"[HABILITADO]\nTeclado=t\nRFID=True\nCAN=T\n", {7}},
      {"[HABILITADO]\nALARME_V1=T\nEstatistico_TR=T\nMifare=T\nAPC=T\nSerial=T\nRFID=T\n",
       {6, 14, 15, 16, 17, 18}},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.switches);
    Switches h;
    WriteFile(folder_.path() / "s.dat", test_case.switches);
    platform::IniFile file(folder_.path() / "s.dat");
    h = CarregarHabilitados(file);
    std::vector<std::string> expected;
    // Walking the table to build the expected list makes the comparison check the order as well as
    // the selection.
    for (const WorkerEntry& row : WorkerTable()) {
      // The ids count from 0 and the cases from 1, so id 6 is row 7.
      const int number = static_cast<int>(row.id) + 1;
      const bool always_made =
          std::find(always.begin(), always.end(), row.reference) != always.end();
      if (always_made || std::find(test_case.extra.begin(), test_case.extra.end(), number) !=
                             test_case.extra.end())
        expected.push_back(row.reference);
    }
    std::vector<std::string> got;
    for (WorkerId id : SelectedWorkers(h)) got.push_back(EntryOf(id).reference);
    EXPECT_EQ(got, expected);
    // Only a missing BUS is written back.
    EXPECT_EQ(file.ReadString("HABILITADO", "BUS", "?"), "F");
    // Serial is the sample for the other keys: it exists afterwards only where the case wrote it,
    // so reading a missing switch does not add it.
    EXPECT_EQ(file.ValueExists("HABILITADO", "Serial"),
              test_case.switches.find("Serial") != std::string::npos);
  }
}

TEST_F(SupervisorTest, FirstTickCreatesTheWorkersInOrderAndStartsTheBroker) {
  Create("[HABILITADO]\nTeclado=T\nEstatistico_TR=T\n",
         "[OpTempoReal]\nTempoProcessamentoOpTempoReal=4000\n");
  EXPECT_TRUE(dm_->TmrLigaServidor().Enabled());
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 500ms);
  dm_->tmrLigaServidorTimer();
  // The eight workers that are always made, plus six brought by the two switches.
  EXPECT_EQ(CreatedWorkers().size(), 14u);
  // Taken from the settings file; the default would be 6000.
  EXPECT_EQ(intervals_["TProcessarEstatisticoOpTempoReal"], 4000);
  EXPECT_EQ(intervals_["TProcessarIgnicao"], 1000);
  EXPECT_EQ(intervals_["TProcessarMensagens"], 0);
  const std::string log = Log();
  std::size_t previous = 0;
  for (const std::string& name : CreatedWorkers()) {
    // The line end belongs to the search, so a name cannot match as the beginning of a longer one.
    const std::size_t pos = log.find("Criando " + name + "\r\n");
    ASSERT_NE(pos, std::string::npos) << name;
    EXPECT_GT(pos, previous) << name;
    previous = pos;
  }
  // The start need not be over when the tick returns, so it is waited for, and so is its log line.
  ASSERT_TRUE(test::WaitFor([&] { return static_cast<int>(broker_.Starts().size()) == 1; }));
  ASSERT_TRUE(test::WaitFor([&] { return Log().find("Gerenciamento ActiveMQ Ok") != std::string::npos; }));
  EXPECT_NE(Log().find("Iniciando Gerenciamento ActiveMQ"), std::string::npos);
  EXPECT_EQ(broker_.Starts().back().Aplicacao, "Tarnwell");
  EXPECT_EQ(broker_.Starts().back().TempoEspera, 300);
  // The timer begins at 500 ms for a quick first tick and slows down to 10 seconds once everything
  // is up. After a failure it is 3 seconds instead.
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 10000ms);
  EXPECT_TRUE(dm_->TmrAlarmesRef().Enabled());

  // A running broker is not started again; nothing is created twice.
  const auto before = dm_->Worker(WorkerId::ProcessarMensagens);
  dm_->tmrLigaServidorTimer();
  EXPECT_EQ(static_cast<int>(broker_.Starts().size()), 1);
  EXPECT_EQ(dm_->Worker(WorkerId::ProcessarMensagens), before);
}

// A failed constructor ends the tick, and workers later in the table have to wait for the next
// one. That tick carries on with what is still missing and then sets the normal interval.
TEST_F(SupervisorTest, AFailingConstructorMakesTheNextTickComeAfterThreeSeconds) {
  failing_class_ = "TProcessarDadosTempoReal";
  Create();
  dm_->tmrLigaServidorTimer();
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 3000ms);
  EXPECT_TRUE(dm_->TmrLigaServidor().Enabled());
  EXPECT_FALSE(dm_->Worker(WorkerId::ProcessarIgnicao));  // the rest of the tick is skipped
  EXPECT_NE(Log().find("Erro em (LigarServidor.Criando thrProcessarDadosTempoReal)"), std::string::npos);
  failing_class_.clear();
  dm_->tmrLigaServidorTimer();
  EXPECT_TRUE(dm_->Worker(WorkerId::ProcessarIgnicao));
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 10000ms);
}

TEST_F(SupervisorTest, AConnectionTextWithAnUnnamedRoleGetsTheProgramsRole) {
  // The role name is shared by the whole process, so it is emptied first; a value left by an
  // earlier test could otherwise satisfy the check.
  common::SetDefaultRoleName("");
  Create();
  EXPECT_EQ(common::DefaultRoleName(), "tedus");
}

TEST_F(SupervisorTest, AFailingBrokerStartIsLoggedWithTheTickLineThatStartedIt) {
  FailingStarter starter;
  starter_ = &starter;
  Create();
  dm_->tmrLigaServidorTimer();
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 3000ms);
  EXPECT_NE(Log().find("Erro em (LigarServidor.Iniciando Gerenciamento ActiveMQ)"),
            std::string::npos)
      << Log();
  // The starter is a local of this test and is gone before TearDown runs, so the module that
  // points to it must be released here, in the same order as TearDown uses.
  dm_->DataModuleDestroy();
  loop_.Stop();
  dm_.reset();
}

TEST_F(SupervisorTest, AnEndedWorkerIsClearedAndCreatedAnewOnTheNextTick) {
  Create("[HABILITADO]\nALARME_V1=T\n");
  // This test needs the loop running: the slot of an ended worker is cleared without a tick, and
  // the ticks are run on the loop through RunAndWait, which returns when they are done.
  loop_.Start();
  loop_.RunAndWait([&] { dm_->tmrLigaServidorTimer(); });
  // Holding this pointer keeps the first worker alive after its slot is cleared. Its address
  // cannot be reused, so the comparison at the end really tells two objects apart.
  auto first_one = dm_->Worker(WorkerId::ProcessarAlarme);
  ASSERT_TRUE(first_one);
  first_one->Finalizar();
  ASSERT_TRUE(test::WaitFor([&] { return !dm_->Worker(WorkerId::ProcessarAlarme); }));
  EXPECT_TRUE(first_one->Ended());
  loop_.RunAndWait([&] { dm_->tmrLigaServidorTimer(); });
  auto second = dm_->Worker(WorkerId::ProcessarAlarme);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first_one);
}

TEST_F(SupervisorTest, ShutdownFinalizesEveryWorkerAndCreatesNothingMore) {
  Create();
  dm_->tmrLigaServidorTimer();
  // The workers are collected before the shutdown, because it empties the slots and they could not
  // be asked afterwards.
  std::vector<std::shared_ptr<TProcessar>> workers;
  for (const WorkerEntry& row : WorkerTable())
    if (auto w = dm_->Worker(row.id)) workers.push_back(w);
  dm_->DataModuleDestroy();
  for (const auto& w : workers) EXPECT_TRUE(w->Ended()) << w->ClassName();
  EXPECT_TRUE(CreatedWorkers().empty());
  // A tick that arrives after the shutdown must not bring workers back or enable the timer again.
  dm_->tmrLigaServidorTimer();
  EXPECT_TRUE(CreatedWorkers().empty());
  EXPECT_FALSE(dm_->TmrLigaServidor().Enabled());
  const std::string log = Log();
  EXPECT_LT(log.find("Finalizando thrProcessarAlarmes_V2"), log.find("Finalizando thrProcessarPeriodico"));
  // Workers are not ended strictly in the order of their creation: thrProcessarDadosTempoReal is
  // created before thrProcessarIgnicao but finalized after it.
  EXPECT_LT(log.find("Finalizando thrProcessarIgnicao"), log.find("Finalizando thrProcessarDadosTempoReal"));
  EXPECT_LT(log.find("Finalizando thrProcessarCMD_DBC"), log.find("Conexão principal encerrada"));
}

TEST_F(SupervisorTest, AlarmNoticeRaisedBeforeTheBrokerWriterExistsWaitsForIt) {
  Create();
  broker_.writer = false;
  // Without a writer the notice cannot go out, so the flag must survive this tick. The next tick
  // with a writer sends it and lowers the flag, and the third finds nothing to send.
  dm_->TmrAlarmesTimer();  // the flag set at creation stays
  EXPECT_TRUE(SentWith("NovosAlarmes").empty());
  broker_.writer = true;
  dm_->TmrAlarmesTimer();
  dm_->TmrAlarmesTimer();
  EXPECT_EQ(SentWith("NovosAlarmes").size(), 1u);
}

// The flag holds no count. The one set at creation gives the first notice, the second tick sends
// nothing, and the two raises that follow merge into one more, so four raises and ticks later
// there are two notices.
TEST_F(SupervisorTest, AlarmTimerSendsOneNoticePerRaisedFlag) {
  Create();
  dm_->TmrAlarmesTimer();  // the flag is set at creation
  dm_->TmrAlarmesTimer();
  dm_->RaiseNewAlarms();
  dm_->RaiseNewAlarms();
  dm_->TmrAlarmesTimer();
  const auto sent = SentWith("NovosAlarmes");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "ServidorProcessos");
  EXPECT_EQ(sent[0].receiver, "");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_TRUE(dm_->TmrAlarmesRef().Enabled());
}

TEST_F(SupervisorTest, ConnectionTestsOfBothKindsGiveOneLine) {
  Create();
  // Kind 1 is reported as AVL and kind 2 as DBC, joined in one line. Recording enables the timer,
  // and its tick disables it again.
  dm_->RecordConnectionTest(1);
  dm_->RecordConnectionTest(2);
  EXPECT_TRUE(dm_->TmrTestConexRef().Enabled());
  dm_->tmrTestConexTimer();
  EXPECT_FALSE(dm_->TmrTestConexRef().Enabled());
  const std::string log = Log();
  EXPECT_NE(log.find("Conexão vinda de AVL & DBC às "), std::string::npos);
  // The first tick has used up the recorded kinds, so a further tick without new ones reports an
  // unknown origin.
  dm_->tmrTestConexTimer();
  EXPECT_NE(Log().find("Conexão vinda de Desconhecido às "), std::string::npos);
}

// The three entries are X, X and an empty one. The repeated and the empty entry are dropped, so
// the list sent holds X once.
TEST_F(SupervisorTest, IgnoredDevicesAreReadOnceEachAndBroadcastToEveryTechnology) {
  Create("",
         "[Configuracoes]\nReplicado=1\n[IGNORADOS]\nTOTAL=3\nDISPOSITIVO_0=X\nDISPOSITIVO_1=X\n"
         "DISPOSITIVO_2=\n");
  // Read at creation; sent once the manager runs, so it carries this server's reply topic.
  EXPECT_TRUE(SentWith("ListaIgnorados").empty());
  // The tick sends the waiting list only when the broker reports that it has started, one message
  // for each of the seven technology topics, in their order.
  broker_.started = true;
  dm_->tmrLigaServidorTimer();
  const auto sent = SentWith("ListaIgnorados");
  ASSERT_EQ(sent.size(), 7u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].topic, kTechnologyTopics[i]);
    EXPECT_EQ(
        sent[i].body,
        "{\"Mensagem\":[{\"CodigoVeiculo\":0,\"CodigoGrupoCgVeiculo\":0,\"CodigoDispositivo\":0,"
        "\"NumeroSerie\":\"X\",\"ListaDispositivos\":\"\"}]}");
  }
  // With replication on, every device counts as replicated except the ignored ones.
  EXPECT_FALSE(dm_->VerificarReplicado("X"));
  EXPECT_TRUE(dm_->VerificarReplicado("Y"));

  dm_->AtualizarListaIgnorados(true, false);  // same mode, not forced: nothing
  EXPECT_EQ(SentWith("ListaIgnorados").size(), 7u);
  // A change of mode is sent without being forced: seven more messages, now with an empty list,
  // make 14. With replication off, not even Y counts as replicated any more.
  dm_->AtualizarListaIgnorados(false, false);
  const auto after = SentWith("ListaIgnorados");
  ASSERT_EQ(after.size(), 14u);
  EXPECT_EQ(after.back().body, "{\"Mensagem\":[]}");
  EXPECT_FALSE(dm_->VerificarReplicado("Y"));
}

TEST_F(SupervisorTest, ReplicationWithoutAnIgnoredListWritesTheKeysAndCountsEveryDevice) {
  Create("", "[Configuracoes]\nReplicado=1\n");
  EXPECT_TRUE(dm_->VerificarReplicado("QUALQUER"));
  // Opened only after Create, so it shows what the module has saved to disk: a total of 0 and a
  // first entry key ready to be filled in.
  const platform::IniFile ini(folder_.path() / "corvane.dat");
  EXPECT_EQ(ini.ReadString("IGNORADOS", "TOTAL", "?"), "0");
  EXPECT_TRUE(ini.ValueExists("IGNORADOS", "DISPOSITIVO_0"));
}

TEST_F(SupervisorTest, ReloadsFirmwareVersionsAndLogLevelsReachTheirWorkers) {
  Create("[HABILITADO]\nTeclado=T\nMACRO_V1=T\n");
  dm_->tmrLigaServidorTimer();
  // The cast succeeds for any created worker because all factories build ReloadingWorker. It gives
  // null for an empty slot, so the switches above must include each optional worker used below.
  auto w = [&](WorkerId id) { return dynamic_cast<ReloadingWorker*>(dm_->Worker(id).get()); };

  dm_->RecarregarListas();
  EXPECT_EQ(w(WorkerId::ProcessarAlarmes_V2)->reloads, 1);
  EXPECT_EQ(w(WorkerId::ProcessarMacros1)->reloads, 1);
  EXPECT_EQ(w(WorkerId::ProcessarDadosTempoReal)->reloads, 1);
  EXPECT_EQ(w(WorkerId::ProcessarMensagens)->reloads, 0);  // not among the workers told
  EXPECT_EQ(w(WorkerId::ProcessarEnvioComandos)->reloads, 0);
  // Reloading the lists also puts this date back to its default value.
  EXPECT_EQ(dm_->ValidadeGMT(), platform::TDateTime());

  dm_->AtualizarVersaoFW_Key("S1", "2.0");
  EXPECT_EQ(w(WorkerId::ProcessarEstatistico)->versions, std::vector<std::string>{"S1=2.0"});
  EXPECT_EQ(w(WorkerId::ProcessarMacros1)->versions, std::vector<std::string>{"S1=2.0"});
  EXPECT_TRUE(w(WorkerId::ProcessarIgnicao)->versions.empty());

  // Both workers start from stDebug, so a change can be told from a level left alone. After the
  // call the module's own log is at stWarning and the Periodico worker is at stError, while
  // Ignicao keeps stDebug because it is not among the workers told.
  w(WorkerId::ProcessarPeriodico)->Log().SetLogLevel(common::TLogLevel::stDebug);
  w(WorkerId::ProcessarIgnicao)->Log().SetLogLevel(common::TLogLevel::stDebug);
  dm_->AjustarNivelLog(common::TLogLevel::stWarning);
  EXPECT_EQ(dm_->Log().LogLevel(), common::TLogLevel::stWarning);
  EXPECT_EQ(w(WorkerId::ProcessarPeriodico)->Log().LogLevel(), common::TLogLevel::stError);
  EXPECT_EQ(w(WorkerId::ProcessarIgnicao)->Log().LogLevel(), common::TLogLevel::stDebug);
}

}  // namespace
}  // namespace quorvel::devicedb

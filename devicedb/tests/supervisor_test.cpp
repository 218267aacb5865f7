// Settings, switches, the supervisor's worker table and recreation, the alarm and
// connection-test timers, the ignored-device list and the time-zone cache rule.
#include <gtest/gtest.h>

#include <fstream>

#include "devicedb/frame/settings.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/workers/work_items.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using namespace std::chrono_literals;

void Escrever(const std::filesystem::path& arquivo, const std::string& texto) {
  std::ofstream(arquivo) << texto;
}

TEST(ConfiguracaoTest, KeysAreReadWithTheirDefaultsAndBounds) {
  testing::TempFolder pasta("qv_cfg");
  struct Caso {
    std::string ini;
    std::function<void(const ProgramSettings&)> verificar;
  } casos[] = {
      {"", [](const ProgramSettings& c) {
         EXPECT_FALSE(c.Replicado);
         EXPECT_TRUE(c.VerificaTrocaTeclado);
         EXPECT_EQ(c.TimeOutTransacao, 10);
         EXPECT_EQ(c.AtomCleanupIntervalMs(), 3600000);
         EXPECT_EQ(c.Level, common::TLogLevel::stError);
         EXPECT_EQ(c.Broker.IdentificadorDestinatario, "Tarnwell");
         EXPECT_EQ(c.Broker.Porta, 61613);
         EXPECT_EQ(c.TempoProcessamentoOpTempoReal, 6000);
       }},
      {"[Configuracoes]\nTimeOutTransacao=1\nHorasEntreControleGC=0\nReplicado=2\n",
       [](const ProgramSettings& c) {
         EXPECT_EQ(c.TimeOutTransacao, 3);
         EXPECT_EQ(c.AtomCleanupIntervalMs(), 300000);
         EXPECT_TRUE(c.Replicado);
       }},
      {"[Configuracoes]\nTimeOutTransacao=500\nHorasEntreControleGC=24\nVerificaTrocaTeclado=True\n",
       [](const ProgramSettings& c) {
         EXPECT_EQ(c.TimeOutTransacao, 90);
         EXPECT_EQ(c.AtomCleanupIntervalMs(), 3600000);
         EXPECT_TRUE(c.VerificaTrocaTeclado);  // not a number: the default
       }},
      {"[Log]\nLevel=stdebug\n", [](const ProgramSettings& c) {
         EXPECT_EQ(c.Level, common::TLogLevel::stError);
         EXPECT_EQ(c.LevelIndex, 0);
       }},
      {"[Log]\nLevel=stWarning\n[ActiveMQ]\nIdentificador=Outro\nPorta=61999\n",
       [](const ProgramSettings& c) {
         EXPECT_EQ(c.Level, common::TLogLevel::stWarning);
         EXPECT_EQ(c.LevelIndex, 2);
         EXPECT_EQ(c.Broker.IdentificadorDestinatario, "Outro");
         EXPECT_EQ(c.Broker.Aplicacao, "Tarnwell");
         EXPECT_EQ(c.Broker.Porta, 61999);
       }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.ini);
    Escrever(pasta.path() / "x.dat", caso.ini);
    const platform::IniFile ini(pasta.path() / "x.dat");
    caso.verificar(ReadProgramSettings(ini));
    // The data module writes none of these keys back.
    std::ifstream in(pasta.path() / "x.dat");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), caso.ini);
  }
}

class Recarregavel : public test::CountingWorker, public IAtualizarVeiculos, public IAtualizarVersaoFW {
 public:
  using CountingWorker::CountingWorker;
  void AtualizarVeiculos() override { ++recargas; }
  void AtualizarVersaoFW_Key(const std::string& serial, const std::string& versao) override {
    std::lock_guard lock(mutex);
    versoes.push_back(serial + "=" + versao);
  }
  std::atomic<int> recargas{0};
  std::mutex mutex;
  std::vector<std::string> versoes;
};

class SupervisaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::TQuorvelLogger::SetMainThread(std::this_thread::get_id());
  }
  void TearDown() override {
    if (dm_) dm_->DataModuleDestroy();
    laco_.Stop();  // runs what is still queued while the data module exists
    dm_.reset();
    common::TQuorvelLogger::ClearMainThread();
  }

  void Criar(const std::string& chaves = "", const std::string& ini = "") {
    if (!chaves.empty()) Escrever(pasta_.path() / "ConfigQuorvelServers.dat", chaves);
    Escrever(pasta_.path() / "corvane.dat", ini);
    DependenciasPrincipal dep;
    dep.clock = &clock_;
    dep.broker = &broker_;
    dep.broker_starter = &broker_;
    dep.laco = &laco_;
    dep.pasta_programa = pasta_.path();
    dep.pausa = [](platform::Milliseconds) {};
    for (const WorkerEntry& linha : WorkerTable()) {
      dep.worker_factories[linha.id] = [this, linha](WorkerEnvironment a, int intervalo) {
        if (falhar_classe_ == linha.class_name) throw std::runtime_error("construtor falhou");
        intervalos_[linha.class_name] = intervalo;
        return TProcessar::Create<Recarregavel>(std::move(a), intervalo, linha.class_name);
      };
    }
    dm_ = std::make_unique<TdmPrincipal>(std::move(dep));
    dm_->DataModuleCreate();
  }
  std::vector<std::string> Criados() {
    std::vector<std::string> nomes;
    for (const WorkerEntry& linha : WorkerTable())
      if (dm_->Worker(linha.id)) nomes.push_back(linha.reference);
    return nomes;
  }
  std::string Log() { return test::ReadLogs(pasta_.path() / "Logs" / "Tarnwell", "LogServidorDB_"); }
  std::vector<testing::RecordedMessage> EnviosDe(const std::string& funcao) {
    std::vector<testing::RecordedMessage> r;
    for (const auto& e : broker_.Messages())
      if (e.function == funcao) r.push_back(e);
    return r;
  }

  testing::ProgramFolder pasta_{"qv_supervisao", "corvane"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  platform::MainLoop laco_{clock_};
  std::unique_ptr<TdmPrincipal> dm_;
  std::string falhar_classe_;
  std::map<std::string, int> intervalos_;
};

TEST_F(SupervisaoTest, SwitchesSelectTheWorkersInTableOrder) {
  const std::vector<std::string> sempre = {"thrProcessarAlarmes_V2", "thrProcessarPeriodico",
                                           "thrProcessarEstatistico", "thrProcessarDadosTempoReal",
                                           "thrProcessarIgnicao", "thrProcessarCMD_DBC",
                                           "thrProcessarEnvioComandos"};
  struct Caso {
    std::string chaves;
    std::vector<int> extras;  // table rows (1-based) beyond the seven created always
  } casos[] = {
      {"", {}},
      {"[HABILITADO]\nTeclado=F\nMobile=F\n", {}},
      {"[HABILITADO]\nMobile=T\n", {11, 12}},
      {"[HABILITADO]\nMACRO_V1=T\n", {}},
      {"[HABILITADO]\nTeclado=T\nMACRO_V1=T\n", {4, 8, 9, 10, 11, 12}},
      {"[HABILITADO]\nTeclado=t\nRFID=True\nCAN=T\n", {7}},
      {"[HABILITADO]\nALARME_V1=T\nEstatistico_TR=T\nMifare=T\nAPC=T\nSerial=T\nRFID=T\n",
       {6, 14, 15, 16, 17, 18}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.chaves);
    Switches h;
    Escrever(pasta_.path() / "s.dat", caso.chaves);
    platform::IniFile arquivo(pasta_.path() / "s.dat");
    h = CarregarHabilitados(arquivo);
    std::vector<std::string> esperado;
    for (const WorkerEntry& linha : WorkerTable()) {
      const int numero = static_cast<int>(linha.id) + 1;
      const bool sempre_criado =
          std::find(sempre.begin(), sempre.end(), linha.reference) != sempre.end();
      if (sempre_criado || std::find(caso.extras.begin(), caso.extras.end(), numero) != caso.extras.end())
        esperado.push_back(linha.reference);
    }
    std::vector<std::string> obtido;
    for (WorkerId id : SelectedWorkers(h)) obtido.push_back(EntryOf(id).reference);
    EXPECT_EQ(obtido, esperado);
    // Only a missing BUS is written back.
    EXPECT_EQ(arquivo.ReadString("HABILITADO", "BUS", "?"), "F");
    EXPECT_EQ(arquivo.ValueExists("HABILITADO", "Serial"), caso.chaves.find("Serial") != std::string::npos);
  }
}

TEST_F(SupervisaoTest, FirstTickCreatesTheWorkersInOrderAndStartsTheBroker) {
  Criar("[HABILITADO]\nTeclado=T\nEstatistico_TR=T\n",
        "[OpTempoReal]\nTempoProcessamentoOpTempoReal=4000\n");
  EXPECT_TRUE(dm_->TmrLigaServidor().Enabled());
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 500ms);
  dm_->tmrLigaServidorTimer();
  EXPECT_EQ(Criados().size(), 13u);
  EXPECT_EQ(intervalos_["TProcessarEstatisticoOpTempoReal"], 4000);
  EXPECT_EQ(intervalos_["TProcessarIgnicao"], 1000);
  EXPECT_EQ(intervalos_["TProcessarMensagens"], 0);
  const std::string log = Log();
  std::size_t anterior = 0;
  for (const std::string& nome : Criados()) {
    const std::size_t pos = log.find("Criando " + nome + "\r\n");
    ASSERT_NE(pos, std::string::npos) << nome;
    EXPECT_GT(pos, anterior) << nome;
    anterior = pos;
  }
  ASSERT_TRUE(test::WaitFor([&] { return static_cast<int>(broker_.Starts().size()) == 1; }));
  ASSERT_TRUE(test::WaitFor([&] { return Log().find("Gerenciamento ActiveMQ Ok") != std::string::npos; }));
  EXPECT_NE(Log().find("Iniciando Gerenciamento ActiveMQ"), std::string::npos);
  EXPECT_EQ(broker_.Starts().back().Aplicacao, "Tarnwell");
  EXPECT_EQ(broker_.Starts().back().TempoEspera, 300);
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 10000ms);
  EXPECT_TRUE(dm_->TmrAlarmesRef().Enabled());

  // A running broker is not started again; nothing is created twice.
  const auto antes = dm_->Worker(WorkerId::ProcessarMensagens);
  dm_->tmrLigaServidorTimer();
  EXPECT_EQ(static_cast<int>(broker_.Starts().size()), 1);
  EXPECT_EQ(dm_->Worker(WorkerId::ProcessarMensagens), antes);
}

TEST_F(SupervisaoTest, AFailingConstructorMakesTheNextTickComeAfterThreeSeconds) {
  falhar_classe_ = "TProcessarDadosTempoReal";
  Criar();
  dm_->tmrLigaServidorTimer();
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 3000ms);
  EXPECT_TRUE(dm_->TmrLigaServidor().Enabled());
  EXPECT_FALSE(dm_->Worker(WorkerId::ProcessarIgnicao));  // the rest of the tick is skipped
  EXPECT_NE(Log().find("Erro em (LigarServidor.Criando thrProcessarDadosTempoReal)"), std::string::npos);
  falhar_classe_.clear();
  dm_->tmrLigaServidorTimer();
  EXPECT_TRUE(dm_->Worker(WorkerId::ProcessarIgnicao));
  EXPECT_EQ(dm_->TmrLigaServidor().Interval(), 10000ms);
}

TEST_F(SupervisaoTest, AnEndedWorkerIsClearedAndCreatedAnewOnTheNextTick) {
  Criar("[HABILITADO]\nALARME_V1=T\n");
  laco_.Start();
  laco_.RunAndWait([&] { dm_->tmrLigaServidorTimer(); });
  auto primeiro = dm_->Worker(WorkerId::ProcessarAlarme);
  ASSERT_TRUE(primeiro);
  primeiro->Finalizar();
  ASSERT_TRUE(test::WaitFor([&] { return !dm_->Worker(WorkerId::ProcessarAlarme); }));
  EXPECT_TRUE(primeiro->Ended());
  laco_.RunAndWait([&] { dm_->tmrLigaServidorTimer(); });
  auto segundo = dm_->Worker(WorkerId::ProcessarAlarme);
  ASSERT_TRUE(segundo);
  EXPECT_NE(segundo, primeiro);
}

TEST_F(SupervisaoTest, ShutdownFinalizesEveryWorkerAndCreatesNothingMore) {
  Criar();
  dm_->tmrLigaServidorTimer();
  std::vector<std::shared_ptr<TProcessar>> workers;
  for (const WorkerEntry& linha : WorkerTable())
    if (auto w = dm_->Worker(linha.id)) workers.push_back(w);
  dm_->DataModuleDestroy();
  for (const auto& w : workers) EXPECT_TRUE(w->Ended()) << w->ClassName();
  EXPECT_TRUE(Criados().empty());
  dm_->tmrLigaServidorTimer();
  EXPECT_TRUE(Criados().empty());
  EXPECT_FALSE(dm_->TmrLigaServidor().Enabled());
  const std::string log = Log();
  EXPECT_LT(log.find("Finalizando thrProcessarAlarmes_V2"), log.find("Finalizando thrProcessarPeriodico"));
  EXPECT_LT(log.find("Finalizando thrProcessarIgnicao"), log.find("Finalizando thrProcessarDadosTempoReal"));
  EXPECT_LT(log.find("Finalizando thrProcessarCMD_DBC"), log.find("Conexão principal encerrada"));
}

TEST_F(SupervisaoTest, AlarmNoticeRaisedBeforeTheBrokerWriterExistsWaitsForIt) {
  Criar();
  broker_.writer = false;
  dm_->TmrAlarmesTimer();  // the flag set at creation stays
  EXPECT_TRUE(EnviosDe("NovosAlarmes").empty());
  broker_.writer = true;
  dm_->TmrAlarmesTimer();
  dm_->TmrAlarmesTimer();
  EXPECT_EQ(EnviosDe("NovosAlarmes").size(), 1u);
}

TEST_F(SupervisaoTest, AlarmTimerSendsOneNoticePerRaisedFlag) {
  Criar();
  dm_->TmrAlarmesTimer();  // the flag is set at creation
  dm_->TmrAlarmesTimer();
  dm_->SetHaNovosAlarmes();
  dm_->SetHaNovosAlarmes();
  dm_->TmrAlarmesTimer();
  const auto envios = EnviosDe("NovosAlarmes");
  ASSERT_EQ(envios.size(), 2u);
  EXPECT_EQ(envios[0].topic, "ServidorProcessos");
  EXPECT_EQ(envios[0].receiver, "");
  EXPECT_EQ(envios[0].body, "");
  EXPECT_TRUE(dm_->TmrAlarmesRef().Enabled());
}

TEST_F(SupervisaoTest, ConnectionTestsOfBothKindsGiveOneLine) {
  Criar();
  dm_->RegistrarTesteConexao(1);
  dm_->RegistrarTesteConexao(2);
  EXPECT_TRUE(dm_->TmrTestConexRef().Enabled());
  dm_->tmrTestConexTimer();
  EXPECT_FALSE(dm_->TmrTestConexRef().Enabled());
  const std::string log = Log();
  EXPECT_NE(log.find("Conexão vinda de AVL & DBC às "), std::string::npos);
  dm_->tmrTestConexTimer();
  EXPECT_NE(Log().find("Conexão vinda de Desconhecido às "), std::string::npos);
}

TEST_F(SupervisaoTest, IgnoredDevicesAreReadOnceEachAndBroadcastToEveryTechnology) {
  Criar("",
        "[Configuracoes]\nReplicado=1\n[IGNORADOS]\nTOTAL=3\nDISPOSITIVO_0=X\nDISPOSITIVO_1=X\n"
        "DISPOSITIVO_2=\n");
  const auto envios = EnviosDe("ListaIgnorados");
  ASSERT_EQ(envios.size(), 7u);
  for (std::size_t i = 0; i < envios.size(); ++i) {
    EXPECT_EQ(envios[i].topic, kTopicosTecnologias[i]);
    EXPECT_EQ(envios[i].body,
              "{\"Mensagem\":[{\"CodigoVeiculo\":0,\"CodigoGrupoCgVeiculo\":0,\"CodigoDispositivo\":0,"
              "\"NumeroSerie\":\"X\",\"ListaDispositivos\":\"\"}]}");
  }
  EXPECT_FALSE(dm_->VerificarReplicado("X"));
  EXPECT_TRUE(dm_->VerificarReplicado("Y"));

  dm_->AtualizarListaIgnorados(true, false);  // same mode, not forced: nothing
  EXPECT_EQ(EnviosDe("ListaIgnorados").size(), 7u);
  dm_->AtualizarListaIgnorados(false, false);
  const auto depois = EnviosDe("ListaIgnorados");
  ASSERT_EQ(depois.size(), 14u);
  EXPECT_EQ(depois.back().body, "{\"Mensagem\":[]}");
  EXPECT_FALSE(dm_->VerificarReplicado("Y"));
}

TEST_F(SupervisaoTest, ReplicationWithoutAnIgnoredListWritesTheKeysAndCountsEveryDevice) {
  Criar("", "[Configuracoes]\nReplicado=1\n");
  EXPECT_TRUE(dm_->VerificarReplicado("QUALQUER"));
  const platform::IniFile ini(pasta_.path() / "corvane.dat");
  EXPECT_EQ(ini.ReadString("IGNORADOS", "TOTAL", "?"), "0");
  EXPECT_TRUE(ini.ValueExists("IGNORADOS", "DISPOSITIVO_0"));
}

TEST_F(SupervisaoTest, ReloadsFirmwareVersionsAndLogLevelsReachTheirWorkers) {
  Criar("[HABILITADO]\nTeclado=T\nMACRO_V1=T\n");
  dm_->tmrLigaServidorTimer();
  auto w = [&](WorkerId id) { return dynamic_cast<Recarregavel*>(dm_->Worker(id).get()); };

  dm_->RecarregarListas();
  EXPECT_EQ(w(WorkerId::ProcessarAlarmes_V2)->recargas, 1);
  EXPECT_EQ(w(WorkerId::ProcessarMacros1)->recargas, 1);
  EXPECT_EQ(w(WorkerId::ProcessarDadosTempoReal)->recargas, 1);
  EXPECT_EQ(w(WorkerId::ProcessarMensagens)->recargas, 0);  // not among the workers told
  EXPECT_EQ(w(WorkerId::ProcessarEnvioComandos)->recargas, 0);
  EXPECT_EQ(dm_->ValidadeGMT(), platform::TDateTime());

  dm_->AtualizarVersaoFW_Key("S1", "2.0");
  EXPECT_EQ(w(WorkerId::ProcessarEstatistico)->versoes, std::vector<std::string>{"S1=2.0"});
  EXPECT_EQ(w(WorkerId::ProcessarMacros1)->versoes, std::vector<std::string>{"S1=2.0"});
  EXPECT_TRUE(w(WorkerId::ProcessarIgnicao)->versoes.empty());

  w(WorkerId::ProcessarPeriodico)->Log().SetLogLevel(common::TLogLevel::stDebug);
  w(WorkerId::ProcessarIgnicao)->Log().SetLogLevel(common::TLogLevel::stDebug);
  dm_->AjustarNivelLog(common::TLogLevel::stWarning);
  EXPECT_EQ(dm_->Log().LogLevel(), common::TLogLevel::stWarning);
  EXPECT_EQ(w(WorkerId::ProcessarPeriodico)->Log().LogLevel(), common::TLogLevel::stError);
  EXPECT_EQ(w(WorkerId::ProcessarIgnicao)->Log().LogLevel(), common::TLogLevel::stDebug);
}

platform::TDateTime Em(int dia, int hora) {
  return platform::TDateTime::FromParts({2026, 12, dia, hora, 0, 0, 0});
}

TEST(CacheGMTTest, AListIsKeptUntilThreeOClockAfterItsLoad) {
  CacheGMT cache(Em(14, 0));
  EXPECT_TRUE(cache.PrecisaCarregar(Em(14, 0)));  // nothing loaded yet
  cache.Carregado(TGMT{}, Em(14, 1));
  EXPECT_FALSE(cache.PrecisaCarregar(Em(14, 2)));  // loaded at 01:00: kept, not reloaded each call
  EXPECT_FALSE(cache.PrecisaCarregar(Em(15, 2)));
  EXPECT_TRUE(cache.PrecisaCarregar(Em(15, 3)));
  cache.SetPedido(Em(15, 3));
  cache.Carregado(TGMT{}, Em(15, 10));
  EXPECT_EQ(cache.Pedido(), platform::TDateTime());  // a load allows the next request
  EXPECT_FALSE(cache.PrecisaCarregar(Em(16, 2)));
  cache.Recarregar();
  EXPECT_TRUE(cache.PrecisaCarregar(Em(15, 11)));
}

TEST(ItensTrabalhoTest, PositionsAreCopiedByTheRulesOfEachItem) {
  TLocalizacaoAVLS sem_data;
  sem_data.Latitude = 7;
  TSolicitacaoBaixa a("S", "D", "T", "desc", &sem_data);
  EXPECT_EQ(a.Posicao, nullptr);
  TLocalizacaoAVLS com_data = sem_data;
  com_data.DataHora = platform::TDateTime(46000.5);
  com_data.CRC_Veiculo = 123456;
  com_data.Sem_Ignicao = true;
  TSolicitacaoBaixa b("S", "D", "T", "desc", "par", &com_data);
  ASSERT_NE(b.Posicao, nullptr);
  EXPECT_TRUE(contracts::SameContent(*b.Posicao, com_data));
  com_data.Latitude = 99;  // the caller's object stays the caller's
  EXPECT_EQ(b.Posicao->Latitude, 7);

  TTipoLocalizacao loc("S", "10", "CLI", "Garagem", sem_data);
  EXPECT_EQ(loc.getCodigoCliente(), "CLI");
  EXPECT_EQ(loc.DescricaoLocalizacao, "Garagem");
  EXPECT_EQ(loc.PosicaoTempoReal.Latitude, 7);  // copied whatever its date
  EXPECT_EQ(loc.Tecnologia, "");

  TBaixaMacro macro("S", "D", "T", "desc", "TunelA", 4);
  EXPECT_EQ(macro.NumeroSerieMobile, "");
  EXPECT_EQ(macro.TunelOrigem, "TunelA");
  TStatusMacro status("S", "D", "T", 77, platform::TDateTime(1.0));
  EXPECT_EQ(status.CRC, 77);
  EXPECT_FALSE(status.OrigemRFID);
  EXPECT_EQ(status.Versao, "");
}

}  // namespace
}  // namespace quorvel::devicedb

// The data module's switches and the window's settings without a database: history-download
// commands switched off and on again, replica mode with its exceptions, the log levels, the
// connection tests and the default files taken from the device database server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "common/db/funcoes_comuns_db.h"
#include "history/frame/dm_historico.h"
#include "history/frame/pellith_window.h"
#include "platform/crash/crash_handler.h"
#include "platform/ini/ini_file.h"
#include "platform/loop/main_loop.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/log_files.h"
#include "testing/services.h"

namespace quorvel::history {
namespace {

using common::TLogLevel;

// Tests write their settings files before calling Create, since the data module reads them while
// it starts. Timers are checked by their state and fired by calling their handlers, so no test
// waits for real time.
class HistoryFrameTest : public ::testing::Test {
 protected:
  HistoryFrameTest() { platform::SetProgramFileForTests(folder_.path() / "pellith"); }
  // Ends a data module that is still held; a test that ends it itself must also reset dm_, or
  // DataModuleDestroy would run twice.
  ~HistoryFrameTest() override {
    if (dm_) dm_->DataModuleDestroy(platform::Milliseconds(0));
  }
  void Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // chmod sets the exact mode, whatever the umask gave at creation.
    std::ofstream(folder_.path() / name) << text;
    ::chmod((folder_.path() / name).c_str(), mode);
  }
  TdmPrincipal& Create() {
    HistoryDependencies deps;
    deps.clock = &clock_;
    deps.broker = &broker_;
    deps.loop = &loop_;
    deps.program_folder = folder_.path();
    dm_ = std::make_unique<TdmPrincipal>(std::move(deps));
    dm_->DataModuleCreate();
    return *dm_;
  }
  std::string Logged() {
    return testing::ReadLogs(folder_.path() / "Logs", "", testing::LogDepth::kWholeSubtree);
  }
  // Needs Create first, as it binds to *dm_. The callback records the settings it is given and
  // adds " timer on" if the start-up timer is enabled at that moment, so the recorded text also
  // proves the timer's state during the call.
  PellithWindow Window() {
    return PellithWindow{loop_, *dm_,
                         [this](const common::TConfigServidoresStomp& record, TLogLevel level) {
                           applied_.push_back(record.Ip + ":" + std::to_string(record.Porta) + " " +
                                              record.IdentificadorDestinatario +
                                              (level == TLogLevel::stError ? " stError" : " other") +
                                              (dm_->TmrLigaServidor().Enabled() ? " timer on" : ""));
                         },
                         folder_.path() / "pellith.dat"};
  }

  testing::TempFolder folder_{"qv_history_frame"};
  testing::FakeClock clock_;
  testing::RecordingBroker broker_;
  platform::MainLoop loop_{clock_};
  // Declared after clock_, broker_ and loop_, whose addresses it is given, so it is destroyed
  // before them.
  std::unique_ptr<TdmPrincipal> dm_;
  std::vector<std::string> applied_;
};

TEST_F(HistoryFrameTest, HistoryCommandsSwitchedOffComeBackAfterTheConfiguredMinutes) {
  Write("pellith.dat", "[ComandosBaixa]\nMinutos=7\n");
  TdmPrincipal& dm = Create();
  EXPECT_TRUE(dm.InserirComandoHistorico());
  EXPECT_FALSE(dm.TmrComandosBaixa().Enabled());

  // Switched off from the console, which says for how long.
  const auto commands = Window().Commands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [](const auto& c) { return c.name == "InserirComandoHistorico"; });
  ASSERT_NE(command, commands.end());
  EXPECT_EQ(command->run("False"), "Comandos de baixa de histórico desligados por 7 minutos");
  EXPECT_FALSE(dm.InserirComandoHistorico());
  EXPECT_TRUE(dm.TmrComandosBaixa().Enabled());
  EXPECT_EQ(dm.TmrComandosBaixa().Interval(), platform::Milliseconds(7 * 60000));
  // The handler is called directly instead of waiting seven minutes; it switches the commands on
  // and stops the timer, so it works once per switch-off.
  dm.tmrComandosBaixaTimer();
  EXPECT_TRUE(dm.InserirComandoHistorico());
  EXPECT_FALSE(dm.TmrComandosBaixa().Enabled());

  // Ticked again by hand before the time: on at once, and the timer is off.
  dm.SetInserirComandoHistorico(false);
  // Switching on has to stop the pending timer too, or it would stay running with nothing left to
  // switch on.
  dm.SetInserirComandoHistorico(true);
  EXPECT_TRUE(dm.InserirComandoHistorico());
  EXPECT_FALSE(dm.TmrComandosBaixa().Enabled());
}

TEST_F(HistoryFrameTest, ReplicaModeAndItsExceptionsFollowTheWindow) {
  Write("pellith.dat", "[Configuracoes]\nReplicado=1\n");
  TdmPrincipal& dm = Create();
  // No exceptions: every device counts as replicated; the section is written for the operator.
  EXPECT_TRUE(dm.VerificarReplicado("AVL1"));
  platform::IniFile ini(folder_.path() / "pellith.dat");
  EXPECT_EQ(ini.ReadString("IGNORADOS", "TOTAL", "?"), "0");
  EXPECT_TRUE(ini.ValueExists("IGNORADOS", "DISPOSITIVO_0"));

  // With TOTAL=2 the entries are DISPOSITIVO_0 and DISPOSITIVO_1, the second left blank; AVL2 must
  // still count as replicated despite it. The file changes behind the running module, and the
  // second apply below takes the new exceptions in.
  ini.WriteInteger("IGNORADOS", "TOTAL", 2);
  ini.WriteString("IGNORADOS", "DISPOSITIVO_0", "AVL1");
  ini.WriteString("IGNORADOS", "DISPOSITIVO_1", "");
  // Replicado unticked and ticked again in the window reloads the exceptions.
  const auto group = Window().SettingsGroup();
  EXPECT_EQ(group.apply({{"Replicado", "False"}}), "");
  // AVL2 is not among the exceptions, so the false comes from replica mode being off.
  EXPECT_FALSE(dm.VerificarReplicado("AVL2"));
  EXPECT_EQ(group.apply({{"Replicado", "True"}, {"Level", "Debug"}}), "");
  EXPECT_FALSE(dm.VerificarReplicado("AVL1"));
  EXPECT_TRUE(dm.VerificarReplicado("AVL2"));
  EXPECT_EQ(dm.NivelLog(), TLogLevel::stDebug);
  EXPECT_EQ(group.read().at("Level"), "Debug");
  // Opened after apply to read what is on file: the window shows Debug, while the key holds
  // stDebug.
  const platform::IniFile written(folder_.path() / "pellith.dat");
  EXPECT_EQ(written.ReadString("Log", "Level", ""), "stDebug");
  EXPECT_EQ(group.apply({{"Level", "Trace"}}), "Log: Error, Debug ou Warning");
}

TEST_F(HistoryFrameTest, BrokerAndBusFleetSettingsAreCheckedWrittenAndApplied) {
  Write("ConfigQuorvelServers.dat", "[HABILITADO]\nBUS=T\n");
  Write("pellith.dat", "[ServidorProcessosDobrel]\nligado=1\nTipoConexao=AMQ\n");
  Create();
  const auto group = Window().ConnectionGroup();
  // Identificador is in neither file, so its default shows; BUS comes from
  // ConfigQuorvelServers.dat, and the stored AMQ appears as its label.
  const auto shown = group.read();
  EXPECT_EQ(shown.at("Identificador"), "TarnwellHistorico");
  EXPECT_EQ(shown.at("BUS"), "True");
  EXPECT_EQ(shown.at("TipoConexao"), "Utilizar conexão ActiveMQ");

  // SOAP without a url is refused and nothing is written.
  EXPECT_EQ(group.apply({{"IP", "10.0.0.9"}, {"TipoConexao", "Utilizar conexão RO via URL:"}, {"url", " "}}),
            "Obrigatório informar URL");
  // The refused call also carried a valid IP. That the old one is still shown means the url is
  // checked before the IP is written.
  EXPECT_EQ(group.read().at("IP"), "127.0.0.1");
  EXPECT_EQ(group.apply({{"Porta", "70000"}}), "Port: um número de 1 a 65535");
  EXPECT_TRUE(applied_.empty());

  EXPECT_EQ(group.apply({{"IP", "10.0.0.9"}, {"Porta", "61614"}, {"LogLevel", "stError"},
                         {"TipoConexao", "Utilizar conexão RO via URL:"}, {"url", "http://frota/servicoTnw"}}),
            "");
  // Taken with the start-up timer off, which is on again afterwards.
  EXPECT_EQ(applied_, std::vector<std::string>{"10.0.0.9:61614 TarnwellHistorico stError"});
  EXPECT_TRUE(dm_->TmrLigaServidor().Enabled());
  const platform::IniFile ini(folder_.path() / "pellith.dat");
  EXPECT_EQ(ini.ReadString("ActiveMQ", "IP", ""), "10.0.0.9");
  EXPECT_EQ(ini.ReadString("ServidorProcessosDobrel", "TipoConexao", ""), "RO");
  EXPECT_EQ(ini.ReadString("ServidorProcessosDobrel", "url", ""), "http://frota/servicoTnw");
  dm_->StartupPass();
  ASSERT_TRUE(dm_->Bus());
  EXPECT_TRUE(dm_->Bus()->Settings().soap);
}

TEST_F(HistoryFrameTest, ConnectionTestsAreLoggedASecondLaterOnce) {
  clock_.SetNow(testing::FakeClock::LocalTime(2024, 3, 5, 7, 8, 9));
  TdmPrincipal& dm = Create();
  dm.RequestServices()->connection_test(1);
  // The two notices before the tick share one log line naming AVL and DBC. The later 2 alone gives
  // DBC, so the tick also empties what was collected.
  dm.RequestServices()->connection_test(2);
  EXPECT_TRUE(dm.TmrTestConex().Enabled());
  dm.tmrTestConexTimer();
  EXPECT_FALSE(dm.TmrTestConex().Enabled());
  dm.RequestServices()->connection_test(2);
  dm.tmrTestConexTimer();
  const std::string log = Logged();
  EXPECT_NE(log.find("Conexão vinda de AVL & DBC às 05/03/24 07:08:09 - Ok"), std::string::npos) << log;
  EXPECT_NE(log.find("Conexão vinda de DBC às 05/03/24 07:08:09 - Ok"), std::string::npos) << log;
  // No batching sender runs without a start-up pass: the console says so.
  EXPECT_FALSE(dm.TestarConexaoDB());
}

TEST_F(HistoryFrameTest, DefaultFilesComeFromTheDeviceDatabaseServerOnlyWithoutAConnectionFile) {
  Write("corvane.con", "sem banco\n");
  Write("corvane.dat", "[ActiveMQ]\nIdentificador=Tarnwell\n");
  {
    // A connection file of its own: pellith keeps its own (default) settings.
    Write("pellith.con", "sem banco\n");
    Create();
    const platform::IniFile own(folder_.path() / "pellith.dat");
    EXPECT_NE(own.ReadString("ActiveMQ", "Identificador", ""), "Tarnwell");
    // Ended and reset here so that the fixture's destructor will not end it again and the files
    // are removed with no module running.
    dm_->DataModuleDestroy(platform::Milliseconds(0));
    dm_.reset();
  }
  std::filesystem::remove(folder_.path() / "pellith.con");
  // The first run left its own settings here; with them gone, the Tarnwell read below can only
  // come from corvane.dat.
  std::filesystem::remove(folder_.path() / "pellith.dat");
  Create();
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "pellith.con"));
  const platform::IniFile copied(folder_.path() / "pellith.dat");
  EXPECT_EQ(copied.ReadString("ActiveMQ", "Identificador", ""), "Tarnwell");
  struct stat info {};
  ASSERT_EQ(::stat((folder_.path() / "pellith.con").c_str(), &info), 0);
  // The mask drops the file-type bits; the copy must be 0600, since a connection file others may
  // read is refused.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HistoryFrameTest, AConnectionFileOthersMayReadIsRefused) {
  // 0644 lets group and others read. The refusal is only logged: Create still returns.
  Write("pellith.con", "sem banco\n", 0644);
  Create();
  const std::string log = Logged();
  EXPECT_NE(log.find("não lido: pode ser lido por outros usuários (permissões 644)"), std::string::npos) << log;
}

TEST_F(HistoryFrameTest, TheCrashReporterAndTheRoleOfAnUnnamedRoleAreSetAtTheStart) {
  // The role name is process-wide; emptying it keeps a name left by an earlier test from passing
  // the check.
  common::SetDefaultRoleName("");
  Write("pellith.dat", "[EurekaLog]\nAtivo=1\n");
  Create();
  EXPECT_TRUE(platform::CrashHandlerInstalled());
  EXPECT_EQ(common::DefaultRoleName(), "tedus");
  // The handler is process-wide too and would stay in place for the tests that follow.
  platform::UninstallCrashHandler();
}

}  // namespace
}  // namespace quorvel::history

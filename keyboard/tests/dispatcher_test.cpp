/*
 * Drives the keyboard request dispatcher end to end: each test feeds a named request with a JSON
 * body through Deliver, then looks at the state of dm_ or at the messages held by broker_. Deliver
 * runs the request before it returns, so changes to the tables and query results are checked at
 * once. Commands started by a request publish their messages later, so those checks poll with
 * WaitUntil.
 */
#include "keyboard/requests/dispatcher.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/wait.h"

namespace quorvel::keyboard {
namespace {

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest()
      : log_(std::make_shared<common::TQuorvelLogger>(clock_)),
        dm_(clock_, broker_, *log_, Settings(), [this](std::function<void()> task) {
          std::lock_guard lock(mutex_);
          posted_.push_back(std::move(task));
        }) {
    log_->SetDiretorio("Logs/keyboard-tests");
  }
  // Finalizar runs while the clock, broker, log and task queue are still alive, since members are
  // destroyed only after this body.
  ~DispatcherTest() override { dm_.Finalizar(); }

  static DeviceControlSettings Settings() {
    DeviceControlSettings s;
    s.Identificador = "stavrik";
    s.Replicado = true;
    return s;
  }

  void Deliver(const std::string& function, const std::string& body,
               const std::string& sender = "TunelA") {
    common::TDadosSolicitacao request;
    request.Sender = sender;
    request.Identificador = "1";
    request.TopicoOrigem = "TunelVelmira";
    request.Funcao = function;
    request.Mensagem = body;
    request.Log = log_;
    request.Clock = &clock_;
    // The handler class is looked up from dm_ for each request and run on the calling thread.
    TProcessarSolicitacoesTeclado::Classe(dm_)(std::move(request))->Rodar();
  }

  quorvel::testing::FakeClock clock_;
  quorvel::testing::RecordingBroker broker_;
  std::shared_ptr<common::TQuorvelLogger> log_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  // Declared last because it takes references to the members above: it is built after them and
  // destroyed before them.
  TDMControleDispositivo dm_;
};

TEST_F(DispatcherTest, RequestsReachTheControlModule) {
  // The ignored list: devices in it are not replicated any more.
  Deliver("ListaIgnorados", R"({"Mensagem":[{"NumeroSerie":"KB1"},{"NumeroSerie":"KB2"}]})");
  EXPECT_TRUE(dm_.ListaIgnoradosRecebida());
  EXPECT_FALSE(dm_.EstaReplicado("KB1"));
  // KB3 is absent from the list, so the Replicado value from Settings still applies.
  EXPECT_TRUE(dm_.EstaReplicado("KB3"));

  // A command for KB1 runs; the tunnel's answers are read whatever the letter case of their name.
  Deliver(
      "ReceberComandos",
      R"({"Comandos":[{"Codigo":5,"CodigoUsuario":2,"IdentificadorComando":"01",)"
      R"("IdentificadorDispositivo":"10","NumeroSerie":"KB1","Parametros":"TimeOut=00:01:00\rT=1\rE=\rA=\rT=1\rC=S\rV=p5\r"}]})");
  // The command must have asked before an answer is delivered, so the test waits here.
  ASSERT_TRUE(
      quorvel::testing::WaitUntil([&] { return broker_.MessagesOf("Solicitar").size() == 1; }));
  // No thread has this code: nothing changes.
  Deliver(
      "Solicitar",
      R"({"NumeroSerie":"KB1","CodigoComando":6,"Resultado":0,"TimeOut":-1,"WeekNumberRollover":false})");
  // Code 5 matches the Codigo of the running command, which lets it go on to its write.
  Deliver(
      "solicitar",
      R"({"NumeroSerie":"KB1","CodigoComando":5,"Resultado":0,"TimeOut":-1,"WeekNumberRollover":false})");
  ASSERT_TRUE(
      quorvel::testing::WaitUntil([&] { return broker_.MessagesOf("Escrever").size() == 1; }));
  // TunelA is Deliver's default sender, so the write goes back to where the requests came from.
  EXPECT_EQ(broker_.MessagesOf("Escrever")[0].receiver, "TunelA");
  // A region write's answer is an "Escrever" answer.
  Deliver("EscreverRegiaoDispositivo", R"({"NumeroSerie":"KB1","CodigoComando":5,"Resultado":0})");
  // The size is tested before status[1] is read, since early polls may find fewer than two
  // messages.
  ASSERT_TRUE(quorvel::testing::WaitUntil([&] {
    const auto status = broker_.MessagesOf("AtualizarStatusPendencia");
    return status.size() == 2 && status[1].body.find("\"X\"") != std::string::npos;
  }));

  // Unknown names and bodies of the wrong kind are logged and dropped.
  Deliver("Foo", "{}");
  Deliver("ReceberComandos", R"({"Comandos":5})");
  Deliver("ReceberComandos", "not json");
  // Still the single request from the KB1 command: none of the dropped bodies started another.
  EXPECT_EQ(broker_.MessagesOf("Solicitar").size(), 1u);
}

TEST_F(DispatcherTest, QueryResultsReachTheirWaiter) {
  auto waiter = dm_.CriarAguardaConsultas();
  waiter->PrepararConsultas().AdicionarConsulta("Macros", {}, {});
  waiter->RegistrarEspera();
  // The GUID ties an answer to its waiter; the answer below with {OUTRO} leaves this one unloaded.
  const std::string guid = waiter->ObterGUID();
  Deliver("GerarQrysEnvioMacros",
          R"({"GUID":"{OUTRO}","Result":[{"NomeQuery":"MACROS","XML":""}]})", "Tarnwell");
  EXPECT_FALSE(waiter->Consultas().Carregado());
  Deliver(
      "GerarQrysEnvioMacros",
      R"({"GUID":")" + guid +
          R"(","Result":[{"NomeQuery":"MACROS","XML":"<DATAPACKET><ROWDATA><ROW A=\"1\"/></ROWDATA></DATAPACKET>"}]})",
      "Tarnwell");
  ASSERT_TRUE(waiter->Consultas().Carregado());
  // Query and column names match in any letter case: asked as Macros, answered as MACROS, read as
  // macros, and column A as a.
  EXPECT_EQ(waiter->Consultas().ConsultaPorNome("macros")->Value(0, "a"), "1");
}

TEST_F(DispatcherTest, TimeZoneAnswerAndReload) {
  dm_.PedirHorarioGMT();
  Deliver(
      "getListaHorarioGMT",
      R"({"Mensagem":{"ListaVeiculos":[{"NumeroSerie":"A","UsarGMTOperacao":true,"FusoHorarioOficial":-2}],"ListaEmpresas":[]}})",
      "Tarnwell");
  dm_.PedirHorarioGMT();
  ASSERT_TRUE(dm_.TabelaGMT());
  // Vehicle A uses its own operation offset and has no summer window, so -2 applies.
  EXPECT_EQ(dm_.RetornaFusoServidor("A", 0, 0, platform::TDateTime(46000), 1), -2);
  Deliver("PedirListaHorarioGMT", "", "Tarnwell");
  dm_.PedirHorarioGMT();
  // Three calls but two requests: the loaded table spares one, and the reload notice makes a new
  // one necessary.
  EXPECT_EQ(broker_.MessagesOf("getListaHorarioGMT").size(), 2u);
}

}  // namespace
}  // namespace quorvel::keyboard

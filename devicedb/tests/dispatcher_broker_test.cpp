// The dispatcher behind a real reader and writer: requesters on the broker get each answer on
// their own topic, addressed to them, under the name as they wrote it, with their GUID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log/quorvel_logger.h"
#include "common/manager/communication_manager.h"
#include "common/manager/request_forms.h"
#include "contracts/runtime/registration.h"
#include "devicedb/requests/dispatcher.h"
#include "devicedb/tests/dispatcher_test_support.h"
#include "platform/clock/clock.h"
#include "platform/process/program_path.h"
#include "testing/peers/scripted_peer.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using Json = nlohmann::ordered_json;

// Plays both requesters with scripted peers against a real CommunicationManager, with fake workers
// behind the dispatcher. Each case waits for its answer before the next one is sent, so a failure
// belongs to the function named in the trace.
TEST(DispatcherBroker, EachAnsweredRequestReachesItsRequesterWithItsNameAndGuid) {
  testing::RequireBroker();
  static std::once_flag registered;
  // The once_flag keeps the registration to a single run per process, even when the test is
  // repeated in the same one.
  std::call_once(registered, [] { contracts::RegisterProgramContracts("devicedb"); });
  testing::TempFolder folder("qv_dispatcher_broker");
  platform::SetProgramFileForTests(folder.path() / "corvane");
  const auto ep = testing::BrokerEndpoint();
  // These names also serve as the topics read, so they must differ from those of other users of
  // the same broker, or foreign frames could arrive here.
  const std::string own_name = testing::UniqueName("Tarnwell");
  const std::string keyboard_name = testing::UniqueName("TecladoVelmira");
  const std::string updater_name = testing::UniqueName("AtualizadorFirmware");
  testing::ScriptedPeer keyboard(ep.host, ep.port, keyboard_name, keyboard_name);
  testing::ScriptedPeer updater(ep.host, ep.port, updater_name, updater_name);

  auto services = std::make_shared<test::FakeServices>();
  // The dispatcher finds its workers by id in this map. An id left out would take the path for an
  // absent worker and change the outcome.
  for (const WorkerEntry& entry : WorkerTable())
    services->workers[entry.id] = std::make_shared<test::FakeWorker>(entry.reference);
  common::CommunicationManager manager(platform::RealClock(),
                                       common::NewBrokerThreadFactory(platform::RealClock()));
  // The services only borrow the manager, so it has to be alive whenever a request is dispatched.
  services->link = &manager;
  // The answering worker replies with the GUID it was given, as TProcessarRequisicaoServidores does.
  std::static_pointer_cast<test::FakeWorker>(services->workers[WorkerId::ProcessarRequisicaoServidores])
      ->answer_server_request = [&manager](const ServerRequest& request) {
    // Names and values are parallel lists, so "GUID" pairs with request.GUID. Passing
    // request.Funcao on unchanged is what brings back a name such as "BUSCAVEICULOMACRO" in the
    // sender's letters.
    common::SolicitarInformacao(manager, request.Sender, request.TopicoOrigem, request.Funcao,
                                {"GUID"}, {common::MessageValue(request.GUID)});
  };

  common::StartParameters start;
  start.ProcessarSolicitacoes = DispatcherClass(services);
  start.Aplicacao = own_name;  // the topic read: one of its own for this test
  start.Identificador = own_name;
  start.IP = ep.host;
  start.Porta = ep.port;
  start.LogEscritor = std::make_shared<common::TQuorvelLogger>();
  start.LogEscritor->SetDiretorio("Logs\\ActiveMQ\\Escritor\\");
  start.LogLeitor = std::make_shared<common::TQuorvelLogger>();
  start.LogLeitor->SetDiretorio("Logs\\ActiveMQ\\Leitor\\");
  manager.IniciarGerenciamentoComunicacao(start);
  // Nothing would read the topic without a started manager, and each wait below would end without
  // an answer.
  ASSERT_TRUE(manager.GerenciamentoIniciado());

  struct Case {
    testing::ScriptedPeer* requester;
    std::string function;  // as sent, in the requester's letter case
    std::string body;
    std::string guid;      // expected back, when the answer carries one
  } cases[] = {
      {&keyboard, "getlistahorariogmt", "", ""},
      {&keyboard, "ListaNumeroSerieAVL", R"({"Mensagem":"00"})", ""},
      {&updater, "StatusBaixaEnvioFirmware", R"({"CodigoBaixaRastreamento":1,"AVL":7,"TipoComando":"FW"})", ""},
      {&keyboard, "getDadosMensagem", R"({"CodigoComandoDispositivo":41,"GUID":"g-1"})", "g-1"},
      {&keyboard, "ChecarCRCMacro", R"({"GUID":"g-2","Versao":"3"})", "g-2"},
      {&keyboard, "IdentificaVeiculoMobile", R"({"GUID":"g-3","NumeroSerie":"S1"})", "g-3"},
      {&keyboard, "BUSCAVEICULOMACRO", R"({"GUID":"g-4","NumeroSerie":"S1"})", "g-4"},
      {&keyboard, "GerarQrysEnvioMacros", R"({"GUID":"g-5","Parametros":[{"NomeTabela":"T"}]})", "g-5"},
      {&keyboard, "IdentificarDispositivoMacro", R"({"GUID":"g-6","NumeroSerie":"S1"})", "g-6"},
      {&updater, "InserirComandoEstatistico", R"({"NumeroSerie":"S1","Descricao":"Baixa FIRMWARE"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    c.requester->Send({own_name, c.function, own_name, c.body});
    // The name is compared exactly, so "getlistahorariogmt" must return in lower case. The GUID is
    // checked only where the case expects one, as "g-1" for getDadosMensagem.
    const auto answer = c.requester->WaitFor([&](const platform::StompFrame& f) {
      return f.Header("Sender") == own_name && f.Header("Funcao") == c.function &&
             (c.guid.empty() || testing::BodyGuid(f.body) == c.guid);
    });
    // Stops here when no answer came, because the next line dereferences it.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header("Receiver"), c.requester->name());
  }
  const auto statistics = updater.WaitForFunction("InserirComandoEstatistico");
  ASSERT_TRUE(statistics);
  // Both sides are parsed, so spacing does not matter. ordered_json also compares member order, so
  // NumeroSerie has to come before Resultado.
  EXPECT_EQ(Json::parse(statistics->body), Json::parse(R"({"NumeroSerie":"S1","Resultado":4321})"));
  // The program file is process-wide state, and the folder it points into belongs to this test.
  platform::SetProgramFileForTests({});
}

}  // namespace
}  // namespace quorvel::devicedb

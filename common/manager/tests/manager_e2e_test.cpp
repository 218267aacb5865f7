// Two programs in one process ("ServidorProcessos" and "Tarnwell"), each with its own manager,
// and a "DBClient" stand-in, on a broker of the test's own that is stopped and started again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/manager/communication_manager.h"
#include "common/manager/request_forms.h"
#include "common/manager/requests.h"
#include "common/manager/tests/manager_fixture.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"
#include "testing/peers/scripted_peer.h"
#include "testing/stomp/private_broker.h"

namespace quorvel::common::test {
namespace {

using namespace std::chrono_literals;
namespace sd = contracts::ServidorDataBase_Intf;

const char* const kEnderecoJson =
    R"({"Estado":"SP","Cidade":"Campinas","Endereco":"Rua A","Numero":"10","Cep":"13000-000",)"
    R"("Bairro":"Centro","Pais":"Brasil"})";

// What the programs' dispatchers saw, shared with the test.
struct Vistos {
  std::mutex mutex;
  std::condition_variable mudou;
  std::vector<std::string> processos;  // functions handled by "ServidorProcessos", when done
  CommunicationManager* tarnwell = nullptr;

  // Notifies after releasing the lock, so a woken waiter does not block on it straight away.
  void Note(const std::string& funcao) {
    {
      std::lock_guard lock(mutex);
      processos.push_back(funcao);
    }
    mudou.notify_all();
  }
  size_t Count(const std::string& funcao) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(processos.begin(), processos.end(), funcao));
  }
  // Waits until the function has been handled at least n times since the fixture was built, and
  // returns false after 15 seconds.
  bool WaitFor(const std::string& funcao, size_t n) {
    std::unique_lock lock(mutex);
    return mudou.wait_for(lock, 15s, [&] {
      return static_cast<size_t>(std::count(processos.begin(), processos.end(), funcao)) >= n;
    });
  }
};
// The managers create the dispatchers from a class, so a test cannot pass them anything; they
// reach the running test through this pointer.
Vistos* vistos = nullptr;

// This and the next function convert in opposite directions without a cast, which compiles only
// while both names stand for the same class.
contracts::TROComplexType* AsAnswer(contracts::ComplexBase* registro) { return registro; }
contracts::ComplexBase* FromAnswer(contracts::TROComplexType* resposta) { return resposta; }

// The process server's dispatcher: answers carrying "GUID" go to their waiters.
class ProcessosTask : public TProcessarSolicitacoes {
 public:
  using TProcessarSolicitacoes::TProcessarSolicitacoes;

 protected:
  // An answer is passed on only if it has both "GUID" and "Mensagem"; anything else is just noted.
  // The decoded address belongs to this call, so a waiter must copy what it needs before
  // returning.
  void ProcessarRespostaComando() override {
    const auto corpo = JSonToObject();
    if (corpo && corpo->contains("GUID") && corpo->contains("Mensagem")) {
      auto endereco = contracts::JsonToObjeto<sd::TEndereco>(corpo->at("Mensagem"));
      fFuncaoInformar(corpo->at("GUID").get<std::string>(), AsAnswer(endereco.get()));
    }
    // Noted last, so a test that sees the count rise knows that delivery to the waiter is over.
    vistos->Note(Funcao());
  }
};

// The device database server's dispatcher: answers "ConsultarEndereco" through its manager.
class TarnwellTask : public TProcessarSolicitacoes {
 public:
  using TProcessarSolicitacoes::TProcessarSolicitacoes;

 protected:
  void ProcessarRespostaComando() override {
    if (!FuncaoAtual("ConsultarEndereco")) return;
    const auto corpo = JSonToObject();
    sd::TEndereco endereco;
    endereco.Cidade = "Jundiaí";
    // The answer goes back to the asker's own name and topic under the same function, and repeats
    // the GUID by which the asker finds its waiter.
    vistos->tarnwell->EnviarMensagemServidores(
        Sender(), TopicoOrigem(), Funcao(),
        ArraysToString({"GUID"}, {corpo->at("GUID").get<std::string>()}, {"Mensagem"},
                       {&endereco}, false));
  }
};

// A waiter that keeps the city of each answer it is given, so a test can await the first one and
// later count how many came.
class Aguarda : public IAguardaResposta {
 public:
  void ProcessarRespostaRO(contracts::TROComplexType* resposta) override {
    std::lock_guard lock(mutex_);
    // Copies the city because the record ends with the dispatcher's call. A record of another type
    // makes the reference cast throw.
    cidades_.push_back(dynamic_cast<sd::TEndereco&>(*FromAnswer(resposta)).Cidade);
    // Notified while the lock is held: the waiter is a local of the test and could otherwise be
    // destroyed before notify_all returns.
    mudou_.notify_all();
  }
  std::optional<std::string> WaitFor() {
    std::unique_lock lock(mutex_);
    // A timeout gives nullopt, which equals no city, so the caller's comparison fails instead of
    // hanging.
    if (!mudou_.wait_for(lock, 15s, [&] { return !cidades_.empty(); })) return std::nullopt;
    return cidades_.front();
  }
  size_t Answers() {
    std::lock_guard lock(mutex_);
    return cidades_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable mudou_;
  std::vector<std::string> cidades_;
};

class TwoPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registration holds for the whole process, while the suite's set-up can run again when tests
    // are repeated.
    static std::once_flag registrado;
    std::call_once(registrado, [] { contracts::RegisterProgramContracts("processes"); });
  }

  void SetUp() override {
    vistos = &vistos_;
    broker.Start();
    dbclient = NewDBClient();
    processos = std::make_unique<CommunicationManager>(platform::RealClock(),
                                                       NewBrokerThreadFactory(platform::RealClock()));
    tarnwell = std::make_unique<CommunicationManager>(platform::RealClock(),
                                                      NewBrokerThreadFactory(platform::RealClock()));
    // Set before either manager starts, because the Tarnwell dispatcher answers through this
    // pointer as soon as a request arrives.
    vistos_.tarnwell = tarnwell.get();
    processos->IniciarGerenciamentoComunicacao(Parameters<ProcessosTask>("ServidorProcessos"));
    tarnwell->IniciarGerenciamentoComunicacao(Parameters<TarnwellTask>("Tarnwell"));
  }

  // The managers go first, since their dispatchers use "vistos"; only then is the pointer cleared.
  void TearDown() override {
    processos.reset();
    tarnwell.reset();
    dbclient.reset();
    vistos = nullptr;
  }

  std::unique_ptr<testing::ScriptedPeer> NewDBClient() {
    auto peer = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(), "DBClient",
                                                        "DBClient");
    peer->AddRule(testing::AnswerAddressLookups(kEnderecoJson));
    return peer;
  }

  template <class Task>
  StartParameters Parameters(const std::string& nome) {
    StartParameters p;
    p.ProcessarSolicitacoes = ClasseDe<Task>();
    p.Aplicacao = nome;
    p.Identificador = nome;
    p.IP = broker.host();
    p.Porta = broker.port();
    p.TempoEspera = 60000;
    p.LogEscritor = pasta.Logger("Logs\\ActiveMQ\\Escritor\\");
    p.LogLeitor = pasta.Logger("Logs\\ActiveMQ\\Leitor\\");
    return p;
  }

  // One digit keeps the first group at eight characters: 1 gives "{00000001-AAAA-...". From 10 on
  // it would be too long.
  static std::string NewGuid(int n) {
    return "{0000000" + std::to_string(n) + "-AAAA-BBBB-CCCC-DDDDEEEEFFFF}";
  }

  ProgramFolder pasta;
  testing::PrivateBroker broker;
  Vistos vistos_;
  std::unique_ptr<testing::ScriptedPeer> dbclient;
  std::unique_ptr<CommunicationManager> processos;
  std::unique_ptr<CommunicationManager> tarnwell;
};

TEST_F(TwoPrograms, AnswersReachTheirWaitersOnceAndWrongCaseReceiversAreDropped) {
  ASSERT_TRUE(processos->GerenciamentoIniciado());
  ASSERT_TRUE(tarnwell->GerenciamentoIniciado());

  // A request answered by the stand-in, then the same answer once more.
  Aguarda endereco;
  const auto guid = NewGuid(1);
  // The waiter is registered before the request is sent, or a quick answer could arrive with
  // nobody listed for its GUID.
  processos->AssociaThreadAguardaResposta(guid, &endereco);
  SolicitarInformacao(*processos, "", "DBClient", "BuscarEnderecoGoogle",
                                 {"GUID", "lat", "lng", "rua"}, {guid, -23.5, -46.6, true});
  EXPECT_EQ(endereco.WaitFor(), "Campinas");
  const auto pedido = dbclient->WaitForFunction("BuscarEnderecoGoogle");
  ASSERT_TRUE(pedido);
  EXPECT_EQ(pedido->Header("TopicoResposta"), "ServidorProcessos");
  // An empty recipient leaves the "Receiver" header out altogether rather than sending it blank.
  EXPECT_FALSE(pedido->HasHeader("Receiver"));
  dbclient->Send({"ServidorProcessos", "BuscarEnderecoGoogle", "ServidorProcessos",
                  R"({"GUID":")" + guid + R"(","Mensagem":)" + kEnderecoJson + "}"});
  // A count of 2 means the repeated answer has been fully dispatched, so the check that the waiter
  // still has just one is not made too early.
  ASSERT_TRUE(vistos_.WaitFor("BuscarEnderecoGoogle", 2));
  EXPECT_EQ(endereco.Answers(), 1u);
  processos->DesassociaThreadAguardaResposta(guid);

  // A request from one program to the other, answered through the other's manager.
  Aguarda outro;
  const auto guid2 = NewGuid(2);
  processos->AssociaThreadAguardaResposta(guid2, &outro);
  SolicitarInformacao(*processos, "Tarnwell", "Tarnwell", "ConsultarEndereco", {"GUID"}, {guid2});
  EXPECT_EQ(outro.WaitFor(), "Jundiaí");

  // "Receiver" is compared with case counting.
  dbclient->Send({"ServidorProcessos", "ParaOutro", "servidorprocessos", "{}"});
  dbclient->Send({"ServidorProcessos", "ParaMim", "ServidorProcessos", "{}"});
  ASSERT_TRUE(vistos_.WaitFor("ParaMim", 1));
  // "ParaOutro" was sent first and should have been seen by now; the pause gives a late one time
  // to show up before its absence is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vistos_.Count("ParaOutro"), 0u);
}

TEST_F(TwoPrograms, MessagesQueuedWhileTheBrokerIsDownArriveAfterItReturns) {
  // Shows that the whole route works before the broker is taken away, so a later failure can only
  // come from the outage.
  InformaCumprimentoSetor(*processos, 1, "antes", 10, platform::TDateTime(0));
  ASSERT_TRUE(dbclient->WaitForFunction("InformaCumprimentoSetor"));
  dbclient.reset();
  broker.Stop();

  // Uses the text form: for 1 the function is "Fila1" and the body {"Mensagem":"1"}, which lets
  // the arrival order be read off later.
  for (int i = 1; i <= 3; ++i)
    SolicitarInformacao(*processos, "", "DBClient", "Fila" + std::to_string(i), std::to_string(i));
  // The writer finds the broker gone and ends; the messages stay with the manager.
  for (int i = 0; i < 300 && processos->HasWriter(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(processos->GerenciamentoIniciado());
  EXPECT_GE(processos->QueuedMessages(), 3u);

  broker.Start();
  dbclient = NewDBClient();
  // Past the quick-restart window, so the start does not hold off for a minute.
  while (platform::RealClock().Now() < processos->DataHoraUltimoInicio() + 31s)
    std::this_thread::sleep_for(200ms);
  // The same manager is started again, not a new one, because the waiting messages are held in it.
  processos->IniciarGerenciamentoComunicacao(Parameters<ProcessosTask>("ServidorProcessos"));
  ASSERT_TRUE(dbclient->WaitForCount(3, 20000));
  std::vector<std::string> chegaram;
  // Function and body are joined in order of arrival, so one comparison covers loss, duplicates
  // and reordering.
  for (const auto& f : dbclient->Received()) chegaram.push_back(f.Header("Funcao") + "=" + f.body);
  EXPECT_EQ(chegaram, (std::vector<std::string>{R"(Fila1={"Mensagem":"1"})", R"(Fila2={"Mensagem":"2"})",
                                                R"(Fila3={"Mensagem":"3"})"}));
  EXPECT_TRUE(processos->GerenciamentoIniciado());
}

}  // namespace
}  // namespace quorvel::common::test

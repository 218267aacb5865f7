// Start, restart, hold-off, queue hand-over and replica rules of the communication manager, on a
// fake clock with threads that need no broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "common/manager/communication_manager.h"
#include "common/manager/tests/fake_broker_threads.h"
#include "testing/fake_clock.h"

namespace quorvel::common::test {
namespace {

using namespace std::chrono_literals;

class ManagerStart : public ::testing::Test {
 protected:
  ManagerStart() {
    auto f = std::make_unique<FakeFabrica>(registro);
    fabrica = f.get();
    gerente = std::make_unique<CommunicationManager>(clock, std::move(f));
  }

  static ParametrosInicio Parametros() {
    ParametrosInicio p;
    p.ProcessarSolicitacoes = ClasseDe<TProcessarSolicitacoes>();
    p.Aplicacao = "ServidorProcessos";
    p.Identificador = "ServidorProcessos";
    p.TempoEspera = 60000;
    return p;
  }

  std::future<void> Iniciar() {
    return std::async(std::launch::async,
                      [this] { gerente->IniciarGerenciamentoComunicacao(Parametros()); });
  }

  // True when the start ends without sleeping on the clock, false when it starts waiting.
  bool TerminaSemEsperar(std::future<void>& inicio) {
    for (int i = 0; i < 500; ++i) {
      if (inicio.wait_for(10ms) == std::future_status::ready) return true;
      if (clock.Waiters() > 0) return false;
    }
    return false;
  }

  // Moves the clock by `passo` and tells whether the start has then ended.
  bool AvancarETerminou(std::future<void>& inicio, std::chrono::milliseconds passo) {
    EXPECT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(passo);
    return TerminaSemEsperar(inicio);
  }

  void IniciarJa() {
    auto inicio = Iniciar();
    ASSERT_TRUE(TerminaSemEsperar(inicio));
    inicio.get();
  }

  bool Antes(const std::string& a, const std::string& b) {
    const auto e = registro->Eventos();
    const auto ia = std::find(e.begin(), e.end(), a);
    const auto ib = std::find(e.begin(), e.end(), b);
    return ia != e.end() && ib != e.end() && ia < ib;
  }
  bool Houve(const std::string& a) {
    const auto e = registro->Eventos();
    return std::find(e.begin(), e.end(), a) != e.end();
  }

  testing::FakeClock clock;
  std::shared_ptr<Ocorrencias> registro = std::make_shared<Ocorrencias>();
  FakeFabrica* fabrica = nullptr;
  std::unique_ptr<CommunicationManager> gerente;
};

TEST_F(ManagerStart, FirstStartCreatesReaderAndWriterAtOnce) {
  EXPECT_FALSE(gerente->GerenciamentoIniciado());  // sets a one-second hold-off only when none is set
  IniciarJa();
  EXPECT_EQ(registro->Eventos(), (std::vector<std::string>{"criado R1", "criado W1"}));
  EXPECT_TRUE(gerente->GerenciamentoIniciado());
  EXPECT_EQ(gerente->TopicoAplicacao(), "ServidorProcessos");
  EXPECT_EQ(fabrica->leitores[0]->parametros().Receiver, "ServidorProcessos");
  EXPECT_FALSE(fabrica->escritores[0]->parametros().Replicado);
}

TEST_F(ManagerStart, RestartWithinThirtySecondsStopsEverythingAndHoldsOffOneMinute) {
  IniciarJa();
  clock.Advance(20s);
  auto inicio = Iniciar();
  EXPECT_FALSE(TerminaSemEsperar(inicio));
  EXPECT_TRUE(Houve("terminar R1"));
  EXPECT_TRUE(Houve("terminar W1"));
  EXPECT_FALSE(AvancarETerminou(inicio, 59s));
  EXPECT_TRUE(AvancarETerminou(inicio, 1s));
  inicio.get();
  // The stopped threads are joined before their successors start.
  EXPECT_TRUE(Antes("destruido R1", "criado R2"));
  EXPECT_TRUE(Antes("destruido W1", "criado W2"));
  EXPECT_TRUE(gerente->GerenciamentoIniciado());
}

TEST_F(ManagerStart, ThirtyOneSecondsLaterOnlyWhatIsMissingIsMade) {
  IniciarJa();
  clock.Advance(45s);
  fabrica->escritores[0]->Fim();  // the writer ended on its own
  EXPECT_FALSE(gerente->GerenciamentoIniciado());
  auto inicio = Iniciar();
  EXPECT_FALSE(TerminaSemEsperar(inicio));  // the second set by the started test
  EXPECT_TRUE(AvancarETerminou(inicio, 1s));
  inicio.get();
  EXPECT_FALSE(Houve("terminar R1"));
  EXPECT_FALSE(Houve("criado R2"));
  EXPECT_TRUE(Antes("destruido W1", "criado W2"));
  EXPECT_TRUE(gerente->GerenciamentoIniciado());
}

TEST_F(ManagerStart, FailedStartDoesNotCountAsCompleted) {
  IniciarJa();
  const auto primeiro = gerente->DataHoraUltimoInicio();
  clock.Advance(40s);
  fabrica->escritores[0]->Fim();
  fabrica->falhar = true;
  auto falho = Iniciar();
  ASSERT_TRUE(TerminaSemEsperar(falho));
  EXPECT_THROW(falho.get(), std::runtime_error);
  EXPECT_EQ(gerente->DataHoraUltimoInicio(), primeiro);
  // Ten seconds after the failure but fifty after the last completed start: no hold-off.
  clock.Advance(10s);
  fabrica->falhar = false;
  IniciarJa();
  EXPECT_TRUE(gerente->GerenciamentoIniciado());
}

TEST_F(ManagerStart, DisconnectedWriterIsStoppedAndJoinedAndItsQueueGoesToTheNextOne) {
  IniciarJa();
  clock.Advance(45s);
  fabrica->escritores[0]->conectado = false;
  const auto fila = fabrica->escritores[0]->parametros().Fila;
  auto fim_antigo = fabrica->escritores[0]->parametros().AoTerminar;
  IniciarJa();
  EXPECT_TRUE(Antes("terminar W1", "destruido W1"));
  EXPECT_TRUE(Antes("destruido W1", "criado W2"));
  ASSERT_EQ(fabrica->escritores.size(), 2u);
  EXPECT_EQ(fabrica->escritores[1]->parametros().Fila, fila);
  // The old writer's end procedure, run late, leaves the current writer in place.
  fim_antigo();
  EXPECT_TRUE(gerente->TemEscritor());
  gerente->EnviarMensagemServidores("", "DBClient", "F", "{}");
  ASSERT_EQ(registro->Enviados().size(), 1u);
  EXPECT_EQ(registro->Enviados()[0].escritor, "W2");
}

TEST_F(ManagerStart, MessagesSentWithoutWriterWaitInTheQueueTheWriterTakesOver) {
  gerente->EnviarMensagemServidores("", "DBClient", "A", "{}");
  gerente->SolicitarInformacao("", "DBClient", "B", std::string("x"));
  EXPECT_EQ(gerente->MensagensNaFila(), 2u);
  IniciarJa();
  EXPECT_EQ(fabrica->escritores[0]->parametros().Fila->Tamanho(), 2u);
  fabrica->escritores[0]->Fim();
  gerente->EnviarMensagemServidores("", "DBClient", "C", "{}");
  EXPECT_EQ(gerente->MensagensNaFila(), 3u);
}

TEST_F(ManagerStart, EveryMessageIsCopiedToTheFilledReplicaEntriesAfterTheMainWriter) {
  IniciarJa();
  const auto a = gerente->AdicionarReplica("A", std::make_shared<FakeEscritor>("A", registro));
  gerente->AdicionarReplica("B", std::make_shared<FakeEscritor>("B", registro));
  gerente->EnviarMensagemServidores("Dest", "TunelVelmira", "F", "1");
  gerente->LimparThread(a);
  gerente->EnviarMensagemServidores("Dest", "TunelVelmira", "F", "2");
  std::vector<std::string> quem;
  for (const auto& e : registro->Enviados()) quem.push_back(e.escritor + ":" + e.mensagem);
  EXPECT_EQ(quem, (std::vector<std::string>{"W1:1", "A:1", "B:1", "W1:2", "B:2"}));
  for (const auto& e : registro->Enviados()) EXPECT_EQ(e.resposta, "ServidorProcessos");
  const auto lista = gerente->ListaReplicacao();
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0].Nome, "A");
  EXPECT_FALSE(lista[0].Preenchida);
  EXPECT_TRUE(lista[1].Preenchida);

  gerente->TerminarGerenciamentoComunicacao();
  EXPECT_TRUE(Houve("terminar R1"));
  EXPECT_TRUE(Houve("terminar W1"));
  EXPECT_TRUE(Houve("terminar B"));
}

TEST_F(ManagerStart, EmptiedReplicaEntryKeepsItsCopiesForItsNextWriter) {
  IniciarJa();
  const auto id = gerente->CriarReplica("Espelho", "TunelVelmira", "10.0.0.2", 61613, nullptr);
  ASSERT_EQ(fabrica->escritores.size(), 2u);
  EXPECT_TRUE(fabrica->escritores[1]->parametros().Replicado);
  const auto fila = fabrica->escritores[1]->parametros().Fila;
  ASSERT_NE(fila, fabrica->escritores[0]->parametros().Fila);
  gerente->LimparThread(id);
  gerente->EnviarMensagemServidores("", "TunelVelmira", "F", "perdida?");
  EXPECT_EQ(fila->Tamanho(), 1u);
  gerente->CriarReplica("Espelho", "TunelVelmira", "10.0.0.2", 61613, nullptr);
  ASSERT_EQ(fabrica->escritores.size(), 3u);
  EXPECT_EQ(fabrica->escritores[2]->parametros().Fila, fila);
  EXPECT_EQ(gerente->ListaReplicacao().size(), 1u);
}

TEST_F(ManagerStart, ReconfigurationReachesReaderAndWriterAndOnlyTheLevelOfReplicas) {
  gerente->AplicarAlteracaoGerenteComunicacao({}, TLogLevel::stError);  // nothing yet: no effect
  IniciarJa();
  auto replica = std::make_shared<FakeEscritor>("A", registro);
  gerente->AdicionarReplica("A", replica);
  gerente->AplicarAlteracaoGerenteComunicacao({"ServidorProcessos", "10.0.0.9", "", 61614, 300},
                                              TLogLevel::stError);
  EXPECT_TRUE(Houve("configurar R1"));
  EXPECT_TRUE(Houve("configurar W1"));
  EXPECT_FALSE(Houve("configurar A"));
  EXPECT_EQ(replica->Log().LogLevel(), TLogLevel::stError);
}

TEST_F(ManagerStart, BackgroundStartLeavesTheCallerFreeAndOneRunsAtATime) {
  ASSERT_TRUE(gerente->IniciarEmSegundoPlano(Parametros()));
  for (int i = 0; i < 500 && gerente->InicioEmAndamento(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(gerente->GerenciamentoIniciado());
  clock.Advance(10s);
  EXPECT_TRUE(gerente->IniciarEmSegundoPlano(Parametros()));  // returns while it holds off
  EXPECT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(gerente->IniciarEmSegundoPlano(Parametros()));
  // Destroying the manager during the hold-off ends the wait.
  gerente.reset();
  EXPECT_FALSE(Houve("criado W2"));
}

TEST_F(ManagerStart, BackgroundStartFailureIsKept) {
  fabrica->falhar = true;
  ASSERT_TRUE(gerente->IniciarEmSegundoPlano(Parametros()));
  for (int i = 0; i < 500 && gerente->InicioEmAndamento(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(gerente->UltimaFalhaInicio(), "broker fora do ar");
  EXPECT_FALSE(gerente->GerenciamentoIniciado());
}

TEST_F(ManagerStart, WithoutProcessingClassNoReaderIsMade) {
  auto p = Parametros();
  p.ProcessarSolicitacoes = nullptr;
  gerente->IniciarGerenciamentoComunicacao(p);
  EXPECT_TRUE(fabrica->leitores.empty());
  EXPECT_EQ(fabrica->escritores.size(), 1u);
  EXPECT_EQ(gerente->TopicoAplicacao(), "");
}

TEST_F(ManagerStart, ReaderStatisticsText) {
  EXPECT_EQ(gerente->ResumoLeitor(), "Nenhuma Informação");
  IniciarJa();
  fabrica->leitores[0]->pacotes = 5;
  fabrica->leitores[0]->diferenca = 3725004;
  EXPECT_EQ(gerente->ResumoLeitor(), "[005] 01h  2m 05s 004ms");
}

}  // namespace
}  // namespace quorvel::common::test

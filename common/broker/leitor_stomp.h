#pragma once
// The broker reader: subscribes to the program's own topic, accepts or drops each message by its
// "Receiver", hands every accepted message to a task of the program's dispatcher class, keeps the
// registry of answer waiters and supervises the running tasks (the reaper).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/broker/broker_options.h"
#include "common/broker/configuracao_pendente.h"
#include "common/log/local_time_cache.h"
#include "common/broker/message_id.h"
#include "common/broker/processar_solicitacoes.h"
#include "common/broker/registro_aguarda_resposta.h"
#include "common/broker/task_pool.h"
#include "common/broker/stomp_envelope.h"
#include "common/log/log_level.h"
#include "platform/clock/clock.h"
#include "platform/stomp/stomp_frame.h"

namespace quorvel::platform {
class StompClient;
}

namespace quorvel::common {

class TQuorvelLogger;
class TLeitorStomp;

// Called on the reader's own thread once its loop has ended; the owner must not destroy the
// reader from inside it.
using AoTerminarLeitor = std::function<void(TLeitorStomp&)>;

class TLeitorStomp {
 public:
  // Connects and subscribes on the calling thread, then starts the reader thread. Throws when
  // connecting fails. TempoEspera is taken only through AlterarConfiguracao: the receive time-out
  // starts at 1200 ms. A message whose "quorvel-id" is in `seen` already is dropped; readers
  // that replace one another share it (without one, the reader keeps its own).
  TLeitorStomp(ClasseProcessarSolicitacoes ProcessarSolicitacoes, std::string Receiver,
               std::string Aplicacao, std::string IP, int Porta, int TempoEspera,
               std::shared_ptr<TQuorvelLogger> Log, AoTerminarLeitor AoTerminar,
               platform::Clock& clock = platform::RealClock(), BrokerOptions opcoes = {},
               std::shared_ptr<SeenMessageIds> seen = nullptr);
  // How long destruction waits on the clock for running tasks once it has asked them to stop.
  static constexpr platform::Milliseconds kTaskWaitOnDestroy{5000};

  // Ends the loop and asks the running tasks to stop; waits for them up to
  // kTaskWaitOnDestroy. Tasks still running then are logged and left to end on their own
  // (each is freed when it returns).
  ~TLeitorStomp();
  TLeitorStomp(const TLeitorStomp&) = delete;
  TLeitorStomp& operator=(const TLeitorStomp&) = delete;

  void AlterarConfiguracao(const TConfigServidoresStomp& Configuracao, TLogLevel NivelLog);
  void AssociaThreadAguardaResposta(const std::string& GUID, IAguardaResposta* Objeto);
  void DesassociaThreadAguardaResposta(const std::string& GUID);
  void InformarThreadAguardaResposta(const std::string& GUID, contracts::TROComplexType* Resposta);
  void ForcarTerminate();

  bool EstaTerminada() const { return parar_.stop_requested(); }
  // The loop has ended.
  bool Terminado() const { return terminado_.load(); }
  uint32_t QtdePacotesLidos() const { return fQtdePacotesLidos.load(); }
  uint32_t TempoDiferencaLeituraPacote() const { return fTempoDiferencaLeituraPacote.load(); }
  TQuorvelLogger& Log() const { return *fLog; }
  const std::shared_ptr<TRegistroAguardaResposta>& Registro() const { return registro_; }
  // Tasks started and not yet removed by the reaper.
  size_t TarefasAcompanhadas() const;
  // Threads of the task pool (busy or idle).
  size_t ThreadsProcessamento() const;
  int TempoEspera() const { return fTempoEspera.load(); }

 private:
  void Execute(std::stop_token stop);
  void AceitarMensagem(platform::StompFrame& frame, platform::SteadyTime inicio_leitura,
                       std::string& passo, std::string& identificador);
  // Starts the tasks of the messages taken since the last call, at once.
  void IniciarPendentes();
  void VerificarThreadsPresas();
  void CriarServico();
  void AplicarAtualizacao();
  void Pausa(platform::Milliseconds tempo);
  void Terminar();

  platform::Clock& clock_;
  BrokerOptions opcoes_;
  std::unique_ptr<platform::StompClient> fStompReceber;  // reader thread only after creation
  std::string fReceiver;
  std::string fTopico;
  std::string fAplicacao;
  std::string fIP;
  int fPorta = 0;
  std::atomic<int> fTempoEspera{1200};
  ClasseProcessarSolicitacoes fProcessarSolicitacoes;
  std::shared_ptr<TQuorvelLogger> fLog;
  ConfiguracaoPendente configuracao_;
  std::shared_ptr<TRegistroAguardaResposta> registro_;
  std::shared_ptr<SeenMessageIds> seen_;
  AoTerminarLeitor FAoTerminarProcedure;
  std::atomic<uint32_t> fQtdePacotesLidos{0};
  std::atomic<uint32_t> fTempoDiferencaLeituraPacote{0};
  mutable std::mutex lista_mutex_;
  std::vector<std::shared_ptr<TProcessarSolicitacoes>> fListas;
  std::optional<platform::SteadyTime> fTempoVerificacaoThreads;

  // State of the receive loop.
  uint32_t contador_ = 0;
  std::optional<platform::SteadyTime> amostra_;
  uint32_t desde_amostra_ = 0;
  LocalPartsCache partes_locais_;

  // The three registry operations handed to every task point at this; tasks keep it alive.
  struct VinculoRegistro {
    std::weak_ptr<TRegistroAguardaResposta> registro;
  };
  std::shared_ptr<const VinculoRegistro> vinculo_;
  std::unique_ptr<GrowableTaskPool> pool_;
  // Tasks made from the frames of one read, started together before the reader waits again.
  std::vector<GrowableTaskPool::Trabalho> pendentes_;
  std::string mascarado_;  // a body with its secrets masked, for the line of each message
  platform::StompFrame quadro_;  // the frame just received
  std::atomic<bool> terminado_{false};
  std::stop_source parar_;
  std::jthread thread_;
};

}  // namespace quorvel::common

#pragma once
// The workers that serve the tunnel's broker requests, one thread each, and the manager thread
// that frees finished workers, logs long-running ones and cuts off those past their limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "platform/clock/clock.h"
#include "tunnel/connection_registry.h"
#include "tunnel/protocol/frame.h"
#include "tunnel/tunnel_settings.h"

namespace quorvel::tunnel {

// What every worker reaches.
struct WorkerEnvironment {
  ConnectionRegistry& registry;
  common::BrokerLink& broker;
  platform::Clock& clock;
  common::TQuorvelLogger& log;  // the manager's log
  common::TQuorvelLogger& main_log;
  TunnelTiming timing;  // "second" and "minute" of the limits
};

class TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStomp(WorkerEnvironment& environment, std::string identificador,
                        std::string serial, int32_t codigo_comando);
  virtual ~TIntegracaoTunelStomp();
  TIntegracaoTunelStomp(const TIntegracaoTunelStomp&) = delete;
  TIntegracaoTunelStomp& operator=(const TIntegracaoTunelStomp&) = delete;

  // Starts the worker's thread (once the object is complete).
  void Start();
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  // Asks the worker to stop and waits until its thread has ended.
  void Stop();

  virtual int TempoMaximo() const { return 59; }
  virtual bool Expirado();
  virtual const char* ClassName() const = 0;

  bool InformacaoVencida() const;
  std::string InformacaoThread();
  // Creation and start as "dd/mm/yyyy hh:nn:ss", joined by `separator`.
  std::string Descricao(const char* separator) const;

  const std::string& NumeroSerie() const { return serial_; }
  int32_t CodigoComando() const { return codigo_comando_; }

 protected:
  virtual void Executar(std::stop_token stop) = 0;
  // Whole seconds since the body started.
  long SecondsSinceStart() const;
  WorkerEnvironment& environment_;

 private:
  std::string serial_;
  int32_t codigo_comando_;
  std::string identificador_;
  mutable std::mutex times_mutex_;
  platform::SystemTime data_hora_criacao_;
  platform::SystemTime data_hora_inicio_{};
  platform::SteadyTime created_steady_;
  platform::SteadyTime started_steady_{};
  platform::SteadyTime proxima_informacao_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

struct ReplyTo {
  std::string Sender;
  std::string TopicoOrigem;
  std::string Funcao;
};

class TIntegracaoTunelStompSolicitar final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompSolicitar(WorkerEnvironment& environment, std::string identificador,
                                 std::string serial, ReplyTo reply, int32_t codigo_comando,
                                 int tipo_comando);
  const char* ClassName() const override { return "TIntegracaoTunelStompSolicitar"; }

 protected:
  void Executar(std::stop_token stop) override;

 private:
  ReplyTo reply_;
  int tipo_comando_;
};

class TIntegracaoTunelStompEscrever final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompEscrever(WorkerEnvironment& environment, std::string identificador,
                                std::string serial, Bytes mensagem, ReplyTo reply,
                                int32_t destinatario, int32_t codigo_comando, bool region);
  int TempoMaximo() const override { return 120; }
  bool Expirado() override;
  const char* ClassName() const override { return "TIntegracaoTunelStompEscrever"; }

 protected:
  void Executar(std::stop_token stop) override;

 private:
  Bytes mensagem_;
  ReplyTo reply_;
  int32_t destinatario_;
  bool region_;
};

class TIntegracaoTunelStompConectados final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompConectados(WorkerEnvironment& environment, std::string identificador,
                                  ReplyTo reply);
  const char* ClassName() const override { return "TIntegracaoTunelStompConectados"; }

 protected:
  void Executar(std::stop_token stop) override;

 private:
  ReplyTo reply_;
};

class TIntegracaoTunelStompTimeOut final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompTimeOut(WorkerEnvironment& environment, std::string identificador,
                               std::string serial, int32_t codigo_comando);
  const char* ClassName() const override { return "TIntegracaoTunelStompTimeOut"; }

 protected:
  void Executar(std::stop_token stop) override;
};

class TGerenciadorIntegracaoTunelStomp {
 public:
  // `step` is the pause before each worker is looked at (10 ms).
  explicit TGerenciadorIntegracaoTunelStomp(WorkerEnvironment& environment,
                                            platform::Milliseconds step = platform::Milliseconds{
                                                10});
  ~TGerenciadorIntegracaoTunelStomp();

  // Starts the worker under supervision; refused (and logged) once the manager is closed.
  void Adicionar(std::unique_ptr<TIntegracaoTunelStomp> worker);
  std::size_t TotalComandos() const;
  // Stops the supervision and every worker; later requests are refused.
  void Close();

 private:
  void Executar(std::stop_token stop);
  void DesconectarPorTimeOut(TIntegracaoTunelStomp& worker);

  WorkerEnvironment& environment_;
  platform::Milliseconds step_;
  std::mutex pause_mutex_;
  std::condition_variable pause_;
  mutable std::mutex mutex_;  // ListaThreads
  std::vector<std::unique_ptr<TIntegracaoTunelStomp>> lista_threads_;
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace quorvel::tunnel

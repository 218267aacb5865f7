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
#include "platform/clock/clock.h"
#include "common/manager/broker_link.h"
#include "tunnel/connection_registry.h"
#include "tunnel/protocol/frame.h"
#include "tunnel/tunnel_settings.h"

namespace quorvel::tunnel {

// What every worker reaches.
struct AmbienteIntegracao {
  ConnectionRegistry& registry;
  common::BrokerLink& broker;
  platform::Clock& clock;
  common::TQuorvelLogger& log;  // the manager's log
  common::TQuorvelLogger& main_log;
  TunnelTiming timing;  // "second" and "minute" of the limits
};

class TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStomp(AmbienteIntegracao& amb, std::string identificador, std::string serie,
                        int32_t codigo_comando);
  virtual ~TIntegracaoTunelStomp();
  TIntegracaoTunelStomp(const TIntegracaoTunelStomp&) = delete;
  TIntegracaoTunelStomp& operator=(const TIntegracaoTunelStomp&) = delete;

  // Starts the worker's thread (once the object is complete).
  void Iniciar();
  bool Iniciado() const { return iniciado_.load(); }
  bool Terminado() const { return terminado_.load(); }
  // Asks the worker to stop and waits until its thread has ended.
  void Terminar();

  virtual int TempoMaximo() const { return 59; }
  virtual bool Expirado();
  virtual const char* NomeClasse() const = 0;

  bool InformacaoVencida() const;
  std::string InformacaoThread();
  // Creation and start as "dd/mm/yyyy hh:nn:ss", joined by `separador`.
  std::string Descricao(const char* separador) const;

  const std::string& NumeroSerie() const { return serie_; }
  int32_t CodigoComando() const { return codigo_comando_; }

 protected:
  virtual void Executar(std::stop_token stop) = 0;
  // Whole seconds since the body started.
  long SegundosDesdeInicio() const;
  AmbienteIntegracao& amb_;

 private:
  std::string serie_;
  int32_t codigo_comando_;
  std::string identificador_;
  mutable std::mutex tempos_;
  platform::SystemTime criacao_;
  platform::SystemTime inicio_{};
  platform::SteadyTime criacao_steady_;
  platform::SteadyTime inicio_steady_{};
  platform::SteadyTime proxima_informacao_;
  std::atomic<bool> iniciado_{false};
  std::atomic<bool> terminado_{false};
  std::jthread thread_;
};

struct Resposta {
  std::string Sender;
  std::string TopicoOrigem;
  std::string Funcao;
};

class TIntegracaoTunelStompSolicitar final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompSolicitar(AmbienteIntegracao& amb, std::string identificador,
                                 std::string serie, Resposta resposta, int32_t codigo_comando,
                                 int tipo_comando);
  const char* NomeClasse() const override { return "TIntegracaoTunelStompSolicitar"; }

 protected:
  void Executar(std::stop_token stop) override;

 private:
  Resposta resposta_;
  int tipo_comando_;
};

class TIntegracaoTunelStompEscrever final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompEscrever(AmbienteIntegracao& amb, std::string identificador,
                                std::string serie, Bytes mensagem, Resposta resposta,
                                int32_t destinatario, int32_t codigo_comando, bool regiao);
  int TempoMaximo() const override { return 120; }
  bool Expirado() override;
  const char* NomeClasse() const override { return "TIntegracaoTunelStompEscrever"; }

 protected:
  void Executar(std::stop_token stop) override;

 private:
  Bytes mensagem_;
  Resposta resposta_;
  int32_t destinatario_;
  bool regiao_;
};

class TIntegracaoTunelStompConectados final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompConectados(AmbienteIntegracao& amb, std::string identificador,
                                  Resposta resposta);
  const char* NomeClasse() const override { return "TIntegracaoTunelStompConectados"; }

 protected:
  void Executar(std::stop_token stop) override;

 private:
  Resposta resposta_;
};

class TIntegracaoTunelStompTimeOut final : public TIntegracaoTunelStomp {
 public:
  TIntegracaoTunelStompTimeOut(AmbienteIntegracao& amb, std::string identificador,
                               std::string serie, int32_t codigo_comando);
  const char* NomeClasse() const override { return "TIntegracaoTunelStompTimeOut"; }

 protected:
  void Executar(std::stop_token stop) override;
};

class TGerenciadorIntegracaoTunelStomp {
 public:
  // `passo` is the pause before each worker is looked at (10 ms).
  explicit TGerenciadorIntegracaoTunelStomp(AmbienteIntegracao& amb,
                                            platform::Milliseconds passo = platform::Milliseconds{10});
  ~TGerenciadorIntegracaoTunelStomp();

  // Starts the worker under supervision; refused (and logged) once the manager is closed.
  void Adicionar(std::unique_ptr<TIntegracaoTunelStomp> worker);
  std::size_t TotalComandos() const;
  // Stops the supervision and every worker; later requests are refused.
  void Fechar();

 private:
  void Executar(std::stop_token stop);
  void DesconectarPorTimeOut(TIntegracaoTunelStomp& worker);

  AmbienteIntegracao& amb_;
  platform::Milliseconds passo_;
  std::mutex pausa_mutex_;
  std::condition_variable pausa_;
  mutable std::mutex mutex_;  // ListaThreads
  std::vector<std::unique_ptr<TIntegracaoTunelStomp>> lista_;
  bool fechado_ = false;
  std::jthread thread_;
};

}  // namespace quorvel::tunnel

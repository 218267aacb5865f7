#pragma once
// Base of every worker thread of this server. A worker sleeps on its signal until signalled or
// its interval runs out, runs one pass of Processar, times it, calls AposProcessar and starts
// over until told to stop. Signals given during a pass make exactly one further pass.
//
// The main data module owns each worker through a shared pointer; request threads take copies
// of that pointer. The thread belongs to the worker object and is joined by Juntar (called on
// the main loop when the worker reported its end) or by the destructor, never by itself.
// A worker owns its database connection and closes it when its thread ends.
// The thread calls the subclass's overrides, so a subclass's destructor calls Finalizar and
// Juntar first (the main data module always has, before it lets a worker go).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "devicedb/dm_processar.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

class TProcessar;

// What a worker takes from the main data module.
struct AmbienteProcessar {
  platform::Clock* clock = &platform::RealClock();
  common::TQuorvelLogger* log_principal = nullptr;  // level source and critical errors
  // The worker's own connection: a clone of the main one, not yet connected. May be empty.
  std::function<std::unique_ptr<fb::Database>()> criar_database;
  std::string pasta_log = "Logs/Tarnwell/";
  // Called on the worker's thread when its loop has ended (the main data module's
  // ThreadFinalizada, which must hand over to its own thread).
  std::function<void(TProcessar&)> thread_finalizada;
};

// "name" padded at the end with "." to at least 25 characters.
std::string CompletarNome(const std::string& nome);

class TProcessar {
 public:
  virtual ~TProcessar();
  TProcessar(const TProcessar&) = delete;
  TProcessar& operator=(const TProcessar&) = delete;

  // Builds and starts a worker of class T: InicializarVariaveis, interval, thread start, first
  // signal (so the first pass starts at once).
  template <typename T, typename... Args>
  static std::shared_ptr<T> Criar(AmbienteProcessar ambiente, int intervalo_ms, Args&&... args) {
    auto worker = std::make_shared<T>(std::move(ambiente), std::forward<Args>(args)...);
    worker->Iniciar(intervalo_ms);
    return worker;
  }

  const std::string& ClassName() const { return class_name_; }
  const std::string& Nome() const { return nome_; }

  void Sinalizar();
  void Finalizar();
  void SetIntervalo(int intervalo_ms);  // 0 is stored as -1: wait until signalled
  int Intervalo() const { return intervalo_.load(); }
  void ReiniciarSinalizador();
  bool getTerminated() const { return terminated_.load(); }
  std::string Resumo() const;

  // Joins the ended thread (never from the worker's own thread).
  void Juntar();
  bool Encerrado() const { return encerrado_.load(); }

  common::TQuorvelLogger& Log() { return dm_.Log; }
  TdmProcessar& dmProcessar() { return dm_; }

  std::atomic<int32_t> TotalExecutando{0};
  std::atomic<int32_t> TotalEspera{0};

 protected:
  TProcessar(AmbienteProcessar ambiente, std::string class_name);

  // Subclass parts call the base first.
  virtual void InicializarVariaveis();
  virtual void Processar() = 0;
  virtual void AposProcessar() {}
  // Runs on the worker's thread after its loop, before its connection closes: a subclass frees
  // its statements and transactions here.
  virtual void LiberarRecursos() {}

  // Database work of subclasses, all on the worker's own thread.
  void SetParametrosConexao(std::unique_ptr<fb::Transaction>& transacao);
  void AbrirTransacao(fb::Transaction& transacao);
  void SetParametrosConsulta(std::unique_ptr<fb::Query>& consulta, fb::Transaction& transacao,
                             const std::string& sql);
  void SetParametrosConsulta(std::unique_ptr<fb::DataSet>& consulta, fb::Transaction& transacao,
                             const std::string& sql);
  // The same for the extended data set.
  void SetParametrosConsulta(std::unique_ptr<fb::ExtendedDataSet>& consulta,
                             fb::Transaction& transacao, const std::string& sql);
  void SetParametrosConsulta(std::unique_ptr<fb::DataSet>& consulta, fb::Transaction& transacao,
                             const std::string& sql, const std::vector<std::string>& nomes,
                             const std::vector<fb::Value>& valores);
  // Prepares a statement that is not prepared yet.
  static void PrepararConsulta(fb::Query& consulta);
  // Close and clear the parameters; failures are logged, never raised.
  void LimparConsulta(fb::DataSet* consulta);
  void LimparConsulta(fb::Query* consulta);
  static void LimparParametrosComando(fb::Query* consulta);

  fb::Database* FIBDataBase() { return database_.get(); }
  const AmbienteProcessar& Ambiente() const { return ambiente_; }
  platform::Clock& Clock() { return *ambiente_.clock; }

  std::mutex SecaoCritica;
  std::mutex SecaoCriticaVeiculosCG;

 private:
  void Iniciar(int intervalo_ms);
  void Execute(std::stop_token stop);
  bool Esperar();
  void Encerrar();

  AmbienteProcessar ambiente_;
  std::string class_name_;
  std::string nome_;
  TdmProcessar dm_;
  std::unique_ptr<fb::Database> database_;

  std::atomic<int> intervalo_{-1};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> encerrado_{false};
  std::mutex sinal_mutex_;
  std::condition_variable sinal_cv_;
  bool sinalizado_ = false;

  std::mutex thread_mutex_;
  std::jthread thread_;
};

}  // namespace quorvel::devicedb

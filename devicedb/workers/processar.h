#pragma once
// Base of every worker thread of this server. A worker sleeps on its signal until signalled or
// its interval runs out, runs one pass of Processar, times it, calls AposProcessar and starts
// over until told to stop. Signals given during a pass make exactly one further pass. An
// exception of a pass is logged and the loop goes on; one from AposProcessar, or one outside
// the std::exception family, is logged and ends the loop (the supervisor makes a new worker).
//
// The owner keeps each worker through a shared pointer; request threads take copies of it. The
// thread belongs to the worker and is joined by Join (the owner, once the worker reported its
// end) or by the destructor, never by itself. A worker owns its database connection and closes
// it when its thread ends. The thread calls the subclass's overrides, so a subclass's destructor
// calls Finalizar and Join first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"
#include "common/worker/worker_statements.h"
#include "common/worker/worker_supervisor.h"
#include "common/worker/worker_thread.h"
#include "devicedb/workers/dm_processar.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

class TProcessar;

// What a worker takes from its owner.
struct WorkerEnvironment {
  platform::Clock* clock = &platform::RealClock();
  common::TQuorvelLogger* main_log = nullptr;  // level source and critical errors
  // The worker's own connection: a clone of the main one, not yet connected. May be empty.
  std::function<std::unique_ptr<fb::Database>()> make_database;
  std::string log_folder = "Logs/Tarnwell/";
  // Called on the worker's thread when its loop has ended.
  std::function<void(TProcessar&)> thread_ended;
};

class TProcessar : public common::SupervisedWorker {
 public:
  ~TProcessar() override;
  TProcessar(const TProcessar&) = delete;
  TProcessar& operator=(const TProcessar&) = delete;

  // Builds and starts a worker of class T: InicializarVariaveis, interval, thread start, first
  // signal (so the first pass starts at once).
  template <typename T, typename... Args>
  static std::shared_ptr<T> Create(WorkerEnvironment environment, int interval_ms, Args&&... args) {
    auto worker = std::make_shared<T>(std::move(environment), std::forward<Args>(args)...);
    worker->Start(interval_ms);
    return worker;
  }

  const std::string& ClassName() const { return class_name_; }
  // "<class>_NNN", drawn at creation.
  const std::string& Nome() const { return name_; }

  virtual void Sinalizar();
  void Finalizar();
  void SetIntervalo(int interval_ms) { thread_.SetInterval(interval_ms); }  // 0: until signalled
  int Intervalo() const { return thread_.Interval(); }
  void ReiniciarSinalizador() { thread_.ResetSignal(); }
  bool getTerminated() const { return thread_.StopRequested(); }
  std::string Resumo() const override;

  // Joins the ended thread (does nothing on the worker's own thread).
  void Join() { thread_.Join(); }
  // The loop has ended and the connection was closed.
  bool Ended() const { return thread_.Ended(); }

  void RequestStop() override { Finalizar(); }
  void JoinThread() override { Join(); }

  common::TQuorvelLogger& Log() { return dm_.Log; }
  // Whether the worker's log writes lines of `level`: checked before a line is built.
  bool LogsAt(common::TLogLevel level) const;
  // A debug line of the worker's log, formatted only when the level lets it through.
  template <typename... Args>
  void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
    if (LogsAt(common::TLogLevel::stDebug))
      dm_.Log.AdicionarFmt(false, common::TLogLevel::stDebug, format, std::forward<Args>(args)...);
  }
  TdmProcessar& dmProcessar() { return dm_; }

  std::atomic<int32_t> TotalExecutando{0};
  std::atomic<int32_t> TotalEspera{0};

 protected:
  TProcessar(WorkerEnvironment environment, std::string class_name);

  // Subclass parts call the base first.
  virtual void InicializarVariaveis();
  virtual void Processar() = 0;
  virtual void AposProcessar() {}
  // Runs on the worker's thread after its loop, before its connection closes: a subclass frees
  // its statements and transactions here.
  virtual void FreeResources() {}
  // For a FreeResources that still holds work its thread took: one more pass stores it before
  // the connection closes (the broker stops before the workers, so nothing comes after it).
  void LastPass();
  // For a writer at the end of a pass that worked its queue: when items were queued meanwhile,
  // the next pass starts at once instead of after the interval. A pass that ended on a failure
  // does not call it, so a failing database is retried only at the interval.
  void RunNextPassAtOnceIf(bool items_queued) {
    if (items_queued && !getTerminated()) thread_.Signal();
  }

  // Database work of subclasses, all on the worker's own thread.
  void SetParametrosConexao(std::unique_ptr<fb::Transaction>& transaction);
  void AbrirTransacao(fb::Transaction& transaction);
  void SetParametrosConsulta(std::unique_ptr<fb::Query>& query, fb::Transaction& transaction,
                             const std::string& sql);
  void SetParametrosConsulta(std::unique_ptr<fb::DataSet>& query, fb::Transaction& transaction,
                             const std::string& sql);
  // The same for the extended data set.
  void SetParametrosConsulta(std::unique_ptr<fb::ExtendedDataSet>& query,
                             fb::Transaction& transaction, const std::string& sql);
  void SetParametrosConsulta(std::unique_ptr<fb::DataSet>& query, fb::Transaction& transaction,
                             const std::string& sql, const std::vector<std::string>& names,
                             const std::vector<fb::Value>& values);
  // Prepares a statement that is not prepared yet.
  static void PrepararConsulta(fb::Query& query);
  // Close and clear the parameters; failures are logged, never raised.
  void LimparConsulta(fb::DataSet* query);
  void LimparConsulta(fb::Query* query);
  static void LimparParametrosComando(fb::Query* query);

  fb::Database* FIBDataBase() { return database_.get(); }
  const WorkerEnvironment& Environment() const { return environment_; }
  platform::Clock& Clock() { return *environment_.clock; }

  std::mutex SecaoCritica;
  std::mutex SecaoCriticaVeiculosCG;

 private:
  void Start(int interval_ms);
  void Execute();
  void RunPass();
  void Shutdown();
  common::WorkerStatements Statements() { return {database_.get(), &dm_.Log}; }

  WorkerEnvironment environment_;
  std::string class_name_;
  std::string name_;
  TdmProcessar dm_;
  std::unique_ptr<fb::Database> database_;
  common::WorkerThread thread_;
};

}  // namespace quorvel::devicedb

#pragma once
// Base of the process server's long-running database workers. Each worker has its own copy of
// the main database and its own transaction ("cnx_Thr<class>_NNN"), statements created and
// reused on that connection with uniform error logging, two activity counters with a one-line
// summary, and a fixed order of shutdown.
//
// Life of a worker: TProcessar::Create<T>(...) builds it and prepares its database objects in
// the calling thread (a failure there fails the creation); the thread runs Execute() until
// Terminated(); when the body returns, the worker's own thread frees the subclass's statements
// (FreeStatements) and then closes and frees the transaction and the database. The owner stops
// a worker with Finalizar() and destroys it; every subclass destructor starts with
// StopThread(), which asks the thread to end and joins it. Subclasses may wait on the
// thread's signal (Thread().Wait / Signal) to be woken by Finalizar.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/worker/worker_statements.h"
#include "common/worker/worker_thread.h"
#include "platform/clock/clock.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "platform/firebird/value.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::processes {

using platform::firebird::Database;
using platform::firebird::DataSet;
using platform::firebird::ExtendedDataSet;
using platform::firebird::Query;
using platform::firebird::Transaction;
using platform::firebird::Value;

// Written by the worker, read by the main window without a lock.
struct TDebug {
  std::atomic<int> TotalExecutando{0};  // [X]
  std::atomic<int> TotalEspera{0};      // [W]
};

class TProcessar {
 public:
  // Builds the worker, prepares its database objects, and starts it unless `create_suspended`.
  template <class T, class... Args>
  static std::unique_ptr<T> Create(bool create_suspended, Args&&... args) {
    auto worker = std::make_unique<T>(std::forward<Args>(args)...);
    TProcessar& base = *worker;
    base.InicializarVariaveisBD();
    if (!create_suspended) base.Resume();
    return worker;
  }

  virtual ~TProcessar();
  TProcessar(const TProcessar&) = delete;
  TProcessar& operator=(const TProcessar&) = delete;

  // Starts the body once; later calls do nothing.
  void Resume();
  // The owner's stop request: mark terminated and wake the loop.
  virtual void Finalizar() = 0;
  // Waits for the body, and the shutdown that follows it, to end.
  void WaitForEnd();

  bool Terminada() const { return thread_.StopRequested(); }
  // The body has returned and the connection was closed.
  bool Finished() const { return finished_.load(); }
  const std::string& ClassName() const { return class_name_; }

  TDebug& Debug() { return FDebug; }
  // "<name padded with dots>: 007 [X]; 120 [W]"
  std::string Resumo() const;
  static std::string CompletarNome(const std::string& texto);

 protected:
  TProcessar(std::string class_name, common::TQuorvelLogger& log,
             platform::Clock& clock = platform::RealClock());

  virtual void Execute() = 0;
  // Subclasses that prepare statements call this first, then SetParametrosConsulta on FConexao.
  virtual void InicializarVariaveisBD();
  // Frees the subclass's statements; runs on the worker's thread before the connection closes.
  virtual void FreeStatements() {}
  // Runs on the worker's thread last of all, after its connection was closed (the owner's end
  // notice of a worker that ended by itself).
  virtual void BodyEnded() {}

  void Terminate() { thread_.MarkStopRequested(); }
  bool Terminated() const { return thread_.StopRequested(); }
  common::WorkerThread& Thread() { return thread_; }
  // Every subclass destructor calls this first.
  void StopThread();

  void SetParametrosConexao(std::unique_ptr<Transaction>& transacao);
  void AbrirTransacao(Transaction* transacao);

  void SetParametrosConsulta(std::unique_ptr<DataSet>& consulta, Transaction& transacao,
                             const std::string& sql);
  void SetParametrosConsulta(std::unique_ptr<ExtendedDataSet>& consulta, Transaction& transacao,
                             const std::string& sql);
  // Binds every parameter by name (one name and one value per parameter, any order) and opens.
  void SetParametrosConsulta(std::unique_ptr<DataSet>& consulta, Transaction& transacao,
                             const std::string& sql, const std::vector<std::string>& nomes,
                             const std::vector<Value>& valores);
  void SetParametrosConsulta(std::unique_ptr<Query>& comando, Transaction& transacao,
                             const std::string& sql);

  // Close, clear the parameters and, with `liberar`, free (and empty) the variable. Errors are
  // logged, never raised.
  void LimparConsulta(std::unique_ptr<DataSet>& consulta, bool liberar);
  void LimparConsulta(std::unique_ptr<ExtendedDataSet>& consulta, bool liberar);
  void LimparConsulta(std::unique_ptr<Query>& comando, bool liberar);
  void LimparParametrosComando(Query* comando);

  common::TQuorvelLogger* FLog;
  std::unique_ptr<Database> FIBDataBase;
  std::unique_ptr<Transaction> FConexao;
  TDebug FDebug;

 private:
  common::WorkerStatements Statements() const { return {FIBDataBase.get(), FLog}; }
  void AfterBody();
  void FecharConexao();

  std::string class_name_;
  std::atomic<bool> finished_{false};
  bool closed_ = false;
  common::WorkerThread thread_;
};

}  // namespace quorvel::processes

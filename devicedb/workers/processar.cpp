/*
 * Carries a worker through its life on one thread. Start prepares the name and connection,
 * launches the thread and signals it; Execute then waits and runs passes until a stop is
 * requested, and Shutdown releases what the worker holds. Other threads steer it through thread_,
 * by signal or stop request. The database helpers at the end hand their work to a WorkerStatements
 * built for the call from the worker's connection and log.
 */
#include "devicedb/workers/processar.h"

#include <fmt/format.h>

#include "common/config/program_random.h"
#include "common/db/funcoes_comuns_db.h"
#include "common/log/log_line.h"
#include "common/worker/worker_summary.h"
#include "platform/firebird/error.h"

namespace quorvel::devicedb {

using common::TLogLevel;
using Reuse = common::WorkerStatements::Reuse;

// dm_ and thread_ read the clock from environment_, so environment_ must stay declared before them
// in the class. The clock pointer may not be null.
TProcessar::TProcessar(WorkerEnvironment environment, std::string class_name)
    : environment_(std::move(environment)),
      class_name_(std::move(class_name)),
      dm_(*environment_.clock, environment_.log_folder),
      thread_(*environment_.clock) {
  dm_.Log.SetPrefixo(class_name_ + "_");
  dm_.Log.SetLogLevel(environment_.main_log != nullptr ? environment_.main_log->LogLevel()
                                                      : TLogLevel::stDebug);
}

// The subclass part is already destroyed here, so a pass still running would call an override that
// no longer exists. That is why a subclass stops and joins in its own destructor first.
TProcessar::~TProcessar() {
  Finalizar();
  Join();
}

void TProcessar::Start(int interval_ms) {
  // Called here and not in the constructor, so that the virtual call reaches the subclass. It must
  // precede the thread start, because the first pass may use the connection at once.
  InicializarVariaveis();
  SetIntervalo(interval_ms);
  thread_.Start([this] { Execute(); },
                [this](const std::exception* e) { dm_.Log.AdicionarErroCritico(e, "Execute", true); },
                [this] { Shutdown(); });
  Sinalizar();
}

void TProcessar::InicializarVariaveis() {
  // The number is padded to three digits: a draw of 7 gives "_007". Two workers of a class can
  // draw the same number, so the name is no unique key.
  name_ = fmt::format("{}_{:03}", class_name_, common::Random(1000));
  if (environment_.make_database) database_ = environment_.make_database();
}

void TProcessar::Sinalizar() { thread_.Signal(); }

bool TProcessar::LogsAt(TLogLevel level) const {
  return common::LevelPasses(dm_.Log.LogLevel(), level);
}

void TProcessar::Finalizar() { thread_.RequestStop(); }

// The two counters are read one after the other, so they may come from slightly different moments.
std::string TProcessar::Resumo() const {
  return common::ResumoWorker(class_name_, TotalExecutando.load(), TotalEspera.load());
}

// Only std::exception is handled per pass: anything else leaves the loop, and the thread's
// failure handler logs it before the worker ends.
void TProcessar::Execute() {
  while (!getTerminated()) {
    thread_.Wait();
    // A stop request can also end the wait, and then no further pass may begin.
    if (getTerminated()) break;
    try {
      RunPass();
    } catch (const std::exception& e) {
      dm_.Log.AdicionarErroCritico(e, "Execute", true);
    }
    // Also runs after a pass that failed, but not once a stop was requested.
    if (!getTerminated()) AposProcessar();
  }
}

void TProcessar::RunPass() {
  // Copied at every pass, so a level changed in the main log reaches a running worker at its next
  // pass.
  if (environment_.main_log != nullptr) dm_.Log.SetLogLevel(environment_.main_log->LogLevel());
  // The line is written by the destructor, so a pass that throws is timed too.
  struct Timing {
    TProcessar& w;
    platform::SteadyTime start;
    ~Timing() {
      const auto ms =
          std::chrono::duration_cast<platform::Milliseconds>(w.Clock().SteadyNow() - start).count();
      // Whole seconds are compared: 1999 ms gives 1 and no line, 2000 ms gives 2 and a line. A
      // pass of 125340 ms is written as 02:05.340.
      if (ms / 1000 > 1) {
        w.dm_.Log.Adicionar(fmt::format(" : : : {}.Execute : {:02}:{:02}.{:03}", w.class_name_,
                                        (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000),
                            true, TLogLevel::stDebug);
      }
    }
  } timing{*this, Clock().SteadyNow()};
  if (!getTerminated()) Processar();
}

void TProcessar::Shutdown() {
  dm_.Log.Adicionar("Destroy Thread " + class_name_, true, TLogLevel::stDebug);
  // Each step is guarded by itself, so a failure while freeing resources does not keep the
  // connection from being closed.
  auto guarded = [this](const char* step, auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      if (environment_.main_log != nullptr)
        environment_.main_log->AdicionarErroCritico(
            e, class_name_ + " - TProcessar.Destroy - " + step, true);
    }
  };
  guarded("Liberando recursos", [this] { FreeResources(); });
  guarded("Desconectando", [this] {
    if (database_) database_->Disconnect();
  });
  // Comes last, so the owner hears of the end after the disconnect was tried. It still runs on the
  // worker's thread, where Join does nothing; the owner has to join from another thread.
  if (environment_.thread_ended) {
    try {
      environment_.thread_ended(*this);
    } catch (const std::exception& e) {
      dm_.Log.AdicionarErroCritico(e, "ThreadFinalizada", true);
    }
  }
}

// Calls Processar directly because RunPass would skip it once a stop is requested. Exceptions end
// here, so the calling FreeResources can go on to release its statements.
void TProcessar::LastPass() {
  try {
    Processar();
  } catch (const std::exception& e) {
    dm_.Log.AdicionarErroCritico(e, "Finalizar", false);
    if (environment_.main_log != nullptr)
      environment_.main_log->AdicionarErroCritico(e, class_name_ + ".Finalizar", false);
  }
}

void TProcessar::SetParametrosConexao(std::unique_ptr<fb::Transaction>& transaction) {
  // A transaction that already exists is accepted without a connection; one can be created only
  // with a connection.
  if (!transaction && !database_) throw fb::DatabaseError("worker without a database connection");
  Statements().CreateTransactionOnce(
      transaction, [this] { return common::CriarConexao(class_name_, database_.get()); });
}

void TProcessar::AbrirTransacao(fb::Transaction& transaction) {
  common::WorkerStatements::StartTransaction(&transaction);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::Query>& query,
                                       fb::Transaction& transaction, const std::string& sql) {
  Statements().PrepareStatement(query, transaction, sql);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::DataSet>& query,
                                       fb::Transaction& transaction, const std::string& sql) {
  Statements().PrepareSelect(query, transaction, sql, Reuse::Close);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::ExtendedDataSet>& query,
                                       fb::Transaction& transaction, const std::string& sql) {
  Statements().PrepareSelect(query, transaction, sql, Reuse::Close);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::DataSet>& query,
                                       fb::Transaction& transaction, const std::string& sql,
                                       const std::vector<std::string>& names,
                                       const std::vector<fb::Value>& values) {
  Statements().OpenSelect(query, transaction, sql, names, values, Reuse::Close);
}

void TProcessar::PrepararConsulta(fb::Query& query) {
  // The test lets a subclass call this before each execution and pay for preparing once.
  if (!query.Prepared()) query.Prepare();
}

void TProcessar::LimparConsulta(fb::DataSet* query) { Statements().ClearSelect(query); }

void TProcessar::LimparConsulta(fb::Query* query) { Statements().ClearStatement(query); }

// Being static, it works without the worker's connection and log, which the LimparConsulta pair
// passes on.
void TProcessar::LimparParametrosComando(fb::Query* query) {
  common::WorkerStatements::ClearParameters(query);
}

}  // namespace quorvel::devicedb

/*
 * Runs a worker's body on its own thread and closes its database connection when the body ends.
 * Resume starts Execute with AfterBody to follow it; StopThread and the destructor close the
 * connection themselves if that has not happened. closed_ is a plain bool, which those two read
 * only after any started thread has been joined. Statement work is passed on to WorkerStatements,
 * built for each call from the current database and logger.
 */
#include "common/db/processar.h"

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "common/log/quorvel_logger.h"
#include "common/worker/worker_summary.h"

namespace quorvel::processes {
namespace {

using common::TLogLevel;
using Reuse = common::WorkerStatements::Reuse;

}  // namespace

TProcessar::TProcessar(std::string class_name, common::TQuorvelLogger& log, platform::Clock& clock)
    : FLog(&log), class_name_(std::move(class_name)), thread_(clock) {}

// The subclass part is already destroyed here, so Finalizar, pure virtual in this class, cannot be
// called; the stop flag is set directly instead.
TProcessar::~TProcessar() {
  // A subclass that did not call StopThread still gets its thread joined and its
  // connection closed.
  thread_.MarkStopRequested();
  thread_.Join();
  if (!closed_) FecharConexao();
}

void TProcessar::Resume() {
  if (closed_) return;
  // The callbacks capture `this`, so the object must outlive the thread; the joins in StopThread
  // and the destructor ensure it.
  thread_.Start([this] { Execute(); },
                [this](const std::exception* e) {
                  if (FLog) FLog->AdicionarErroCritico(e, class_name_ + ".Execute", true);
                },
                [this] { AfterBody(); });
}

void TProcessar::WaitForEnd() { thread_.Join(); }

void TProcessar::StopThread() {
  if (thread_.Started()) {
    Finalizar();
    WaitForEnd();
  }
  // Once the thread has run, AfterBody has set closed_ and this block is skipped. A worker created
  // suspended and never resumed is cleaned up here, in the owner's thread.
  if (!closed_) {
    try {
      FreeStatements();
    } catch (const std::exception& e) {
      if (FLog) FLog->AdicionarErroCritico(e, class_name_ + ".FreeStatements", true);
    }
    FecharConexao();
  }
}

void TProcessar::AfterBody() {
  // Marks the stop even when the body returned by itself, so Terminada() is true from here on.
  // Statements are freed before the connection they use, and an error there does not prevent the
  // close.
  Terminate();
  try {
    FreeStatements();
  } catch (const std::exception& e) {
    if (FLog) FLog->AdicionarErroCritico(e, class_name_ + ".FreeStatements", true);
  }
  FecharConexao();
  finished_ = true;
  try {
    BodyEnded();
  } catch (const std::exception& e) {
    if (FLog) FLog->AdicionarErroCritico(e, class_name_ + ".BodyEnded", true);
  }
}

void TProcessar::FecharConexao() {
  closed_ = true;
  auto log = [this](const char* text, TLogLevel level) {
    if (FLog) FLog->Adicionar(text, true, level);
  };
  auto guarded = [this](const char* step, auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      if (FLog) FLog->AdicionarErroCritico(e, class_name_ + ".Destroy." + step, true);
    }
  };
  log("* * * * * -> DESTROY", TLogLevel::stError);
  // Turned off before the rollback and disconnect, so that closing does not ask for a new
  // connection.
  if (FIBDataBase) FIBDataBase->SetAutoReconnect(false);
  log("* * * * * -> DESTROY.FecharTransação", TLogLevel::stDebug);
  // Each step has its own guard: a failed rollback is logged under ".Destroy.FecharTransação" and
  // the disconnect is still tried.
  guarded("FecharTransação", [&] {
    if (FConexao && FConexao->InTransaction()) FConexao->Rollback();
  });
  log("* * * * * -> DESTROY.FecharDataBase", TLogLevel::stDebug);
  guarded("FecharDataBase", [&] {
    if (FIBDataBase && FIBDataBase->Connected()) FIBDataBase->Disconnect();
  });
  log("* * * * * -> DESTROY.LiberarConexao", TLogLevel::stDebug);
  // The transaction was created on this database through a raw pointer, so it is freed first.
  FConexao.reset();
  log("* * * * * -> DESTROY.LiberarDatabase", TLogLevel::stDebug);
  FIBDataBase.reset();
  log("* * * * * <- DESTROY", TLogLevel::stDebug);
  FLog = nullptr;
  finished_ = true;
}

void TProcessar::InicializarVariaveisBD() {
  // The database must exist before the transaction: CriarConexao takes a null pointer to mean the
  // shared default database. A second call keeps the copy already made.
  if (!FIBDataBase) FIBDataBase = common::CriarDatabase();
  SetParametrosConexao(FConexao);
}

void TProcessar::SetParametrosConexao(std::unique_ptr<Transaction>& transacao) {
  Statements().CreateTransactionOnce(
      transacao, [this] { return common::CriarConexao("Thr" + class_name_, FIBDataBase.get()); });
}

void TProcessar::AbrirTransacao(Transaction* transacao) {
  common::WorkerStatements::StartTransaction(transacao);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<DataSet>& consulta, Transaction& transacao,
                                       const std::string& sql) {
  Statements().PrepareSelect(consulta, transacao, sql, Reuse::CloseAndClearParameters);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<ExtendedDataSet>& consulta,
                                       Transaction& transacao, const std::string& sql) {
  Statements().PrepareSelect(consulta, transacao, sql, Reuse::Close);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<DataSet>& consulta, Transaction& transacao,
                                       const std::string& sql,
                                       const std::vector<std::string>& nomes,
                                       const std::vector<Value>& valores) {
  Statements().OpenSelect(consulta, transacao, sql, nomes, valores, Reuse::CloseAndClearParameters);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<Query>& comando, Transaction& transacao,
                                       const std::string& sql) {
  Statements().PrepareStatement(comando, transacao, sql);
}

void TProcessar::LimparConsulta(std::unique_ptr<DataSet>& consulta, bool liberar) {
  // ClearSelect must stay on the left of the &&: with `liberar` first, a call passing false would
  // skip the clearing altogether. The variable is emptied only if both are true.
  if (Statements().ClearSelect(consulta.get()) && liberar) consulta.reset();
}

void TProcessar::LimparConsulta(std::unique_ptr<ExtendedDataSet>& consulta, bool liberar) {
  if (Statements().ClearSelect(consulta.get()) && liberar) consulta.reset();
}

void TProcessar::LimparConsulta(std::unique_ptr<Query>& comando, bool liberar) {
  if (Statements().ClearStatement(comando.get()) && liberar) comando.reset();
}

void TProcessar::LimparParametrosComando(Query* comando) {
  common::WorkerStatements::ClearParameters(comando);
}

std::string TProcessar::CompletarNome(const std::string& texto) { return common::CompletarNome(texto); }

std::string TProcessar::Resumo() const {
  // The counters are loaded one after the other, so the pair may mix two moments.
  return common::ResumoWorker(class_name_, FDebug.TotalExecutando.load(), FDebug.TotalEspera.load());
}

}  // namespace quorvel::processes

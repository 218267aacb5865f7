/*
 * Runs a worker thread that sleeps until a signal or timeout, does one pass of the subclass's work
 * and repeats until it is told to stop. Iniciar prepares the name and connection before the thread
 * starts; Finalizar only asks for the end, and Juntar or the destructor waits for it. The signal
 * flag has its own mutex, while the stop flag, interval and counters are atomic, so other threads
 * can use them during a pass. When the loop ends, the worker frees its resources, disconnects and
 * reports its end, in that order. The remaining methods give subclasses reusable transactions and
 * statements, which are discarded after a setup failure so that the next call builds them anew.
 */
#include "devicedb/processar.h"

#include <fmt/format.h>

#include "platform/firebird/error.h"

#include "common/config/program_random.h"
#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

// A name of 3 characters gets 22 dots; one of 25 or more is returned whole, never cut.
std::string CompletarNome(const std::string& nome) {
  std::string result = nome;
  if (result.size() < 25) result.append(25 - result.size(), '.');
  return result;
}

TProcessar::TProcessar(AmbienteProcessar ambiente, std::string class_name)
    : ambiente_(std::move(ambiente)),
      class_name_(std::move(class_name)),
      dm_(*ambiente_.clock, ambiente_.pasta_log) {
  dm_.Log.SetPrefixo(class_name_ + "_");
  // Without a main log to copy the level from, the worker logs at debug level.
  dm_.Log.SetLogLevel(ambiente_.log_principal != nullptr ? ambiente_.log_principal->LogLevel()
                                                      : common::TLogLevel::stDebug);
}

TProcessar::~TProcessar() {
  Finalizar();
  std::lock_guard lock(thread_mutex_);
  // A thread cannot join itself, so the join is skipped when the destructor runs on the worker.
  // The handle must then be detached, because the jthread destructor would try to join it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();  // only when the last owner is the worker itself
}

// Called after construction because InicializarVariaveis is virtual and must reach the subclass's
// override. It runs before the thread starts, so the worker finds its name and connection ready.
void TProcessar::Iniciar(int intervalo_ms) {
  InicializarVariaveis();
  SetIntervalo(intervalo_ms);
  {
    std::lock_guard lock(thread_mutex_);
    thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
  }
  // The flag stays set even if the new thread is not waiting yet, so the first pass does not
  // depend on timing.
  Sinalizar();
}

void TProcessar::InicializarVariaveis() {
  // Padded to three digits, so 7 gives the suffix _007. Two workers of one class can draw the same
  // number.
  nome_ = fmt::format("{}_{:03}", class_name_, common::Random(1000));
  if (ambiente_.criar_database) database_ = ambiente_.criar_database();
}

// The flag changes under the mutex so that a worker between its check and its sleep cannot miss
// the wake-up.
void TProcessar::Sinalizar() {
  {
    std::lock_guard lock(sinal_mutex_);
    sinalizado_ = true;
  }
  sinal_cv_.notify_all();
}

// Sets the stop flag before signalling, so the woken thread sees it. It does not wait: a pass
// already running goes on to its end.
void TProcessar::Finalizar() {
  terminated_ = true;
  Sinalizar();
}

// Esperar treats a negative interval as no timeout; a stored 0 would make it return at once and
// run passes without pause. A new value counts from the next wait.
void TProcessar::SetIntervalo(int intervalo_ms) { intervalo_ = intervalo_ms == 0 ? -1 : intervalo_ms; }

// Discards a signal that no wait has taken yet.
void TProcessar::ReiniciarSinalizador() {
  std::lock_guard lock(sinal_mutex_);
  sinalizado_ = false;
}

std::string TProcessar::Resumo() const {
  return fmt::format("{}: {:03} [X]; {:03} [W]", CompletarNome(class_name_), TotalExecutando.load(),
                     TotalEspera.load());
}

// Does not ask the worker to stop, so call Finalizar first or this can block for good. A second
// call finds nothing to join and returns.
void TProcessar::Juntar() {
  std::lock_guard lock(thread_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Returns true for a signal and false for a timeout. The interval is read once, so changing it
// does not shorten a wait in progress.
bool TProcessar::Esperar() {
  std::unique_lock lock(sinal_mutex_);
  const int intervalo = intervalo_.load();
  if (intervalo < 0) {
    // The hour only limits a single wait; the loop goes back to sleep until a signal comes, so no
    // pass runs just because an hour went by.
    while (!sinalizado_)
      ambiente_.clock->WaitFor(sinal_cv_, lock, std::chrono::hours(1), [this] { return sinalizado_; });
  } else {
    ambiente_.clock->WaitFor(sinal_cv_, lock, platform::Milliseconds(intervalo),
                             [this] { return sinalizado_; });
  }
  const bool sinal = sinalizado_;
  sinalizado_ = false;  // the event resets itself when a wait returns
  return sinal;
}

// Two levels of handlers: an exception in Processar is logged and the loop goes on, while one from
// waiting or from AposProcessar leaves the loop and ends the worker.
void TProcessar::Execute(std::stop_token stop) {
  try {
    while (!terminated_ && !stop.stop_requested()) {
      Esperar();
      if (terminated_) break;
      try {
        // Copied on each pass, so a level change in the main log reaches a running worker without
        // a restart.
        if (ambiente_.log_principal != nullptr)
          dm_.Log.SetLogLevel(ambiente_.log_principal->LogLevel());
        const platform::SteadyTime inicio = ambiente_.clock->SteadyNow();
        // The time is logged from a destructor so that a pass that throws is measured too.
        struct Cronometro {
          TProcessar& w;
          platform::SteadyTime inicio;
          ~Cronometro() {
            const auto ms = std::chrono::duration_cast<platform::Milliseconds>(
                                w.ambiente_.clock->SteadyNow() - inicio)
                                .count();
            // Whole seconds are compared, so 1999 ms is not logged and 2000 ms is. A pass of 83456
            // ms reads 01:23.456; full hours drop out of the minutes.
            if (ms / 1000 > 1) {
              w.dm_.Log.Adicionar(fmt::format(" : : : {}.Execute : {:02}:{:02}.{:03}", w.class_name_,
                                           (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000),
                               true, common::TLogLevel::stDebug);
            }
          }
        } cronometro{*this, inicio};
        if (!terminated_) Processar();
      } catch (const std::exception& e) {
        dm_.Log.AdicionarErroCritico(e, "Execute", true);
      } catch (...) {
        dm_.Log.AdicionarErroCritico(nullptr, "Execute", true);
      }
      // Also runs after a pass that failed, but not once a stop was asked for.
      if (!terminated_) AposProcessar();
    }
  } catch (const std::exception& e) {
    // A failure outside the pass handler ends the worker; the supervisor makes a new one.
    dm_.Log.AdicionarErroCritico(e, "Execute", true);
  } catch (...) {
    dm_.Log.AdicionarErroCritico(nullptr, "Execute", true);
  }
  Encerrar();
}

// Statements and transactions go before the connection they depend on. Each step has its own
// handler, so a failure to free them does not keep the connection open.
void TProcessar::Encerrar() {
  dm_.Log.Adicionar("Destroy Thread " + class_name_, true, common::TLogLevel::stDebug);
  try {
    LiberarRecursos();
  } catch (const std::exception& e) {
    if (ambiente_.log_principal != nullptr)
      ambiente_.log_principal->AdicionarErroCritico(
          e, class_name_ + " - TProcessar.Destroy - Liberando recursos", true);
  }
  try {
    if (database_) database_->Disconnect();
  } catch (const std::exception& e) {
    if (ambiente_.log_principal != nullptr)
      ambiente_.log_principal->AdicionarErroCritico(
          e, class_name_ + " - TProcessar.Destroy - Desconectando", true);
  }
  // Set before the callback so that the receiver already sees the worker as ended, although its
  // thread is still running the callback.
  encerrado_ = true;
  if (ambiente_.thread_finalizada) {
    try {
      ambiente_.thread_finalizada(*this);
    } catch (...) {
      // The main data module's notice never fails the ending thread.
    }
  }
}

// Expects an empty pointer. A transaction already there is kept and logged as an error, not
// replaced.
void TProcessar::SetParametrosConexao(std::unique_ptr<fb::Transaction>& transacao) {
  if (transacao) {
    dm_.Log.Adicionar("TRANSAÇÃO NÃO INICIALIZADA - VERIFICAR", true, common::TLogLevel::stError);
    return;
  }
  if (!database_) throw fb::DatabaseError("worker without a database connection");
  transacao = common::CriarConexao(class_name_, database_.get());
}

void TProcessar::AbrirTransacao(fb::Transaction& transacao) {
  if (!transacao.InTransaction()) transacao.Start();
}

// A reused query keeps the database and transaction it was created with; the transaction argument
// counts only on creation. The step text tells the log how far the setup got.
void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::Query>& consulta,
                                       fb::Transaction& transacao, const std::string& sql) {
  std::string passo;
  try {
    if (!consulta) {
      passo = "Criar DataSet";
      consulta = std::make_unique<fb::Query>();
      passo = "Atribuir DataBase";
      consulta->SetDatabase(database_.get());
      passo = "Atribuir Transação";
      consulta->SetTransaction(&transacao);
    } else {
      consulta->Close();
      consulta->ClearParams();
    }
    passo = "Atribuir SQL: True";
    consulta->SetSql(sql);
  } catch (const std::exception& e) {
    dm_.Log.AdicionarErroCritico(e, fmt::format("SetParametrosConsulta(TFIBQuery).{} | <{}>", passo, sql),
                              true);
    consulta.reset();
    throw;
  }
}

namespace {

// Both data set kinds: made once on the worker's connection and transaction, closed when reused.
template <class DataSetKind>
void PrepararDataSet(std::unique_ptr<DataSetKind>& consulta, fb::Database* database,
                     fb::Transaction& transacao, const std::string& sql,
                     common::TQuorvelLogger& log) {
  // As with the plain query, the database and transaction arguments matter only when the data set
  // is created.
  std::string passo;
  try {
    if (!consulta) {
      passo = "Criar DataSet";
      consulta = std::make_unique<DataSetKind>();
      passo = "Atribuir DataBase";
      consulta->SetDatabase(database);
      passo = "Atribuir Transação";
      consulta->SetTransaction(&transacao);
    } else if (consulta->Active()) {
      consulta->Close();
    }
    passo = "Atribuir SQL: True";
    consulta->SetSelectSql(sql);
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, fmt::format("SetParametrosConsulta(TFIBDataSet).{}  <{}>", passo, sql),
                             true);
    consulta.reset();
    throw;
  }
}

}  // namespace

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::DataSet>& consulta,
                                       fb::Transaction& transacao, const std::string& sql) {
  PrepararDataSet(consulta, database_.get(), transacao, sql, dm_.Log);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::ExtendedDataSet>& consulta,
                                       fb::Transaction& transacao, const std::string& sql) {
  PrepararDataSet(consulta, database_.get(), transacao, sql, dm_.Log);
}

void TProcessar::SetParametrosConsulta(std::unique_ptr<fb::DataSet>& consulta,
                                       fb::Transaction& transacao, const std::string& sql,
                                       const std::vector<std::string>& nomes,
                                       const std::vector<fb::Value>& valores) {
  std::string passo;
  try {
    passo = "Criar Consulta";
    SetParametrosConsulta(consulta, transacao, sql);
    passo = "Query Criada: True";
    passo = "Parametrizar Consulta";
    // The statement must be prepared before its parameters can be counted.
    consulta->Prepare();
    for (int i = 0; i < consulta->ParamCount(); ++i) {
      // Too few names or values raise an error before the query opens; surplus ones are ignored.
      if (static_cast<std::size_t>(i) >= nomes.size() || static_cast<std::size_t>(i) >= valores.size())
        throw fb::DatabaseError(fmt::format("no value for parameter {}", consulta->Params(i).Name()));
      // Keeps the name and value at hand, so a failed assignment is logged with the pair that
      // caused it.
      passo = fmt::format("{} = {}", nomes[i], fb::ValueToText(valores[i]));
      consulta->ParamByName(nomes[i]).SetValue(valores[i]);
    }
    passo = "Abrir Query";
    consulta->Open();
  } catch (const std::exception& e) {
    // The logged figure is the highest index, not the count: three names give 2 and none gives -1,
    // which is why the size is cast before subtracting. A failure in the inner overload has
    // already been logged there, so it appears twice.
    dm_.Log.AdicionarErroCritico(
        e,
        fmt::format("SetParametrosConsulta(Parametros:{}).{}: {}",
                    static_cast<int>(nomes.size()) - 1, passo, sql),
        true);
    consulta.reset();
    throw;
  }
}

void TProcessar::PrepararConsulta(fb::Query& consulta) {
  if (!consulta.Prepared()) consulta.Prepare();
}

void TProcessar::LimparConsulta(fb::DataSet* consulta) {
  if (consulta == nullptr) return;
  // Read before closing so that the error line can name the statement.
  const std::string sql = consulta->SelectSql();
  try {
    if (consulta->Active()) consulta->Close();
    LimparParametrosComando(consulta);
  } catch (const std::exception& e) {
    dm_.Log.AdicionarErroCritico(e, "Erro ao fechar DataSet: " + sql, true);
  }
}

void TProcessar::LimparConsulta(fb::Query* consulta) {
  if (consulta == nullptr) return;
  const std::string sql = consulta->Sql();
  try {
    consulta->Close();
    LimparParametrosComando(consulta);
  } catch (const std::exception& e) {
    dm_.Log.AdicionarErroCritico(e, "Erro ao fechar query: " + sql, true);
  }
}

// Sets the parameters to null rather than removing them, so the statement stays usable and no old
// value slips into its next run.
void TProcessar::LimparParametrosComando(fb::Query* consulta) {
  if (consulta == nullptr) return;
  for (int i = 0; i < consulta->ParamCount(); ++i) consulta->Params(i).SetNull();
}

}  // namespace quorvel::devicedb

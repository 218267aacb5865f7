/*
 * Takes command requests from other threads into two lists, each behind its own mutex, and builds
 * them on the worker thread. Processar swaps each list out under its lock, so the building itself
 * runs unlocked: pending commands by name go first, then the typed requests. Both go through one
 * CommandBuilder, created on first use over the injected or database-backed data, and it hands
 * finished records to Deliver. At shutdown FreeResources asks for a last pass, logs what is still
 * queued as dropped, and releases the builder, data and transaction in that order.
 */
#include "devicedb/commands/processar_envio_comandos.h"

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "devicedb/commands/firebird_command_data.h"
#include "devicedb/requests/cmd_dbc_sender.h"

namespace quorvel::devicedb {

using common::TLogLevel;

namespace {

// Nothing but blanks and control characters.
bool Blank(const std::string& text) {
  // The unsigned type matters: bytes above 127, as in accented text, would be negative in a signed
  // char and would count as blank.
  for (unsigned char c : text)
    if (c > ' ') return false;
  // Empty text also ends here, so it counts as blank.
  return true;
}

}  // namespace

TProcessarEnvioComandos::TProcessarEnvioComandos(WorkerEnvironment environment,
                                                 SenderLookup sender,
                                                 std::unique_ptr<CommandData> data)
    : TProcessar(std::move(environment), "TProcessarEnvioComandos"),
      sender_(std::move(sender)),
      data_(std::move(data)) {}

// With a sink given, sender_ stays empty and Deliver never looks for a sender.
TProcessarEnvioComandos::TProcessarEnvioComandos(WorkerEnvironment environment, CommandSink sink,
                                                 std::unique_ptr<CommandData> data)
    : TProcessar(std::move(environment), "TProcessarEnvioComandos"),
      sink_(std::move(sink)),
      data_(std::move(data)) {}

// The thread has to be stopped and joined here, while this class's queues and overrides still
// exist; by the time the base destructor runs, the members the thread uses are gone.
TProcessarEnvioComandos::~TProcessarEnvioComandos() {
  Finalizar();
  Join();
}

void TProcessarEnvioComandos::ProcessarComando(const TEnvioComandos& request) {
  // Declared outside the try so that the catch can name the last field logged before the failure.
  std::string step;
  auto field = [&](const std::string& text) {
    step = fmt::format("ProcessarComando[{}].{}", request.NumeroSerie, text);
    Log().Adicionar(step, false, TLogLevel::stDebug);
  };
  try {
    std::lock_guard lock(SecaoCritica);
    // A full queue refuses the new request and keeps the old ones; the early return also skips the
    // signal, since nothing was added.
    if (requests_.size() >= kMaxQueued) {
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "Comando [{}] de {} descartado: {} pedidos na fila", request.TipoComando,
                         request.NumeroSerie, requests_.size());
      return;
    }
    // The caller's request is const, so the technology default is applied to a copy, which is then
    // moved into the queue.
    TEnvioComandos r = request;
    if (Blank(r.IdentificadorTecnologia)) r.IdentificadorTecnologia = "10";
    field(fmt::format("CodigoDispositivo={}", r.CodigoDispositivo));
    field(fmt::format("CodigoVeiculo={}", r.CodigoVeiculo));
    field(fmt::format("UltimoSerial={}", r.UltimoSerial));
    field("Ultima_DataHora=" + common::DateTimeToStrSec(r.Ultima_DataHora));
    field("NumeroSerie=" + r.NumeroSerie);
    field("VersaoFW=" + r.VersaoFW);
    field("VersaoHW=" + r.VersaoHW);
    field("VersaoFW_Key=" + r.VersaoFW_Key);
    field("IdentificadorDispositivo=" + r.IdentificadorDispositivo);
    field("IdentificadorTecnologia=" + r.IdentificadorTecnologia);
    field("Descricao=" + r.Descricao);
    field("TipoComando=" + r.TipoComando);
    field(fmt::format("CRC={}", r.CRC));
    field(fmt::format("CodigoGrupoCRC={}", r.CodigoGrupoCRC));
    field(fmt::format("CodigoTipoDispositivo={}", r.CodigoTipoDispositivo));
    field("TunelOrigem=" + r.TunelOrigem);
    requests_.push_back(std::move(r));
    // Updated under the same lock as the queue, so the count matches the list it was taken from.
    TotalEspera = static_cast<int32_t>(requests_.size());
  } catch (const std::exception& e) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarErroCritico(e, step, false);
  }
  Sinalizar();
}

void TProcessarEnvioComandos::InserirPendencia(const std::string& NumeroSerie,
                                               const std::string& IdentificadorDispositivo,
                                               const std::string& Tecnologia,
                                               const std::string& Comando,
                                               const std::string& Parametros) {
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_.size() >= kMaxQueued) {
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "Comando [{}] de {} descartado: {} pendências na fila", Comando,
                         NumeroSerie, pending_.size());
      return;
    }
    pending_.push_back({NumeroSerie, IdentificadorDispositivo, Tecnologia, Comando, Parametros});
  }
  // Signalled after the lock is released, so the woken worker does not find pending_mutex_ still
  // held by this call.
  Sinalizar();
}

// A sink takes precedence over a sender. The sender is looked up again for each command, and the
// shared pointer keeps it alive during the call even if its owner lets go meanwhile. Returns
// false, after logging, only when there is neither.
bool TProcessarEnvioComandos::Deliver(const TComandoDispositivo& command) {
  if (sink_) {
    sink_(command);
    return true;
  }
  if (auto sender = sender_ ? sender_() : nullptr) {
    sender->EnviarComandoDBC(command);
    return true;
  }
  Log().AdicionarFmt(false, TLogLevel::stError,
                     "Comando [{}] de {} não enviado: TProcessarCMD_DBC não está em execução",
                     command.RespostaComando, command.NumeroSerie);
  return false;
}

CommandBuilder& TProcessarEnvioComandos::Builder() {
  // Injected data skips the connection entirely, and transaction_ then stays null.
  if (!data_) {
    SetParametrosConexao(transaction_);
    data_ = std::make_unique<FirebirdCommandData>(FIBDataBase(), *transaction_);
  }
  if (!builder_) {
    // The builder works on *data_ and calls back into this object, so neither may go away before
    // it.
    builder_ = std::make_unique<CommandBuilder>(
        *data_, Log(), Environment().main_log, Clock(),
        [this](const TComandoDispositivo& command) { return Deliver(command); });
  }
  return *builder_;
}

void TProcessarEnvioComandos::Processar() {
  // Reset before the queues are read: a request arriving during the pass signals again and gets
  // another pass, where a later reset could wipe out that signal.
  ReiniciarSinalizador();
  std::string step;
  auto log_step = [&](const std::string& text) {
    step = text;
    Log().Adicionar(fmt::format("Processar[{}]", text), false, TLogLevel::stDebug);
  };
  std::vector<TEnvioComandos> batch;
  int32_t built = 0;
  try {
    std::vector<PendingCommand> pending;
    {
      std::lock_guard lock(pending_mutex_);
      pending.swap(pending_);
    }
    // An exception here reaches the catch before requests_ is swapped, so the typed requests stay
    // queued.
    if (!pending.empty()) Builder().EnviarComandoDinamico(pending);

    log_step("Verificar Lista de Comandos");
    {
      std::lock_guard lock(SecaoCritica);
      log_step(fmt::format("ListaComandos.Count={}", requests_.size()));
      if (!requests_.empty()) {
        log_step("ListaDeEnvio.Assign(ListaComandos)");
        // batch is empty at this point, so the swap also empties requests_ and keeps the lock
        // short.
        batch.swap(requests_);
        log_step("ListaComandos.Clear");
        TotalEspera = 0;
      }
    }
    log_step(fmt::format("ListaDeEnvio.Count={}", batch.size()));
    const auto n = static_cast<int32_t>(batch.size());
    // built counts finished requests and outlives the try. With 5 requests and a failure at index
    // 2, TotalExecutando went 5, 4, 3, and the catch logs indexes 2, 3 and 4 as dropped.
    for (; built < n; ++built) {
      const int32_t i = built;
      TotalExecutando = n - i;
      log_step(fmt::format("Montando Comando={}: {}", i, batch[i].TipoComando));
      Builder().Build(batch[i]);
    }
  } catch (const std::exception& e) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarErroCritico(e, "TPRocessarEnvioComandos." + step, false);
    Log().AdicionarErroCritico(e, step, false);
    try {
      // data_ is still null if the failure came before the builder was set up. The rollback has
      // its own try so that its failure cannot skip the log of dropped requests below.
      if (data_ && data_->InTransaction()) data_->Rollback();
    } catch (const std::exception& rollback) {
      Log().AdicionarErroCritico(rollback, "Rollback", false);
    }
    for (std::size_t i = static_cast<std::size_t>(built); i < batch.size(); ++i)
      Log().AdicionarFmt(false, TLogLevel::stError, "Comando [{}] de {} descartado",
                         batch[i].TipoComando, batch[i].NumeroSerie);
  }
  TotalExecutando = 0;
  Log().Adicionar("Processar[ListaDeEnvio.Clear]", false, TLogLevel::stDebug);
}

// The two mutexes are taken one after the other, never nested, here as in Processar, so no lock
// order has to be kept between them.
void TProcessarEnvioComandos::FreeResources() {
  bool queued = false;
  {
    std::lock_guard lock(SecaoCritica);
    queued = !requests_.empty();
  }
  {
    std::lock_guard lock(pending_mutex_);
    queued = queued || !pending_.empty();
  }
  if (queued) LastPass();
  {
    std::lock_guard lock(SecaoCritica);
    for (const auto& r : requests_)
      Log().AdicionarFmt(true, TLogLevel::stError, "Comando [{}] de {} descartado", r.TipoComando,
                         r.NumeroSerie);
    requests_.clear();
  }
  {
    std::lock_guard lock(pending_mutex_);
    for (const auto& p : pending_)
      Log().AdicionarFmt(true, TLogLevel::stError, "Comando [{}] de {} descartado", p.Comando,
                         p.NumeroSerie);
    pending_.clear();
  }
  // Users go before what they use: the builder refers to the data, and FirebirdCommandData holds a
  // reference to the transaction.
  builder_.reset();
  data_.reset();
  transaction_.reset();
}

}  // namespace quorvel::devicedb

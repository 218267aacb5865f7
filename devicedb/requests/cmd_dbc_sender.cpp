/*
 * Collects commands, command statuses, messages, sectors and vehicle statuses from other threads
 * and sends them in batches to the database client through the broker. Producers copy each item
 * into a queue with its own mutex; every worker pass empties the queues, turns each batch into
 * text and sends it. A batch whose send fails goes back to the front of its queue, and queues over
 * the limit lose their oldest items, with a log line for each. Sectors need a second step, a
 * notice to the process server, which has its own retry list. On shutdown a last hand-over sends
 * what is left.
 */
#include "devicedb/requests/cmd_dbc_sender.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "common/manager/message_body.h"
#include "common/manager/request_forms.h"
#include "common/worker/worker_summary.h"
#include "devicedb/requests/notifications.h"

namespace quorvel::devicedb {

using common::TLogLevel;
namespace geo = contracts::TipoGeoReferenciamento_Intf;
namespace sd = contracts::ServidorDataBase_Intf;

namespace {

// What identifies an item in a log line about it.
std::string Describe(const geo::TComandoDispositivo& c) {
  // The Describe overloads share one name so that the list templates below can log a dropped item
  // of any queue type.
  return fmt::format("[{}.{}] comando {} dispositivo {} veículo {} ({})", c.NumeroSerie, c.Codigo,
                     c.CodigoComando, c.CodigoDispositivo, c.CodigoVeiculo, c.IdentificadorComando);
}
std::string Describe(const geo::TStatusComando& s) {
  return fmt::format("[{}] dispositivo {} status {}", s.Codigo, s.CodigoDispositivo, s.Status);
}
std::string Describe(const sd::TMensagem& m) {
  return fmt::format("[{}] veículo {} usuário {}", m.Codigo, m.CodigoVeiculo, m.CodigoUsuario);
}
std::string Describe(const sd::TSetor& s) {
  // Veiculo is dereferenced without a check, so a sector must have its vehicle set before it is
  // queued.
  return fmt::format("[{}] veículo {}", s.Codigo, s.Veiculo->Codigo);
}
std::string Describe(const sd::TStatusVeiculo& s) {
  return fmt::format("[{}, {}] {}", s.CodigoVeiculo, s.CodigoAVL, s.NumeroSerie);
}

// Moves ownership of the items into a new list in the same order. The deque is cleared afterwards
// because the moves leave only null pointers in it.
template <class List>
std::unique_ptr<List> Collect(std::deque<std::unique_ptr<typename List::ItemType>>& items) {
  auto list = std::make_unique<List>();
  for (auto& item : items) list->Add(std::move(item));
  items.clear();
  return list;
}

}  // namespace

TProcessarCMD::TProcessarCMD(WorkerEnvironment environment, common::BrokerLink& broker,
                             CmdDbcLimits limits, std::string class_name)
    : TProcessar(std::move(environment), std::move(class_name)), broker_(broker), limits_(limits) {}

// The worker must be stopped and joined before the last hand-over, so that no pass runs beside it.
// That hand-over picks up items queued after FreeResources, and it has to happen here, while the
// queues still exist.
TProcessarCMD::~TProcessarCMD() {
  Finalizar();
  Join();
  HandOverAll();
}

void TProcessarCMD::InicializarVariaveis() {
  Log().Adicionar("TProcessarCMD.InicializarVariaveis", false, TLogLevel::stDebug);
  TProcessar::InicializarVariaveis();
}

// ---- producers ----

void TProcessarCMD::EnviarComandoDBC(const TComandoDispositivo& Comando) {
  std::lock_guard lock(comandos_.mutex);
  // Logged under the lock and before the push, so the size is the position the new command will
  // take.
  Log().AdicionarFmt(false, TLogLevel::stDebug,
                     "-> Entrando um comando para EnviarComandoDBC [{}.{}] na posição {}",
                     Comando.NumeroSerie, Comando.Codigo, comandos_.items.size());
  comandos_.items.push_back(std::make_unique<TComandoDispositivo>(Comando));
  // Mirrors the queue size for ResumoDBC, which reads it without taking the queue's lock. Code
  // that changes the number of queued commands has to update it as well.
  waiting_ = static_cast<int>(comandos_.items.size());
  // With a long interval the worker is woken at once; with a short one the command simply waits
  // for the next pass.
  if (Intervalo() > 1000) Sinalizar();
}

void TProcessarCMD::AdicionarTempoReal(const TStatusComando& Status) {
  std::lock_guard lock(status_comando_.mutex);
  status_comando_.items.push_back(std::make_unique<TStatusComando>(Status));
  if (Intervalo() > 1000) Sinalizar();
}

void TProcessarCMD::AdicionarMensagem(const TMensagem& Mensagem) {
  std::lock_guard lock(mensagens_.mutex);
  // There is no wake-up here, nor for sectors and vehicle statuses: these wait for the next pass
  // whatever the interval.
  mensagens_.items.push_back(std::make_unique<TMensagem>(Mensagem));
}

// A failure is logged with the last step reached and does not reach the caller. The item enters
// the queue only after Assign has succeeded, so a failed copy leaves the queue as it was. By the
// time the catch block logs, the lock has been released.
void TProcessarCMD::AdicionarSetor(const TSetor& Setor) {
  std::string step;
  try {
    step = "EntrarSessaoCritica";
    std::unique_lock lock(setores_.mutex);
    step = "CriarSetorVeiculo";
    auto copy = std::make_unique<TSetor>();
    step = fmt::format("CopiarSetorNovo [{}]", Setor.Veiculo->Codigo);
    copy->Assign(Setor);
    setores_.items.push_back(std::move(copy));
    step = "FecharSessaoCritica";
  } catch (const std::exception& e) {
    LogError(e, "ProcessarSetores." + step, ClassName() + "." + step);
  }
}

void TProcessarCMD::AdicionarStatusVeiculo(const TStatusVeiculo& Status) {
  std::string step;
  try {
    step = "EntrarSessaoCritica";
    std::unique_lock lock(status_veiculo_.mutex);
    step = "CriarStatusVeiculo";
    auto copy = std::make_unique<TStatusVeiculo>();
    step = fmt::format("CopiarStatusNovo [{}, {}]", Status.CodigoVeiculo, Status.CodigoAVL);
    copy->Assign(Status);
    status_veiculo_.items.push_back(std::move(copy));
    step = "FecharSessaoCritica";
  } catch (const std::exception& e) {
    LogError(e, "ProcessarStatus." + step, ClassName() + "." + step);
  }
}

// ---- other operations ----

void TProcessarCMD::TestarConexaoDB() {
  common::SolicitarInformacao(broker_, "", kDBClient, "TestarConexaoDB", std::string());
}

std::string TProcessarCMD::ResumoDBC() const {
  // Counts are padded to three digits, so 7 waiting commands show as 007.
  return fmt::format("{}: {:03} [X]; {:03} [W]", common::CompletarNome(ClassName() + ".DBC"),
                     in_work_.load(), waiting_.load());
}

std::string TProcessarCMD::ResumoStatus() const {
  return fmt::format("{}: {:03} [X]; {:03} [W]", common::CompletarNome(ClassName() + ".Status"), 0,
                     status_comando_.Size());
}

void TProcessarCMD::AjustarNivelLog(TLogLevel level) { Log().SetLogLevel(level); }

// The sizes are read one after another, so with producers running they are not a snapshot of one
// moment. The sector notices kept for a retry are not included; Hold adds them itself.
TProcessarCMD::PendingCounts TProcessarCMD::Pending() const {
  return {comandos_.Size(), status_comando_.Size(), mensagens_.Size(), setores_.Size(),
          status_veiculo_.Size()};
}

// ---- list helpers ----

template <class List>
std::unique_ptr<List> TProcessarCMD::Take(PendingList<List>& pending) {
  // The lock covers only the swap, so producers are not held up while the batch is built.
  std::deque<std::unique_ptr<typename List::ItemType>> taken;
  {
    std::lock_guard lock(pending.mutex);
    taken.swap(pending.items);
  }
  return Collect<List>(taken);
}

// Puts a failed batch back ahead of what arrived meanwhile: batch A, B and queue C give A, B, C.
// The batch is copied, not moved, because callers still read its count afterwards. The caller must
// not hold the queue's mutex, which is taken here.
template <class List>
void TProcessarCMD::PutBack(PendingList<List>& pending, const List& batch) {
  using Item = typename List::ItemType;
  std::deque<std::unique_ptr<Item>> copies;
  for (int i = 0; i < batch.Count(); ++i) copies.push_back(std::make_unique<Item>(batch[i]));
  std::lock_guard lock(pending.mutex);
  for (auto& item : pending.items) copies.push_back(std::move(item));
  pending.items.swap(copies);
}

// Drops from the front, so the oldest items go first: with a limit of 3, a queue A to E loses A
// and B. Descriptions are gathered under the lock but written after it, which keeps log output
// from blocking producers. Each item goes to the worker's own log, and the main log, if there is
// one, gets just the total.
template <class List>
void TProcessarCMD::Trim(PendingList<List>& pending, const char* function) {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(pending.mutex);
    while (pending.items.size() > limits_.max_pending) {
      dropped.push_back(Describe(*pending.items.front()));
      pending.items.pop_front();
    }
  }
  if (dropped.empty()) return;
  for (const auto& item : dropped)
    Log().AdicionarFmt(true, TLogLevel::stError,
                       "{} descartado: mais de {} itens aguardando o envio: {}", function,
                       limits_.max_pending, item);
  if (auto* main = Environment().main_log)
    main->AdicionarFmt(true, TLogLevel::stError,
                       "{}: {} itens de {} descartados (mais de {} aguardando o envio)",
                       ClassName(), dropped.size(), function, limits_.max_pending);
}

// Returns nothing when the batch cannot be turned into text, after logging every item as dropped.
// The exception is not passed on, so callers do not put the batch back, and content that cannot be
// converted does not fail again on every pass. Only failed sends are retried.
template <class List>
std::optional<std::string> TProcessarCMD::BodyOf(const List& batch, const char* function) {
  try {
    return common::ArraysToString({}, {}, {"Lista"}, {&batch},
                                  common::DateAsTextForValues(kDBClient));
  } catch (const std::exception& e) {
    LogError(e, std::string(function) + ".Lista", ClassName() + "." + function + ".Lista");
    for (int i = 0; i < batch.Count(); ++i)
      Log().AdicionarFmt(true, TLogLevel::stError, "{} descartado: {}", function,
                         Describe(batch[i]));
    return std::nullopt;
  }
}

// Catches nothing: an exception from the broker has to reach the caller, which then puts the batch
// back or logs it as dropped.
void TProcessarCMD::Send(const std::string& topic, const char* function, const std::string& body) {
  broker_.EnviarMensagemServidores("", topic, function, body);
}

// The two logs get separate location texts because the main log needs the class name to tell which
// worker failed. The main log is optional.
void TProcessarCMD::LogError(const std::exception& e, const std::string& worker_where,
                             const std::string& main_where) {
  Log().AdicionarErroCritico(e, worker_where, true);
  if (auto* main = Environment().main_log) main->AdicionarErroCritico(e, main_where, true);
}

// ---- one pass ----

void TProcessarCMD::Processar() {
  std::string step;
  try {
    // Without a writer nothing is taken from the queues; Hold only keeps them within the limit
    // until a later pass can send.
    if (!broker_.HasWriter()) {
      Hold();
      return;
    }
    if (holding_) {
      holding_ = false;
      Log().AdicionarFmt(true, TLogLevel::stError, "Envio ao DBClient retomado: {} itens aguardando",
                         Pending().Total());
    }
    // Skips an empty list and records the step, which the catch block below uses to say where the
    // pass stopped. The list steps catch their own send errors, so one failing list does not keep
    // the following ones from being sent.
    auto run = [&](std::size_t count, const char* label, void (TProcessarCMD::*list_step)()) {
      if (count == 0) return;
      step = std::string("Processar ") + label;
      Log().Adicionar(step, false, TLogLevel::stDebug);
      (this->*list_step)();
    };
    run(comandos_.Size(), "Enviando comandos para o DBC", &TProcessarCMD::ProcessarComandosDBC);
    run(status_comando_.Size(), "Atualiar Tempo Real", &TProcessarCMD::ProcessarTempoReal);
    run(mensagens_.Size(), "Atualizar Mensagens", &TProcessarCMD::ProcessarMensagens);
    if (setores_.Size() > 0) {
      run(setores_.Size(), "Informar Setores", &TProcessarCMD::ProcessarNovosSetores);
    } else if (notice_retry_) {  // a notice of an earlier pass, with no new sectors to join
      step = "Processar NotificarMacros";
      // With new sectors waiting, ProcessarNovosSetores joins them to the pending notice. This
      // call covers the pass without new ones, which would otherwise leave the notice unsent.
      NotifySectors(nullptr);
    }
    run(status_veiculo_.Size(), "Informar Status Veiculos", &TProcessarCMD::ProcessarNovosStatus);
  } catch (const std::exception& e) {
    LogError(e, step, ClassName() + "." + step);
  }
}

// The waiting message is logged once per outage, as holding_ stays set until Processar finds a
// writer again. If nothing is queued there is nothing to report, and holding_ stays unset.
// Trimming, however, happens on every such pass.
void TProcessarCMD::Hold() {
  const auto pending = Pending().Total() + (notice_retry_ ? notice_retry_->Count() : 0);
  if (pending == 0) return;
  if (!holding_) {
    holding_ = true;
    Log().AdicionarFmt(true, TLogLevel::stError,
                       "Envio ao DBClient aguardando o escritor ActiveMQ: {} itens aguardando",
                       pending);
  }
  Trim(comandos_, "EnviarComandosDispositivo");
  // Trim may have shortened the queue, so the mirrored count is refreshed.
  waiting_ = static_cast<int>(comandos_.Size());
  Trim(status_comando_, "AtualizarStatusComandoListaDBC");
  Trim(mensagens_, "InformarNovasMensagens");
  Trim(setores_, "ProcessarSetores");
  Trim(status_veiculo_, "InformarNovoStatusVeiculo");
}

void TProcessarCMD::ProcessarComandosDBC() {
  std::unique_ptr<ListaComandoDispositivo> lista;
  try {
    // Done by hand and not through Take, so that waiting_ is reset under the same lock as the
    // swap. A command added just after then sets it to 1, and that value is not overwritten with
    // 0.
    std::deque<std::unique_ptr<TComandoDispositivo>> taken;
    {
      std::lock_guard lock(comandos_.mutex);
      Log().AdicionarFmt(false, TLogLevel::stDebug, "ProcessarComandosDBC-Lista.Assign:{}",
                         comandos_.items.size());
      taken.swap(comandos_.items);
      waiting_ = 0;
    }
    lista = Collect<ListaComandoDispositivo>(taken);
    if (lista->Count() > 0) {
      Log().AdicionarFmt(false, TLogLevel::stDebug, " * * * Enviando {} comandos para o DBC",
                         lista->Count());
      if (auto body = BodyOf(*lista, "EnviarComandosDispositivo"))
        Send(kDBClient, "EnviarComandosDispositivo", *body);
    }
    in_work_ = 0;
  } catch (const std::exception& e) {
    LogError(e, "ProcessarComandosDBC", ClassName() + ".ProcessarComandosDBC");
    // The list is still null if the failure came before the batch was built, and then there is
    // nothing to put back.
    if (lista) {
      PutBack(comandos_, *lista);
      Log().AdicionarFmt(true, TLogLevel::stError,
                         "EnviarComandosDispositivo: {} comandos mantidos para a próxima passagem",
                         lista->Count());
      // Trimming comes after the put-back, when both parts are in the queue. The returned commands
      // are the oldest, so they are the first to go if the limit is exceeded.
      Trim(comandos_, "EnviarComandosDispositivo");
    }
    // Counts the returned commands together with those added during the send: 5 returned and 2 new
    // give 7, if the limit allows it.
    waiting_ = static_cast<int>(comandos_.Size());
  }
}

void TProcessarCMD::ProcessarTempoReal() {
  std::unique_ptr<ListaStatusComando> lista;
  try {
    Log().Adicionar("ProcessarTempoReal.Entrando SecaoCritica", false, TLogLevel::stDebug);
    std::deque<std::unique_ptr<TStatusComando>> taken;
    {
      std::lock_guard lock(status_comando_.mutex);
      if (!status_comando_.items.empty()) {
        Log().Adicionar("ProcessarTempoReal.CopiandoLista", false, TLogLevel::stDebug);
        taken.swap(status_comando_.items);
        Log().Adicionar("ProcessarTempoReal.LimpandoListaTempoReal", false, TLogLevel::stDebug);
      }
      Log().Adicionar("ProcessarTempoReal.SaindoSecaoCritica", false, TLogLevel::stDebug);
    }
    lista = Collect<ListaStatusComando>(taken);
    if (lista->Count() > 0) {
      Log().AdicionarFmt(false, TLogLevel::stDebug, "InformarTempoReal: {}", lista->Count());
      if (auto body = BodyOf(*lista, "AtualizarStatusComandoListaDBC"))
        Send(kDBClient, "AtualizarStatusComandoListaDBC", *body);
    }
  } catch (const std::exception& e) {
    LogError(e, "ProcessarTempoReal.", ClassName() + ".");
    if (lista) {
      // Returned statuses stand before newer ones, so the next pass still sends them in order of
      // arrival.
      PutBack(status_comando_, *lista);
      Log().AdicionarFmt(true, TLogLevel::stError,
                         "AtualizarStatusComandoListaDBC: {} status mantidos para a próxima passagem",
                         lista->Count());
      Trim(status_comando_, "AtualizarStatusComandoListaDBC");
    }
  }
}

void TProcessarCMD::ProcessarMensagens() {
  std::unique_ptr<ListaMensagens> lista;
  std::string step;
  try {
    // The size is read before Take locks the queue, so the batch can hold more messages than this
    // text says.
    step = fmt::format("Copiando Lista de envio: {}", mensagens_.Size());
    lista = Take(mensagens_);
    step = "Enviando Novas Mensagens";
    if (lista->Count() > 0) {
      if (auto body = BodyOf(*lista, "InformarNovasMensagens"))
        Send(kDBClient, "InformarNovasMensagens", *body);
    }
  } catch (const std::exception& e) {
    LogError(e, "ProcessarMensagens." + step, ClassName() + "." + step);
    if (lista) {
      PutBack(mensagens_, *lista);
      Log().AdicionarFmt(true, TLogLevel::stError,
                         "InformarNovasMensagens: {} mensagens mantidas para a próxima passagem",
                         lista->Count());
      Trim(mensagens_, "InformarNovasMensagens");
    }
  }
}

// Works in two stages: the sectors go to the database client first, then the notice about them
// goes out. Each stage has its own retry, so a failed notice does not send the sectors to the
// database client again.
void TProcessarCMD::ProcessarNovosSetores() {
  std::unique_ptr<TListaSetores> lista;
  std::string step;
  bool delivered = false;
  auto log_step = [&](std::string text) {
    step = std::move(text);
    Log().AdicionarFmt(false, TLogLevel::stDebug, "ProcessarNovosSetores.{}", step);
  };
  try {
    log_step(fmt::format("Copiar Lista={}", setores_.Size()));
    lista = Take(setores_);
    if (lista->Count() > 0) {
      log_step(fmt::format("Atualizando Setor de {} Veículos", lista->Count()));
      log_step("ProcessarSetores");
      auto body = BodyOf(*lista, "ProcessarSetores");
      // A batch that could not be converted was not delivered, so no notice is sent for it. A
      // notice left from an earlier pass also waits for a later one.
      if (!body) return;
      Send(kDBClient, "ProcessarSetores", *body);
      // Set directly after the send, because any later exception must not put the sectors back and
      // deliver them twice.
      delivered = true;
      Clock().SleepFor(std::chrono::milliseconds(10));
      log_step("NotificarMacros");
      NotifySectors(lista.get());
    }
  } catch (const std::exception& e) {
    LogError(e, step, ClassName() + "." + step);
    if (lista && !delivered) {
      PutBack(setores_, *lista);
      Log().AdicionarFmt(true, TLogLevel::stError,
                         "ProcessarSetores: {} setores mantidos para a próxima passagem",
                         lista->Count());
      Trim(setores_, "ProcessarSetores");
    }
  }
}

// Sends the notice for the given sectors together with any left from earlier failures, older ones
// first. Null means that only the earlier ones are to be sent, and having nothing to send counts
// as success. The retry list has no lock of its own, so this must not run at the same time as
// HandOverAll.
bool TProcessarCMD::NotifySectors(const TListaSetores* more) {
  const TListaSetores* notice = more;
  if (notice_retry_) {
    if (more)
      for (int i = 0; i < more->Count(); ++i)
        notice_retry_->Add(std::make_unique<TSetor>((*more)[i]));
    notice = notice_retry_.get();
  }
  if (notice == nullptr) return true;
  try {
    NotificarMacros(broker_, *notice);
    notice_retry_.reset();
    return true;
  } catch (const std::exception& e) {
    LogError(e, "NotificarMacros", ClassName() + ".NotificarMacros");
    // With no retry list, more cannot be null here, since the function would have returned before
    // the try block. If the list exists, it already contains the new sectors.
    if (!notice_retry_) notice_retry_ = std::make_unique<TListaSetores>(*more);
    Log().AdicionarFmt(true, TLogLevel::stError,
                       "NotificarMacros: {} setores mantidos para a próxima passagem",
                       notice_retry_->Count());
    // The retry list obeys the same limit as the queues and loses its oldest entries: 4 kept and 3
    // new with a limit of 5 drop the first 2.
    while (static_cast<std::size_t>(notice_retry_->Count()) > limits_.max_pending) {
      Log().AdicionarFmt(true, TLogLevel::stError,
                         "NotificarMacros descartado: mais de {} itens aguardando o envio: {}",
                         limits_.max_pending, Describe((*notice_retry_)[0]));
      notice_retry_->Delete(0);
    }
    return false;
  }
}

void TProcessarCMD::ProcessarNovosStatus() {
  std::unique_ptr<ListaStatusVeiculo> lista;
  try {
    lista = Take(status_veiculo_);
    if (lista->Count() > 0) {
      Log().AdicionarFmt(false, TLogLevel::stDebug, "Atualizando Status de {} Veículos",
                         lista->Count());
      if (auto body = BodyOf(*lista, "InformarNovoStatusVeiculo"))
        Send(kDBClient, "InformarNovoStatusVeiculo", *body);
    }
  } catch (const std::exception& e) {
    LogError(e, "ProcessarNovosStatus", ClassName() + ".ProcessarNovosStatus");
    if (lista) {
      // Only a failed send gets here with a list; a batch that could not be converted has already
      // been logged as dropped by BodyOf.
      PutBack(status_veiculo_, *lista);
      Log().AdicionarFmt(true, TLogLevel::stError,
                         "InformarNovoStatusVeiculo: {} status mantidos para a próxima passagem",
                         lista->Count());
      Trim(status_veiculo_, "InformarNovoStatusVeiculo");
    }
  }
}

// ---- end of the worker ----

void TProcessarCMD::FreeResources() { HandOverAll(); }

// Called from both FreeResources and the destructor; the mutex keeps the calls apart, and the
// second finds only what arrived since the first. Unlike a normal pass it puts nothing back,
// because no later pass would send it, so failed items are logged one by one as dropped.
void TProcessarCMD::HandOverAll() {
  std::lock_guard guard(hand_over_mutex_);
  std::size_t handed = 0;
  auto hand_over = [&](auto& pending, const char* function) {
    auto batch = Take(pending);
    if (batch->Count() == 0) return;
    auto body = BodyOf(*batch, function);
    if (!body) return;
    try {
      Send(kDBClient, function, *body);
      // Counted only after the send has returned, so the closing log line leaves out dropped
      // items.
      handed += static_cast<std::size_t>(batch->Count());
    } catch (const std::exception& e) {
      LogError(e, std::string("Finalizar.") + function, ClassName() + ".Finalizar." + function);
      for (int i = 0; i < batch->Count(); ++i)
        Log().AdicionarFmt(true, TLogLevel::stError, "{} descartado ao finalizar: {}", function,
                           Describe((*batch)[i]));
    }
  };
  hand_over(comandos_, "EnviarComandosDispositivo");
  waiting_ = 0;
  hand_over(status_comando_, "AtualizarStatusComandoListaDBC");
  hand_over(mensagens_, "InformarNovasMensagens");
  // Sectors that reached "DBClient" but not the process server go out before the new ones.
  if (notice_retry_) {
    try {
      NotificarMacros(broker_, *notice_retry_);
      handed += static_cast<std::size_t>(notice_retry_->Count());
    } catch (const std::exception& e) {
      LogError(e, "Finalizar.NotificarMacros", ClassName() + ".Finalizar.NotificarMacros");
      for (int i = 0; i < notice_retry_->Count(); ++i)
        Log().AdicionarFmt(true, TLogLevel::stError, "NotificarMacros descartado ao finalizar: {}",
                           Describe((*notice_retry_)[i]));
    }
    // Cleared after a failure too; otherwise a second hand-over would send or log the same notices
    // again.
    notice_retry_.reset();
  }
  if (auto batch = Take(setores_); batch->Count() > 0) {
    if (auto body = BodyOf(*batch, "ProcessarSetores")) {
      // Tells the catch block which of the two stages failed, so the log names the right one.
      // Sectors count as handed over only when both have succeeded.
      bool delivered = false;
      try {
        Send(kDBClient, "ProcessarSetores", *body);
        delivered = true;
        NotificarMacros(broker_, *batch);
        handed += static_cast<std::size_t>(batch->Count());
      } catch (const std::exception& e) {
        const char* function = delivered ? "NotificarMacros" : "ProcessarSetores";
        LogError(e, std::string("Finalizar.") + function, ClassName() + ".Finalizar." + function);
        for (int i = 0; i < batch->Count(); ++i)
          Log().AdicionarFmt(true, TLogLevel::stError, "{} descartado ao finalizar: {}", function,
                             Describe((*batch)[i]));
      }
    }
  }
  hand_over(status_veiculo_, "InformarNovoStatusVeiculo");
  // The total covers all queues and the kept notices: 3 commands and 2 sectors give 5. If nothing
  // was handed over, no line is written.
  if (handed > 0)
    Log().AdicionarFmt(true, TLogLevel::stError,
                       "Finalizando: {} itens entregues ao gerenciador ActiveMQ", handed);
}

}  // namespace quorvel::devicedb

/*
 * Starts, watches and stops the threads that talk to the broker, and passes outgoing messages to
 * them. Shared state sits under mutex_, while start_mutex_ keeps starts one after another. Methods
 * mostly copy the shared pointers under mutex_ and call the threads after releasing it. A thread
 * that ends reports its id to LimparThread, which parks it in ended_ until the next start or the
 * destructor joins it. Send gives a message to the main writer, or to queue_ when there is none,
 * and gives copies to the replicas.
 */
#include "common/manager/communication_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>

#include "common/broker/send_spool.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::common {

namespace {

// One sleep of a start that waits out its hold-off. The time and the stop request are looked at
// again after each, so a full minute takes about 180 steps.
constexpr auto kWaitStep = platform::Milliseconds{334};
constexpr auto kRestartHoldOff = std::chrono::minutes{1};
constexpr auto kHoldOffAfterCheck = std::chrono::seconds{1};
// Compared inclusively with truncated seconds: a start 30.9 seconds after the last completed one
// counts as 30 and is still quick, one after 31 seconds is not.
constexpr long kQuickRestartSeconds = 30;

}  // namespace

// The queue takes its length from options_, not from the parameter, which has been moved from by
// then; this relies on options_ being declared before queue_ in the class.
CommunicationManager::CommunicationManager(platform::Clock& clock,
                                           std::unique_ptr<BrokerThreadFactory> factory,
                                           BrokerOptions options,
                                           std::shared_ptr<TQuorvelLogger> log)
    : clock_(clock),
      factory_(std::move(factory)),
      options_(std::move(options)),
      log_(std::move(log)),
      queue_(std::make_shared<StompSendQueue>(options_.max_queue_length, clock)),
      // Ten minutes back, so that the first start neither stops anything nor waits.
      ultimo_inicio_(clock.Now() - std::chrono::minutes{10}),
      liberacao_(clock.Now() - std::chrono::minutes{10}) {
  if (options_.spool_file.empty()) return;
  // A spool that cannot be opened or read must not keep the program from running: the exception
  // ends here and the manager goes on with the queue in memory.
  try {
    const size_t taken = queue_->AttachSpool(
        std::make_unique<SendSpool>(options_.spool_file, options_.spool_max_bytes, clock_),
        [this](const std::string& line) { Log(line, true); });
    if (taken > 0)
      Log(fmt::format("Spool {}: {} mensagem(ns) não confirmada(s) da execução anterior vão antes "
                      "das novas",
                      options_.spool_file, taken),
          false);
  } catch (const std::exception& e) {
    Log(fmt::format("Spool {} indisponível, a fila fica só em memória: {}", options_.spool_file,
                    e.what()),
        true);
  }
}

void CommunicationManager::Log(const std::string& line, bool critical) const {
  if (!log_) return;
  if (critical)
    log_->AdicionarErroCritico(nullptr, line, true);
  else
    log_->Adicionar(line, true, TLogLevel::stError);
}

CommunicationManager::~CommunicationManager() {
  // The start thread goes first. A start still running could otherwise create a reader or writer
  // after the threads below were told to stop.
  start_thread_.request_stop();
  if (start_thread_.joinable()) start_thread_.join();
  TerminarGerenciamentoComunicacao();
  std::vector<std::shared_ptr<void>> all;
  {
    std::lock_guard lock(mutex_);
    all.push_back(std::move(reader_));
    all.push_back(std::move(writer_));
    for (auto& r : replicas_) all.push_back(std::move(r.writer));
    // With the members emptied, an end procedure that arrives from now on finds no matching id in
    // LimparThread and changes nothing.
    replicas_.clear();
    for (auto& e : ended_) all.push_back(std::move(e));
    ended_.clear();
  }
  all.clear();  // joins, outside the lock: the threads' end procedures take it

  // Every writer has ended and given back what the broker did not confirm.
  const size_t left = queue_->Tamanho();
  if (queue_->HasSpool()) {
    const size_t kept = queue_->StartSpooling();
    if (kept > 0)
      Log(fmt::format("Finalizando: {} mensagem(ns) não confirmada(s) guardada(s) no spool {}",
                      kept, options_.spool_file),
          false);
  } else if (left > 0) {
    size_t havia = 0;
    // Retirar wants the id of the queue's current consumer, so the destructor takes that role
    // itself now that the writers are gone, and logs each message it takes out.
    const uint64_t consumer = queue_->Assumir(platform::Milliseconds{0});
    for (const auto& item : queue_->Retirar(consumer, left, havia))
      Log(DroppedMessageLine("Finalizando sem spool", item), true);
  }
}

// Binds the id, not the thread object, because the procedure is handed over before the thread
// exists. It holds a bare pointer to the manager, which is why the destructor joins the threads
// before the members go away.
std::function<void()> CommunicationManager::EndProcedureOf(uint64_t id) {
  return [this, id] { LimparThread(id); };
}

void CommunicationManager::JoinEnded() {
  // Declared outside the locked block so that the last references go when the function returns,
  // after mutex_ is free. Joining under the lock would deadlock with an end procedure waiting for
  // it in LimparThread.
  std::vector<std::shared_ptr<void>> to_join;
  {
    std::lock_guard lock(mutex_);
    to_join.swap(ended_);
  }
}

// Runs in a fixed order: stop everything if the last completed start is too recent, wait out the
// hold-off, join ended threads, then replace the reader and the main writer where they are missing
// or no longer working. A part that still works is left alone, so calling this again after a
// failed writer does not disturb a live reader.
void CommunicationManager::IniciarGerenciamentoComunicacao(const StartParameters& p,
                                                           std::stop_token stop) {
  std::lock_guard start_lock(start_mutex_);
  const auto now = clock_.Now();
  bool stop_all = false;
  {
    std::lock_guard lock(mutex_);
    // Whole seconds between the two moments, whichever is later (the wall clock may be set back).
    const auto elapsed = std::abs(
        std::chrono::duration_cast<std::chrono::seconds>(now - ultimo_inicio_).count());
    if (elapsed <= kQuickRestartSeconds) {
      stop_all = true;
      // With a last start completed at 12:00:00 and this call at 12:00:20, 20 seconds is within
      // the limit, so the threads are stopped and nothing is created before 12:01:20.
      liberacao_ = now + kRestartHoldOff;
    }
  }
  // Called after mutex_ is released, since CurrentThreads locks it again and it is not recursive.
  if (stop_all) TerminarGerenciamentoComunicacao();

  while (true) {
    std::optional<platform::SystemTime> until;
    {
      std::lock_guard lock(mutex_);
      until = liberacao_;
    }
    // The time is tested before the stop request, so a stop only cuts a wait short: once the
    // hold-off is over the start goes on. Returning from the wait leaves both start times as they
    // are.
    if (!until || clock_.Now() >= *until) break;
    if (stop.stop_requested()) return;
    platform::SleepUnlessStopped(clock_, kWaitStep, stop);
  }
  JoinEnded();

  if (p.ProcessarSolicitacoes) {
    std::shared_ptr<BrokerReader> previous;
    bool create = false;
    {
      std::lock_guard lock(mutex_);
      if (!reader_ || reader_->EstaTerminada()) {
        create = true;
        // Moved out under the lock but stopped and joined outside it, because the old reader's end
        // procedure needs mutex_. Until the new one is filed, HasReader answers false.
        previous = std::move(reader_);
        // Set before the reader exists, so messages sent while it is connecting already name the
        // new reply topic. A start that keeps its reader keeps the old topic too.
        topico_aplicacao_ = p.Aplicacao;
      }
    }
    if (create) {
      if (previous) {
        previous->ForcarTerminate();
        previous.reset();  // joined before a new reader subscribes to the same topic
      }
      if (p.LogLeitor) CorrigirDiretorio(*p.LogLeitor, p.Aplicacao);
      uint64_t id;
      {
        std::lock_guard lock(mutex_);
        // Drawn before the creation because the end procedure passed to the factory has to carry
        // it.
        id = ++next_id_;
      }
      std::shared_ptr<BrokerReader> created = factory_->CreateReader(
          {p.ProcessarSolicitacoes, p.Identificador, p.Aplicacao, p.IP, p.Porta, p.TempoEspera,
           p.LogLeitor, EndProcedureOf(id)});
      std::lock_guard lock(mutex_);
      reader_ = std::move(created);
      reader_id_ = id;
    }
  }

  {
    std::shared_ptr<BrokerWriter> previous;
    bool create = false;
    std::string folder_name;
    {
      std::lock_guard lock(mutex_);
      // A writer that exists but has lost its connection is replaced as well, unlike the reader,
      // which is judged by whether its thread has ended.
      if (!writer_ || !writer_->Conectado()) {
        create = true;
        previous = std::move(writer_);
        // Without a reader there may be no application topic, and the log folder is then named
        // after the identifier.
        folder_name = topico_aplicacao_.empty() ? p.Identificador : topico_aplicacao_;
        writer_log_ = p.LogEscritor;
      }
    }
    if (create) {
      if (previous) {
        // Stopped and joined first: one writer at a time takes from the queue.
        previous->ForcarTerminate();
        previous.reset();
      }
      if (p.LogEscritor) CorrigirDiretorio(*p.LogEscritor, folder_name);
      uint64_t id;
      {
        std::lock_guard lock(mutex_);
        id = ++next_id_;
      }
      std::shared_ptr<BrokerWriter> created;
      try {
        // The writer gets the manager's own queue, so messages left by the previous writer or sent
        // in between are waiting for it.
        created = factory_->CreateWriter(
            {p.Identificador, p.IP, p.Porta, p.LogEscritor, false, queue_, EndProcedureOf(id)});
      } catch (...) {
        // At this point writer_ is already empty, so later messages go to queue_ through KeepCopy
        // until a start succeeds.
        queue_->StartSpooling();  // the broker is down: what waits goes to disk
        throw;
      }
      std::lock_guard lock(mutex_);
      writer_ = std::move(created);
      writer_id_ = id;
    }
  }

  std::lock_guard lock(mutex_);
  // Reached only when nothing threw and the wait was not abandoned. The quick-restart test
  // therefore measures from the end of the last completed start, not from its beginning.
  ultimo_inicio_ = clock_.Now();
  liberacao_.reset();
}

// The exchange claims the start atomically, so of two simultaneous callers one gets false. The
// winner then joins the previous start thread, which has already cleared starting_ as its last
// step and ends at once.
bool CommunicationManager::StartInBackground(StartParameters parameters, StartFinished finished) {
  if (starting_.exchange(true)) return false;
  if (start_thread_.joinable()) start_thread_.join();
  start_thread_ = std::jthread([this, p = std::move(parameters),
                          finished = std::move(finished)](std::stop_token stop) {
    try {
      // An abandoned wait returns normally, so it also clears the last failure and reaches the
      // callback with a null pointer.
      IniciarGerenciamentoComunicacao(p, stop);
      std::lock_guard lock(mutex_);
      last_failure_.clear();
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex_);
        last_failure_ = e.what();
      }
      if (!finished && p.LogEscritor)
        p.LogEscritor->AdicionarErroCritico(e, "IniciarGerenciamentoComunicacao", true);
      if (finished) finished(&e);
      // Cleared after the callback, not before: a callback that called StartInBackground would
      // otherwise get past the flag and try to join the thread it runs on.
      starting_ = false;
      return;
    }
    if (finished) finished(nullptr);
    starting_ = false;
  });
  return true;
}

void CommunicationManager::AbandonStart() {
  start_thread_.request_stop();
  if (start_thread_.joinable()) start_thread_.join();
}

std::string CommunicationManager::LastStartFailure() const {
  std::lock_guard lock(mutex_);
  return last_failure_;
}

bool CommunicationManager::GerenciamentoIniciado() {
  std::lock_guard lock(mutex_);
  const bool started =
      reader_ && !reader_->EstaTerminada() && writer_ && writer_->Conectado();
  // This check has a side effect: finding things down with no hold-off pending, it sets one of a
  // second, so the start that usually follows does not come at once. A pending hold-off is not
  // extended by repeated checks.
  if (!started && !liberacao_) liberacao_ = clock_.Now() + kHoldOffAfterCheck;
  return started;
}

// The copied pointers keep the threads' objects alive after the lock is released, even if
// LimparThread or a new start drops them meanwhile. Emptied replica entries are left out.
CommunicationManager::Threads CommunicationManager::CurrentThreads() const {
  std::lock_guard lock(mutex_);
  Threads threads{reader_, writer_, {}};
  for (const auto& r : replicas_)
    if (r.writer) threads.replicas.push_back(r.writer);
  return threads;
}

// Only asks the threads to end and does not join them. They are moved to ended_ by their end
// procedures and joined by a later start or the destructor.
void CommunicationManager::TerminarGerenciamentoComunicacao() {
  const Threads threads = CurrentThreads();
  if (threads.reader) threads.reader->ForcarTerminate();
  if (threads.writer) {
    threads.writer->ForcarTerminate();
    for (const auto& r : threads.replicas) r->ForcarTerminate();
  }
}

// Reader and main writer get the full configuration, replicas only the log level, since each
// replica has a server of its own.
void CommunicationManager::AplicarAlteracaoGerenteComunicacao(
    const TConfigServidoresStomp& Configuracao, TLogLevel NivelLog) {
  const Threads threads = CurrentThreads();
  if (threads.reader) threads.reader->AlterarConfiguracao(Configuracao, NivelLog);
  if (threads.writer) threads.writer->AlterarConfiguracao(Configuracao, NivelLog);
  for (const auto& r : threads.replicas) {
    try {
      r->Log().SetLogLevel(NivelLog);
    } catch (...) {
      // one replica that cannot take the level does not keep the others from it
    }
  }
}

// A full queue makes room by dropping a message, which Adicionar hands back; it is logged as
// critical here because nothing else would tell of the loss.
void CommunicationManager::KeepCopy(StompSendQueue& queue, TItemStomp item,
                                        TQuorvelLogger* log) {
  auto added = queue.Adicionar(std::move(item));
  if (added.descartado && log)
    log->AdicionarErroCritico(nullptr, DroppedMessageLine("Fila de envio cheia", *added.descartado),
                              true);
}

void CommunicationManager::EnviarMensagemServidores(const std::string& Destinatario,
                                                    const std::string& Topico,
                                                    const std::string& Funcao,
                                                    const std::string& Mensagem) {
  Send(TItemStomp(Destinatario, Topico, {}, Funcao, Mensagem));
}

void CommunicationManager::SendWithOutcome(const std::string& Destinatario,
                                           const std::string& Topico, const std::string& Funcao,
                                           const std::string& Mensagem,
                                           SendOutcomeCallback on_outcome) {
  TItemStomp item(Destinatario, Topico, {}, Funcao, Mensagem);
  item.on_outcome = std::move(on_outcome);
  Send(std::move(item));
}

void CommunicationManager::KeepUnconfirmedOnDisk() { queue_->StartSpooling(); }

// Takes one consistent picture of writer, replicas and reply topic under the lock, then sends
// without it, so a slow writer does not block the other methods.
void CommunicationManager::Send(TItemStomp item) {
  std::shared_ptr<BrokerWriter> writer;
  std::vector<std::shared_ptr<BrokerWriter>> replicas;
  struct EmptyEntry {
    std::string name;
    std::shared_ptr<StompSendQueue> queue;
    std::shared_ptr<std::atomic<uint64_t>> dropped;
  };
  std::vector<EmptyEntry> empty_entry_queues;
  std::shared_ptr<TQuorvelLogger> log;
  {
    std::lock_guard lock(mutex_);
    writer = writer_;
    for (const auto& r : replicas_) {
      // Only an entry whose writer came from CreateReplica has a queue. An empty entry without one
      // gets no copy.
      if (r.writer)
        replicas.push_back(r.writer);
      else if (r.queue)
        empty_entry_queues.push_back({r.name, r.queue, r.dropped});
    }
    item.TopicoResposta = topico_aplicacao_;
    log = writer_log_;
  }
  // The copies carry no outcome callback: only the main writer's copy reports.
  auto copy = [&item] {
    return TItemStomp(item.Destinatario, item.TopicoEscrita, item.TopicoResposta, item.NomeFuncao,
                      item.MensagemEnviada);
  };
  const bool copies = !replicas.empty() || !empty_entry_queues.empty();
  std::optional<TItemStomp> original;
  // Copied before the hand-over below, which moves the item's strings away.
  if (copies) original = copy();
  if (writer)
    writer->EnviarItem(std::move(item));
  else  // no writer now: the message waits for the next one
    KeepCopy(*queue_, std::move(item), log ? log.get() : log_.get());
  if (!copies) return;
  for (const auto& r : replicas)
    r->Enviar(original->Destinatario, original->TopicoEscrita, original->TopicoResposta,
              original->NomeFuncao, original->MensagemEnviada);
  for (const auto& f : empty_entry_queues) {
    auto added = f.queue->Adicionar(TItemStomp(*original));
    if (added.descartado)
      NoteReplicaDrop(f.name, *f.dropped, *added.descartado, log ? log.get() : log_.get());
  }
}

// Logs the first drop and then every 10,000th: after 25,000 drops the log holds three lines, for
// 1, 10,000 and 20,000. The counter is atomic because Send calls this without the lock.
void CommunicationManager::NoteReplicaDrop(const std::string& name,
                                           std::atomic<uint64_t>& dropped,
                                           const TItemStomp& item, TQuorvelLogger* log) {
  // A replica that stays down would otherwise put one line per relayed message in the main log.
  const uint64_t count = dropped.fetch_add(1) + 1;
  if (log && (count == 1 || count % kReplicaDropsPerLine == 0))
    log->AdicionarErroCritico(
        nullptr,
        fmt::format("Replicação {}: {} cópias descartadas desde que a réplica caiu; a última: {}",
                    name, count, DroppedMessageLine("Fila de envio cheia", item)),
        false);
}

std::optional<ReaderStatistics> CommunicationManager::Statistics() const {
  std::shared_ptr<BrokerReader> reader;
  {
    std::lock_guard lock(mutex_);
    reader = reader_;
  }
  if (!reader) return std::nullopt;
  return ReaderStatistics{reader->QtdePacotesLidos(), reader->TempoDiferencaLeituraPacote()};
}

// Connects before touching the list, so when the factory throws, an existing entry keeps its
// writer, queue and id.
uint64_t CommunicationManager::CreateReplica(const std::string& Nome, const std::string& Sender,
                                            const std::string& IP, int Porta,
                                            std::shared_ptr<TQuorvelLogger> Log) {
  uint64_t id;
  std::shared_ptr<StompSendQueue> queue;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
    // An existing entry's queue is passed on, so copies kept while the entry was empty go to the
    // new writer.
    for (const auto& r : replicas_)
      if (r.name == Nome) queue = r.queue;
  }
  if (!queue) queue = std::make_shared<StompSendQueue>(options_.max_queue_length, clock_);
  std::shared_ptr<BrokerWriter> writer =
      factory_->CreateWriter({Sender, IP, Porta, std::move(Log), true, queue, EndProcedureOf(id)});
  std::lock_guard lock(mutex_);
  for (auto& r : replicas_)
    if (r.name == Nome) {
      if (r.writer) {
        r.writer->ForcarTerminate();
        // Parked, not released here: letting go of the last reference would join the thread while
        // mutex_ is held.
        ended_.push_back(std::move(r.writer));
      }
      r.writer = std::move(writer);
      // Starts the count again, so the first drop after this writer ends is logged at once.
      r.dropped->store(0);
      r.id = id;
      r.queue = queue;
      return id;
    }
  replicas_.push_back({Nome, std::move(writer), id, queue});
  return id;
}

uint64_t CommunicationManager::AddReplica(const std::string& Nome,
                                                std::shared_ptr<BrokerWriter> Escritor) {
  std::lock_guard lock(mutex_);
  const uint64_t id = ++next_id_;
  for (auto& r : replicas_)
    if (r.name == Nome) {
      if (r.writer) ended_.push_back(std::move(r.writer));
      r.writer = std::move(Escritor);
      r.id = id;
      // The manager does not know the queue of a writer made elsewhere, so once this entry is
      // emptied Send keeps no copies for it.
      r.queue.reset();
      return id;
    }
  replicas_.push_back({Nome, std::move(Escritor), id, nullptr});
  return id;
}

void CommunicationManager::RemoveReplica(const std::string& Nome) {
  std::lock_guard lock(mutex_);
  for (auto it = replicas_.begin(); it != replicas_.end(); ++it)
    if (it->name == Nome) {
      if (it->writer) {
        it->writer->ForcarTerminate();
        // The writer's end procedure will no longer find the entry, so it is parked here to be
        // joined later.
        ended_.push_back(std::move(it->writer));
      }
      replicas_.erase(it);
      return;
    }
}

std::vector<CommunicationManager::ReplicaEntry> CommunicationManager::ListaReplicacao() const {
  std::lock_guard lock(mutex_);
  std::vector<ReplicaEntry> list;
  for (const auto& r : replicas_) list.push_back({r.name, r.writer != nullptr});
  return list;
}

// Runs on the thread that is ending, which cannot join itself, so the reference is only moved to
// ended_. Ids come from one counter and are not reused: if writer 2 was replaced by writer 5, a
// late call with 2 matches nothing and leaves 5 in place.
void CommunicationManager::LimparThread(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (reader_ && reader_id_ == id) {
    ended_.push_back(std::move(reader_));
    return;
  }
  if (writer_ && writer_id_ == id) {
    ended_.push_back(std::move(writer_));
    return;
  }
  for (auto& r : replicas_)
    if (r.writer && r.id == id) {
      ended_.push_back(std::move(r.writer));
      return;
    }
}

void CommunicationManager::AssociaThreadAguardaResposta(const std::string& GUID,
                                                        IAguardaResposta* Objeto) {
  // The local reference keeps the reader, and with it the registry call, valid after the lock is
  // released.
  std::shared_ptr<BrokerReader> reader;
  {
    std::lock_guard lock(mutex_);
    reader = reader_;
  }
  if (reader) reader->AnswerRegistry()->AssociaThreadAguardaResposta(GUID, Objeto);
}

void CommunicationManager::DesassociaThreadAguardaResposta(const std::string& GUID) {
  std::shared_ptr<BrokerReader> reader;
  {
    std::lock_guard lock(mutex_);
    reader = reader_;
  }
  if (reader) reader->AnswerRegistry()->DesassociaThreadAguardaResposta(GUID);
}

std::string CommunicationManager::TopicoAplicacao() const {
  std::lock_guard lock(mutex_);
  return topico_aplicacao_;
}

bool CommunicationManager::HasReader() const {
  std::lock_guard lock(mutex_);
  return reader_ != nullptr;
}

bool CommunicationManager::HasWriter() const {
  std::lock_guard lock(mutex_);
  return writer_ != nullptr;
}

platform::SystemTime CommunicationManager::DataHoraUltimoInicio() const {
  std::lock_guard lock(mutex_);
  return ultimo_inicio_;
}

std::optional<platform::SystemTime> CommunicationManager::DataHoraLiberacao() const {
  std::lock_guard lock(mutex_);
  return liberacao_;
}

// Stops no thread. Messages sent afterwards carry an empty reply topic until a start creates a
// reader again.
void CommunicationManager::Finalizar() {
  std::lock_guard lock(mutex_);
  topico_aplicacao_.clear();
}

void CorrigirDiretorio(TQuorvelLogger& Log, const std::string& Nome) {
  const std::string folder = Log.Diretorio();
  // Nothing is put between the two parts, so the folder must bring its own separator: "logs/" with
  // "App" gives "logs/App". The containment test keeps a restart with the same logger from making
  // it "logs/AppApp".
  if (folder.find(Nome) == std::string::npos) Log.SetDiretorio(folder + Nome);
}

}  // namespace quorvel::common

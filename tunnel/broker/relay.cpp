/*
 * Takes device messages into a bounded queue and passes them to the broker from a relay thread, or
 * writes them to the buffer files if Bufferavel accepts them and the broker is down, the queue is
 * full or the send fails. EnviarServidor fills the queue, Executar empties it in batches, and
 * Processar decides where each message goes. A second thread repeats and logs the broker checks
 * during an outage. Each queued message counts in the read gate until it is settled; the gate and
 * the log pointer live in shared_, because broker callbacks may come after the relay is gone.
 */
#include "tunnel/broker/relay.h"

#include <fmt/format.h>

#include <vector>

#include "tunnel/broker/message_bodies.h"
#include "tunnel/connection_registry.h"

namespace quorvel::tunnel {

namespace {

bool IgualSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F can
  // have.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The id has at least six hex digits: thread 255 of device 1234 gives 1234-0000ff.
std::string Marca(const TEnviaServidores& item) {
  return fmt::format("{}-{:06x}", item.NumeroSerie, item.IDThread);
}

}  // namespace

TAVLThreadEnvio::TAVLThreadEnvio(common::BrokerLink& broker, BufferFiles& buffer, TunnelLogs& logs,
                                 platform::Clock& clock,
                                 std::function<std::string()> string_comandos_buffer,
                                 RelayOptions opcoes, std::function<void()> broker_voltou)
    : broker_(broker),
      buffer_(buffer),
      logs_(logs),
      clock_(clock),
      string_comandos_buffer_(std::move(string_comandos_buffer)),
      opcoes_(opcoes),
      broker_voltou_(std::move(broker_voltou)),
      shared_(std::make_shared<Shared>(&logs, opcoes)),
      espera_([this](std::stop_token stop) { AguardarBroker(stop); }),
      thread_([this](std::stop_token stop) { Executar(stop); }) {}

// The relay thread ends first, since until then it can still ask for broker checks and hand out
// callbacks. Callbacks the writer still holds find logs null and only settle their message; one
// that is logging right now is waited for through the mutex.
TAVLThreadEnvio::~TAVLThreadEnvio() {
  Parar();
  espera_.request_stop();
  if (espera_.joinable()) espera_.join();
  shared_->gate.Detach();
  std::lock_guard lock(shared_->mutex);
  shared_->logs = nullptr;
}

// What an outcome line needs of its message, kept until the writer lets go of the message; its
// line is built only when it is written. Takes over the message's place in the read gate's count.
struct TAVLThreadEnvio::Outcome {
  Outcome(std::shared_ptr<Shared> s, const TEnviaServidores& item, std::size_t i, std::size_t n,
          std::shared_ptr<const std::string> topico)
      : shared(std::move(s)),
        i(i),
        n(n),
        id(item.IDThread),
        serie(item.NumeroSerie),
        inicio(std::string_view(item.Mensagem).substr(0, 2)),
        informacao(item.Informacao),
        topico(std::move(topico)) {
    ++shared->with_writer;
  }
  // Frees the message's place even when the writer drops the callback without calling it.
  ~Outcome() { Settle(); }
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  // Only the first call gets through; an outcome followed by the destructor would otherwise lower
  // both counts twice.
  void Settle() {
    if (!settled.exchange(true)) shared->Settled();
  }
  std::string Linha(std::string_view o_que) const {
    return fmt::format("[{:02} de {:02}] ThreadEnvio [{}-{:06x}] -> {} [{}{}{}] para {}", i, n,
                       serie, id, o_que, HexUpper(inicio), informacao.empty() ? "" : " - ",
                       informacao, *topico);
  }

  std::shared_ptr<Shared> shared;
  std::atomic<bool> settled{false};
  const std::size_t i, n;
  const int64_t id;
  const std::string serie;
  const std::string inicio;  // the message's first two bytes
  const std::string informacao;
  const std::shared_ptr<const std::string> topico;
};

// The count goes down before waiting_room is read, while AguardarEscritor raises that flag before
// it checks the count, so at least one side sees the other's change. The flag spares the lock when
// nobody waits.
void TAVLThreadEnvio::Shared::Settled() {
  --with_writer;
  gate.Done();
  if (waiting_room.load()) {
    std::lock_guard lock(room_mutex);
    room.notify_all();
  }
}

// The gate's count rises in EnviarServidor and falls in Executar or Settled; a path that missed
// its Done would leave it raised for good.
bool TAVLThreadEnvio::HoldReading(std::function<void()> resume) {
  return shared_->gate.Hold(std::move(resume));
}

void TAVLThreadEnvio::SetReadMarks(std::size_t pause_above, std::size_t resume_below) {
  shared_->gate.SetMarks(pause_above, resume_below);
}

// parando_ changes under mutex_ so that the relay thread cannot check it and then sleep through
// the notification. Executar still works off the queue before it ends, while EnviarServidor
// already refuses. The destructor calls this too; a second call has nothing to join.
void TAVLThreadEnvio::Parar() {
  {
    std::lock_guard lock(mutex_);
    parando_ = true;
  }
  thread_.request_stop();  // no more waiting for the broker: what is left is buffered or kept
  sinal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// False means that the relay is stopping and did not take the message. With a full queue the
// result is still true, as the message has by then been buffered or logged as dropped.
bool TAVLThreadEnvio::EnviarServidor(TMensagemTunel message) {
  TEnviaServidores item{
      message.IDThread,      std::move(message.NumeroSerie), message.Rem, std::move(message.Texto),
      message.CodigoComando, std::move(message.Informacao),  message.Tipo};
  bool queued = false, was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (parando_) {
      logs_.Main(LineLevel::Error,
                 fmt::format("AVL [{}.{:06x}] Não foi possível adicionar o comando para enviar ao "
                             "servidor. ThreadEnvio Terminando ou não existe",
                             item.NumeroSerie, item.IDThread));
      return false;
    }
    // The limit covers fila_ alone. With a limit of 1000, a batch of up to 1000 more may already
    // be in the relay thread's hands.
    if (fila_.size() < opcoes_.maximo_fila) {
      was_empty = fila_.empty();
      fila_.push_back(std::move(item));
      total_fila_ = fila_.size();
      // Counted before the lock is released: the relay thread could otherwise finish the message
      // and call Done ahead of this.
      shared_->gate.Taken();
      queued = true;
    }
  }
  if (queued) {
    // The relay thread sleeps only on an empty queue: the message that fills it wakes it.
    if (was_empty) sinal_.notify_one();
    return true;
  }
  // Overflow: the relay is far behind the devices.
  GuardarOuRegistrar(item, TopicoPorPeriferico(item.Periferico), "Fila de envio cheia");
  return true;
}

void TAVLThreadEnvio::Executar(std::stop_token stop) {
  while (true) {
    std::deque<TEnviaServidores> lote;
    {
      std::unique_lock lock(mutex_);
      sinal_.wait(lock, [&] { return parando_ || !fila_.empty(); });
      if (fila_.empty()) break;  // stopping, nothing left
      // Taking the whole queue at once keeps the lock short, so callers can go on queueing while
      // the batch is worked off.
      lote.swap(fila_);
      total_fila_ = 0;
    }
    const std::size_t n = lote.size();
    total_pendentes_ = n;
    std::size_t i = 0;
    for (auto& item : lote) {
      ++i;
      // Includes the message in hand: a batch of 3 shows 3, 2, 1.
      total_pendentes_ = n - i + 1;
      // Tells who lowers the gate's count. Desfecho sets it once an Outcome has taken the message
      // over; otherwise the message ends here, whether buffered, dropped or failed with an
      // exception.
      entregue_ = false;
      try {
        Processar(item, i, n, stop);
      } catch (const std::exception& e) {
        logs_.Main(LineLevel::Error, fmt::format("TAVLThreadEnvio.Execute -- M -- => {}", e.what()));
      }
      if (!entregue_) shared_->gate.Done();
    }
    total_pendentes_ = 0;
  }
  logs_.Main(LineLevel::Debug, "ThreadEnvio -> Saindo Processo");
}

// Logs and calls out only when the state changes, not for each message. The broker's return is
// noticed here, at the next check for a message, and broker_voltou_ then runs on the relay thread.
bool TAVLThreadEnvio::BrokerNoAr(const TEnviaServidores& item) {
  if (broker_.GerenciamentoIniciado()) {
    if (fora_do_ar_) {
      fora_do_ar_ = false;
      logs_.Main(LineLevel::Warning, "ThreadEnvio -> ActiveMQ disponível novamente");
      if (broker_voltou_) broker_voltou_();
    }
    return true;
  }
  if (!fora_do_ar_) {
    // First failure of this outage: from now on the manager keeps what waits on disk, and the
    // checks of the broker run on their own thread.
    fora_do_ar_ = true;
    broker_.KeepUnconfirmedOnDisk();
    {
      std::lock_guard lock(espera_mutex_);
      espera_serie_ = item.NumeroSerie;
      espera_pedida_ = true;
    }
    espera_sinal_.notify_all();
  }
  return false;
}

// Only checks and logs; fora_do_ar_ is left to BrokerNoAr. A request brings at most
// tentativas_broker checks with a pause between them, so 3 attempts make 2 pauses, and a stop cuts
// the round short without the final error line.
void TAVLThreadEnvio::AguardarBroker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::string serie;
    {
      std::unique_lock lock(espera_mutex_);
      if (!espera_sinal_.wait(lock, stop, [&] { return espera_pedida_; })) return;
      serie = espera_serie_;
    }
    bool no_ar = false;
    for (int tentativa = 1; tentativa <= opcoes_.tentativas_broker && !stop.stop_requested();
         ++tentativa) {
      if (broker_.GerenciamentoIniciado()) {
        no_ar = true;
        break;
      }
      if (logs_.Passes(LineLevel::Debug))
        logs_.Main(LineLevel::Debug,
                   fmt::format("[{}] Servidor ActiveMQ não inicializado - Tentativa [{:03} de {}]",
                               serie, tentativa, opcoes_.tentativas_broker));
      if (tentativa < opcoes_.tentativas_broker)
        platform::SleepUnlessStopped(clock_, opcoes_.pausa_tentativa, stop);
    }
    if (!no_ar && !stop.stop_requested())
      logs_.Main(LineLevel::Error, "Não foi possível conectar no ActiveMQ");
    std::lock_guard lock(espera_mutex_);
    // Cleared after the round, so a request made while it runs starts no second one.
    espera_pedida_ = false;
  }
}

// The cache has no lock and belongs to the relay thread; EnviarServidor, on its caller's thread,
// uses TopicoPorPeriferico instead. The name is a shared string because an Outcome may outlive the
// relay.
const TAVLThreadEnvio::Topico& TAVLThreadEnvio::TopicoDe(int periferico) {
  auto it = topicos_.find(periferico);
  if (it == topicos_.end()) {
    Topico topico;
    topico.nome =
        std::make_shared<const std::string>(TopicoPorPeriferico(periferico) + opcoes_.topic_suffix);
    topico.generico = IgualSemCaixa(*topico.nome, "ServidorGenerico" + opcoes_.topic_suffix);
    it = topicos_.emplace(periferico, std::move(topico)).first;
  }
  return it->second;
}

// The callback holds the Outcome and nothing of this object, so it can run after the destructor.
// It may come twice, Spooled and later Sent, with a log line for each.
common::SendOutcomeCallback TAVLThreadEnvio::Desfecho(const TEnviaServidores& item, std::size_t i,
                                                      std::size_t n, const Topico& topico) {
  auto desfecho = std::make_shared<Outcome>(shared_, item, i, n, topico.nome);
  entregue_ = true;
  return [desfecho = std::move(desfecho)](common::SendOutcome outcome) {
    // Spooled messages still wait in the writer's queue: only the broker's confirmation or a
    // drop settles them.
    if (outcome != common::SendOutcome::Spooled) desfecho->Settle();
    Shared& log = *desfecho->shared;
    std::lock_guard lock(log.mutex);
    if (!log.logs) return;
    switch (outcome) {
      case common::SendOutcome::Sent:
        if (log.logs->Passes(LineLevel::Debug))
          log.logs->Main(LineLevel::Debug, desfecho->Linha("Mensagem Enviada"));
        break;
      case common::SendOutcome::Spooled:
        if (log.logs->Passes(LineLevel::Warning))
          log.logs->Main(LineLevel::Warning, desfecho->Linha("Mensagem Guardada"));
        break;
      case common::SendOutcome::Dropped:
        if (log.logs->Passes(LineLevel::Error))
          log.logs->Main(LineLevel::Error, desfecho->Linha("Mensagem Descartada"));
        break;
    }
  };
}

// False means that the message belongs in the buffer files; true covers a free place, a limit of 0
// (none) and a stop. With a limit of 100, 99 messages at the writer let the next one pass and 100
// hold it back.
bool TAVLThreadEnvio::AguardarEscritor(const TEnviaServidores& item, std::stop_token stop) {
  if (opcoes_.maximo_no_escritor == 0) return true;
  auto& shared = *shared_;
  // The program is stopping: what is left goes to the manager, which keeps it on disk.
  const auto room = [&] {
    return shared.with_writer.load() < opcoes_.maximo_no_escritor || stop.stop_requested();
  };
  if (room()) return true;
  shared.waiting_room = true;
  // Must be declared before the lock: its destructor waits for a running callback, which needs
  // room_mutex, so the lock has to be released first. A stop already requested runs the callback
  // right here, which also needs the mutex free.
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(shared.room_mutex);
    shared.room.notify_all();
  });
  bool ok = true;
  std::unique_lock lock(shared.room_mutex);
  while (!clock_.WaitFor(shared.room, lock, platform::Milliseconds{100}, room)) {
    // BrokerNoAr can log and call out, and Settled needs this mutex to report a free place.
    lock.unlock();
    // A message that the buffer files keep need not wait for a broker that went down.
    const bool buffer = !BrokerNoAr(item) && Bufferavel(item.Mensagem, string_comandos_buffer_());
    lock.lock();
    if (buffer) {
      ok = false;
      break;
    }
  }
  shared.waiting_room = false;
  return ok;
}

void TAVLThreadEnvio::Processar(TEnviaServidores& item, std::size_t i, std::size_t n,
                                std::stop_token stop) {
  const Topico& topico_envio = TopicoDe(item.Periferico);
  const std::string& topico = *topico_envio.nome;
  // A message for the generic topic is neither sent nor buffered; it ends with this warning.
  if (topico_envio.generico) {
    logs_.Main(LineLevel::Warning,
               fmt::format("[{}] Servidor não identificado [{}]", item.NumeroSerie, item.Periferico));
    return;
  }
  static const std::string kAcumular = "Acumular";
  static const std::string kProcessar = "Processar";
  const bool acumular = item.Tipo == tmAcumular;
  const std::string corpo =
      acumular ? CorpoAcumular(item.IDThread, item.NumeroSerie, item.Periferico, item.Mensagem,
                               item.CodigoComando, item.Informacao)
               : CorpoProcessar(item.IDThread, item.NumeroSerie, item.Periferico, item.Mensagem,
                                item.CodigoComando);
  // BrokerNoAr comes first, so the outage state is brought up to date for each message. Down and
  // bufferable goes to the files at once. Down but not bufferable waits for room and is still
  // handed to the broker link, as is everything while the broker is up.
  if ((!BrokerNoAr(item) && Bufferavel(item.Mensagem, string_comandos_buffer_())) ||
      !AguardarEscritor(item, stop)) {
    GuardarOuRegistrar(item, topico, "ActiveMQ fora do ar");
    return;
  }
  // Queued on the manager; the outcome line tells when the broker confirmed it (or, while it is
  // down, that it went to the spool file).
  try {
    // If this throws, the Outcome settles the gate's count when the callback is destroyed;
    // entregue_ is already true, so Executar does not lower it again.
    broker_.SendWithOutcome("", topico, acumular ? kAcumular : kProcessar, corpo,
                            Desfecho(item, i, n, topico_envio));
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Error,
               fmt::format("Enviar para o servidor [{}] a mensagem equipamento [{}] -> [Enviar "
                           "Mensagem] {}",
                           topico, Marca(item), e.what()));
    GuardarOuRegistrar(item, topico, "Erro no envio");
    return;
  }
  if (logs_.Passes(LineLevel::Debug)) {
    // Kept between messages so that its memory is reused; it belongs to the relay thread.
    linha_.clear();
    fmt::format_to(std::back_inserter(linha_),
                   "[{:02} de {:02}] ThreadEnvio [{}-{:06x}] -> Mensagem Enfileirada [{}{}{}] para {}",
                   i, n, item.NumeroSerie, item.IDThread,
                   HexUpper(std::string_view(item.Mensagem).substr(0, 2)),
                   item.Informacao.empty() ? "" : " - ", item.Informacao, topico);
    logs_.Main(LineLevel::Debug, std::string_view(linha_.data(), linha_.size()));
  }
}

// Runs on the relay thread and, when the queue is full, on the caller's thread of EnviarServidor.
// A failed write to the buffer logs its error and falls through to the last line, which records
// the message as dropped.
void TAVLThreadEnvio::GuardarOuRegistrar(const TEnviaServidores& item, const std::string& topico,
                                         const std::string& motivo) {
  if (Bufferavel(item.Mensagem, string_comandos_buffer_())) {
    try {
      buffer_.GravarBuffer(item);
      logs_.Main(LineLevel::Warning,
                 fmt::format("{}: mensagem [{}] do equipamento [{}] para {} guardada no buffer",
                             motivo, HexUpper(std::string_view(item.Mensagem).substr(0, 2)),
                             Marca(item), topico));
      return;
    } catch (const std::exception& e) {
      logs_.Main(LineLevel::Error,
                 fmt::format("Enviar para o servidor [{}] a mensagem equipamento [{}] -> [{} :: "
                             "Gerar Buffer após Exceção] {}",
                             topico, Marca(item), motivo, e.what()));
    }
  }
  logs_.Main(LineLevel::Error,
             fmt::format("{}: mensagem [{}] do equipamento [{}] para {} descartada (Periferico {} "
                         "Comando {} Informacao [{}])",
                         motivo, HexUpper(std::string_view(item.Mensagem).substr(0, 2)), Marca(item),
                         topico, item.Periferico, item.CodigoComando, item.Informacao));
}

}  // namespace quorvel::tunnel

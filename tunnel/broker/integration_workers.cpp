/*
 * Serves broker requests with one thread each and supervises those threads from one more. A worker
 * passed to Adicionar is started there; its body asks the connection registry and, in all kinds
 * but the TimeOut one, sends a JSON answer to the requester. The supervisor walks the list with a
 * pause before each worker, logs those running long, frees the finished ones, and for one past its
 * limit disconnects the device before stopping the worker. Worker and supervisor share the two
 * atomic flags and the times under times_mutex_; the list has a mutex of its own.
 */
#include "tunnel/broker/integration_workers.h"

#include <fmt/format.h>

#include <condition_variable>
#include <optional>

#include "contracts/json/json_text.h"
#include "platform/clock/date_time.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace {

// Opens an answer body with the members every write and request answer starts with.
void BeginAnswer(contracts::JsonTextWriter& w, const std::string& serial, int32_t codigo_comando,
                 int result) {
  // The object stays open so that a caller can add members of its own; each caller closes it with
  // EndObject.
  w.BeginObject();
  w.Key("NumeroSerie");
  w.String(BytesToText(serial));
  w.Key("CodigoComando");
  w.Integer(codigo_comando);
  w.Key("Resultado");
  w.Integer(result);
}

std::string DataHora(platform::SystemTime t) {
  // A time that was never set gets this fixed text, which is what Descricao shows as the start of
  // a worker whose thread has not begun.
  if (t == platform::SystemTime{}) return "30/12/1899 00:00:00";
  const auto p = platform::LocalParts(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

void Responder(WorkerEnvironment& environment, const ReplyTo& r, const std::string& body) {
  environment.broker.EnviarMensagemServidores(r.Sender, r.TopicoOrigem, r.Funcao, body);
}

}  // namespace

// ---- base ----

TIntegracaoTunelStomp::TIntegracaoTunelStomp(WorkerEnvironment& environment,
                                             std::string identificador, std::string serial,
                                             int32_t codigo_comando)
    : environment_(environment),
      serial_(std::move(serial)),
      codigo_comando_(codigo_comando),
      identificador_(std::move(identificador)),
      data_hora_criacao_(environment.clock.Now()),
      created_steady_(environment.clock.SteadyNow()) {
  // A virtual call in a constructor reaches this class's own TempoMaximo, so even a worker with a
  // limit of 120 gets 59 here until Start computes it again.
  proxima_informacao_ = created_steady_ + environment_.timing.second * TempoMaximo();
}

TIntegracaoTunelStomp::~TIntegracaoTunelStomp() { Stop(); }

void TIntegracaoTunelStomp::Start() {
  // TempoMaximo is virtual: the first status line is due only now that the worker is complete.
  {
    std::lock_guard lock(times_mutex_);
    proxima_informacao_ = created_steady_ + environment_.timing.second * TempoMaximo();
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    {
      std::lock_guard lock(times_mutex_);
      data_hora_inicio_ = environment_.clock.Now();
      started_steady_ = environment_.clock.SteadyNow();
    }
    // Raised after the start times are written: in the other order the manager could see Started()
    // and count from a zero started_steady_, cutting off a worker that had just begun.
    started_ = true;
    // An exception that leaves a thread's function ends the program, so whatever Executar lets
    // through is logged here.
    try {
      Executar(stop);
    } catch (const std::exception& e) {
      environment_.log.AdicionarErroCritico(
          e, fmt::format("{}.Execute [{}]", ClassName(), identificador_), false);
    } catch (...) {
      environment_.log.AdicionarErroCritico(
          nullptr, fmt::format("{}.Execute [{}]", ClassName(), identificador_), false);
    }
    // Set after a failure too: the manager removes a worker only once it sees this flag.
    finished_ = true;
  });
}

// Nothing interrupts the body; Executar has to return by itself. Only the Escrever body looks at
// the token, so for the other kinds this lasts as long as their registry or broker call. A second
// call finds nothing to join.
void TIntegracaoTunelStomp::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// The division drops the fraction: after 59.9 seconds this gives 59, so a limit of 59 is passed
// only at 60. The unit is timing.second; set to 10 ms, 600 ms count as 60. The value means
// something only once Started() is true.
long TIntegracaoTunelStomp::SecondsSinceStart() const {
  std::lock_guard lock(times_mutex_);
  return static_cast<long>((environment_.clock.SteadyNow() - started_steady_) /
                           environment_.timing.second);
}

bool TIntegracaoTunelStomp::Expirado() { return Started() && SecondsSinceStart() > TempoMaximo(); }

bool TIntegracaoTunelStomp::InformacaoVencida() const {
  std::lock_guard lock(times_mutex_);
  return environment_.clock.SteadyNow() > proxima_informacao_;
}

std::string TIntegracaoTunelStomp::Descricao(const char* separator) const {
  std::lock_guard lock(times_mutex_);
  return fmt::format("{}{}{}", DataHora(data_hora_criacao_), separator,
                     DataHora(data_hora_inicio_));
}

// Descricao locks times_mutex_ itself, so it has to run before the lock below. Moving the due time
// on keeps the line from being logged on every round: a worker with a limit of 59 reports about
// 59, 119 and 179 seconds after its creation.
std::string TIntegracaoTunelStomp::InformacaoThread() {
  const auto desde = Descricao("-");
  {
    std::lock_guard lock(times_mutex_);
    proxima_informacao_ = environment_.clock.SteadyNow() + environment_.timing.minute;
  }
  return fmt::format("[{}] CodigoComando[{}] TipoThread[{}] Desde[{}]", serial_, codigo_comando_,
                     ClassName(), desde);
}

// ---- Solicitar ----

TIntegracaoTunelStompSolicitar::TIntegracaoTunelStompSolicitar(WorkerEnvironment& environment,
                                                               std::string identificador,
                                                               std::string serial, ReplyTo reply,
                                                               int32_t codigo_comando,
                                                               int tipo_comando)
    : TIntegracaoTunelStomp(environment, std::move(identificador), std::move(serial),
                            codigo_comando),
      reply_(std::move(reply)),
      tipo_comando_(tipo_comando) {}

// A device that is not connected gives Recusado. A type from Normal upwards is answered without
// calling TempoReal; a lower one calls it, and false from it gives Processado whatever ocupado
// says. TimeOut stays -1 unless the registry sets it.
void TIntegracaoTunelStompSolicitar::Executar(std::stop_token) {
  TResultadoSolicitacao result = Ok;
  int time_out = -1;
  bool week_number_rollover = false;
  bool ocupado = false;
  if (!environment_.registry.AVLConectado(NumeroSerie(), CodigoComando(), week_number_rollover,
                                          time_out, ocupado)) {
    result = Recusado;
  } else if (tipo_comando_ >= static_cast<int>(Normal)) {
    result = ocupado ? Ocupado : Ok;
  } else if (environment_.registry.TempoReal(NumeroSerie(), tipo_comando_, reply_.Sender)) {
    result = ocupado ? Ocupado : Ok;
  } else {
    result = Processado;
  }
  std::string body;
  contracts::JsonTextWriter w(body);
  BeginAnswer(w, NumeroSerie(), CodigoComando(), static_cast<int32_t>(result));
  w.Key("TimeOut");
  w.Integer(time_out);
  w.Key("WeekNumberRollover");
  w.Boolean(week_number_rollover);
  w.EndObject();
  // Caught here so that a failed answer goes to main_log; the handler in Start would put it in the
  // manager's log.
  try {
    Responder(environment_, reply_, body);
  } catch (const std::exception& e) {
    environment_.main_log.AdicionarErroCritico(
        e, "TIntegracaoTunelStompSolicitar.Executar.ResponderServidor", false);
  }
}

// ---- Escrever ----

TIntegracaoTunelStompEscrever::TIntegracaoTunelStompEscrever(WorkerEnvironment& environment,
                                                             std::string identificador,
                                                             std::string serial, Bytes mensagem,
                                                             ReplyTo reply, int32_t destinatario,
                                                             int32_t codigo_comando, bool region)
    : TIntegracaoTunelStomp(environment, std::move(identificador), std::move(serial),
                            codigo_comando),
      mensagem_(std::move(mensagem)),
      reply_(std::move(reply)),
      destinatario_(destinatario),
      region_(region) {}

// Without a connection the write counts as expired at once. Otherwise both limits must be passed:
// with TimeOutComando() at 2, 90 seconds pass the first but not the two minutes, and 121 seconds
// pass both. With 0, the 59 seconds alone decide.
bool TIntegracaoTunelStompEscrever::Expirado() {
  const auto connection = environment_.registry.getConexao(NumeroSerie());
  if (!connection) return true;
  // The connection ends a write itself after its answer time-out; this is the safety net when
  // it does not: the write has outlived that time-out.
  return Started() && SecondsSinceStart() > 59 &&
         SecondsSinceStart() * environment_.timing.second >
             static_cast<long>(connection->TimeOutComando()) * environment_.timing.minute;
}

// The result follows how far the write got: rtDesconectado without a connection, rtFalha once one
// is found, then the connection's own result if it comes. An exception keeps the value reached so
// far, and the answer is still sent.
void TIntegracaoTunelStompEscrever::Executar(std::stop_token stop) {
  TResultadoEnvioTunel result = rtDesconectado;
  try {
    if (auto connection = environment_.registry.getConexao(NumeroSerie())) {
      result = rtFalha;
      struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<TResultadoEnvioTunel> result;
      };
      // Owned jointly with the callback, because the connection may report after this worker has
      // given up and its stack is gone.
      auto state = std::make_shared<State>();
      auto done = [state](TResultadoEnvioTunel r) {
        {
          std::lock_guard lock(state->mutex);
          state->result = r;
        }
        state->cv.notify_all();
      };
      const auto destination = static_cast<uint8_t>(destinatario_);
      if (region_)
        connection->EscreverRegiaoDispositivo(destination, mensagem_, CodigoComando(), done);
      else
        connection->Escrever(mensagem_, destination, CodigoComando(), done);
      // Let go before the wait, so that this worker does not hold on to the connection while it
      // waits.
      connection.reset();
      // Once stopped (the manager disconnected the device), the connection's answer is awaited
      // a few more seconds.
      std::optional<platform::SteadyTime> give_up_at;
      // Locked only after the write is handed over: the callback takes the same mutex, and one
      // called from within Escrever would block forever if this thread held it.
      std::unique_lock lock(state->mutex);
      while (!state->result) {
        if (stop.stop_requested() && !give_up_at)
          give_up_at = environment_.clock.SteadyNow() + environment_.timing.second * 5;
        if (give_up_at && environment_.clock.SteadyNow() >= *give_up_at) break;
        // The stop token does not wake this wait, so it ends every 100 ms to let the loop look at
        // it. A stop at 12.03 s is seen by about 12.13 s; without an answer the loop gives up near
        // 17.1 s and rtFalha stands.
        environment_.clock.WaitFor(state->cv, lock, platform::Milliseconds{100},
                                   [&] { return state->result.has_value(); });
      }
      if (state->result) result = *state->result;
    }
  } catch (const std::exception& e) {
    environment_.log.AdicionarErroCritico(e, "TIntegracaoTunelStompEscrever.Executar", false);
  }
  std::string body;
  contracts::JsonTextWriter w(body);
  BeginAnswer(w, NumeroSerie(), CodigoComando(), static_cast<int32_t>(result));
  w.EndObject();
  Responder(environment_, reply_, body);
}

// ---- Conectados ----

TIntegracaoTunelStompConectados::TIntegracaoTunelStompConectados(WorkerEnvironment& environment,
                                                                 std::string identificador,
                                                                 ReplyTo reply)
    : TIntegracaoTunelStomp(environment, std::move(identificador), "", 0),
      reply_(std::move(reply)) {}

// If the registry fails, the error is logged and the answer goes out with an empty array, so the
// requester is not left waiting.
void TIntegracaoTunelStompConectados::Executar(std::stop_token) {
  std::vector<std::string> list;
  try {
    list = environment_.registry.getListaConexao();
  } catch (const std::exception& e) {
    environment_.log.AdicionarErroCritico(e, "TIntegracaoTunelStompConectados.getListaConexao",
                                          false);
  }
  std::string body;
  contracts::JsonTextWriter w(body);
  w.BeginObject();
  w.Key("Mensagem");
  w.BeginArray();
  for (const auto& serial : list) w.String(BytesToText(serial));
  w.EndArray();
  w.EndObject();
  Responder(environment_, reply_, body);
}

// ---- TimeOut ----

TIntegracaoTunelStompTimeOut::TIntegracaoTunelStompTimeOut(WorkerEnvironment& environment,
                                                           std::string identificador,
                                                           std::string serial,
                                                           int32_t codigo_comando)
    : TIntegracaoTunelStomp(environment, std::move(identificador), std::move(serial),
                            codigo_comando) {}

// Sends no answer, and does nothing when the serial has no connection.
void TIntegracaoTunelStompTimeOut::Executar(std::stop_token) {
  if (auto connection = environment_.registry.getConexao(NumeroSerie()))
    connection->TimeOutServidor(CodigoComando());
}

// ---- manager ----

TGerenciadorIntegracaoTunelStomp::TGerenciadorIntegracaoTunelStomp(WorkerEnvironment& environment,
                                                                   platform::Milliseconds step)
    : environment_(environment),
      step_(step),
      thread_([this](std::stop_token stop) { Executar(stop); }) {}

TGerenciadorIntegracaoTunelStomp::~TGerenciadorIntegracaoTunelStomp() { Close(); }

void TGerenciadorIntegracaoTunelStomp::Close() {
  // The supervision ends before the list is touched, because it uses plain pointers to the workers
  // outside the lock.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::unique_ptr<TIntegracaoTunelStomp>> remaining;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that Adicionar checks it under, so no worker can enter the list after the
    // swap.
    closed_ = true;
    remaining.swap(lista_threads_);
  }
  remaining.clear();  // each worker is stopped and joined
}

void TGerenciadorIntegracaoTunelStomp::Adicionar(std::unique_ptr<TIntegracaoTunelStomp> worker) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    environment_.log.Adicionar(fmt::format("[{}] {} recusada: Tunel encerrando",
                                           worker->NumeroSerie(), worker->ClassName()),
                               false, {}, common::TLogLevel::stError);
    return;
  }
  // Started under the lock: Close cannot miss a worker that is starting.
  worker->Start();
  lista_threads_.push_back(std::move(worker));
}

std::size_t TGerenciadorIntegracaoTunelStomp::TotalComandos() const {
  std::lock_guard lock(mutex_);
  return lista_threads_.size();
}

// Each turn of the outer loop is one round from index 0; the inner loop leaves it past the last
// worker. An exception is logged with the step it happened in, and a new round begins.
void TGerenciadorIntegracaoTunelStomp::Executar(std::stop_token stop) {
  // Takes pause_mutex_ so that the notification cannot fall between the wait's check of the token
  // and its sleep.
  std::stop_callback wake_up(stop, [this] {
    std::lock_guard lock(pause_mutex_);
    pause_.notify_all();
  });
  while (!stop.stop_requested()) {
    std::size_t index = 0;
    std::string step = "Procurar a thread";
    try {
      while (!stop.stop_requested()) {
        {
          // The pause is per worker, not per round: 100 workers at 10 ms make a round of about a
          // second, and a limit may be noticed that much later. An empty list costs one pause too,
          // which keeps the loop from spinning.
          std::unique_lock lock(pause_mutex_);
          environment_.clock.WaitFor(pause_, lock, step_, [&] { return stop.stop_requested(); });
        }
        if (stop.stop_requested()) break;
        TIntegracaoTunelStomp* worker = nullptr;
        step = "Procurar a thread.TravarLista";
        {
          std::lock_guard lock(mutex_);
          if (index >= lista_threads_.size()) break;
          // Usable after the lock is released because, while this thread runs, it alone removes
          // workers. Adicionar appends at the end, so index still means the same worker below, and
          // growth of the list moves only the owning pointers.
          worker = lista_threads_[index].get();
        }
        step = "Verificar Info Thread: ";
        if (worker->InformacaoVencida())
          environment_.log.Adicionar(worker->InformacaoThread(), false, {},
                                     common::TLogLevel::stDebug);
        step = "Verificar Terminada Thread: ";
        if (worker->Finished()) {
          // Taken out under the lock but destroyed after it: the destructor joins the thread, and
          // Adicionar and TotalComandos should not wait for that.
          std::unique_ptr<TIntegracaoTunelStomp> release;
          step = "Remover Thread: ";
          {
            std::lock_guard lock(mutex_);
            release = std::move(lista_threads_[index]);
            lista_threads_.erase(lista_threads_.begin() + static_cast<std::ptrdiff_t>(index));
          }
          step = "Free Thread: ";
          release.reset();
          // index stays, since erasing moved the next worker into this place: A, B, C at index 1
          // becomes A, C, and C is looked at next.
          continue;
        }
        step = "Verificar TimeOut Thread: ";
        if (worker->Started() && worker->Expirado()) {
          step = "Desconectar Thread: ";
          // Disconnecting comes first, so that a waiting write can still receive its outcome in
          // the seconds it allows after a stop. Stop then holds up the supervision until the
          // thread has ended; a later round frees the worker.
          DesconectarPorTimeOut(*worker);
          step = "Terminate Thread: ";
          worker->Stop();
        }
        ++index;
      }
    } catch (const std::exception& e) {
      environment_.log.AdicionarErroCritico(e, "TGerenciadorIntegracaoTunelStomp.Execute." + step,
                                            false);
    }
  }
}

void TGerenciadorIntegracaoTunelStomp::DesconectarPorTimeOut(TIntegracaoTunelStomp& worker) {
  environment_.log.Adicionar(
      fmt::format("<{}>Desconectar - NS:{} Cmd:{}  [{}]", worker.ClassName(), worker.NumeroSerie(),
                  worker.CodigoComando(), worker.Descricao(" das ")),
      false, {}, common::TLogLevel::stError);
  // A worker made without a serial, such as the Conectados kind, is only logged: it has no device
  // to cut off.
  if (worker.NumeroSerie().empty()) return;
  if (auto connection = environment_.registry.getConexao(worker.NumeroSerie()))
    connection->Desconectar("TGerenciadorIntegracaoTunelStomp Timeout", true);
}

}  // namespace quorvel::tunnel

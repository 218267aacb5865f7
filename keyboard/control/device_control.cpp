/*
 * Turns batches of device commands into processing threads, feeds those threads the answers and
 * downloaded packets that arrive for them, and removes them when they end. A command goes from
 * Intake to ProcessarPendencia, which fills a thread, stores it and either starts it or leaves it
 * waiting for its packets; on ending, the thread is dropped through a task given to post_. The
 * thread lists are shared under lista_mutex_, while settings, the ignored serials, the
 * remote-query waiters and the time-zone table each have their own mutex. Blocking work such as
 * joins, sleeps and broker sends is done with lista_mutex_ released. PedirHorarioGMT has to be
 * called repeatedly, as each call moves the loading of the time-zone table one step further.
 */
#include "keyboard/control/device_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "common/config/common_functions.h"
#include "common/manager/message_body.h"
#include "keyboard/bytes/byte_utils.h"
#include "keyboard/commands/thread_keyb.h"

namespace quorvel::keyboard {

namespace {

using Json = nlohmann::ordered_json;

// An absent key and an explicit JSON null both give nullptr, so callers treat them alike. The
// pointer refers into object and must not outlive it.
const Json* Member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A missing field becomes 0, but a field of the wrong type throws. Fractions are rounded with
// halves going away from zero, so 2.5 gives 3 and -2.5 gives -3.
int32_t IntegerOf(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  if (!m) return 0;
  if (!m->is_number())
    throw std::invalid_argument(fmt::format("TComandoDispositivo: {} não é um número", key));
  return static_cast<int32_t>(m->is_number_float() ? std::llround(m->get<double>())
                                                   : m->get<int64_t>());
}

// Numbers are not converted to text: a code sent as 12 instead of "12" throws, while a missing or
// null field gives an empty string.
std::string TextOf(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  if (!m) return {};
  if (!m->is_string())
    throw std::invalid_argument(fmt::format("TComandoDispositivo: {} não é um texto", key));
  return m->get<std::string>();
}

// Uses local time and leaves out the year, for example "05.03 14:07:09".
std::string DayMonthTime(platform::SystemTime t) {
  const auto p = platform::LocalParts(t);
  return fmt::format("{:02}.{:02} {:02}:{:02}:{:02}", p.day, p.month, p.hour, p.minute, p.second);
}

// Besides starting the log lines, this prefix is compared in ProcessarPendencia to tell which
// entry point a command came through. Its final dot is cut off again when an error is logged.
constexpr const char* kPrefixoACT = "ProcessarComandoACT_MQ.";

bool In(const std::string& id, std::initializer_list<const char*> ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const char* x) { return id == x; });
}

}  // namespace

// All or nothing: one malformed item throws and no command of the list is returned. Missing fields
// are accepted and become 0 or empty text, and unknown keys are ignored.
std::vector<TComandoDispositivo> LerListaComandos(const Json& list) {
  if (!list.is_array()) throw std::invalid_argument("Comandos não é uma lista");
  std::vector<TComandoDispositivo> commands;
  for (const Json& item : list) {
    if (!item.is_object()) throw std::invalid_argument("Comandos: um item não é um objeto");
    TComandoDispositivo c;
    c.Codigo = IntegerOf(item, "Codigo");
    c.CodigoAVL = IntegerOf(item, "CodigoAVL");
    c.CodigoDispositivo = IntegerOf(item, "CodigoDispositivo");
    c.CodigoUsuario = IntegerOf(item, "CodigoUsuario");
    c.IdentificadorComando = TextOf(item, "IdentificadorComando");
    c.IdentificadorDispositivo = TextOf(item, "IdentificadorDispositivo");
    c.InformacaoAdicional = TextOf(item, "InformacaoAdicional");
    c.NumeroSerie = TextOf(item, "NumeroSerie");
    c.Parametros = TextOf(item, "Parametros");
    c.TunelOrigem = TextOf(item, "TunelOrigem");
    commands.push_back(std::move(c));
  }
  return commands;
}

// The next time-zone load is set one minute in the past, so the first PedirHorarioGMT call already
// finds it due. The clock, broker and log are held by reference and must outlive this object.
TDMControleDispositivo::TDMControleDispositivo(platform::Clock& clock, common::BrokerLink& broker,
                                               common::TQuorvelLogger& log,
                                               DeviceControlSettings settings,
                                               std::function<void(std::function<void()>)> post)
    : clock_(clock),
      broker_(broker),
      log_(log),
      settings_(std::move(settings)),
      post_(std::move(post)),
      proxima_carga_gmt_(clock.Now() - std::chrono::minutes(1)) {}

// Threads hold callbacks that capture this object, so they are terminated and joined before its
// members are destroyed.
TDMControleDispositivo::~TDMControleDispositivo() { Finalizar(); }

void TDMControleDispositivo::SetSettings(const DeviceControlSettings& settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = settings;
}

platform::Milliseconds TDMControleDispositivo::TimeOutDB() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.TimeOutDB;
}

// The two lambdas are only stored here and run later, after the lock is gone. Calling
// EstaReplicado directly in this body would take settings_mutex_ a second time on the same thread.
CommandThreadServices TDMControleDispositivo::ThreadServices() {
  std::lock_guard lock(settings_mutex_);
  CommandThreadServices services{clock_, broker_, log_, {}, {}};
  services.esta_replicado = [this](const std::string& serial) { return EstaReplicado(serial); };
  services.receptor_tunel = [this](const std::string& serial) { return ReceptorTunel(serial); };
  services.max_repeticoes_ocupado = settings_.MaximoRepeticoesOcupado;
  services.espera_recusa = settings_.EsperaRecusaTunel;
  services.time_out_db = settings_.TimeOutDB;
  services.nivel_dispositivo = settings_.NivelDispositivo;
  return services;
}

// The device identifier is ignored, so every command gets a TThreadKEYB. The time-zone callback
// captures this object, which is one more reason for Finalizar to join the threads.
std::shared_ptr<TThreadProcessador> TDMControleDispositivo::ClasseThread(const std::string&) {
  auto thread = std::make_shared<TThreadKEYB>(ThreadServices());
  thread->fuso = [this](const std::string& serial, int64_t latitude, int64_t longitude,
                        platform::TDateTime gmt, int origem) {
    return RetornaFusoServidor(serial, latitude, longitude, gmt, origem);
  };
  return thread;
}

// Removal is posted instead of done in the callback because RemoverThread joins the thread, and a
// thread cannot join itself. The raw pointer keeps nothing alive: the thread must already be in
// lista_threads_ or fora_da_lista_ when it is started, or RemoverThread will not find it.
void TDMControleDispositivo::StartThread(TThreadProcessador& thread) {
  thread.Start([this](TThreadProcessador& ended) {
    TThreadProcessador* p = &ended;
    post_([this, p] { RemoverThread(p); });
  });
}

void TDMControleDispositivo::AdicionarThread(const std::shared_ptr<TThreadProcessador>& thread) {
  // The index is read under the lock because removals shift the later entries. It serves the log
  // line only and is not a lasting handle.
  size_t position = 0;
  {
    std::lock_guard lock(lista_mutex_);
    lista_threads_.push_back(thread);
    position = lista_threads_.size() - 1;
  }
  log_.Adicionar(fmt::format("TDMControleDispositivo.AdicionadaThread [{}.{}] na posição: {}",
                             thread->NumeroSerie, thread->CodigoComando, position),
                 false, common::TLogLevel::stDebug);
}

// Sends status "E" for the given command code. The server identifier is copied in its own block so
// that settings_mutex_ is free again before the broker is called.
void TDMControleDispositivo::Report(const std::string& serial, const std::string& device,
                                    int codigo) {
  std::string identificador;
  {
    std::lock_guard lock(settings_mutex_);
    identificador = settings_.Identificador;
  }
  broker_.EnviarMensagemServidores(
      "", "DBClient", "AtualizarStatusPendencia",
      common::ArraysToString(
          {"CodigoPendencia", "StatusPendencia", "TempoTimeout", "IdentificadorServidor",
           "NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia"},
          {codigo, "E", platform::TDateTime(), identificador, serial, device, "10"}, {},
          {}, false));
}

// Differs from ProcessarComando only in the prefix, but that prefix also opens the replication
// branch of ProcessarPendencia, which commands from the other entry point do not reach.
void TDMControleDispositivo::ProcessarComandoACT_MQ(const std::vector<TComandoDispositivo>& lista,
                                                    bool iniciar_thread) {
  Intake(lista, iniciar_thread, kPrefixoACT);
}

void TDMControleDispositivo::ProcessarComando(const std::vector<TComandoDispositivo>& lista,
                                              bool iniciar_thread) {
  Intake(lista, iniciar_thread, "TDMControleDispositivo.ProcessarComando.");
}

void TDMControleDispositivo::Intake(const std::vector<TComandoDispositivo>& lista,
                                    bool iniciar_thread, const std::string& prefixo) {
  log_.Adicionar(prefixo + "Ao ReceberComando", false, common::TLogLevel::stDebug);
  log_.Adicionar(fmt::format("{}{} Novas pendências", prefixo, lista.size()), false,
                 common::TLogLevel::stDebug);
  // Finalizar sets this flag before it collects the threads to join, so commands arriving from
  // then on are logged as refused and get no thread.
  if (finalizando_) {
    for (const TComandoDispositivo& c : lista)
      log_.Adicionar(fmt::format("{}Pendência {} do dispositivo {} não "
                                 "aceita: servidor finalizando",
                                 prefixo, c.Codigo, c.NumeroSerie),
                     true, common::TLogLevel::stError);
    return;
  }
  try {
    // ProcessarPendencia catches the errors of its own steps, so one bad command does not keep the
    // rest of the batch from being handled.
    for (const TComandoDispositivo& c : lista) ProcessarPendencia(c, iniciar_thread, prefixo);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, prefixo + "Erro ao verificar novas pendências.", true);
  }
}

void TDMControleDispositivo::ProcessarPendencia(const TComandoDispositivo& c, bool iniciar_thread,
                                                const std::string& prefixo) {
  {
    // The text is moved on before each stage so that the catch block can say which stage failed.
    std::string step =
        "Verificar comandos que podem gerar thread, mesmo se houver outro executando";
    std::shared_ptr<TThreadProcessador> thread;
    try {
      // True when the command may run next to another thread of the same serial, which skips the
      // check for a running one. Commands 246 and 247 qualify regardless of replication.
      bool beside = In(c.IdentificadorComando, {"246", "247"});
      const bool replicado = EstaReplicado(c.NumeroSerie);
      // For a replicated serial, four more commands may run in parallel, but only with code 0. A
      // "244" with code 0 gets its thread at once, while a "244" with code 15 is refused if that
      // serial is busy.
      if (!beside && replicado && c.Codigo == 0 &&
          In(c.IdentificadorComando, {"244", "220", "280", "359"})) {
        beside = true;
        log_.Adicionar(fmt::format("* * * TDMControleDispositivo.ProcessarComando.Permitido Thread "
                                   "duplicada já executando [{}.{}.{}]",
                                   c.NumeroSerie, c.Codigo, c.IdentificadorComando),
                       false, common::TLogLevel::stDebug);
      }
      step = "VerificarThreadExecutando";
      if (prefixo != kPrefixoACT)
        log_.Adicionar(fmt::format("{}VerificarThread [{}]: {} - {}", prefixo, c.NumeroSerie,
                                   c.Codigo, c.IdentificadorComando),
                       false, common::TLogLevel::stDebug);
      int running = -1;
      if (!beside && VerificarThreadExecutando(c.NumeroSerie, running)) {
        log_.Adicionar(fmt::format("* * * TDMControleDispositivo.ProcessarComando.Thread já "
                                   "executando [{}.{}.{}] -> Não foi adicionado para envio",
                                   c.NumeroSerie, c.Codigo, c.IdentificadorComando),
                       true, common::TLogLevel::stWarning);
        // The status is sent for the command that is already running, not for the one just
        // refused, which is only logged. A running command with code 0 is not reported.
        if (running > 0) Report(c.NumeroSerie, c.IdentificadorDispositivo, running);
        return;
      }
      step = "Criar Thread";
      thread = ClasseThread(c.IdentificadorDispositivo);
      std::string criar = fmt::format("{}CriarThread [{}]: {} - {}", prefixo, c.NumeroSerie,
                                      c.Codigo, c.IdentificadorComando);
      if (prefixo == kPrefixoACT)
        criar += fmt::format(" [IniciarThread={}]", iniciar_thread ? "True" : "False");
      log_.Adicionar(criar, false, common::TLogLevel::stDebug);
      // The thread is in neither list yet, so other methods cannot reach it and its fields can be
      // filled without lista_mutex_. Storing it comes after this for that reason.
      step = "Popular Thread";
      thread->CodigoComando = c.Codigo;
      thread->CodigoAVL = c.CodigoAVL;
      thread->CodigoDispositivo = c.CodigoDispositivo;
      thread->CodigoUsuario = c.CodigoUsuario;
      thread->IdentificadorComando = c.IdentificadorComando;
      thread->SetIdentificadorDispositivo(c.IdentificadorDispositivo);
      thread->InformacaoAdicional = c.InformacaoAdicional;
      int64_t destinatario = 0;
      try {
        destinatario = std::stoll(c.IdentificadorDispositivo);
      } catch (const std::exception&) {
        // Thrown again so that the log shows the offending text, which the exception of std::stoll
        // need not carry. An empty identifier ends up here as well.
        throw std::invalid_argument(fmt::format("IdentificadorDispositivo '{}' não é um número",
                                                c.IdentificadorDispositivo));
      }
      thread->Destinatario = static_cast<int32_t>(destinatario);
      thread->NumeroSerie = c.NumeroSerie;
      thread->Parametros = c.Parametros;
      {
        std::lock_guard lock(settings_mutex_);
        thread->IdentificadorServidor = settings_.Identificador;
        thread->TimeOut = settings_.TimeOut;
      }
      // Must stay after the TimeOut assignment, since a deadline renewed earlier could not take
      // the configured value into account.
      thread->AtualizarPrazo();
      // An empty origin tunnel is replaced by "00", so the thread does not start out with an empty
      // one.
      thread->TunelOrigem = c.TunelOrigem.empty() ? "00" : c.TunelOrigem;
      step = "Setar FreeOnTerminate";
      if (replicado && iniciar_thread && prefixo == kPrefixoACT) {  // not for made-up commands
        log_.Adicionar(fmt::format("ProcessarComandoACT_MQ.Thread Terminada por Replicação: "
                                   "Dispositivo [{}] - Comandos [{}] Adicionada",
                                   c.NumeroSerie, c.Codigo),
                       false, common::TLogLevel::stDebug);
        // Reported at once; its thread still runs its own (replica) path, outside the list.
        if (c.Codigo > 0)
          broker_.EnviarMensagemServidores(
              "", "DBClient", "AtualizarStatusPendencia",
              common::ArraysToString(
                  {"CodigoPendencia", "StatusPendencia", "TempoTimeout", "IdentificadorServidor",
                   "NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia"},
                  {c.Codigo, "X", platform::TDateTime(), thread->IdentificadorServidor,
                   c.NumeroSerie, c.IdentificadorDispositivo, "10"},
                  {}, {}, false));
        // Marked as terminated before it starts, so the closing log line, which requires a thread
        // that is not terminated, is skipped for this branch.
        thread->Terminate();
        thread->ExecutarMesmoTerminada();
        // Kept in a separate list, the thread is not seen by the running check, by the packet
        // look-ups or by VerificarTimeOut, yet RemoverThread and Finalizar can still find and join
        // it. It is stored before being started, and the lock ends with this branch, ahead of
        // StartThread.
        std::lock_guard lock(lista_mutex_);
        fora_da_lista_.push_back(thread);
      } else {
        step = "AdicionarThread";
        AdicionarThread(thread);
      }
      step = std::string("IniciarThread = ") + (iniciar_thread ? "True" : "False");
      // A thread left unstarted stays in the list, where AcumularBaixaHistorico or
      // AcumularBaixaMacros can start it once its packets are complete. VerificarTimeOut starts it
      // too if its deadline passes first.
      if (iniciar_thread) {
        StartThread(*thread);
      } else {
        log_.Adicionar(fmt::format("{}Thread não iniciada: Dispositivo [{}] - "
                                   "Comandos [{}] Adicionada - IdCmd[{}] Parametros[{}]",
                                   prefixo, c.NumeroSerie, c.Codigo, c.IdentificadorComando, c.Parametros),
                       false, common::TLogLevel::stDebug);
      }
      if (!thread->Terminated())
        log_.Adicionar(
            fmt::format("{}Dispositivo [{}] - Comandos [{}] Adicionada", prefixo,
                        c.NumeroSerie, c.Codigo),
            true, common::TLogLevel::stDebug);
    } catch (const std::exception& e) {
      const std::runtime_error error(
          fmt::format("{}Não foi possivel criar thread para a pendência {} do "
                      "dispositivo {} -> {}: {}",
                      prefixo, c.Codigo, c.NumeroSerie, step, e.what()));
      // Drops the final dot of the prefix, so "ProcessarComandoACT_MQ." is logged as
      // "ProcessarComandoACT_MQ".
      log_.AdicionarErroCritico(error, prefixo.substr(0, prefixo.size() - 1), true);
      // The failure may have come after the thread was stored. Terminating it makes the running
      // check and the ExisteComando look-ups pass over it.
      if (thread) thread->Terminate();
    }
  }
}

// Finds the first thread in the list that is really at work for this serial and gives its command
// code in codigo, which stays -1 when there is none. An empty serial never counts as busy.
bool TDMControleDispositivo::VerificarThreadExecutando(const std::string& numero_serie,
                                                       int& codigo) {
  codigo = -1;
  if (numero_serie.empty()) return false;
  const auto now = clock_.Now();
  std::lock_guard lock(lista_mutex_);
  for (size_t i = 0; i < lista_threads_.size(); ++i) {
    const auto& t = lista_threads_[i];
    // A thread not started yet waits for its download packets, as a suspended one does.
    if (t->Terminated() || t->Suspended() || !t->Started() || t->Ended()) continue;
    const auto prazo = t->Prazo();
    // A thread without a deadline, or one whose deadline has been reached, does not block new
    // commands. At exactly the deadline it no longer counts as running here, although
    // VerificarTimeOut ends it only once the deadline lies in the past.
    if (prazo == platform::SystemTime{} || !(now < prazo)) continue;
    if (t->NumeroSerie != numero_serie) continue;
    log_.Adicionar(fmt::format("* * * [{}] Thread Em Execução => IdentificadorComando[{}]; "
                               "CodigoComando[{}]; Posição[{}] Pacotes Recebidos:[{} de {}] - "
                               "TimeOut[{}]",
                               numero_serie, t->IdentificadorComando, t->CodigoComando, i,
                               t->PacotesRecebidos(), t->TotalPacotes(), DayMonthTime(prazo)),
                   false, common::TLogLevel::stDebug);
    codigo = t->CodigoComando;
    return true;
  }
  return false;
}

void TDMControleDispositivo::ProcessarSolicitar(int codigo, const std::string& numero_serie,
                                                bool week_number_rollover, int timeout_minutos,
                                                int resultado, const std::string& tunel) {
  // The lock is held while the answer is handed over, so RemoverThread cannot take the thread out
  // of the list meanwhile. The handler must therefore not call back into methods here that lock
  // lista_mutex_. An answer without a matching serial and code is dropped silently.
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_)
    if (t->NumeroSerie == numero_serie && t->CodigoComando == codigo) {
      t->ReceberRespostaSolicitar(tunel, resultado, timeout_minutos, week_number_rollover);
      return;
    }
}

void TDMControleDispositivo::ProcessarEscrever(int codigo, const std::string& numero_serie,
                                               int resultado) {
  log_.Adicionar(fmt::format("ProcessarEscrever [{}.{}]", numero_serie, codigo), false,
                 common::TLogLevel::stDebug);
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_)
    if (t->NumeroSerie == numero_serie && t->CodigoComando == codigo) {
      // The deadline is renewed before the result is passed on, which ProcessarSolicitar does not
      // do.
      t->AtualizarPrazo();
      t->ReceberRespostaEscrever(resultado);
      return;
    }
}

// The scan goes on after a match, so the last live match is returned and each one passed gets a
// new deadline. Command "245" stops it at once. A cancelled match stops it too and leaves what was
// found so far: a live thread followed by a cancelled one gives the live thread, the reverse order
// gives null.
std::shared_ptr<TThreadProcessador> TDMControleDispositivo::ExisteComando(
    int codigo, const std::string& numero_serie) {
  std::shared_ptr<TThreadProcessador> found;
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_) {
    if (t->Terminated() || t->NumeroSerie != numero_serie || t->CodigoComando != codigo) continue;
    if (t->Cancelado()) break;
    found = t;
    t->AtualizarPrazo();
    if (t->IdentificadorComando == "245") break;
  }
  return found;
}

// Matches by code alone and cancels the first thread that is not terminated. ExisteComando stops
// at a cancelled thread, so later packets looked up that way no longer reach it.
void TDMControleDispositivo::CancelaAcumular(int codigo) {
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_)
    if (!t->Terminated() && t->CodigoComando == codigo) {
      t->SetCancelado();
      log_.Adicionar(
          fmt::format("TDMControleDispositivo.CancelaAcumular({}, {})", t->NumeroSerie, codigo),
          false, common::TLogLevel::stDebug);
      return;
    }
}

// Stores one packet of a download and returns whether it was accepted. Packet 1 sets the total,
// later packets may have to wait for it, and the packet that completes the set can release the
// thread. An exception cancels the download and gives false.
bool TDMControleDispositivo::AcumularBaixaHistorico(
    int codigo, const std::shared_ptr<TThreadProcessador>& thread, int pacote_atual,
    int pacote_total, const std::string& buffer, const std::string& numero_serie) {
  if (!thread) return false;
  auto step = [&](const std::string& text) {
    log_.Adicionar(fmt::format("AcumularBaixaHistorico[{}.{}] -> {}", thread->NumeroSerie,
                               thread->CodigoComando, text),
                   false, common::TLogLevel::stDebug);
  };
  try {
    TAcumularBaixaHistorico packet{buffer, pacote_atual, pacote_total, 0};
    thread->AtualizarPrazo();
    if (pacote_atual > 1) {
      step(fmt::format("PROCURAR Atual[{}] Informado[{}]", thread->TotalPacotes(), pacote_atual));
      // A packet can overtake packet 1, which sets the total. It then waits up to 6 times 75 ms,
      // 450 ms in all, for the total to reach its own number. The lock is taken only for the
      // check, so another caller can store packet 1 during the sleep. When the time is up the
      // packet is tried anyway, and AdicionarPacote decides.
      for (int i = 0; i < 6; ++i) {
        {
          std::lock_guard lock(lista_mutex_);
          if (thread->TotalPacotes() >= pacote_atual) break;
        }
        if (i == 0)
          step(
              fmt::format("AGUARDA Atual[{}] Informado[{}]", thread->TotalPacotes(), pacote_atual));
        clock_.SleepFor(platform::Milliseconds(75));
      }
      step(
          fmt::format("NÃO AGUARDA Atual[{}] Informado[{}]", thread->TotalPacotes(), pacote_atual));
    }
    // The replica state is read before the list lock is taken: its locks never nest in it.
    std::string serie = numero_serie;
    // Packet 1 brings the serial that the thread is about to take. Later packets read the one
    // stored in the thread, under the lock because packet 1 may be replacing it.
    if (pacote_atual != 1) {
      std::lock_guard lock(lista_mutex_);
      serie = thread->NumeroSerie;
    }
    // Only replicated serials and commands 246 and 247 go on to processing from here. For other
    // commands the packets are just collected, and this method does not start the thread.
    const bool goes_on = EstaReplicado(serie) || In(thread->IdentificadorComando, {"246", "247"});
    bool added = false;
    bool resume = false;
    {
      std::lock_guard lock(lista_mutex_);
      if (pacote_atual == 1) {
        // The look-up found the thread by this serial: it is set only where it differs, so the
        // command thread never reads it while it changes.
        if (thread->NumeroSerie != numero_serie) thread->NumeroSerie = numero_serie;
        if (!thread->DefinirTotalPacotes(pacote_total))
          throw std::runtime_error(fmt::format("{} pacotes: acima do máximo de {} de uma baixa",
                                               pacote_total, kMaximoPacotes));
      }
      added = thread->AdicionarPacote(pacote_atual, packet);
      // Counted under the same lock as the insertion, so only the call that completes the set sees
      // the totals match. With 3 packets arriving as 1, 3, 2, the count is 2 after packet 3 and
      // nothing happens, then packet 2 makes it 3 and releases the thread. Counting after the
      // unlock could let two calls start it.
      if (added) resume = goes_on && thread->PacotesRecebidos() == pacote_total;
    }
    if (added) {
      step(fmt::format(
          "INSERIR Identificador Comando = {} - Codigo Comando Informado = {} - "
          "PosiçãoInserida = {} - Posição Informada = {} - Codigo Usuario = {}",
          thread->IdentificadorComando, codigo, pacote_atual, pacote_atual, thread->CodigoUsuario));
      if (resume) {
        step("*** RESUME *** Pacote atual = Pacote Total");
        // A suspended thread is released by Resume, while one that was stored without being
        // started also needs StartThread.
        thread->Resume();
        if (!thread->Started()) StartThread(*thread);
      } else {
        step(fmt::format("Pacote atual({}) <> Pacote Total({})", thread->PacotesRecebidos(),
                         pacote_total));
      }
    } else {
      step(
          fmt::format("DESCARTADO Identificador Comando = {} - Codigo Comando Informado = {} - "
                      "PacotesRecebidos = {} de {} - Posição Informada = {} - Codigo Usuario = {}",
                      thread->IdentificadorComando, codigo, thread->PacotesRecebidos(),
                      thread->TotalPacotes(), pacote_atual, thread->CodigoUsuario));
    }
    return added;
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "DMControleDispositivo.AcumularBaixaHistorico", false);
    // CancelaAcumular takes lista_mutex_ itself. That works here because the guards inside the try
    // block were released before this handler runs.
    CancelaAcumular(codigo);
    return false;
  }
}

// Looks up by serial only, for commands 280, 359 and 291. The loop does not stop at a match, so
// the last one is returned and the deadline of each match is renewed.
std::shared_ptr<TThreadProcessador> TDMControleDispositivo::ExisteComandoBaixa(
    const std::string& numero_serie) {
  std::shared_ptr<TThreadProcessador> found;
  try {
    std::lock_guard lock(lista_mutex_);
    for (const auto& t : lista_threads_) {
      if (t->Terminated() || t->Cancelado() || t->NumeroSerie != numero_serie ||
          !In(t->IdentificadorComando, {"280", "359", "291"}))
        continue;
      t->AtualizarPrazo();
      found = t;
    }
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "Erro em DMControleDispositivo.ExisteComando", false);
  }
  return found;
}

// Works like AcumularBaixaHistorico, but blocks are numbered from 0 and the number of blocks is
// worked out from pacote_total. A null thread or one of another serial is ignored without a log
// line.
void TDMControleDispositivo::AcumularBaixaMacros(const std::shared_ptr<TThreadProcessador>& thread,
                                                 int sequencial, const std::string& buffer,
                                                 const std::string& numero_serie,
                                                 int pacote_total, int pacote_atual) {
  if (!thread || thread->NumeroSerie != numero_serie) return;
  const std::string label = fmt::format("* * * * TDMControleDispositivo.AcumularBaixaMacros[{}.{}]",
                                        numero_serie, thread->CodigoComando);
  try {
    thread->AtualizarPrazo();
    if (sequencial > 0) {
      for (int i = 0; i < 6; ++i) {
        // Block 0 sets the total, so a later block waits up to 450 ms for it. Block 2 needs a
        // total of at least 3, because it is stored at position 3.
        if (thread->TotalPacotes() >= sequencial + 1) break;
        if (i == 0)
          log_.Adicionar(fmt::format("{} -> AGUARDA Atual[{}] Informado[{}]", label,
                                     thread->TotalPacotes(), sequencial),
                         false, common::TLogLevel::stDebug);
        clock_.SleepFor(platform::Milliseconds(75));
      }
      if (common::AmbienteDesenvolvimentoAtivo())
        log_.Adicionar(fmt::format("{} -> NÃO AGUARDA Atual[{}] Informado[{}]", label,
                                   thread->TotalPacotes(), sequencial),
                       false, common::TLogLevel::stDebug);
    }
    // Rounds up to blocks of 200, with at least one: 0 and 200 give 1, 201 gives 2 and 450 gives
    // 3.
    const int esperados = std::max((pacote_total + 199) / 200, 1);
    const bool replicado = EstaReplicado(numero_serie);
    bool resume = false;
    {
      std::lock_guard lock(lista_mutex_);
      if (sequencial == 0) thread->DefinirTotalPacotes(esperados);
      // Positions start at 1 while sequencial starts at 0, hence the added one. A refused block is
      // logged and the method ends without checking for completion.
      if (!thread->AdicionarPacote(sequencial + 1,
                                   {buffer, pacote_atual, pacote_total, sequencial})) {
        log_.Adicionar(fmt::format("{} -> DESCARTADO Sequêncial [{}] de {} pacotes", label,
                                   sequencial, thread->TotalPacotes()),
                       false, common::TLogLevel::stWarning);
        return;
      }
      // Only replicated serials are released here. The comparison stays under the lock of the
      // insertion so that a single call sees the set become complete.
      resume = replicado && esperados == thread->PacotesRecebidos();
    }
    if (resume) {
      log_.Adicionar(
          fmt::format("TDMControleDispositivo.AcumularBaixaMacros[{}] - Liberando Processamento: "
                      "[Sequêncial [{}] Pct Atual [{}] Pct Total [{}, {}]]",
                      numero_serie, sequencial, pacote_atual, pacote_total, esperados),
          false, common::TLogLevel::stDebug);
      thread->Resume();
      if (!thread->Started()) StartThread(*thread);
    }
  } catch (const std::exception& e) {
    // The error is only logged. The thread is not cancelled as in AcumularBaixaHistorico, so it
    // can still take further blocks until its deadline.
    log_.AdicionarErroCritico(e, "Erro em DMControleDispositivo.AcumularBaixaMacros", false);
  }
}

// Matches by command code alone and gives the data to the first such thread while the list is
// locked. Data without a matching thread is logged and dropped.
void TDMControleDispositivo::EntregarDadosMensagem(
    const contracts::Tarnwell_Intf::TDadosMensagem& dados) {
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_)
    if (t->CodigoComando == dados.CodigoComandoDispositivo) {
      t->ReceberDadosMensagem(dados);
      return;
    }
  log_.Adicionar(fmt::format("getDadosMensagem sem comando aguardando: {}",
                             dados.CodigoComandoDispositivo),
                 false, common::TLogLevel::stWarning);
}

void TDMControleDispositivo::AtualizarListaIgnorados(
    const std::vector<std::string>& numeros_serie) {
  lista_ignorados_recebida_ = true;
  std::lock_guard lock(ignorados_mutex_);
  // Starts a new set, so each call replaces the previous list instead of adding to it. An empty
  // list therefore clears it, and EstaReplicado then treats every serial as replicated while
  // replication is on.
  lista_ignorados_.emplace();
  for (const std::string& serial : numeros_serie) {
    lista_ignorados_->insert(serial);
    log_.Adicionar(fmt::format("Adicionando Número Série para Lista de Ignorados: {}", serial),
                   false, common::TLogLevel::stDebug);
  }
}

// With replication switched off the answer is false for every serial. With it on, a list that is
// absent or empty excludes nothing, and a list holding only "A" gives false for "A" and true for
// "B". The two locks are taken one after the other, not nested.
bool TDMControleDispositivo::EstaReplicado(const std::string& numero_serie) const {
  {
    std::lock_guard lock(settings_mutex_);
    if (!settings_.Replicado) return false;
  }
  std::lock_guard lock(ignorados_mutex_);
  if (!lista_ignorados_ || lista_ignorados_->empty()) return true;
  return lista_ignorados_->count(numero_serie) == 0;
}

void TDMControleDispositivo::TestarConexao() {
  const auto p = platform::LocalParts(clock_.Now());
  log_.Adicionar(
      fmt::format("Conexão vinda do Tarnwell as {:02}/{:02}/{:02} {:02}:{:02}:{:02} - Ok", p.day,
                  p.month, p.year % 100, p.hour, p.minute, p.second),
      true, common::TLogLevel::stError);
}

// Ends the listed threads whose deadline has passed. Those already terminated are skipped, so a
// thread is timed out only once. Nothing is erased during the loop, since removal happens later in
// RemoverThread.
void TDMControleDispositivo::VerificarTimeOut() {
  const auto now = clock_.Now();
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_) {
    if (t->Terminated() || !(t->Prazo() < now)) continue;
    log_.Adicionar(
        fmt::format("Finalizando por TimeOut Thread do Comando [{}, {}] - Dispositivo "
                    "[{}] -> {} [{} min]",
                    t->NumeroSerie, t->CodigoComando, t->GetIdentificadorDispositivo(),
                    t->IdentificadorComando,
                    std::chrono::duration_cast<std::chrono::minutes>(t->TimeOut).count()),
        true, common::TLogLevel::stWarning);
    // Marked before Terminate, so that a thread reacting to the termination can already see that
    // time ran out. Resume then wakes it if it was suspended.
    t->MarcarTempoEsgotado();
    t->Terminate();
    t->Resume();
    // A thread that was never started is started now, so it runs its end step.
    if (!t->Started()) StartThread(*t);
  }
}

// Reads the thread before looking it up, so the caller must pass one that is still owned by a
// list. Both lists are searched, and a thread found in neither is only logged.
void TDMControleDispositivo::RemoverThread(TThreadProcessador* thread) {
  const std::string name = fmt::format("[{}, {}] - {} => {}", thread->NumeroSerie,
                                       thread->CodigoComando, thread->GetIdentificadorDispositivo(),
                                       thread->IdentificadorComando);
  log_.InicioProcedimento("RemoverThread: " + name, false);
  // Holds a reference of its own, so the object survives being erased from the list until it has
  // been joined.
  std::shared_ptr<TThreadProcessador> removed;
  {
    std::lock_guard lock(lista_mutex_);
    auto same = [thread](const auto& t) { return t.get() == thread; };
    const auto outside = std::find_if(fora_da_lista_.begin(), fora_da_lista_.end(), same);
    if (outside != fora_da_lista_.end()) {
      removed = *outside;
      fora_da_lista_.erase(outside);
    }
    const auto it = std::find_if(lista_threads_.begin(), lista_threads_.end(), same);
    if (!removed && it == lista_threads_.end())
      log_.Adicionar("* * * TDMControleDispositivo.RemoverThread - [" + name +
                         "] Thread NÃO localizada",
                     false, common::TLogLevel::stDebug);
    if (it != lista_threads_.end()) {
      const size_t position = static_cast<size_t>(it - lista_threads_.begin());
      log_.Adicionar(fmt::format("Encontrou [{}] posição {}", name, position), false,
                     common::TLogLevel::stDebug);
      removed = *it;
      removed->LiberarBuffer();
      lista_threads_.erase(it);
      log_.Adicionar(
          fmt::format("TDMControleDispositivo.RemoverThread - [{}.{}] removida da posição: {}",
                      removed->NumeroSerie, removed->CodigoComando, position),
          false, common::TLogLevel::stDebug);
    }
  }
  log_.TerminoProcedimento(false);
  // Joined after lista_mutex_ is released. Waiting under the lock would stall the other list
  // methods, and would deadlock if the ending thread needed that lock.
  if (removed) removed->Join();
}

// Refuses new commands, then stops and joins the threads of both lists. With both lists empty it
// returns early, so the call from the destructor does no harm after an explicit one.
void TDMControleDispositivo::Finalizar() {
  finalizando_ = true;
  std::vector<std::shared_ptr<TThreadProcessador>> threads;
  {
    std::lock_guard lock(lista_mutex_);
    threads = fora_da_lista_;
    if (lista_threads_.empty() && threads.empty()) return;
    threads.insert(threads.end(), lista_threads_.begin(), lista_threads_.end());
  }
  log_.Adicionar("Aguardando finalização dos comandos", true, common::TLogLevel::stError);
  // All threads are told to stop before the first join, so they wind down side by side and the
  // wait is not the sum of their endings. Resume lets suspended ones notice the termination.
  for (const auto& t : threads) {
    t->Terminate();
    t->Resume();
  }
  // Joins run on the copied list without lista_mutex_, so threads or callers that need the lock
  // can still get it.
  for (const auto& t : threads) t->Join();
  std::lock_guard lock(lista_mutex_);
  lista_threads_.clear();
  fora_da_lista_.clear();
}

// Counts lista_threads_ only; replicated threads kept in fora_da_lista_ are not included.
size_t TDMControleDispositivo::QuantidadeThreads() const {
  std::lock_guard lock(lista_mutex_);
  return lista_threads_.size();
}

std::vector<std::string> TDMControleDispositivo::ThreadsResumo() const {
  std::vector<std::string> lines;
  std::lock_guard lock(lista_mutex_);
  for (const auto& t : lista_threads_)
    lines.push_back(fmt::format("[{}, {}] {} => {}", t->NumeroSerie, t->CodigoComando,
                                t->GetIdentificadorDispositivo(), t->IdentificadorComando));
  return lines;
}

// ---- remote queries ----

void TDMControleDispositivo::AssociarConsultas(const std::string& guid,
                                               TDMProcessarSolicitacoesPeriferico* waiter) {
  // The map does not own the waiter, so the waiter must be deregistered before it is destroyed.
  std::lock_guard lock(consultas_mutex_);
  consultas_.emplace(guid, waiter);  // the first waiter of a GUID stays
}

// Erasing an unknown GUID does nothing, so this can be called after a delivery has already removed
// the entry. It also waits for a delivery in progress, because EntregarConsultas keeps the same
// lock while it uses the waiter.
void TDMControleDispositivo::DesassociarConsultas(const std::string& guid) {
  std::lock_guard lock(consultas_mutex_);
  consultas_.erase(guid);
}

void TDMControleDispositivo::EntregarConsultas(const std::string& guid,
                                               const std::vector<QueryResult>& resultados) {
  std::vector<std::string> failures;
  {
    std::lock_guard lock(consultas_mutex_);
    const auto it = consultas_.find(guid);
    if (it == consultas_.end()) {
      log_.Adicionar(fmt::format("GerarQrysEnvioMacros [{}]: resposta sem consulta aguardando "
                                 "({} tabelas descartadas)",
                                 guid, resultados.size()),
                     false, common::TLogLevel::stWarning);
      return;
    }
    // Delivered under the lock so that DesassociarConsultas cannot complete while the waiter is in
    // use. The entry is then erased, and a second answer for the same GUID ends in the warning
    // above. Unreadable tables are logged after the unlock.
    failures = it->second->EntregarResultado(resultados);
    consultas_.erase(it);
  }
  for (const std::string& failure : failures)
    log_.Adicionar(fmt::format("GerarQrysEnvioMacros [{}]: tabela ilegível {}", guid, failure),
                   true, common::TLogLevel::stError);
}

// The waiter takes the database timeout as it stands now, so later changes of settings do not
// reach it. It registers and deregisters itself through the two callbacks, which need this object
// to outlive it.
std::unique_ptr<TDMProcessarSolicitacoesPeriferico>
TDMControleDispositivo::CriarAguardaConsultas() {
  platform::Milliseconds wait;
  {
    std::lock_guard lock(settings_mutex_);
    wait = settings_.TimeOutDB;
  }
  return std::make_unique<TDMProcessarSolicitacoesPeriferico>(
      clock_, broker_, wait,
      [this](const std::string& guid, common::IAguardaResposta* waiter) {
        // The downcast holds as long as the waiter passes itself to this callback, since the
        // object made here is of exactly that type.
        AssociarConsultas(guid, static_cast<TDMProcessarSolicitacoesPeriferico*>(waiter));
      },
      [this](const std::string& guid) { DesassociarConsultas(guid); });
}

// ---- time-zone table ----

void TDMControleDispositivo::PedirHorarioGMT() {
  // Moves one step per call and does not wait for the answer. With no request open it sends one
  // when a load is due, with one open it returns until an answer or the timeout comes, and with an
  // answer at hand it builds the table.
  const auto now = clock_.Now();
  std::optional<TGMT> answer;
  bool has_table = false;
  {
    std::lock_guard lock(gmt_mutex_);
    has_table = tabela_gmt_ != nullptr;
    // A zero deadline means that no request is open. ProcessarRespostaHorarioVerao relies on the
    // same rule to reject answers nobody is waiting for.
    if (prazo_resposta_gmt_ == platform::SystemTime{}) {
      if (!(now > proxima_carga_gmt_)) return;
      log_.Adicionar("PedirHorarioGMT", false, common::TLogLevel::stDebug);
      platform::Milliseconds wait;
      {
        // settings_mutex_ is taken while gmt_mutex_ is held. Code that needs both must keep this
        // order, or two threads could block each other.
        std::lock_guard settings_lock(settings_mutex_);
        wait = settings_.TimeOutDB;
      }
      prazo_resposta_gmt_ = now + wait;
      resposta_gmt_.reset();
      log_.Adicionar("PedirHorarioGMT - Consultar lista de horário de verão - TimeOut: " +
                         DayMonthTime(prazo_resposta_gmt_),
                     false, common::TLogLevel::stDebug);
    } else if (!resposta_gmt_) {
      if (!(now > prazo_resposta_gmt_)) return;  // still waiting
      prazo_resposta_gmt_ = {};
      const int retry = has_table ? 5 : 0;
      const std::runtime_error error(
          "PedirHorarioGMT Timeout ao aguardar resposta da lista de horário GMT!");
      log_.AdicionarErroCritico(
          error,
          fmt::format("PedirHorarioGMT - Recarregar lista de horário GMT - Próxima tentativa de "
                      "carga: {} min.",
                      retry),
          false);
      // With a table in use the next try waits 5 minutes. Without one the time is set a minute
      // back, so the very next call asks again.
      proxima_carga_gmt_ =
          has_table ? now + std::chrono::minutes(5) : now - std::chrono::minutes(1);
      return;
    } else {
      answer = std::move(resposta_gmt_);
      // Moving from an optional leaves it holding a value, so it must be reset or the old answer
      // would still count as present.
      resposta_gmt_.reset();
      prazo_resposta_gmt_ = {};
    }
  }
  // Reached without an answer only when this call has just opened a request. The message is sent
  // after the unlock because the reply handler takes gmt_mutex_, and the deadline is already set,
  // so even a fast reply is accepted.
  if (!answer) {
    broker_.EnviarMensagemServidores("", "Tarnwell", "getListaHorarioGMT", "");
    return;
  }
  if (answer->Vazio()) {
    log_.Adicionar("PedirHorarioGMT - Lista de horário GMT retornou vazia e deve ser recarregada!",
                   true, common::TLogLevel::stWarning);
    std::lock_guard lock(gmt_mutex_);
    // An empty answer leaves the table in use as it is and makes a new request due on the next
    // call.
    proxima_carga_gmt_ = now - std::chrono::minutes(1);
    return;
  }
  log_.Adicionar("Processar Resposta GMT", false, common::TLogLevel::stDebug);
  int padrao = 0;
  int horas = 1;
  {
    std::lock_guard settings_lock(settings_mutex_);
    padrao = settings_.FusoHorarioPadrao;
    horas = settings_.TempoConsulta;
  }
  // Built outside the locks, so readers go on using the previous table meanwhile. The table is
  // const and shared, and the swap below does not disturb a thread still working with the older
  // one.
  auto table = std::make_shared<const THorarioGMTArea>(*answer, &log_, padrao);
  log_.Adicionar(fmt::format("PedirHorarioGMT - Lista de horário de GMT OK [{}]", table->Resumo()),
                 true, common::TLogLevel::stError);
  std::lock_guard lock(gmt_mutex_);
  tabela_gmt_ = std::move(table);
  // The next load falls due TempoConsulta hours after this call began.
  proxima_carga_gmt_ = now + std::chrono::hours(horas);
}

void TDMControleDispositivo::ProcessarRespostaHorarioVerao(const TGMT& gmt) {
  log_.Adicionar("INFORMANDO LISTA HORÁRIO GMT", false, common::TLogLevel::stDebug);
  {
    std::lock_guard lock(gmt_mutex_);
    // Only the first answer to an open request is kept. One that comes after the timeout finds the
    // deadline at zero and is dropped.
    if (resposta_gmt_ || prazo_resposta_gmt_ == platform::SystemTime{}) return;
    resposta_gmt_ = gmt;
  }
  // The table is built on the next registration tick, on the main thread.
}

void TDMControleDispositivo::ForcarRecargaGMT() {
  std::lock_guard lock(gmt_mutex_);
  // A zero time is always in the past, so the next PedirHorarioGMT call that finds no open request
  // sends one. A request already waiting is not cut short.
  proxima_carga_gmt_ = {};
}

// Returns a shared reference, so the caller keeps its table even if a newer one replaces it. The
// result is null until the first load succeeds.
std::shared_ptr<const THorarioGMTArea> TDMControleDispositivo::TabelaGMT() const {
  std::lock_guard lock(gmt_mutex_);
  return tabela_gmt_;
}

int TDMControleDispositivo::RetornaFusoServidor(const std::string& numero_serie, int64_t latitude,
                                                int64_t longitude, platform::TDateTime data_hora,
                                                int origem) {
  // Lies outside the accepted range on purpose, so any failure below falls through to the
  // configured default offset.
  int result = -99;
  std::string step = "AguardarCriaçãoClasse";
  try {
    auto table = TabelaGMT();
    if (!table) {
      // If no table is loaded yet, waits once for 150 to 549 ms and looks again. The random part
      // keeps threads that started together from waking at the same moment, and a generator per
      // thread needs no lock.
      static thread_local std::mt19937 random(std::random_device{}());
      clock_.SleepFor(
          platform::Milliseconds(150 + std::uniform_int_distribution<int>(0, 399)(random)));
      table = TabelaGMT();
    }
    // Caught just below, so callers do not get an exception for a missing table: it is logged and
    // the default offset is returned.
    if (!table) throw std::runtime_error("lista de horário GMT não carregada");
    step = "ProcurarGMT";
    result = table->GMTAplicado(numero_serie, latitude, longitude, data_hora, origem);
  } catch (const std::exception& e) {
    const auto p = data_hora.ToParts();
    log_.AdicionarErroCritico(
        e,
        fmt::format(
            "TDMControleDispositivo.RetornaFusoServidor[{}].{} às {:02}.{:02} {:02}:{:02}:{:02}",
            numero_serie, step, p.day, p.month, p.hour, p.minute, p.second),
        false);
  }
  // Covers both failures and table results outside -12 to 12. The limits themselves pass, while a
  // 13 is replaced by FusoHorarioPadrao, which is returned without a range check.
  if (result < -12 || result > 12) {
    std::lock_guard lock(settings_mutex_);
    result = settings_.FusoHorarioPadrao;
  }
  return result;
}

}  // namespace quorvel::keyboard

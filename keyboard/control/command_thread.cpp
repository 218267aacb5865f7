/*
 * Drives one command from request to final status on its own thread, while other threads feed it
 * through shared state. Start launches Run, which calls Execute to ask the tunnel, build the bytes
 * and write them, then ProcessarResposta, then the end callback. Tunnel answers, the time-out mark
 * and stop requests change state under mutex_ and notify changed_, on which the command thread
 * waits. Download packets follow a separate path, with their own mutex and condition. The outcome
 * travels in resultado_envio_, from which AtualizarStatus decides what is reported, so it must be
 * set before a status is sent.
 */
#include "keyboard/control/command_thread.h"

#include <cctype>

#include <fmt/format.h>

#include "common/manager/message_body.h"
#include "common/broker/latin1.h"
#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {

namespace {

// Longest single wait for an answer before the loops look again. Limits that pass without a
// notification, such as the refusal grace period, are noticed only through this repeated look.
constexpr platform::Milliseconds kPoll{100};
// Pause before a busy device is asked again. With the default of 200 repetitions the pauses alone
// add up to 200 x 300 ms = 60 s.
constexpr platform::Milliseconds kOcupadoPause{300};
// With the default 60 s database time-out, an unanswered request goes out at about 0, 10, 20, 30,
// 40 and 50 s.
constexpr platform::Milliseconds kReperguntarDadosMensagem{10000};

// Labels for the log only. The status sent to the database side differs for 4, which
// AtualizarStatus sends as "X".
const char* StepName(int tipo) {
  switch (tipo) {
    case 0:
      return "P";
    case 1:
      return "E";
    case 4:
      return "Aguardando Reconexao";
    default:
      return "X";
  }
}

}  // namespace

platform::Milliseconds LerTempoTimeout(const std::string& parametros) {
  // The builder reads the same line; only its time-out is wanted here.
  const size_t cr = parametros.find('\r');
  // The '\r' stays in the part handed over: "a\rb" gives "a\r", and text without a '\r' goes
  // whole. The rollover flag can be false because the built bytes are dropped.
  return MontarComandoGenerico(
             parametros.substr(0, cr == std::string::npos ? parametros.size() : cr + 1), false)
      .tempo_timeout;
}

TThreadProcessador::TThreadProcessador(CommandThreadServices services)
    : services_(std::move(services)) {
  // -1 marks "no answer yet", which lets an answer with empty text but an offset of 0 still count
  // as one.
  dados_mensagem_.OffSet = -1;
}

TThreadProcessador::~TThreadProcessador() {
  // Terminate has to come before Join: it wakes the waits, which would otherwise hold the join
  // until they ended by themselves. After the join, mensagem_ can be read for the log without
  // racing the thread.
  Terminate();
  Join();
  services_.log.Adicionar(fmt::format("ThreadProcessador.Destroy[{}, {}] - ({})", NumeroSerie,
                                      CodigoComando, StringParaHexa(mensagem_)),
                          false, common::TLogLevel::stDebug);
}

void TThreadProcessador::Start(std::function<void(TThreadProcessador&)> ao_terminar) {
  // The callback is stored before the thread exists because Run reads it without a lock.
  ao_terminar_ = std::move(ao_terminar);
  started_ = true;
  thread_ = std::thread([this] { Run(); });
}

void TThreadProcessador::Join() {
  // The end notice (main thread) and the shutdown may both join.
  std::lock_guard lock(join_mutex_);
  // The end callback runs on the command thread itself, and a thread cannot join itself, so a call
  // from there does nothing. A second caller finds the thread no longer joinable.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThreadProcessador::Resume() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise it could change between a
    // waiter's check and its sleep, and the notification would be lost. It is not cleared again,
    // so a Resume that comes before WaitGate lets the thread straight through.
    std::lock_guard lock(mutex_);
    resumed_ = true;
  }
  changed_.notify_all();
}

void TThreadProcessador::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  changed_.notify_all();
}

// Ends the tunnel waits without an answer: an open "Solicitar" then counts as refused, and an open
// write as timed out.
void TThreadProcessador::MarcarTempoEsgotado() {
  {
    std::lock_guard lock(mutex_);
    tempo_esgotado_ = true;
  }
  changed_.notify_all();
}

// Takes mutex_, which is not recursive, so callers must not hold it. The deadline is only stored
// here; the waits end through tempo_esgotado_, not by comparing it with the clock.
void TThreadProcessador::AtualizarPrazo() {
  std::lock_guard lock(mutex_);
  prazo_ = services_.clock.Now() + TimeOut;
}

platform::SystemTime TThreadProcessador::Prazo() const {
  std::lock_guard lock(mutex_);
  return prazo_;
}

void TThreadProcessador::SetPrazo(platform::SystemTime prazo) {
  std::lock_guard lock(mutex_);
  prazo_ = prazo;
}

void TThreadProcessador::ReceberRespostaSolicitar(const std::string& tunel, int resultado,
                                                  int timeout_minutos, bool week_number_rollover) {
  // Done before the state check, so refusals and late answers move the deadline too.
  AtualizarPrazo();
  {
    std::lock_guard lock(mutex_);
    if (estado_solicitar_ != Aguardando) return;  // the wait has its answer already
    // The state stays Aguardando on a refusal, which leaves room for a better answer. With a 500
    // ms grace, a refusal at 0 ms and an Ok at 300 ms give Ok; with no other answer,
    // AguardarRespostaTunel turns it into Recusado once 500 ms have passed. Further refusals do
    // not restart the period.
    if (resultado == Recusado) {
      // Another tunnel may hold the device: a refusal counts once the grace period is over.
      if (!recusa_em_) recusa_em_ = services_.clock.SteadyNow();
      if (tunel_resposta_.empty()) tunel_resposta_ = tunel;
    } else {
      // A non-refusal answer replaces the name, so repetitions and the write go to the tunnel that
      // gave it.
      tunel_resposta_ = tunel;
      // The tunnel can lengthen the time-out but not shorten it: against the default 300000 ms, 6
      // minutes sets 360000 and 4 minutes changes nothing. The 64-bit product matters, since 40000
      // minutes would overflow 32 bits. The new value counts from the next AtualizarPrazo on.
      if (timeout_minutos >= 0 &&
          platform::Milliseconds(int64_t{timeout_minutos} * 60000) > TimeOut)
        TimeOut = platform::Milliseconds(int64_t{timeout_minutos} * 60000);
      week_number_rollover_ = week_number_rollover;
      estado_solicitar_ = static_cast<uint8_t>(resultado);
    }
  }
  changed_.notify_all();
}

// A write answer also ends a wait for "Solicitar". Both kinds of request reset this state before
// they send, so an answer from an earlier round does not carry over.
void TThreadProcessador::ReceberRespostaEscrever(int resultado) {
  {
    std::lock_guard lock(mutex_);
    estado_escrever_ = static_cast<uint8_t>(resultado);
  }
  changed_.notify_all();
}

void TThreadProcessador::ReceberDadosMensagem(const contracts::Tarnwell_Intf::TDadosMensagem& dados) {
  {
    std::lock_guard lock(mutex_);
    // The first answer is kept, since repeated requests may bring several. One with empty text and
    // OffSet -1 leaves the record looking unanswered, and the asking goes on.
    if (!dados_mensagem_.Dados.empty() || dados_mensagem_.OffSet != -1) return;
    dados_mensagem_.Dados = dados.Dados;
    dados_mensagem_.OffSet = dados.OffSet;
  }
  changed_.notify_all();
}

std::string TThreadProcessador::PedirDadosMensagem() {
  {
    std::lock_guard lock(mutex_);
    dados_mensagem_.CodigoComandoDispositivo = CodigoComando;
    dados_mensagem_.Dados.clear();
    dados_mensagem_.OffSet = -1;
  }
  const std::string pedido =
      common::ArraysToString({"CodigoComandoDispositivo"}, {CodigoComando}, {}, {}, false);
  // Reads the shared record, so it may be called only with mutex_ held.
  auto answered = [this] { return !dados_mensagem_.Dados.empty() || dados_mensagem_.OffSet >= 0; };
  const auto deadline = services_.clock.SteadyNow() + services_.time_out_db;
  // A request the server could not answer (its database away) is asked again until the
  // time-out: the text must not be lost to a short outage.
  auto next_ask = services_.clock.SteadyNow();
  std::unique_lock lock(mutex_);
  while (!answered() && !terminated_ && services_.clock.SteadyNow() < deadline) {
    if (services_.clock.SteadyNow() >= next_ask) {
      next_ask = services_.clock.SteadyNow() + kReperguntarDadosMensagem;
      // The lock is released while sending because ReceberDadosMensagem needs it to store an
      // answer. The `continue` then checks for an answer that came meanwhile before any wait.
      lock.unlock();
      services_.broker.EnviarMensagemServidores("", "Tarnwell", "getDadosMensagem", pedido);
      lock.lock();
      continue;
    }
    services_.clock.WaitFor(changed_, lock, kPoll,
                            [&] { return answered() || terminated_.load(); });
  }
  if (!answered())
    services_.log.Adicionar(fmt::format("getDadosMensagem [{}, {}] sem resposta: texto vazio",
                                        NumeroSerie, CodigoComando),
                            true, common::TLogLevel::stWarning);
  // The text is copied while the lock is still held. After a stop or a time-out it is normally
  // empty, so callers cannot tell that from an empty answer.
  return dados_mensagem_.Dados;
}

bool TThreadProcessador::DefinirTotalPacotes(int n) {
  std::lock_guard lock(buffer_mutex_);
  if (n > kMaximoPacotes) return false;
  // The total only grows: with 5 packets expected, a later 3 is accepted but changes nothing.
  // Growing keeps the packets already stored.
  if (n < total_pacotes_) return true;
  total_pacotes_ = n;
  lista_pacotes_.resize(static_cast<size_t>(n));
  return true;
}

bool TThreadProcessador::AdicionarPacote(int n, const TAcumularBaixaHistorico& pacote) {
  {
    std::lock_guard lock(buffer_mutex_);
    pacote_atual_ = n;
    // Packets are numbered from 1, so packet 1 goes to slot 0. Until DefinirTotalPacotes has made
    // room, every number is refused.
    if (n < 1 || n > static_cast<int>(lista_pacotes_.size())) return false;
    TAcumularBaixaHistorico& slot = lista_pacotes_[static_cast<size_t>(n - 1)];
    // Only a slot not yet filled raises the count; a packet delivered again with text and a total
    // replaces the earlier copy without counting twice.
    if (slot.Buffer.empty() || slot.PacoteTotal == 0) ++pacotes_recebidos_;
    slot = pacote;
  }
  buffer_changed_.notify_all();
  return true;
}

int TThreadProcessador::PacotesRecebidos() const {
  std::lock_guard lock(buffer_mutex_);
  return pacotes_recebidos_;
}

int TThreadProcessador::TotalPacotes() const {
  std::lock_guard lock(buffer_mutex_);
  return total_pacotes_;
}

// Frees the packets but leaves both counts as they were, so PacotesRecebidos and TotalPacotes
// still tell how the download went. Later packets are refused until the list is sized again.
void TThreadProcessador::LiberarBuffer() {
  std::lock_guard lock(buffer_mutex_);
  lista_pacotes_.clear();
}

void TThreadProcessador::AguardarPacotes(platform::Milliseconds limite) {
  std::unique_lock lock(buffer_mutex_);
  // An unknown total (0) is not complete, so the wait then lasts at least one full `limite`.
  auto complete = [this] { return total_pacotes_ > 0 && pacotes_recebidos_ >= total_pacotes_; };
  // Every packet that comes gives the next one the whole `limite` again.
  for (int seen = -1; !complete() && pacotes_recebidos_ != seen;) {
    // Starting from -1 guarantees a first wait. With a limit of 2000 ms, new packets at 1.5 s and
    // 3 s keep it waiting until 5 s unless the set is complete earlier.
    seen = pacotes_recebidos_;
    services_.clock.WaitFor(buffer_changed_, lock, limite,
                            [&] { return complete() || pacotes_recebidos_ != seen; });
  }
}

// Joins the packets in slot order up to the first unused slot and checks the length against the
// declared total. Two packets of 100 and 50 bytes declaring 150 give 100 (not complete), then 150
// (complete). On false, `out` may hold part of the text, so the result must be checked first.
bool TThreadProcessador::MontarBufferHistorico(std::string& out) const {
  std::lock_guard lock(buffer_mutex_);
  out.clear();
  bool complete = false;
  int joined = 0;
  for (const TAcumularBaixaHistorico& slot : lista_pacotes_) {
    if (slot.Buffer.empty() && slot.PacoteTotal == 0) break;
    // Sequence numbers start at 0 and must match the slot's position.
    if (slot.Sequencial != joined) return false;
    if (static_cast<int>(slot.Buffer.size()) == slot.PacoteAtual) {
      out += slot.Buffer;
      complete = static_cast<int>(out.size()) == slot.PacoteTotal;
    }
    ++joined;
  }
  return complete;
}

bool TThreadProcessador::ProcessarPacoteBaixaMacros(std::string& out, int& tamanho) const {
  std::lock_guard lock(buffer_mutex_);
  out.clear();
  tamanho = 0;
  if (lista_pacotes_.empty()) return false;
  services_.log.Adicionar(
      fmt::format("TThreadProcessador.ProcessarPacoteBaixaMacros [{}] - Qtde de Itens em Lista de "
                  "Buffer [{}]",
                  NumeroSerie, lista_pacotes_.size()),
      false, common::TLogLevel::stDebug);
  size_t joined = 0;
  for (const TAcumularBaixaHistorico& slot : lista_pacotes_) {
    // A slot out of sequence is skipped and not counted. If the second of three never came, its
    // number is 0 where 1 is expected, the third's 2 does not fit either, and 1 joined against 3
    // slots fails the check below.
    if (slot.Sequencial != static_cast<int>(joined)) continue;
    out += slot.Buffer;
    tamanho += slot.PacoteAtual;
    ++joined;
  }
  // The list is not empty here, so back() is valid. A declared total of 0 switches off the size
  // comparison, leaving only the count of joined slots.
  const int declarado = lista_pacotes_.back().PacoteTotal;
  // A packet that never came (the last one too) leaves the download incomplete, whatever the
  // last slot declares.
  if ((declarado != 0 && declarado != tamanho) || joined != lista_pacotes_.size()) {
    services_.log.Adicionar(
        fmt::format("TThreadProcessador.ProcessarPacoteBaixaMacros [{}, {}] - Falha no "
                    "processamento da baixa de macros: Total Esperado[{}] Chegada[{}]",
                    NumeroSerie, tamanho, declarado, tamanho),
        false, common::TLogLevel::stWarning);
    return false;
  }
  services_.log.Adicionar(
      fmt::format("TThreadProcessador.ProcessarPacoteBaixaMacros [{}] - Tamanho Total [{}] Tamanho "
                  "em Buffer [{}]",
                  NumeroSerie, tamanho, out.size()),
      false, common::TLogLevel::stDebug);
  return true;
}

bool TThreadProcessador::UsarEscreverRegiao() const {
  if (Destinatario == 0 || Destinatario == 11) return false;
  for (const char* id : {"PRG", "272", "296", "298", "257"})
    if (IdentificadorComando == id) return true;
  return false;
}

// Goes to the tunnel as "TipoComando" in the "Solicitar" request.
int TThreadProcessador::TipoComandoEspecial() const {
  if (IdentificadorComando == "200") return 0;
  if (IdentificadorComando == "210") return 1;
  return 2;
}

std::string TThreadProcessador::Topico() const {
  return TunelOrigem == "11" ? "TunelMobileVelmira" : "TunelVelmira";
}

namespace {

// A serial as one folder name: characters other than letters, digits, '-' and '_' become '_'.
std::string SerialFolder(const std::string& serial) {
  // An empty serial still gets a folder of its own name, and separators cannot create further
  // levels: "AB/12.3" becomes "AB_12_3".
  std::string folder = serial.empty() ? std::string("_") : serial;
  for (char& c : folder)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return folder;
}

}  // namespace

TDMDispositivo::TDMDispositivo(const std::string& numero_serie, common::TQuorvelLogger& main_log,
                               platform::Clock& clock, std::optional<common::TLogLevel> nivel)
    : main_log_(main_log), clock_(clock), logger_(clock) {
  logger_.SetDiretorio("Logs/FarrowindAVLS/" + SerialFolder(numero_serie));
  logger_.SetPrefixo("logDMDispositivo_");
  logger_.SetMultiThread(true);
  logger_.SetMaximoDias(60);
  logger_.SetMaximoLinhasTela(1000);
  logger_.SetLogLevel(nivel.value_or(main_log_.LogLevel()));
  if (nivel) nivel_proprio_ate_ = clock_.SteadyNow() + platform::Milliseconds(300000);
  logger_.InicioProcedimento("Iniciando Servidores");
  logger_.TerminoProcedimento();
}

TDMDispositivo::~TDMDispositivo() = default;

// The level is refreshed only by this call, so code that logs over a longer time should call it
// again instead of keeping the reference.
common::TQuorvelLogger& TDMDispositivo::Logger() {
  if (!nivel_proprio_ate_ || clock_.SteadyNow() >= *nivel_proprio_ate_)
    logger_.SetLogLevel(main_log_.LogLevel());
  return logger_;
}

// Made without a lock, so it belongs to the command thread. NumeroSerie must be set before the
// first call, because the log folder is fixed then.
TDMDispositivo& TThreadProcessador::CriarDataModule() {
  if (!data_module_)
    data_module_ = std::make_unique<TDMDispositivo>(NumeroSerie, services_.log, services_.clock,
                                                    services_.nivel_dispositivo);
  return *data_module_;
}

void TThreadProcessador::Log(const std::string& step) {
  services_.log.Adicionar(
      fmt::format("ThreadProcessador.Execute[{}, {}] - {}", NumeroSerie, CodigoComando, step),
      false, common::TLogLevel::stDebug);
}

void TThreadProcessador::Send(const std::string& funcao, const std::string& receiver,
                              const std::vector<std::string>& names,
                              const std::vector<common::MessageValue>& values) {
  services_.broker.EnviarMensagemServidores(receiver, Topico(), funcao,
                                            common::ArraysToString(names, values, {}, {}, false));
}

void TThreadProcessador::SolicitarTunel(const std::string& funcao,
                                        const std::vector<std::string>& names,
                                        const std::vector<common::MessageValue>& values,
                                        bool extend_deadline) {
  std::string receiver;
  {
    std::lock_guard lock(mutex_);
    // The states are reset before the request goes out; doing it afterwards could erase an answer
    // that arrived during the send. The lock ends with this block because AtualizarPrazo takes it
    // again.
    estado_solicitar_ = Aguardando;
    estado_escrever_ = rtNone;
    recusa_em_.reset();
    receiver = tunel_resposta_;
  }
  if (extend_deadline) AtualizarPrazo();
  Send(funcao, receiver, names, values);
  AguardarRespostaTunel();
}

void TThreadProcessador::AguardarRespostaTunel() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (estado_solicitar_ != Aguardando || estado_escrever_ != rtNone || tempo_esgotado_ ||
        terminated_)
      break;
    // This limit passes without a notification and is not in the wait's condition, so it is the
    // poll interval that brings the loop back here.
    if (recusa_em_ && services_.clock.SteadyNow() - *recusa_em_ >= services_.espera_recusa) {
      estado_solicitar_ = Recusado;
      break;
    }
    services_.clock.WaitFor(changed_, lock, kPoll, [this] {
      return estado_solicitar_ != Aguardando || estado_escrever_ != rtNone || tempo_esgotado_ ||
             terminated_;
    });
  }
  // Silence, a time-out and a stop all count as a refusal, so Execute does not go on to write.
  if (estado_solicitar_ == Aguardando) estado_solicitar_ = Recusado;
  if (estado_escrever_ == rtNone) estado_escrever_ = rtTimeOutResposta;
}

// Parks the thread until Resume or Terminate. Suspended() is true meanwhile, so others can see
// that it is waiting here.
void TThreadProcessador::WaitGate() {
  suspended_ = true;
  std::unique_lock lock(mutex_);
  while (!resumed_ && !terminated_)
    services_.clock.WaitFor(changed_, lock, platform::Milliseconds(1000),
                            [this] { return resumed_.load() || terminated_.load(); });
  suspended_ = false;
}

// Execute calls this after the tunnel's Ok because the rollover flag comes with that answer. A
// failed build leaves mensagem_ empty, and the bytes built so far go only to the device's log.
bool TThreadProcessador::MontarComando() {
  const BuiltCommand built = MontarComandoGenerico(Parametros, week_number_rollover_);
  tempo_timeout_ = built.tempo_timeout;
  for (const std::string& aviso : built.avisos)
    services_.log.Adicionar(fmt::format("Pendencia {}: {}", CodigoComando, aviso), false,
                            common::TLogLevel::stWarning);
  if (!built.ok) {
    const std::runtime_error error(fmt::format("Erro ao converter a pendencia {} » {} ({})",
                                               CodigoComando, StringParaHexa(built.parcial),
                                               built.erro));
    CriarDataModule().Logger().AdicionarErroCritico(error, "MontarComando", false);
    mensagem_.clear();
    return false;
  }
  mensagem_ = built.mensagem;
  return true;
}

void TThreadProcessador::AtualizarStatus(int tipo) {
  services_.log.Adicionar(fmt::format("AtualizarStatus[{}, {}]", NumeroSerie, CodigoComando), false,
                          common::TLogLevel::stDebug);
  const uint8_t resultado = resultado_envio_;
  // A result other than success or plain failure overrides the caller's step. After
  // rtDesconectado, AtualizarStatus(2) acts as 4: it sends "X" together with a time-out of now
  // plus tempo_timeout_. This is why Execute clears the result before it reports step 1.
  if (resultado != 0 && resultado != 1) tipo = 4;
  // Codes of 0 or below have no pending record to update, so nothing is sent for them.
  if (CodigoComando <= 0) return;
  platform::TDateTime tempo_timeout;
  if (tipo == 4 && tempo_timeout_.count() != 0)
    tempo_timeout = platform::TDateTime::FromLocal(services_.clock.Now() + tempo_timeout_);
  const std::string status = tipo == 0 ? "P" : tipo == 1 ? "E" : "X";
  services_.broker.EnviarMensagemServidores(
      "", "DBClient", "AtualizarStatusPendencia",
      common::ArraysToString(
          {"CodigoPendencia", "StatusPendencia", "TempoTimeout", "IdentificadorServidor",
           "NumeroSerie", "IdentificadorDispositivo", "IdentificadorTecnologia"},
          {CodigoComando, status, tempo_timeout, IdentificadorServidor, NumeroSerie,
           GetIdentificadorDispositivo(), "10"},
          {}, {}, false));
  services_.log.Adicionar(fmt::format("AtualizarStatusPendencia[{}, {}] - Status: {}", NumeroSerie,
                                      CodigoComando, StepName(tipo)),
                          false, common::TLogLevel::stDebug);
  if (tipo >= 2 && IdentificadorComando == "220")
    services_.broker.EnviarMensagemServidores(
        "", "TarnwellHistorico", "NotificarFinalizacaoBHR",
        common::ArraysToString({"NumeroSerie", "CodigoComando"}, {NumeroSerie, CodigoComando}, {},
                               {}, false));
}

void TThreadProcessador::Run() {
  try {
    // A thread ended before it ever ran (the sweep, or shutdown) goes straight to its end step.
    if (!terminated_ || executar_terminada_) Execute();
  } catch (const std::exception& e) {
    // Makes the final status step 4, with its reconnection time-out, instead of a plain end.
    resultado_envio_ = rtDesconectado;
    services_.log.AdicionarErroCritico(e, "Erro ao enviar comando para o Tunel", false);
  }
  // A separate try, so the final status is attempted even when Execute failed, and an error in it
  // does not prevent the end notice. An exception leaving the thread function would end the whole
  // program.
  try {
    Log("Processar Resposta");
    ProcessarResposta();
  } catch (const std::exception& e) {
    services_.log.AdicionarErroCritico(e, "ThreadProcessador.ProcessarResposta", false);
  }
  // Set before the callback so that the callback already sees the thread as ended. Run does not
  // touch the object after the callback returns.
  ended_ = true;
  if (ao_terminar_) ao_terminar_(*this);
}

void TThreadProcessador::Execute() {
  // Read before anything is sent, because a refused command never reaches MontarComando and its
  // status still needs the time-out.
  tempo_timeout_ = LerTempoTimeout(Parametros);
  if (services_.esta_replicado && services_.esta_replicado(NumeroSerie) && CodigoUsuario == 0) {
    // Also true when no download is expected (0 of 0). Such a command sleeps for a second, while
    // one with packets outstanding waits for Resume.
    const bool all_in = PacotesRecebidos() == TotalPacotes();
    services_.log.Adicionar(
        fmt::format(
            "ThreadProcessador.Execute [{}, {}] - Replicado [{}] AND CodigoUsuario [{}] = 0 --> {}",
            NumeroSerie, CodigoComando, NumeroSerie, CodigoUsuario, all_in ? "Sleep" : "Suspend"),
        false, common::TLogLevel::stDebug);
    if (CodigoComando > 0) AtualizarStatus(1);
    if (all_in) {
      services_.clock.SleepFor(platform::Milliseconds(1000));
    } else {
      WaitGate();
    }
    services_.log.Adicionar(fmt::format("ThreadProcessador.Execute [{}, {}] - Acordando Replicado "
                                        "[{}] AND CodigoUsuario [{}] = 0",
                                        NumeroSerie, CodigoComando, NumeroSerie, CodigoUsuario),
                            false, common::TLogLevel::stDebug);
    resultado_envio_ = 0;
    CriarDataModule();
    return;
  }
  Log("Criar Data Module");
  CriarDataModule();
  Log("Processar Comando");
  if (Parametros.empty()) return;
  // Names the stage in progress, so the catch block below can report where the command failed.
  std::string step = "Verificar Existencia Parametros";
  try {
    Log(step);
    resultado_envio_ = 0;
    step = "Atualizar Status Pendência";
    Log(step);
    AtualizarStatus(1);
    step = "Solicitar Tunel";
    Log(step);
    // Commands without a user left through the branch above, so this one has a user. Nothing goes
    // to the tunnel: after a short pause it counts as sent.
    if (services_.esta_replicado && services_.esta_replicado(NumeroSerie)) {
      services_.log.Adicionar(
          fmt::format("ThreadProcessador.Execute[{}, {}] - FORJANDO Escrever - ({})", NumeroSerie,
                      CodigoComando, StringParaHexa(mensagem_)),
          false, common::TLogLevel::stDebug);
      services_.clock.SleepFor(platform::Milliseconds(1234));
      resultado_envio_ = 0;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      tunel_resposta_ = services_.receptor_tunel ? services_.receptor_tunel(NumeroSerie) : "";
    }
    const std::vector<std::string> names = {"NumeroSerie", "CodigoComando", "TipoComando",
                                            "IdentificadorServidor"};
    const std::vector<common::MessageValue> values = {NumeroSerie, CodigoComando,
                                                      TipoComandoEspecial(), IdentificadorServidor};
    // The first request moves the deadline, a repetition does not; every answer does (the
    // tunnel is serving the command), so a device that stays busy ends at the bound of
    // repetitions.
    SolicitarTunel("Solicitar", names, values, true);
    int repeticoes = 0;
    // Each round resets the state and waits for a new answer, so the loop ends as soon as the
    // device is no longer busy.
    while (estado_solicitar_ == Ocupado && !tempo_esgotado_ && !terminated_) {
      if (repeticoes >= services_.max_repeticoes_ocupado) {
        services_.log.Adicionar(fmt::format("Solicitar Tunel - Ocupado após {} repetições [{}, {}]",
                                            repeticoes, NumeroSerie, CodigoComando),
                                false, common::TLogLevel::stWarning);
        // Gives the switch below the same outcome as a real refusal.
        estado_solicitar_ = Recusado;
        break;
      }
      services_.clock.SleepFor(kOcupadoPause);
      ++repeticoes;
      SolicitarTunel("Solicitar", names, values, false);
    }
    switch (estado_solicitar_.load()) {
      // The tunnel reports the command as already processed, so nothing is built or written and it
      // counts as a success.
      case Processado:
        Log("Solicitar Tunel - Sucesso");
        resultado_envio_ = 0;
        break;
      case Ok: {
        Log(fmt::format("Solicitar Tunel - OK || WeekNumberRollover = {}",
                        week_number_rollover_ ? "True" : "False"));
        if (terminated_) {
          Log("Thread Terminada não executada");
          return;
        }
        step = "Montar Comando";
        if (!MontarComando() || mensagem_.empty()) {
          // Nothing half-built, and nothing empty, is written to a terminal.
          resultado_envio_ = rtFalha;
          return;
        }
        step = "Enviar Comando Tunel";
        Log(step);
        // The write gets a full time-out of its own, including any longer one the tunnel asked for
        // in its answer.
        AtualizarPrazo();
        const bool regiao = UsarEscreverRegiao();
        const std::string funcao = regiao ? "EscreverRegiaoDispositivo" : "Escrever";
        services_.log.Adicionar(fmt::format("{} - ({})", funcao, StringParaHexa(mensagem_)), false,
                                common::TLogLevel::stDebug);
        {
          std::lock_guard lock(mutex_);
          estado_solicitar_ = Ok;
        }
        std::string receiver;
        {
          std::lock_guard lock(mutex_);
          // Needed because AguardarRespostaTunel leaves rtTimeOutResposta here when no write
          // answer came; without the reset the wait below would end at once.
          estado_escrever_ = rtNone;
          receiver = tunel_resposta_;
        }
        Send(funcao, receiver, {"Destinatario", "NumeroSerie", "Mensagem", "CodigoComando"},
             {Destinatario, NumeroSerie, common::BytesToText(mensagem_), CodigoComando});
        {
          // Only the write's answer (or the sweep) ends this wait.
          std::unique_lock lock(mutex_);
          while (estado_escrever_ == rtNone && !tempo_esgotado_ && !terminated_)
            services_.clock.WaitFor(changed_, lock, kPoll, [this] {
              return estado_escrever_ != rtNone || tempo_esgotado_ || terminated_;
            });
          if (estado_escrever_ == rtNone) estado_escrever_ = rtTimeOutResposta;
        }
        // The tunnel is told that the server gave up on this command, and the result becomes
        // rtFalha, so the final status carries no reconnection time-out.
        if (estado_escrever_ == rtTimeOutResposta && CodigoComando > 0) {
          Send("InformarTimeOutServidor", receiver, {"NumeroSerie", "CodigoComando"},
               {NumeroSerie, CodigoComando});
          resultado_envio_ = rtFalha;
        } else {
          // The tunnel's own result is kept; values from 2 up, such as rtQuedaConexao, lead
          // AtualizarStatus to step 4.
          resultado_envio_ = estado_escrever_.load();
        }
        break;
      }
      case Recusado:
      case Ocupado:  // still busy when the sweep or a stop ended the repetitions
        Log("Solicitar Tunel - Recusado");
        resultado_envio_ = rtDesconectado;
        break;
      default:
        Log(fmt::format("Solicitar Tunel - Resultado desconhecido [{}]", estado_solicitar_.load()));
        break;
    }
  } catch (const std::exception& e) {
    resultado_envio_ = rtDesconectado;
    const std::runtime_error error(
        fmt::format("TThreadProcessador.Execute[{}] - Codigo = {}, Comando = {}, Erro = {}: {}",
                    NumeroSerie, CodigoComando, StringParaHexa(mensagem_), step, e.what()));
    services_.log.AdicionarErroCritico(error, "ThreadProcessador.Execute", false);
  }
}

}  // namespace quorvel::keyboard
